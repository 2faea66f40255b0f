// A dense numbering of IDs: each new ID gets the next index, and an open-addressing table finds
// an ID's index. The table hashes all 32 bytes under a random key chosen per table, so that IDs
// chosen by someone else (parents named in received events cost nothing to pick) cannot be
// made to pile up in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "frame/frame.h"

namespace vask::ledger {

class idindex {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  idindex();

  // The index of id, or kNone.
  std::uint32_t find(const frame::ID& id) const;
  // The index of id, numbering it first if it is new; and whether it was.
  std::pair<std::uint32_t, bool> intern(const frame::ID& id);

  const frame::ID& operator[](std::uint32_t i) const { return ids_[i]; }
  std::size_t size() const { return ids_.size(); }
  void reserve(std::size_t n);

 private:
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = kNone;  // kNone: empty
  };
  std::uint64_t hash(const frame::ID& id) const;
  void rehash(std::size_t slots);

  std::vector<frame::ID> ids_;
  std::vector<slot> slots_;  // a power of two, at most half full
  std::uint64_t key_[4];
};

}  // namespace vask::ledger
