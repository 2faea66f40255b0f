/*
 * Wraps libsodium's Ed25519 calls with size checks on keys and signatures, calling InitSodium
 * before each libsodium call. Key pairs come from a 32-byte seed, whether it is given or drawn at
 * random.
 */
#include "crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "crypto/random.h"
#include "crypto/sodium.h"

namespace vask::crypto {
namespace {

// These tie the header's sizes to libsodium's, so a mismatch fails the build.
static_assert(crypto_sign_SEEDBYTES == kSeedSize);
static_assert(crypto_sign_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_SECRETKEYBYTES == kPrivateKeySize);
static_assert(crypto_sign_BYTES == kSignatureSize);

}  // namespace

Result<KeyPair> KeyFromSeed(const Secret& seed) {
  if (seed.size() != kSeedSize) return Fail(errKeySize);
  InitSodium();
  KeyPair kp;
  kp.Private = Secret(kPrivateKeySize);
  // The private key is written as the seed followed by the public key, the layout that PublicOf
  // relies on.
  crypto_sign_seed_keypair(kp.Public.data(), kp.Private.data(), seed.data());
  return kp;
}

Result<KeyPair> GenerateKey() {
  Secret seed(kSeedSize);
  // The random seed goes through KeyFromSeed, so both ways of making a key pair build it the same
  // way.
  VASK_CHECK(RandomFill(std::span<std::uint8_t>(seed.data(), seed.size())));
  return KeyFromSeed(seed);
}

Result<PublicKey> PublicOf(const Secret& priv) {
  if (priv.size() != kPrivateKeySize) return Fail(errKeySize);
  PublicKey pub;
  // The public key is read from bytes 32 to 63 without libsodium, and those bytes are not checked
  // against the seed.
  std::copy_n(priv.data() + kSeedSize, kPublicKeySize, pub.begin());
  return pub;
}

Result<Signature> Sign(const Secret& priv, std::span<const std::uint8_t> msg) {
  if (priv.size() != kPrivateKeySize) return Fail(errKeySize);
  InitSodium();
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), priv.data());
  return sig;
}

bool Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg,
            std::span<const std::uint8_t> sig) {
  // A wrong size gives false rather than an error, just as any other bad signature does.
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  InitSodium();
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

}  // namespace vask::crypto
