/*
 * Lists the seats under the session's mount: each real subfolder, with the anchor from its carrier
 * descriptor and the kind and ruling declared in its seat.json. readSeats builds the list sorted
 * by name, and seatAnchorOf reads the whole list again on each call and picks one seat by name. A
 * declaration that is not a JSON object, has a field that is not a string, or names an anchor
 * other than the carrier's keeps the seat in the list but records the problem in declErr.
 */
#include "shell/seats.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "carrier/carrier.h"
#include "carrier/store.h"

namespace vask::shell {

namespace {

constexpr std::size_t kSeatFileLimit = 65536;

// Uses lstat rather than stat, so a symbolic link to a folder is not taken as a seat.
bool realFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The JSON object in the bytes, or a discarded value when they hold none.
nlohmann::json objectOf(const Bytes& b) {
  // The false argument makes a parse error return a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
  if (!j.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return j;
}

// A declaration's text field: missing reads empty; false when present and not a string.
bool textField(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::vector<seat> readSeats(const session& s) {
  std::vector<seat> seats;
  if (s.mount.empty()) return seats;
  auto entries = ListDir(s.mount);
  if (!entries) return seats;
  for (const std::string& name : *entries) {
    seat t;
    t.name = name;
    t.dir = s.mount + "/" + name;
    if (!realFolder(t.dir)) continue;

    carrier::FS store(t.dir);
    // A missing or unreadable descriptor, or one without a string "anchor", leaves the seat's
    // anchor empty.
    if (auto d = store.Read(std::string(carrier::kDescriptorName), carrier::kDescriptorLimit)) {
      nlohmann::json j = objectOf(*d);
      if (j.is_object()) {
        auto a = j.find("anchor");
        if (a != j.end() && a->is_string()) t.anchor = a->get<std::string>();
      }
    }

    // A seat without seat.json is still listed, with nothing declared for it.
    auto decl = ReadFileLimited(t.dir + "/seat.json", kSeatFileLimit);
    if (decl) {
      nlohmann::json j = objectOf(*decl);
      std::string anchor, kind, ruling;
      if (!j.is_object() || !textField(j, "anchor", anchor) || !textField(j, "kind", kind) ||
          !textField(j, "ruling", ruling)) {
        t.declErr = "seat.json unreadable";
      } else {
        t.kind = kind;
        t.ruling = ruling;
        // A mismatch is judged only when both anchors are known; kind and ruling are kept even
        // when they differ.
        if (!anchor.empty() && !t.anchor.empty() && anchor != t.anchor) {
          t.declErr = "declared anchor does not match the carrier";
        }
      }
    }
    seats.push_back(std::move(t));
  }
  // Sorting by name makes the order independent of how the directory listing comes back.
  std::sort(seats.begin(), seats.end(),
            [](const seat& a, const seat& b) { return a.name < b.name; });
  return seats;
}

std::string seatAnchorOf(const session& s, const std::string& name) {
  for (const seat& t : readSeats(s)) {
    if (t.name == name) return t.anchor;
  }
  // Empty when no seat has that name, and also when the named seat's carrier gives no anchor.
  return "";
}

}  // namespace vask::shell
