/*
 * Numbers IDs densely and finds them through a linear-probing table hashed under a per-table
 * random key. find and intern start at the slot given by the hash's low bits, compare the 32-bit
 * tag from its high half before comparing full IDs, and stop at the first empty slot. intern grows
 * the table before inserting so it stays at most half full. rehash rebuilds only the slots from
 * ids_, so indices never change.
 */
#include "ledger/table.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/random.h"

namespace vask::ledger {

namespace {

__extension__ typedef unsigned __int128 u128;

// The two halves of a 128-bit product, folded together.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  u128 p = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace

idindex::idindex() {
  std::uint8_t k[sizeof key_];
  if (!crypto::RandomFill(k)) {
    // Without the random source the table still works; only its spread is predictable.
    auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Spreads the eight bytes of the clock value cyclically over all key bytes.
    for (std::size_t i = 0; i < sizeof k; ++i) k[i] = static_cast<std::uint8_t>(t >> (i % 8 * 8));
  }
  std::memcpy(key_, k, sizeof key_);
  for (auto& w : key_) w |= 1;  // never a zero factor
  slots_.resize(16);
}

std::uint64_t idindex::hash(const frame::ID& id) const {
  std::uint64_t w[4];
  std::memcpy(w, id.b.data(), sizeof w);
  // Each multiply takes two ID words, each first XORed with its own key word, so all 32 bytes
  // reach the hash.
  return mix(w[0] ^ key_[0], w[1] ^ key_[1]) ^ mix(w[2] ^ key_[2], w[3] ^ key_[3]);
}

std::uint32_t idindex::find(const frame::ID& id) const {
  if (slots_.empty()) return kNone;  // moved from
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hash(id);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  // The probe ends because the table is never full; at most half its slots are used.
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const slot& e = slots_[s];
    if (e.index == kNone) return kNone;
    if (e.tag == tag && ids_[e.index] == id) return e.index;
  }
}

std::pair<std::uint32_t, bool> idindex::intern(const frame::ID& id) {
  // The check counts the ID about to be added: with 8 IDs in 16 slots, (8+1)*2=18 > 16, so the
  // table doubles to 32 first.
  if ((ids_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hash(id);
  const auto tag = static_cast<std::uint32_t>(h >> 32);
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    slot& e = slots_[s];
    if (e.index == kNone) {
      e = {tag, static_cast<std::uint32_t>(ids_.size())};
      ids_.push_back(id);
      return {e.index, true};
    }
    if (e.tag == tag && ids_[e.index] == id) return {e.index, false};
  }
}

void idindex::reserve(std::size_t n) {
  ids_.reserve(n);
  std::size_t want = std::max<std::size_t>(16, slots_.size());
  while (n * 2 > want) want *= 2;
  if (want != slots_.size()) rehash(want);
}

void idindex::rehash(std::size_t slots) {
  std::vector<slot> next(slots);
  const std::size_t mask = slots - 1;
  // IDs are reinserted in index order, and each slot keeps its index i.
  for (std::uint32_t i = 0; i < ids_.size(); ++i) {
    const std::uint64_t h = hash(ids_[i]);
    std::size_t s = h & mask;
    while (next[s].index != kNone) s = (s + 1) & mask;
    next[s] = {static_cast<std::uint32_t>(h >> 32), i};
  }
  slots_ = std::move(next);
}

}  // namespace vask::ledger
