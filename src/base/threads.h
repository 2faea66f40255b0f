// Starting helper threads where the system may refuse one.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace vask {

// Starts helper threads numbered 1 to `count`, each running `work(t)` with its number, and
// gives those that started, for joining. A thread the system cannot give (std::system_error)
// is no error: numbering stops there, and the caller and the helpers that started share the
// work. Nothing else thrown is caught.
inline std::vector<std::thread> StartHelpers(unsigned count,
                                             const std::function<void(unsigned)>& work) {
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(count);
    for (unsigned t = 1; t <= count; ++t) helpers.emplace_back(work, t);
  } catch (const std::system_error&) {
    // No more threads to be had.
  }
  return helpers;
}

// Waits for every helper to end.
inline void JoinHelpers(std::vector<std::thread>& helpers) {
  for (auto& t : helpers) {
    if (t.joinable()) t.join();
  }
  helpers.clear();
}

}  // namespace vask
