// Secret bytes: keys, the master key, derived keys, the passphrase. Each secret lives in
// memory of its own from libsodium's guarded allocator: locked so that it is never swapped
// out (where the memory-lock limit allows), left out of core dumps, fenced by pages that
// fault on any overrun, and wiped when it is freed. There is no way to print one.
//
// The allocator works in whole pages: every secret, however small, costs one locked page of
// its own plus a page of bookkeeping and two guard pages of address space. Secrets are few
// (the passphrase, three keys per open ledger and the keys it keeps), so keep one secret per
// key and pass it by reference: a copy is another allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vask::crypto {

void Wipe(void* p, std::size_t n);

class Secret {
 public:
  Secret() = default;
  // n zero bytes.
  explicit Secret(std::size_t n);
  explicit Secret(std::span<const std::uint8_t> b);
  explicit Secret(std::string_view s);
  Secret(const Secret& o);
  Secret(Secret&& o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret() { Clear(); }

  // Wipes the bytes, gives the memory back and empties the secret.
  void Clear();
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::uint8_t* data() { return p_; }
  const std::uint8_t* data() const { return p_; }
  std::span<const std::uint8_t> View() const { return {p_, n_}; }
  std::span<std::uint8_t> Span() { return {p_, n_}; }
  std::string_view Text() const { return {reinterpret_cast<const char*>(p_), n_}; }
  // The first n bytes as a secret of their own (n at most size()).
  Secret First(std::size_t n) const { return Secret(View().first(n)); }

 private:
  std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

// What the secrets of this process hold now: how many, their bytes, and the pages they take
// (the locked page or pages of each, not counting its bookkeeping and guard pages).
struct SecretUse {
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t pages = 0;
};
SecretUse LiveSecrets();

// Keeps this process's memory to itself, before any secret is read: no core file is written
// when it crashes or is stopped by a signal (the core size limit is 0, and it is not dumpable,
// which also keeps other processes of the same user from tracing it or reading its memory).
Status KeepMemoryPrivate();

}  // namespace vask::crypto
