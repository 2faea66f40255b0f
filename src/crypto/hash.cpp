/*
 * Computes SHA-256 through OpenSSL, either in one shot or streamed, and also wipes memory and
 * compares byte strings in constant time. The one-shot and streaming paths share one fetched
 * digest method.
 */
#include "crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "crypto/secret.h"

namespace vask::crypto {

// OPENSSL_cleanse is used so the zeroing is not optimised away as a dead store.
void Wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

// SHA-256 fetched from the provider once; the one-shot SHA256() and EVP_sha256() look the
// implementation up again on every call.
const EVP_MD* Sha256Method() {
  // If the provider fetch fails, the built-in digest is used instead.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m != nullptr ? m : EVP_sha256();
  }();
  return md;
}

Digest Sha256(std::span<const std::uint8_t> data) {
  Digest d;
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, Sha256Method(), nullptr) != 1) {
    // If the EVP call fails, the one-shot SHA256() computes the digest instead.
    SHA256(data.data(), data.size(), d.data());
  }
  return d;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  // The digest is started here, so Update can be called straight away and Final then finishes it.
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Method(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
Digest Sha256Stream::Final() {
  Digest d;
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Two empty strings are equal without calling CRYPTO_memcmp, whose time depends only on the
  // length, not on where the strings differ.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vask::crypto
