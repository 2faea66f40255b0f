/*
 * Seals and opens AES-256-GCM through OpenSSL's EVP interface, with nonce, ciphertext and tag in
 * one buffer. SealAesGcm draws a random nonce into the head of the output and writes the
 * ciphertext and tag after it. OpenAesGcm checks sizes and hands the work to a one-off GcmOpener.
 * GcmOpener sets the cipher, nonce length and key once in its constructor, then resets only the
 * nonce on each Open, so one key schedule serves many messages.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "crypto/random.h"

namespace vask::crypto {
namespace {

// Frees the context on every early return from SealAesGcm.
struct Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }  // cleanses the key schedule
};

// AES-256-GCM fetched from the provider once, not looked up again on every seal and open.
const EVP_CIPHER* AesGcm() {
  // The lambda runs once, during initialisation of the static; if the provider fetch fails, the
  // built-in cipher is used.
  static const EVP_CIPHER* c = [] {
    const EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return f != nullptr ? f : EVP_aes_256_gcm();
  }();
  return c;
}

const std::uint8_t kEmpty = 0;
// An empty span is passed as a pointer to this one-byte constant rather than as its possibly null
// data().
const std::uint8_t* Ptr(std::span<const std::uint8_t> s) { return s.empty() ? &kEmpty : s.data(); }

Status CheckSizes(const Secret& key, std::size_t plain, std::size_t ad) {
  if (key.size() != kGcmKeySize) return Failf("crypto: bad key size (%d)", key.size());
  // Lengths are cast to int for OpenSSL, so each must fit in an int; plain is kept 64 below
  // INT_MAX.
  if (plain > INT_MAX - 64 || ad > INT_MAX) return Failf("crypto: input too large");
  return {};
}

}  // namespace

Result<Bytes> SealAesGcm(const Secret& key, std::span<const std::uint8_t> plain,
                         std::span<const std::uint8_t> ad) {
  VASK_CHECK(CheckSizes(key, plain.size(), ad.size()));
  // Example: 100 bytes of plain give 12 + 100 + 16 = 128 bytes out.
  Bytes out(kGcmNonceSize + plain.size() + kGcmTagSize);
  // The nonce must be written first, because the key init below reads it from out.data().
  VASK_CHECK(RandomFill(std::span(out.data(), kGcmNonceSize)));
  Ctx ctx;
  int n = 0;
  // The nonce length is set before the key and nonce are given. Associated data goes in with a
  // null output buffer, which authenticates it without producing ciphertext.
  if (ctx.c == nullptr ||
      EVP_EncryptInit_ex(ctx.c, AesGcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.c, nullptr, nullptr, key.data(), out.data()) != 1 ||
      EVP_EncryptUpdate(ctx.c, nullptr, &n, Ptr(ad), static_cast<int>(ad.size())) != 1) {
    return Failf("crypto: seal failed");
  }
  std::uint8_t* ct = out.data() + kGcmNonceSize;
  int total = 0;
  // Skipped for empty plain, so no possibly null data pointer reaches the update.
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.c, ct, &n, plain.data(), static_cast<int>(plain.size())) != 1) {
      return Failf("crypto: seal failed");
    }
    total = n;
  }
  if (EVP_EncryptFinal_ex(ctx.c, ct + total, &n) != 1) return Failf("crypto: seal failed");
  total += n;
  // The tag is written straight after the ciphertext, at ct + total, which is the slot reserved
  // for it only when total equals plain.size().
  if (static_cast<std::size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, ct + total) != 1) {
    return Failf("crypto: seal failed");
  }
  return out;
}

Result<Bytes> OpenAesGcm(const Secret& key, std::span<const std::uint8_t> sealed,
                         std::span<const std::uint8_t> ad) {
  VASK_CHECK(CheckSizes(key, sealed.size(), ad.size()));
  // Input too short to hold a nonce and a tag is reported as an authentication failure, the same
  // error as any sealed form that does not open.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return Fail(errAuthFailed);
  Bytes out(sealed.size() - kGcmNonceSize - kGcmTagSize);
  // A one-use opener whose context is freed at the end of this statement.
  VASK_CHECK(GcmOpener(key).Open(sealed, ad, out));
  return out;
}

struct GcmOpener::ctx {
  EVP_CIPHER_CTX* c = nullptr;
  // This stays false if any setup step fails, and Open then refuses every call.
  bool ready = false;  // the cipher and key are set
};

// A wrong key size leaves the opener unready instead of failing here, so the error shows up at
// Open.
GcmOpener::GcmOpener(const Secret& key) : c_(new ctx) {
  c_->c = EVP_CIPHER_CTX_new();
  c_->ready = c_->c != nullptr && key.size() == kGcmKeySize &&
              EVP_DecryptInit_ex(c_->c, AesGcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c_->c, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(c_->c, nullptr, nullptr, key.data(), nullptr) == 1;
}

GcmOpener::~GcmOpener() {
  EVP_CIPHER_CTX_free(c_->c);  // cleanses the key schedule
  delete c_;
}

Result<std::size_t> GcmOpener::Open(std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  if (!c_->ready) return Failf("crypto: open failed");
  // Open repeats the int checks because it can be called directly as well as through OpenAesGcm.
  if (sealed.size() > INT_MAX - 64 || ad.size() > INT_MAX) return Failf("crypto: input too large");
  if (sealed.size() < kGcmNonceSize + kGcmTagSize) return Fail(errAuthFailed);
  const std::size_t ctSize = sealed.size() - kGcmNonceSize - kGcmTagSize;
  if (out.size() < ctSize) return Failf("crypto: no room to open into");
  const std::uint8_t* ct = sealed.data() + kGcmNonceSize;
  std::uint8_t tag[kGcmTagSize];
  // The tag is copied out of the const input because the SET_TAG control takes a writable pointer.
  std::copy(ct + ctSize, ct + ctSize + kGcmTagSize, tag);
  int n = 0;
  // A new nonce on the key already set: the key schedule is not worked out again.
  if (EVP_DecryptInit_ex(c_->c, nullptr, nullptr, nullptr, sealed.data()) != 1 ||
      EVP_DecryptUpdate(c_->c, nullptr, &n, Ptr(ad), static_cast<int>(ad.size())) != 1 ||
      (ctSize > 0 &&
       EVP_DecryptUpdate(c_->c, out.data(), &n, ct, static_cast<int>(ctSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c_->c, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) != 1) {
    Wipe(out.data(), ctSize);
    return Failf("crypto: open failed");
  }
  std::uint8_t tail[16];
  // The tag set above is checked here; a wrong key, other associated data or altered bytes all
  // fail at this step.
  if (EVP_DecryptFinal_ex(c_->c, tail, &n) != 1) {
    Wipe(out.data(), ctSize);  // never hand back unauthenticated plaintext
    return Fail(errAuthFailed);
  }
  return ctSize;
}

}  // namespace vask::crypto
