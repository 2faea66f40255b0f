// AES-256-GCM with a fresh random 12-byte nonce per sealing and a 16-byte tag. The sealed
// form is nonce || ciphertext || tag; associated data is authenticated but not stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/text.h"
#include "crypto/secret.h"

namespace vask::crypto {

inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The sealed form does not open: wrong key, other associated data, or altered bytes.
inline const Error errAuthFailed = Error::Sentinel("crypto: message authentication failed");

// Seals plain under the 32-byte key with the associated data.
Result<Bytes> SealAesGcm(const Secret& key, std::span<const std::uint8_t> plain,
                         std::span<const std::uint8_t> ad);
// Authenticates and decrypts a sealed form; errAuthFailed if it does not open (including
// input too short to hold a nonce and a tag).
Result<Bytes> OpenAesGcm(const Secret& key, std::span<const std::uint8_t> sealed,
                         std::span<const std::uint8_t> ad);

}  // namespace vask::crypto
