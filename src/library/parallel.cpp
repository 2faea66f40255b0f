/*
 * Runs a walk's work on several threads and keeps the error of the earliest failed item by
 * position; onThreads runs share 0 on the calling thread and joins every helper it started.
 */
#include "library/parallel.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace vask::library {

unsigned workThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

void onThreads(unsigned threads, const std::function<void(unsigned t)>& work) {
  std::vector<std::thread> helpers;
  try {
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work, t);
  } catch (const std::system_error&) {
    // No more threads to be had: those that started share the work with this one.
  }
  work(0);
  for (auto& t : helpers) t.join();
}

void firstFailure::Note(std::size_t at, Error e) {
  std::lock_guard g(mu_);
  // A later or equal index never replaces the kept one: failures at 7 then 3 keep 3.
  if (e_.has_value() && at_ <= at) return;
  at_ = at;
  e_ = std::move(e);
}

bool firstFailure::Before(std::size_t at) const {
  std::lock_guard g(mu_);
  return e_.has_value() && at_ <= at;
}

std::optional<Error> firstFailure::Get() const {
  std::lock_guard g(mu_);
  return e_;
}

}  // namespace vask::library
