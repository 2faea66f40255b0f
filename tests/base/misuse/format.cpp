// Formats that must not compile. The build of each case is a test (cmake/tests.cmake) that
// passes when the compiler refuses it with the checker's name for the fault; the case without
// a fault must compile.
#include <string>

#include "base/format.h"

namespace vask {

inline const Error errSome = Error::Sentinel("some: error");

std::string misuse(int n, const std::string& runtime) {
#if defined(VASK_MISUSE_fewer)
  return Sprintf("%s and %d", "one");
#elif defined(VASK_MISUSE_more)
  return Sprintf("%s", "one", n);
#elif defined(VASK_MISUSE_verb)
  return Sprintf("%y", n);
#elif defined(VASK_MISUSE_kind)
  return Wrap("%w", runtime).Text();
#elif defined(VASK_MISUSE_runtime)
  return Sprintf(runtime, n);
#else
  (void)runtime;
  return Sprintf("%d %[1]x %%", n) + Wrap("%s: %w", "x", errSome).Text();
#endif
}

}  // namespace vask
