/*
 * Fills buffers from OpenSSL's RAND_bytes in int-sized chunks; RandomBytes makes a vector of n
 * bytes and fills it the same way.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

namespace vask::crypto {

inline const Error errRandom = Error::Sentinel("crypto: the random source failed");

Status RandomFill(std::span<std::uint8_t> out) {
  std::size_t off = 0;
  while (off < out.size()) {
    // RAND_bytes takes an int length, hence the INT_MAX cap.
    int n = static_cast<int>(std::min<std::size_t>(out.size() - off, INT_MAX));
    if (RAND_bytes(out.data() + off, n) != 1) return Fail(errRandom);
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  VASK_CHECK(RandomFill(b));
  return b;
}

}  // namespace vask::crypto
