#include "crypto/mac.h"

#include <openssl/evp.h>

#include <cstring>

#include "base/format.h"
#include "crypto/secret.h"

namespace vask::crypto {

const EVP_MD* Sha256Method();  // hash.cpp: SHA-256 fetched once

namespace {

constexpr std::size_t kBlock = 64;

struct MdCtx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(c); }
};

bool Digest2(EVP_MD_CTX* c, const std::uint8_t* a, std::size_t an, const std::uint8_t* b,
             std::size_t bn, std::uint8_t* out) {
  unsigned int n = 0;
  return EVP_DigestInit_ex(c, Sha256Method(), nullptr) == 1 && EVP_DigestUpdate(c, a, an) == 1 &&
         (bn == 0 || EVP_DigestUpdate(c, b, bn) == 1) && EVP_DigestFinal_ex(c, out, &n) == 1 &&
         n == 32;
}

}  // namespace

// HMAC (RFC 2104) built on a SHA-256 method fetched once: the one-shot HMAC() of OpenSSL 3
// fetches the MAC implementation on every call, which costs five times the hashing itself,
// and every carrier object name is an HMAC.
Result<Digest> HmacSha256(const Secret& key, std::span<const std::uint8_t> data) {
  thread_local MdCtx ctx;  // made once per thread: every object name is an HMAC
  if (ctx.c == nullptr) return Failf("crypto: hmac failed");
  std::uint8_t k[kBlock] = {0}, pad[kBlock], inner[32];
  Digest d;
  bool ok = true;
  if (key.size() > kBlock) {
    ok = Digest2(ctx.c, key.data(), key.size(), nullptr, 0, k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  if (ok) {
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    ok = Digest2(ctx.c, pad, kBlock, data.data(), data.size(), inner);
  }
  if (ok) {
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    ok = Digest2(ctx.c, pad, kBlock, inner, sizeof inner, d.data());
  }
  Wipe(k, sizeof k);
  Wipe(pad, sizeof pad);
  Wipe(inner, sizeof inner);
  if (!ok) return Failf("crypto: hmac failed");
  return d;
}

}  // namespace vask::crypto
