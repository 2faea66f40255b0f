#include "bundle/bundle.h"

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/cause.h"
#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "covenant/covenant.h"

namespace vask::bundle {

namespace {

constexpr std::size_t kBuffer = 4096;

// Sorts the IDs by their place in the order; IDs not in it go last, by ID.
void sortByOrder(std::vector<frame::ID>& ids,
                 const std::unordered_map<frame::ID, std::size_t>& place) {
  auto at = [&](const frame::ID& id) {
    auto it = place.find(id);
    return it == place.end() ? place.size() : it->second;
  };
  std::sort(ids.begin(), ids.end(), [&](const frame::ID& a, const frame::ID& b) {
    std::size_t pa = at(a), pb = at(b);
    return pa != pb ? pa < pb : a < b;
  });
}

}  // namespace

Result<Disclosure> Disclosable(const ledger::Ledger& l, ByteView reader, const frame::ID& after,
                               std::string_view scope, bool wholePast) {
  if (reader.size() != 32) return Failf("bundle: peer key size (%d)", reader.size());
  std::vector<covenant::Covenant> mine;
  for (covenant::Covenant& c : covenant::ActiveAt(l)) {
    if (c.For(reader)) mine.push_back(std::move(c));
  }
  if (mine.empty()) return Fail(errNoCovenant);

  std::unordered_set<frame::ID> held;
  if (!after.IsZero()) {
    for (const frame::ID& id : l.CausalPast(std::span<const frame::ID>(&after, 1))) {
      held.insert(id);
    }
  }

  const std::vector<frame::ID> order = l.Order();
  std::unordered_map<frame::ID, std::size_t> place;
  place.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) place.emplace(order[i], i);

  Disclosure d;
  std::unordered_set<frame::ID> disclosed;
  for (const frame::ID& id : order) {
    if (held.contains(id)) continue;
    const event::Signed* s = l.Get(id);
    if (s == nullptr) continue;
    if (!scope.empty() && !covenant::Covers(scope, s->Event.Address)) continue;
    if (covenant::DisclosesEvent(mine, reader, id, s->Event.Address).second) {
      d.disclosed.push_back(id);
      disclosed.insert(id);
    }
  }

  if (wholePast && !d.disclosed.empty()) {
    for (const frame::ID& id : l.CausalPast(d.disclosed)) {
      if (held.contains(id) || disclosed.contains(id)) continue;
      disclosed.insert(id);
      d.disclosed.push_back(id);
    }
    sortByOrder(d.disclosed, place);
  }

  std::unordered_set<frame::ID> withheld;
  auto withhold = [&](const frame::ID& id) {
    if (disclosed.contains(id) || held.contains(id) || withheld.contains(id)) return;
    withheld.insert(id);
    d.withheld.push_back(id);
  };
  for (const frame::ID& id : d.disclosed) {
    const event::Signed* s = l.Get(id);
    if (s == nullptr) continue;
    for (const frame::ID& p : s->Event.Parents) withhold(p);
    if (s->Event.Authority) withhold(*s->Event.Authority);
  }
  sortByOrder(d.withheld, place);
  return d;
}

Result<std::string> HaveLine(const Have& h) {
  nlohmann::ordered_json j;
  j["kind"] = "have";
  j["ledger"] = h.Ledger.String();
  if (!h.After.IsZero()) j["after"] = h.After.String();
  if (!h.Scope.empty()) j["scope"] = h.Scope;
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (const frame::ID& id : h.IDs) ids.push_back(id.String());
  j["ids"] = std::move(ids);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Failf("bundle: cannot encode the have line: %s", e.what());
  }
}

std::string EventLine(const frame::ID& id, ByteView raw) {
  // Both members are hexadecimal text: nothing in them needs escaping.
  return Sprintf("{\"id\":\"%s\",\"raw\":\"%s\"}", id.String(), Hex(raw));
}

std::string FileName(ByteView reader) {
  std::string hex = Hex(reader);
  return Sprintf("vask-bundle-%s.jsonl", hex.substr(0, 12));
}

Status Write(Disk& disk, const std::string& path, const ledger::Ledger& l, const Have& have) {
  VASK_TRY(std::string first, HaveLine(have));
  // Written under a temporary name and put in place at the end: a write that fails or is
  // killed part-way leaves nothing at the bundle's name.
  if (PathExists(disk, path)) {
    return Fail(Wrap("%w: %v", errCreate, Errorf("%w: %s", errFileExists, path)));
  }
  auto made = TempFile::Beside(disk, path);
  if (!made) {
    // Still errCreate, and still the errno of the call that failed; named by the bundle's own
    // path and the cause in words, never by the temporary name.
    const Error& why = made.error();
    return Fail(Error::FromErrno(Wrap("%w %s: %s", errCreate, path, CauseInWords(why)).Text(),
                                 why.Errno(), &errCreate));
  }
  TempFile file = std::move(*made);

  std::string buf;
  buf.reserve(kBuffer);
  auto flush = [&]() -> Status {
    VASK_CHECK(file.Write(ByteView(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size())));
    buf.clear();
    return {};
  };
  auto put = [&](std::string_view text) -> Status {
    while (!text.empty()) {
      std::size_t n = std::min(text.size(), kBuffer - buf.size());
      buf.append(text.substr(0, n));
      text.remove_prefix(n);
      if (buf.size() == kBuffer) VASK_CHECK(flush());
    }
    return {};
  };
  auto body = [&]() -> Status {
    VASK_CHECK(put(first));
    VASK_CHECK(put("\n"));
    for (const frame::ID& id : have.IDs) {
      const event::Signed* s = l.Get(id);
      if (s == nullptr) return Failf("bundle: the event %s is not held", id.Short());
      VASK_CHECK(put(EventLine(id, s->Raw)));
      VASK_CHECK(put("\n"));
    }
    VASK_CHECK(flush());
    return {};
  };
  // A write, flush or naming that fails is told by the bundle's path and the cause in words;
  // the error stays identifiable as its cause.
  auto unwritten = [&path](const Error& why) {
    return Fail(
        Error::FromErrno(Sprintf("bundle: cannot write the file %s: %s", path, CauseInWords(why)),
                         why.Errno(), &why));
  };
  if (Status st = body(); !st) {
    if (st.error().Errno() == 0) return st;  // not the disk's: an event missing, say
    return unwritten(st.error());
  }
  if (Status st = file.Publish(); !st) {
    if (Is(st.error(), errFileExists)) return Fail(Wrap("%w: %v", errCreate, st.error()));
    return unwritten(st.error());
  }
  return {};
}

}  // namespace vask::bundle
