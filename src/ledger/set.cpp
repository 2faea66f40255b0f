/*
 * Sorted, immutable sets of event IDs, shared between events: each operation returns a new set or
 * one of its inputs and never edits a stored vector. The interner keeps one stored set for each
 * distinct content, so equal sets reached by different events end up sharing one vector.
 */
#include "ledger/set.h"

#include <algorithm>

namespace vask::ledger {

// canon uses a set's raw bytes as its key, which holds only if an ID has no padding.
static_assert(sizeof(frame::ID) == 32, "an ID is its 32 bytes, with no padding");

idset idset::FromSorted(std::vector<frame::ID> ids) {
  // Every empty set holds no vector at all.
  if (ids.empty()) return idset();
  return idset(std::make_shared<const std::vector<frame::ID>>(std::move(ids)));
}

std::span<const frame::ID> idset::ids() const {
  if (!p_) return {};
  return *p_;
}

bool idset::contains(const frame::ID& id) const {
  auto v = ids();
  auto it = std::lower_bound(v.begin(), v.end(), id);
  return it != v.end() && *it == id;
}

idset idset::add(const frame::ID& id) const {
  auto v = ids();
  auto it = std::lower_bound(v.begin(), v.end(), id);
  // Adding an ID already present gives back this same set, still shared.
  if (it != v.end() && *it == id) return *this;
  std::vector<frame::ID> out;
  out.reserve(v.size() + 1);
  out.insert(out.end(), v.begin(), it);
  out.push_back(id);
  out.insert(out.end(), it, v.end());
  return FromSorted(std::move(out));
}

bool operator==(const idset& a, const idset& b) {
  if (a.same(b)) return true;
  auto x = a.ids(), y = b.ids();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

idset unionOf(const idset& a, const idset& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.same(b)) return a;
  auto x = a.ids(), y = b.ids();
  std::vector<frame::ID> out;
  out.reserve(x.size() + y.size());
  std::set_union(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out));
  // An input that already holds everything is returned as it is, so that it stays shared.
  if (out.size() == x.size()) return a;
  if (out.size() == y.size()) return b;
  return idset::FromSorted(std::move(out));
}

idset interner::canon(const idset& s) {
  if (s.empty()) return idset();
  const void* addr = s.p_.get();
  if (stored_.contains(addr)) return s;
  // The key points into s's own vector, which stays alive because byKey_ keeps s.
  std::string_view key(reinterpret_cast<const char*>(s.p_->data()),
                       s.p_->size() * sizeof(frame::ID));
  auto it = byKey_.find(key);
  // Two events that gathered {A, B} separately get the first stored copy back.
  if (it != byKey_.end()) return it->second;
  byKey_.emplace(key, s);
  stored_.insert(addr);
  // This counts each ID once per distinct stored set.
  entries_ += s.size();
  return s;
}

}  // namespace vask::ledger
