// Work shared by the cores: the walks of the library hash and copy on every core.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace vask::library {

// How many threads the walks use: one a core, at least 1 and at most 16.
unsigned workThreads();

// Runs work(t) on `threads` threads, t from 0 to threads - 1, this one among them (t == 0), and
// waits for all. When no more threads can be had, those that started do the work alone, so
// `work` must take whatever is left rather than a share fixed by t. Safe from any thread.
void onThreads(unsigned threads, const std::function<void(unsigned t)>& work);

// The first error by position among errors met by several threads, so that work done out of
// order fails as the same work done in order would have: the error of the earliest item that
// failed. Safe from several threads.
class firstFailure {
 public:
  // Keeps the error of item `at` if no earlier item failed.
  void Note(std::size_t at, Error e);
  // Whether an item before `at` (or `at` itself) failed: its work need not be done.
  bool Before(std::size_t at) const;
  bool Any() const { return Before(std::numeric_limits<std::size_t>::max()); }
  // The error kept, if any.
  std::optional<Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::size_t at_ = std::numeric_limits<std::size_t>::max();
  std::optional<Error> e_;
};

}  // namespace vask::library
