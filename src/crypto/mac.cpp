#include "crypto/mac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/format.h"

namespace vask::crypto {

Result<Digest> HmacSha256(const Secret& key, std::span<const std::uint8_t> data) {
  // OpenSSL reads a null key as "reuse the previous one"; never pass null.
  static const std::uint8_t empty = 0;
  Digest d;
  unsigned int n = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &empty : data.data(), data.size(), d.data(), &n) == nullptr ||
      n != d.size()) {
    return Failf("crypto: hmac failed");
  }
  return d;
}

}  // namespace vask::crypto
