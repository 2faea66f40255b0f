/*
 * Runs sodium_init once through a static initializer, aborting if it fails.
 */
#include "crypto/sodium.h"

#include <sodium.h>

#include <cstdlib>

namespace vask::crypto {

void InitSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace vask::crypto
