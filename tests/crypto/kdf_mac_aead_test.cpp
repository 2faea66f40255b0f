/*
 * Tests PBKDF2, HKDF-Expand, HMAC and AES-GCM wrappers against known vectors and rejected
 * arguments. A sealed text is nonce, ciphertext, then tag. Opening refuses with errAuthFailed on
 * any flipped bit, other associated data, other key or input too short. GcmOpener keeps one key
 * for many openings and writes plaintext into a caller's buffer, possibly in place over the
 * ciphertext, zeroing it on failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"

namespace vask::crypto {
namespace {

// ParseHex's result is taken as present, so only valid hex may be passed.
Bytes H(std::string_view hex) { return *ParseHex(hex); }

// Rounds of 1, 2 and 4096 check the iteration. The 64-byte case asks for more than one 32-byte
// hash block of output.
TEST(Pbkdf2, KnownVectors) {
  struct Case {
    std::string password, salt;
    std::int64_t rounds;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    auto got = Pbkdf2Sha256(AsBytes(c.password), AsBytes(c.salt), c.rounds, c.size);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Hex(got->View()), c.want) << c.password << " " << c.rounds;
  }
}

// An empty password is accepted and gives a key different from "x". Zero or negative rounds and a
// zero output size are refused.
TEST(Pbkdf2, EmptyPasswordAndBadArguments) {
  auto a = Pbkdf2Sha256({}, AsBytes("salt"), 10, 32);
  auto b = Pbkdf2Sha256(AsBytes("x"), AsBytes("salt"), 10, 32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Hex(a->View()), Hex(b->View()));
  EXPECT_FALSE(Pbkdf2Sha256(AsBytes("x"), AsBytes("salt"), 0, 32));
  EXPECT_FALSE(Pbkdf2Sha256(AsBytes("x"), AsBytes("salt"), -1, 32));
  EXPECT_FALSE(Pbkdf2Sha256(AsBytes("x"), AsBytes("salt"), 1, 0));
}

TEST(HkdfExpand, KnownVectorAndInfoSeparation) {
  // RFC 5869 test case 1, expand step only.
  Secret prk(H("0778c1f26e937a3776c8a9906732ed0e5d02f44e925e491646dd314fcf5d36a6"));
  // 42 is not a multiple of 32, so the last block is cut short and the partial-block path is
  // checked.
  auto okm = HkdfExpandSha256(prk, H("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().Text();
  EXPECT_EQ(Hex(okm->View()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // The same key with different info strings must give different output.
  auto a = HkdfExpandSha256(prk, AsBytes("vask/1/objects"), 32);
  auto b = HkdfExpandSha256(prk, AsBytes("vask/1/names"), 32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(Hex(a->View()), Hex(b->View()));
  // An empty key is refused. 255 * 32 + 1 is one byte over the most HKDF can produce from 32-byte
  // blocks.
  EXPECT_FALSE(HkdfExpandSha256(Secret(), AsBytes("x"), 32));
  EXPECT_FALSE(HkdfExpandSha256(prk, AsBytes("x"), 255 * 32 + 1));
}

TEST(Hmac, KnownVectors) {
  struct Case {
    Bytes key, data;
    std::string want;
  } cases[] = {
      // RFC 4231 test cases 1 and 2.
      {Bytes(20, 0x0b), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // RFC 4231 test case 4 (25-byte key), and 6 (a key longer than the block is hashed).
      {Bytes{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
             14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // An empty key and empty data.
      {Bytes{}, Bytes{}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    // The key is passed as a Secret, so even the empty key goes through that type.
    auto got = HmacSha256(Secret(c.key), c.data);
    ASSERT_TRUE(got);
    EXPECT_EQ(Hex(*got), c.want);
  }
}

TEST(AesGcm, KnownVectorOpens) {
  // GCM test case 14: zero key, zero nonce, sixteen zero bytes.
  Secret key(Bytes(32, 0));
  // The layout is 12 bytes of nonce, 16 of ciphertext, then 16 of tag.
  Bytes sealed =
      H("000000000000000000000000"
        "cea7403d4d606b6e074ec5d3baf39d18"
        "d0d1c8a799996bf0265b98b5d48ab919");
  auto plain = OpenAesGcm(key, sealed, {});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, Bytes(16, 0));
  // Test case 13: nothing to encrypt, only the tag.
  auto empty = OpenAesGcm(key, H("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b"), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(AesGcm, SealOpenAndEveryTamperingFails) {
  Secret key(Bytes(32, 7));
  Bytes plain = ToBytes("an event frame, more or less");
  // Sealing the same plaintext twice under the same key and data must still give different output.
  auto s1 = SealAesGcm(key, plain, AsBytes("name-a"));
  auto s2 = SealAesGcm(key, plain, AsBytes("name-a"));
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->size(), kGcmNonceSize + plain.size() + kGcmTagSize);
  EXPECT_NE(*s1, *s2) << "every sealing takes a fresh nonce";
  auto back = OpenAesGcm(key, *s1, AsBytes("name-a"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);

  // Every single flipped bit, in nonce, ciphertext and tag, is caught.
  for (std::size_t i = 0; i < s1->size(); ++i) {
    Bytes t = *s1;
    t[i] ^= 0x01;
    auto r = OpenAesGcm(key, t, AsBytes("name-a"));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), errAuthFailed));
  }
  auto otherAd = OpenAesGcm(key, *s1, AsBytes("name-b"));
  ASSERT_FALSE(otherAd);
  EXPECT_TRUE(Is(otherAd.error(), errAuthFailed));
  auto otherKey = OpenAesGcm(Secret(Bytes(32, 8)), *s1, AsBytes("name-a"));
  ASSERT_FALSE(otherKey);
  EXPECT_TRUE(Is(otherKey.error(), errAuthFailed));
  // Every length shown is at most 27, one byte short of a 12-byte nonce plus a 16-byte tag. Each
  // is refused as errAuthFailed rather than with a separate size error.
  for (std::size_t n : {0, 11, 12, 27}) {
    auto r = OpenAesGcm(key, ByteView(*s1).first(n), AsBytes("name-a"));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(Is(r.error(), errAuthFailed));
  }
  // Dropping the last tag byte is also refused.
  Bytes truncated(s1->begin(), s1->end() - 1);
  EXPECT_FALSE(OpenAesGcm(key, truncated, AsBytes("name-a")));

  auto emptyPlain = SealAesGcm(key, {}, {});
  ASSERT_TRUE(emptyPlain);
  auto emptyBack = OpenAesGcm(key, *emptyPlain, {});
  ASSERT_TRUE(emptyBack);
  EXPECT_TRUE(emptyBack->empty());
  // A 16-byte key is refused. Every working case uses 32.
  EXPECT_FALSE(SealAesGcm(Secret(Bytes(16, 1)), plain, {}));
  // An empty key is refused when opening.
  EXPECT_FALSE(OpenAesGcm(Secret(), *s1, AsBytes("name-a")));
}

// One opener for many sealed texts gives what OpenAesGcm gives for each, in a buffer of its
// own or in place, and a failure neither leaves plaintext behind nor spoils the next opening.
TEST(AesGcm, OneOpenerForManyTexts) {
  Secret key(Bytes(32, 7));
  GcmOpener opener(key);
  std::vector<std::pair<Bytes, Bytes>> texts;  // plain, sealed
  // Sizes straddle the 16-byte block (15, 16, 17) and include an empty text and larger ones. Each
  // text's associated data names its length, so texts cannot be swapped.
  for (std::size_t n : {0, 1, 15, 16, 17, 600, 8192}) {
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + n);
    auto sealed = SealAesGcm(key, plain, AsBytes("name-" + std::to_string(n)));
    ASSERT_TRUE(sealed);
    texts.emplace_back(plain, *sealed);
  }
  // 8192 bytes is the largest plaintext, so every text fits in out.
  Bytes out(8192);
  // A second round shows the opener gives the same results after the failed openings of the first.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [plain, sealed] : texts) {
      const std::string ad = "name-" + std::to_string(plain.size());
      auto n = opener.Open(sealed, AsBytes(ad), out);
      ASSERT_TRUE(n) << plain.size();
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n)), plain);

      // In place: the plaintext takes the ciphertext's place after the nonce.
      Bytes here = sealed;
      // The output span starts just past the nonce, over the ciphertext being read.
      auto m = opener.Open(here, AsBytes(ad), std::span(here).subspan(kGcmNonceSize));
      ASSERT_TRUE(m) << plain.size();
      EXPECT_EQ(Bytes(here.begin() + kGcmNonceSize, here.begin() + kGcmNonceSize + *m), plain);

      // Tampered, or under another name: refused, and the room it was given is wiped.
      if (plain.empty()) continue;
      Bytes bad = sealed;
      bad[kGcmNonceSize] ^= 1;
      // out is filled with 0xAA so that a wipe to zero can be seen.
      std::fill(out.begin(), out.end(), 0xAA);
      auto r = opener.Open(bad, AsBytes(ad), out);
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), errAuthFailed));
      // Only the bytes the plaintext would have taken are checked for zero.
      EXPECT_TRUE(std::all_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plain.size()),
                              [](std::uint8_t b) { return b == 0; }));
      EXPECT_FALSE(opener.Open(sealed, AsBytes("other"), out));
    }
  }
  // 27 bytes is too short to hold a nonce and tag.
  EXPECT_FALSE(opener.Open(ByteView(texts[1].second).first(27), {}, out));
  // 100 bytes of room is too small for the 8192-byte plaintext, so the opening is refused.
  EXPECT_FALSE(opener.Open(texts[6].second, AsBytes("name-8192"), std::span(out).first(100)));
  // An opener built from a 16-byte key refuses to open.
  EXPECT_FALSE(GcmOpener(Secret(Bytes(16, 1))).Open(texts[1].second, AsBytes("name-1"), out));
}

}  // namespace
}  // namespace vask::crypto
