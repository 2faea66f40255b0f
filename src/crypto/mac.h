// HMAC-SHA-256.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/secret.h"

namespace vask::crypto {

// HMAC-SHA-256 of data under the key.
Result<Digest> HmacSha256(const Secret& key, std::span<const std::uint8_t> data);

}  // namespace vask::crypto
