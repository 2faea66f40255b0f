/*
 * Checks SHA-256 on a known vector and that a stream fed in pieces gives the one-shot digest. Also
 * checks that Equal compares both content and length, and that two random 32-byte draws differ.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/random.h"

namespace vask::crypto {
namespace {

TEST(Sha256, KnownVectorsAndStream) {
  EXPECT_EQ(Hex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.Update(AsBytes("a"));
  s.Update(AsBytes("bc"));
  EXPECT_EQ(s.Final(), Sha256(AsBytes("abc")));
}

TEST(Crypto, EqualAndRandom) {
  EXPECT_TRUE(Equal(AsBytes("abc"), AsBytes("abc")));
  EXPECT_FALSE(Equal(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(Equal(AsBytes("abc"), AsBytes("ab")));
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vask::crypto
