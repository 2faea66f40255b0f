#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace vask::crypto {

// Fills `out` from the secure random source (OpenSSL RAND_bytes). The one source used
// everywhere: keys, nonces, salts, chance attestations.
Status RandomFill(std::span<std::uint8_t> out);
Result<std::vector<std::uint8_t>> RandomBytes(std::size_t n);

}  // namespace vask::crypto
