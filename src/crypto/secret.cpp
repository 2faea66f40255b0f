/*
 * Backs Secret with libsodium's guarded allocator and keeps process-wide atomic tallies of live
 * secrets, their bytes and their locked pages. Each allocation adds to these tallies, Clear
 * subtracts from them, and LiveSecrets reads them. Copies allocate afresh, moves hand over the
 * pointer, and an empty secret holds no memory at all. KeepMemoryPrivate turns off core dumps and
 * dumpability.
 */
#include "crypto/secret.h"

#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/disk.h"
#include "base/format.h"
#include "crypto/sodium.h"

namespace vask::crypto {
namespace {

// Relaxed ordering: these are plain counters, read only for reporting.
std::atomic<std::size_t> liveCount{0};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> livePages{0};

std::size_t pageSize() {
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

// The pages sodium_malloc locks for n bytes: the bytes and its 16-byte canary, rounded up.
std::size_t pagesFor(std::size_t n) { return (n + 16 + pageSize() - 1) / pageSize(); }

// Guarded memory for n bytes, zeroed. Running out of memory (or of mappings) ends the
// program the way any failed allocation does.
std::uint8_t* allocate(std::size_t n) {
  InitSodium();
  void* p = sodium_malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, n);
  liveCount.fetch_add(1, std::memory_order_relaxed);
  liveBytes.fetch_add(n, std::memory_order_relaxed);
  livePages.fetch_add(pagesFor(n), std::memory_order_relaxed);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

Secret::Secret(std::size_t n) {
  // A zero-size secret stays null, so Clear and the tallies skip it.
  if (n == 0) return;
  p_ = allocate(n);
  n_ = n;
}

Secret::Secret(std::span<const std::uint8_t> b) : Secret(b.size()) {
  if (!b.empty()) std::memcpy(p_, b.data(), b.size());
}

Secret::Secret(std::string_view s) : Secret(s.size()) {
  if (!s.empty()) std::memcpy(p_, s.data(), s.size());
}

Secret::Secret(const Secret& o) : Secret(o.View()) {}

Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    // Copy first, then move in: if the allocation throws, this secret is left unchanged.
    Secret copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Clear();
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

void Secret::Clear() {
  if (p_ == nullptr) return;
  // sodium_free wipes the bytes before it unlocks and unmaps them.
  sodium_free(p_);
  liveCount.fetch_sub(1, std::memory_order_relaxed);
  liveBytes.fetch_sub(n_, std::memory_order_relaxed);
  // Subtracts the same pagesFor value that allocate added, so the tally returns to what it was
  // before.
  livePages.fetch_sub(pagesFor(n_), std::memory_order_relaxed);
  p_ = nullptr;
  n_ = 0;
}

SecretUse LiveSecrets() {
  return {liveCount.load(std::memory_order_relaxed), liveBytes.load(std::memory_order_relaxed),
          livePages.load(std::memory_order_relaxed)};
}

Status KeepMemoryPrivate() {
  rlimit none{0, 0};
  // Soft and hard limits are both 0, so no core file is written, and the hard limit cannot be
  // raised back without privilege.
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Fail(ErrnoError("setrlimit RLIMIT_CORE", errno));
  }
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Fail(ErrnoError("prctl PR_SET_DUMPABLE", errno));
  }
  return {};
}

}  // namespace vask::crypto
