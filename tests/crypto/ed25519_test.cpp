/*
 * Checks the Ed25519 wrapper against a fixed known answer, the layout of generated private keys,
 * and that signing is not predictable across keys. Verify must reject any altered message,
 * signature or key and any wrong-sized input, and KeyFromSeed, Sign and PublicOf refuse keys of
 * the wrong size.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"

namespace vask::crypto {
namespace {

// ParseHex's result is taken as present, so only valid hex may be passed.
Secret SeedFromHex(std::string_view hex) { return Secret(*ParseHex(hex)); }

// RFC 8032, section 7.1, test 1 (empty message).
TEST(Ed25519, KnownAnswer) {
  auto kp =
      KeyFromSeed(SeedFromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(kp);
  EXPECT_EQ(Hex(kp->Public), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Signs an empty message, given as an empty view.
  auto sig = Sign(kp->Private, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(Hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(Verify(kp->Public, {}, *sig));
}

TEST(Ed25519, PrivateKeyEndsWithPublicKey) {
  auto kp = GenerateKey();
  ASSERT_TRUE(kp);
  ASSERT_EQ(kp->Private.size(), kPrivateKeySize);
  // The private key is the seed followed by the public key, so the bytes from kSeedSize onward
  // equal Public.
  EXPECT_TRUE(std::equal(kp->Public.begin(), kp->Public.end(), kp->Private.data() + kSeedSize));
  auto pub = PublicOf(kp->Private);
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, kp->Public);
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Public, b->Public);
}

TEST(Ed25519, VerifyRefusesAnyChange) {
  auto kp = GenerateKey();
  auto other = GenerateKey();
  ASSERT_TRUE(kp && other);
  Bytes msg = ToBytes("the ledger says hello");
  auto sig = Sign(kp->Private, msg);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(kp->Public, msg, *sig));

  Bytes msg2 = msg;
  msg2[0] ^= 1;
  EXPECT_FALSE(Verify(kp->Public, msg2, *sig));
  Signature sig2 = *sig;
  // A single bit in the last signature byte is flipped.
  sig2[63] ^= 0x40;
  EXPECT_FALSE(Verify(kp->Public, msg, sig2));
  EXPECT_FALSE(Verify(other->Public, msg, *sig));
  // Sizes that are not 32 and 64 are refused rather than read past.
  EXPECT_FALSE(Verify(ByteView(kp->Public).first(31), msg, *sig));
  EXPECT_FALSE(Verify(kp->Public, msg, ByteView(*sig).first(63)));
}

TEST(Ed25519, KeySizesAreChecked) {
  // A 31-byte seed and a 32-byte secret passed to Sign, which expects a full private key, are both
  // refused. PublicOf also refuses 65 bytes. Each fails with errKeySize.
  EXPECT_TRUE(Is(KeyFromSeed(Secret(31)).error(), errKeySize));
  EXPECT_TRUE(Is(Sign(Secret(32), {}).error(), errKeySize));
  EXPECT_TRUE(Is(PublicOf(Secret(65)).error(), errKeySize));
}

}  // namespace
}  // namespace vask::crypto
