// Key derivation: PBKDF2 with HMAC-SHA-256 (passphrases) and HKDF-Expand with SHA-256
// (subkeys of a key that is already uniformly random, so there is no extract step).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/secret.h"

namespace vask::crypto {

// PBKDF2-HMAC-SHA-256 of the password and salt with `rounds` iterations (1 to 2^31-1),
// giving `size` bytes.
Result<Secret> Pbkdf2Sha256(std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> salt, std::int64_t rounds,
                            std::size_t size);

// HKDF-Expand with SHA-256: `size` bytes (at most 255 * 32) from the pseudorandom key and
// the info string.
Result<Secret> HkdfExpandSha256(const Secret& prk, std::span<const std::uint8_t> info,
                                std::size_t size);

}  // namespace vask::crypto
