// Ed25519 keys, signatures and verification (libsodium). A private key is 64 bytes: the
// 32-byte seed followed by the 32-byte public key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "crypto/secret.h"

namespace vask::crypto {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

inline const Error errKeySize = Error::Sentinel("crypto: bad key size");

struct KeyPair {
  PublicKey Public{};
  Secret Private;  // 64 bytes; the last 32 are Public
};

// A new key pair from a 32-byte seed drawn from the secure random source.
Result<KeyPair> GenerateKey();
// The key pair that a 32-byte seed determines (errKeySize for another size).
Result<KeyPair> KeyFromSeed(const Secret& seed);
// The public key held in the last 32 bytes of a 64-byte private key (errKeySize otherwise).
Result<PublicKey> PublicOf(const Secret& priv);

// A detached signature of msg by a 64-byte private key (errKeySize for another size).
Result<Signature> Sign(const Secret& priv, std::span<const std::uint8_t> msg);
// True when sig is a valid signature of msg by pub; false for any size mismatch.
bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg,
            std::span<const std::uint8_t> sig);

}  // namespace vask::crypto
