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

// OpenAesGcm for many sealed forms under one key, the key set up once; for one thread at a
// time. The key schedule is cleansed when it is let go of.
class GcmOpener {
 public:
  explicit GcmOpener(const Secret& key);
  ~GcmOpener();
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;
  // Opens `sealed` into `out`, which must have room for the plaintext (the sealed size less
  // the nonce and the tag); gives the plaintext's size, or errAuthFailed as OpenAesGcm does.
  // Nothing unauthenticated is left in `out` on failure.
  Result<std::size_t> Open(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                           std::span<std::uint8_t> out);

 private:
  struct ctx;
  ctx* c_;
};

}  // namespace vask::crypto
