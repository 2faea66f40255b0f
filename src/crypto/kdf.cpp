/*
 * Derives key material through OpenSSL in two ways. One is PBKDF2 with HMAC-SHA-256 from a
 * password and salt; the other is the expand-only step of HKDF with SHA-256 from a pseudorandom
 * key. Each checks its counts and sizes against what the OpenSSL call accepts, then derives into a
 * Secret of the requested size.
 */
#include "crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <climits>

#include "base/format.h"

namespace vask::crypto {

Result<Secret> Pbkdf2Sha256(std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> salt, std::int64_t rounds,
                            std::size_t size) {
  // Rounds and size are cast to int for OpenSSL, so each must lie between 1 and INT_MAX.
  if (rounds < 1 || rounds > INT_MAX) return Failf("crypto: bad pbkdf2 round count (%d)", rounds);
  if (size == 0 || size > INT_MAX) return Failf("crypto: bad key size (%d)", size);
  // An empty password or salt is passed as a pointer to this byte with length zero, never as a
  // possibly null data().
  static const std::uint8_t empty = 0;
  const char* pw = reinterpret_cast<const char*>(password.empty() ? &empty : password.data());
  const std::uint8_t* s = salt.empty() ? &empty : salt.data();
  Secret out(size);
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                        static_cast<int>(rounds), EVP_sha256(), static_cast<int>(size),
                        out.data()) != 1) {
    return Failf("crypto: pbkdf2 failed");
  }
  return out;
}

Result<Secret> HkdfExpandSha256(const Secret& prk, std::span<const std::uint8_t> info,
                                std::size_t size) {
  if (prk.empty()) return Failf("crypto: empty hkdf key");
  // HKDF expand yields at most 255 blocks of the 32-byte SHA-256 output, that is 255 × 32 = 8160
  // bytes.
  if (size == 0 || size > 255 * 32) return Failf("crypto: bad key size (%d)", size);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return Failf("crypto: hkdf unavailable");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the KDF, so the fetched handle can be freed at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Failf("crypto: hkdf failed");
  // Expand only: prk is used as the pseudorandom key as it is, with no extract step and no salt.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  static std::uint8_t empty = 0;
  // The parameters only point at mode, prk and info, so those must stay alive until the derive
  // call below.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(prk.data()),
                                        prk.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_INFO, info.empty() ? &empty : const_cast<std::uint8_t*>(info.data()),
          info.size()),
      OSSL_PARAM_construct_end(),
  };
  Secret out(size);
  int rc = EVP_KDF_derive(ctx, out.data(), size, params);
  // The context is freed before rc is checked, so it is released on failure as well.
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return Failf("crypto: hkdf failed");
  return out;
}

}  // namespace vask::crypto
