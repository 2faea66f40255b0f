// Sets of event IDs shared between events: sorted, never changed once made, and interned so
// that events with equal sets hold one copy.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frame/frame.h"

namespace vask::ledger {

// A set of IDs held as a vector sorted ascending by ID::Compare, without duplicates. The vector
// is never changed once made: adding makes a new one, so a set is shared by copying the handle.
class idset {
 public:
  idset() = default;
  // Takes a vector that is already sorted and free of duplicates.
  static idset FromSorted(std::vector<frame::ID> ids);

  std::span<const frame::ID> ids() const;
  std::size_t size() const { return p_ ? p_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Whether both handles share one stored vector (two empty sets count as the same).
  bool same(const idset& o) const { return p_ == o.p_ || (empty() && o.empty()); }

  bool contains(const frame::ID& id) const;
  // The set with id added: this very set when id is present, otherwise a new vector.
  idset add(const frame::ID& id) const;

 private:
  friend class interner;
  explicit idset(std::shared_ptr<const std::vector<frame::ID>> p) : p_(std::move(p)) {}
  std::shared_ptr<const std::vector<frame::ID>> p_;
};

bool operator==(const idset& a, const idset& b);

// The union of two sets. When one is empty the other is returned unchanged (the same stored
// vector), and so is an input that already holds the whole union; otherwise a new vector.
idset unionOf(const idset& a, const idset& b);

// Shared storage of sets: equal sets come back as one stored vector. The key of a set is the
// concatenation of its 32-byte IDs.
class interner {
 public:
  interner() = default;
  interner(interner&&) = default;
  interner& operator=(interner&&) = default;
  interner(const interner&) = delete;
  interner& operator=(const interner&) = delete;

  // The stored set equal to s, storing s first if none is. An empty set is not stored.
  idset canon(const idset& s);
  // The number of distinct sets stored, and of the IDs they hold in all.
  std::size_t size() const { return byKey_.size(); }
  std::size_t entries() const { return entries_; }

 private:
  std::unordered_map<std::string_view, idset> byKey_;  // keys view the stored vectors' bytes
  std::unordered_set<const void*> stored_;             // vectors already stored, by address
  std::size_t entries_ = 0;
};

}  // namespace vask::ledger
