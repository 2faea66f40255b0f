/*
 * Checks that Parse turns typed sizes such as "500M" or " 1.5 tb " into byte counts, with K, M, G
 * and T as powers of 1024, and that Write turns counts back into text with one decimal that is cut
 * off, not rounded. Tables list the texts Parse accepts with their counts, and the texts it
 * refuses with the error kind and exact message. A last test feeds Write's text back to Parse and
 * expects the same count, so the two formats must stay in step.
 */
#include "size/size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vask::size {
namespace {

TEST(Parse, Accepts) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // Fractions are cut off after scaling: "0.0001M" is 104.8576 bytes and reads as 104, and "1.5"
  // is 1.5 bytes and reads as 1.
  const Case cases[] = {
      {"500M", 524288000},
      {"2g", 2147483648},
      {" 1.5 tb ", 1649267441664},
      {"\t1.5 TB\n", 1649267441664},
      {"10", 10},
      {"10B", 10},
      {"10 b", 10},
      {"0.5K", 512},
      {"1.5", 1},
      {"1", 1},
      {"1.", 1},
      {".5K", 512},
      {"1KB", 1024},
      {"1 kb", 1024},
      {"3m", 3 * MB},
      {"3MB", 3 * MB},
      {"1T", TB},
      {"0.1K", 102},  // fractions of a byte are cut off
      {"007K", 7 * KB},
      {"0.0001M", 104},
      {"8388607T", 8388607 * TB},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9007199254740993", 9007199254740993},  // above 2^53: counted exactly
      {"9007199254740993B", 9007199254740993},
      {"8388607.5T", 9223371487098961920},
      {"8388607.99T", 9223372025859659530},   // exact, truncated toward zero
      {"1677721.6 TB", 1844674407370955161},  // a double would round this up past the count
      {"1 byte", 1},                          // what Write gives below a kilobyte reads back
      {"512 bytes", 512},
      {"1023 Bytes", 1023},
      {" 7BYTES ", 7},
      {"2 byte", 2},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    // ASSERT stops at the first refused text, so the error text printed belongs to that case.
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Parse, Refuses) {
  struct Case {
    std::string text;
    // Points at one of the error kinds; Is matches it below, apart from the message wording.
    const Error* kind;
    std::string message;
  };
  // 8388607 TB is the largest whole count because 8388608 TB is 2^23·2^40 = 2^63, one past the
  // int64 maximum. "0.5" cuts to 0 bytes, so it is refused as nothing rather than read as zero.
  const Case cases[] = {
      {"", &errNoSize, "no size"},
      {"  \t", &errNoSize, "no size"},
      {"KB", &errNoNumber, "\"KB\" does not begin with a number"},
      {" kb", &errNoNumber, "\" kb\" does not begin with a number"},
      {"-5M", &errNoNumber, "\"-5M\" does not begin with a number"},
      {"+5", &errNoNumber, "\"+5\" does not begin with a number"},
      {"1.2.3", &errBadNumber, "\"1.2.3\" is not a number I can read"},
      {".", &errBadNumber, "\".\" is not a number I can read"},
      {"..5g", &errBadNumber, "\"..5\" is not a number I can read"},
      {"5 KiB", &errBadUnit, "\"5 KiB\" is not a size I know; say it as 500M, 2G or 1T"},
      {"5 kib", &errBadUnit, "\"5 kib\" is not a size I know; say it as 500M, 2G or 1T"},
      {"5BB", &errBadUnit, "\"5BB\" is not a size I know; say it as 500M, 2G or 1T"},
      {"5 P", &errBadUnit, "\"5 P\" is not a size I know; say it as 500M, 2G or 1T"},
      {"5e3", &errBadUnit, "\"5e3\" is not a size I know; say it as 500M, 2G or 1T"},
      {"5 K B", &errBadUnit, "\"5 K B\" is not a size I know; say it as 500M, 2G or 1T"},
      {"1,5G", &errBadUnit, "\"1,5G\" is not a size I know; say it as 500M, 2G or 1T"},
      {"0G", &errNothing, "a size of nothing is not a size"},
      {"0.0001K", &errNothing, "a size of nothing is not a size"},
      {"0", &errNothing, "a size of nothing is not a size"},
      {"0.5", &errNothing, "a size of nothing is not a size"},
      {"0." + std::string(400, '0') + "1T", &errNothing, "a size of nothing is not a size"},
      {"8388608T", &errTooLarge, "\"8388608T\" is too large a size; the largest is 8388607 TB"},
      {"9223372036854775808", &errTooLarge,
       "\"9223372036854775808\" is too large a size; the largest is 8388607 TB"},
      {"99999999999999999999999999T", &errTooLarge,
       "\"99999999999999999999999999T\" is too large a size; the largest is 8388607 TB"},
      {"1" + std::string(400, '0'), &errTooLarge,
       "\"1" + std::string(400, '0') + "\" is too large a size; the largest is 8388607 TB"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().Text(), c.message) << c.text;
    // Both the message and the kind must match, so changing either the wording or the
    // classification means updating this table.
    EXPECT_TRUE(Is(got.error(), *c.kind)) << c.text;
  }
}

TEST(Parse, QuotesTheTextAsGiven) {
  // Control characters in what the person typed are escaped, never printed raw.
  auto got = Parse("5\x1b[2J");
  ASSERT_FALSE(got);
  // The escape byte shows as the four characters \x1b inside the quotes.
  EXPECT_EQ(got.error().Text(), "\"5\\x1b[2J\" is not a size I know; say it as 500M, 2G or 1T");
}

TEST(Write, Texts) {
  struct Case {
    std::int64_t n;
    std::string want;
  };
  // The tenth is cut off: 1126/1024 is 1.0996 and writes "1 KB", while 1127/1024 is 1.1006 and
  // writes "1.1 KB". The int64 maximum is 8388607.99 TB and writes "8388607.9 TB". Only a count of
  // exactly 1 takes the singular "byte".
  const Case cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1536, "1.5 KB"},
      {1024 + 102, "1 KB"},  // 0.0996: the tenth is cut off, not rounded
      {1024 + 103, "1.1 KB"},
      {2047, "1.9 KB"},
      {MB, "1 MB"},
      {2147483648, "2 GB"},
      {2 * GB - 10 * MB, "1.9 GB"},  // about 1.99 GB
      {1649267441664, "1.5 TB"},
      {2048 * TB, "2048 TB"},
      {std::numeric_limits<std::int64_t>::max(), "8388607.9 TB"},
      {-5, "-5 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.n), c.want) << c.n;
}

TEST(Write, ReadsBack) {
  // What Write gives for a whole number of units, or a whole number and an exact tenth,
  // Parse reads to the same count: bytes, KB, MB, GB and TB.
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{2}, std::int64_t{512}, std::int64_t{1023},
                         KB, 5 * KB, KB + KB / 2, MB, 7 * MB, 5 * MB / 2, GB, 2 * GB, 3 * GB / 2,
                         TB, 2048 * TB, 5 * TB / 2, 8388607 * TB}) {
    // Each n here is a whole number of units or a whole and a half. A count whose tenth is not
    // exact would read back smaller, because Write cuts it and Parse cuts again. For example, 1332
    // writes "1.3 KB", which reads as 1331.
    auto back = Parse(Write(n));
    ASSERT_TRUE(back) << Write(n);
    EXPECT_EQ(*back, n);
  }
}

}  // namespace
}  // namespace vask::size
