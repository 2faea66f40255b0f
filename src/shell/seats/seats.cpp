#include "shell/seats/seats.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/cause.h"
#include "base/files.h"
#include "base/format.h"
#include "base/replace.h"
#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "shell/payload.h"

namespace vask::shell {

namespace {

bool realFolder(Disk& disk, const std::string& path) {
  auto st = disk.Lstat(path);
  return st && st->kind == FileKind::folder;
}

// The JSON object in the bytes, or a discarded value when they hold none.
nlohmann::json objectOf(ByteView b) {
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

// A JSON string: quotes, backslashes and controls escaped, and also "<", ">", "&", U+2028
// and U+2029, so that the file is safe to paste into other texts; invalid bytes become
// U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 1;
    char32_t r = DecodeRune(s, i, size);
    bool invalid = r == 0xfffd && s.substr(i, size) != "\xef\xbf\xbd";
    if (invalid) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == '<' || r == '>' || r == '&') {
      out += "\\u00";
      out += kHex[r >> 4];
      out += kHex[r & 0xf];
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

}  // namespace

std::string encodeSeatDecl(const seatDecl& d) {
  std::string out = "{\n";
  auto key = [&out](std::string_view k, std::string_view v, bool last) {
    out += ' ';
    appendJSONString(out, k);
    out += ": ";
    appendJSONString(out, v);
    out += last ? "\n" : ",\n";
  };
  if (!d.Anchor.empty()) key("anchor", d.Anchor, false);
  key("kind", d.Kind, false);
  key("ruling", d.Ruling, true);
  out += "}\n";
  return out;
}

Status writeSeatDecl(Disk& disk, const std::string& dir, const seatDecl& d) {
  return WriteFileAtomic(disk, dir + "/" + std::string(kSeatFile), AsBytes(encodeSeatDecl(d)));
}

Result<seatDecl> decodeSeatDecl(ByteView b) {
  nlohmann::json j = objectOf(b);
  seatDecl d;
  if (!j.is_object() || !textField(j, "anchor", d.Anchor) || !textField(j, "kind", d.Kind) ||
      !textField(j, "ruling", d.Ruling)) {
    return Failf("seat.json unreadable");
  }
  return d;
}

seat readSeat(Disk& disk, const std::string& dir, const std::string& name) {
  seat t;
  t.name = name;
  t.dir = dir;
  // The store reads regular files only, never through a link, and never waits on a FIFO.
  carrier::FS store(dir, disk);
  if (auto d = store.Read(std::string(carrier::kDescriptorName), carrier::kDescriptorLimit)) {
    nlohmann::json j = objectOf(*d);
    if (j.is_object()) {
      auto a = j.find("anchor");
      if (a != j.end() && a->is_string()) t.anchor = a->get<std::string>();
    }
  }

  auto decl = store.Read(std::string(kSeatFile), kSeatFileLimit);
  if (!decl) {
    // A declaration that cannot be read leaves the seat undeclared; unless it is simply
    // missing, the person is told why it was not read.
    if (Is(decl.error(), carrier::errNotFound)) return t;
    auto st = disk.Lstat(dir + "/" + std::string(kSeatFile));
    if (st && st->kind != FileKind::file) {
      t.declNote = "seat.json is not a regular file; I did not read it";
    } else if (Is(decl.error(), carrier::errOverLimit)) {
      t.declNote = Sprintf("seat.json is larger than %d bytes; I did not read it",
                           static_cast<std::uint64_t>(kSeatFileLimit));
    } else {
      // The cause may name paths from somebody else's disk: escaped.
      t.declNote =
          "seat.json could not be read: " + escapePayload(AsBytes(CauseInWords(decl.error())));
    }
    return t;
  }
  auto d = decodeSeatDecl(*decl);
  if (!d) {
    t.declErr = d.error().Text();
    return t;
  }
  t.kind = d->Kind;
  t.ruling = d->Ruling;
  if (!d->Anchor.empty() && !t.anchor.empty() && d->Anchor != t.anchor) {
    t.declErr = "declared anchor does not match the carrier";
  }
  return t;
}

std::vector<seat> readSeats(const session& s) {
  std::vector<seat> seats;
  if (s.mount.empty()) return seats;
  auto entries = ListDir(*s.disk, s.mount);
  if (!entries) return seats;
  for (const std::string& name : *entries) {
    // A berth being carried there, or one whose carrying was killed, is only a temporary.
    if (IsTemporaryName(name)) continue;
    std::string dir = s.mount + "/" + name;
    if (!realFolder(*s.disk, dir)) continue;
    seats.push_back(readSeat(*s.disk, dir, name));
  }
  std::sort(seats.begin(), seats.end(),
            [](const seat& a, const seat& b) { return a.name < b.name; });
  return seats;
}

std::string seatAnchorOf(const session& s, const std::string& name) {
  for (const seat& t : readSeats(s)) {
    if (t.name == name) return t.anchor;
  }
  return "";
}

}  // namespace vask::shell
