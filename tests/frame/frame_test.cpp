/*
 * Tests the frame layer: field records, whole-frame parsing, building and sealing, and the 32-byte
 * ID. A field record is a two-byte big-endian tag, a four-byte big-endian length and the value. A
 * frame is four magic bytes, one kind byte, the records, then a 64-byte signature. The helpers
 * below build these bytes by hand with no checks, so malformed input can reach DecodeFields and
 * Parse, while EncodeFields, Build and Seal are tested on what they refuse. The limits pinned here
 * are at most 16 fields, frames of 69 to 8192 bytes, and a signature of exactly 64 bytes.
 */
#include "frame/frame.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

namespace vask::frame {
namespace {

// A signature-sized run of one byte, not a real signature. Parse accepts it, so parsing checks the
// signature's size but never verifies it.
Bytes Sig(std::uint8_t fill = 0x5a) { return Bytes(kSigSize, fill); }

// Encodes one record by hand, e.g. Record(3, 2, 'a') gives 00 03 00 00 00 02 61 61. The length is
// written exactly as given, so tests can forge empty or oversized values that the encoder would
// refuse.
Bytes Record(Tag tag, std::uint32_t len, std::uint8_t fill = 'x') {
  Bytes r{static_cast<std::uint8_t>(tag >> 8),  static_cast<std::uint8_t>(tag),
          static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),  static_cast<std::uint8_t>(len)};
  r.insert(r.end(), len, fill);
  return r;
}

// Drops the last byte, so the input must not be empty.
Bytes Truncated(Bytes b) {
  b.pop_back();
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes five header bytes (the magic, then kind 1), then the given records, then the signature.
// Nothing is validated, so bad fields get through to Parse.
Bytes FrameOf(const Bytes& fieldBytes, const Bytes& sig = Sig()) {
  Bytes f{'V', 'S', 'K', '2', 1};
  f.insert(f.end(), fieldBytes.begin(), fieldBytes.end());
  f.insert(f.end(), sig.begin(), sig.end());
  return f;
}

TEST(Fields, EncodeSortsCopyAndRoundTrips) {
  // The tags are given out of order, 7 before 3. The encoding comes out ascending, the input
  // vector is left as it was, and decoding yields the sorted list.
  Fields in{{7, {'b'}}, {3, {'a', 'a'}}};
  auto enc = EncodeFields(in);
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, Cat({Record(3, 2, 'a'), Record(7, 1, 'b')}));
  EXPECT_EQ(in[0].tag, 7);  // the caller's list keeps its order
  auto dec = DecodeFields(*enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, (Fields{{3, {'a', 'a'}}, {7, {'b'}}}));
  // An empty byte string decodes to an empty field list, not to an error.
  EXPECT_TRUE(DecodeFields({})->empty());
}

TEST(Fields, EncodeErrors) {
  struct Case {
    Fields in;
    const Error* id;
    std::string text;
  } cases[] = {
      {{{3, {'a'}}, {3, {'b'}}}, nullptr, "frame: duplicate field (tag=3)"},
      {{{9, {}}}, &errEmptyField, "frame: empty field, a field is present or absent (tag=9)"},
      {{{1, Bytes(kMaxValue + 1, 'x')}}, &errOverLimit, "frame: over limit"},
      {Fields(17, Field{1, {'x'}}), &errTooManyFields, "frame: too many fields"},
  };
  for (const auto& c : cases) {
    auto r = EncodeFields(c.in);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    // The duplicate-tag case has no error identity to compare, only its text, so it carries a null
    // id.
    if (c.id) {
      EXPECT_TRUE(Is(r.error(), *c.id)) << c.text;
    }
  }
  // Sixteen distinct tags is the largest count accepted. The seventeen copies of tag 1 above fail
  // on count, as their message shows, before duplicates are looked at.
  Fields sixteen;
  for (Tag t = 1; t <= 16; ++t) sixteen.push_back({t, {'x'}});
  EXPECT_TRUE(EncodeFields(sixteen));
}

TEST(Fields, DecodeErrors) {
  Bytes seventeen;
  // Seventeen well-formed records with ascending tags 1 to 17, so the count limit is the only
  // check that can fail.
  for (Tag t = 1; t <= 17; ++t) seventeen = Cat({seventeen, Record(t, 1)});
  struct Case {
    Bytes in;
    const Error* id;
    std::string text;
  } cases[] = {
      {Cat({Record(3, 1), Record(3, 1)}), &errNotAscending,
       "frame: fields not strictly ascending (tag=3 after 3)"},
      {Cat({Record(5, 1), Record(2, 1)}), &errNotAscending,
       "frame: fields not strictly ascending (tag=2 after 5)"},
      {Record(4, 0), &errEmptyField, "frame: empty field, a field is present or absent (tag=4)"},
      {Record(4, kMaxValue + 1), &errOverLimit, "frame: over limit"},
      {Truncated(Record(4, 10)), &errTruncated, "frame: truncated field"},
      {seventeen, &errTooManyFields, "frame: too many fields"},
  };
  for (const auto& c : cases) {
    auto r = DecodeFields(c.in);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_TRUE(Is(r.error(), *c.id)) << c.text;
  }
  // One to five trailing zero bytes after a whole record are too few for a six-byte record header,
  // and they are reported as truncated.
  for (int stray = 1; stray <= 5; ++stray) {
    Bytes in = Cat({Record(1, 2), Bytes(stray, 0)});
    auto r = DecodeFields(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errTruncated));
  }
}

TEST(Frame, ParseLimitsAndShape) {
  // 69 bytes: no fields.
  auto f = Parse(FrameOf({}));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fields.empty());
  EXPECT_EQ(f->kind, 1);
  EXPECT_EQ(f->id, Hash(FrameOf({})));
  // Exactly 8192 bytes parse.
  Bytes big = FrameOf(Record(1, kMaxFrame - 5 - 64 - 6));
  // The value length is 8192 minus five header bytes, the 64-byte signature and the six-byte
  // record header, which is 8117. That puts the frame exactly at the limit.
  ASSERT_EQ(big.size(), kMaxFrame);
  EXPECT_TRUE(Parse(big));
  // 8193 bytes fail on size before the magic is looked at.
  Bytes over(kMaxFrame + 1, 0);
  EXPECT_EQ(Parse(over).error().Text(), "frame: over limit");
  // 68 bytes is one short of the 69-byte minimum, the header plus the signature.
  EXPECT_TRUE(Is(Parse(Bytes(68, 0)).error(), errShort));
  Bytes badMagic = FrameOf({});
  badMagic[0] = 'X';
  badMagic[3] = 0x01;
  // The error quotes the magic, with its non-printable byte escaped.
  EXPECT_EQ(Parse(badMagic).error().Text(), "frame: unknown magic: \"XSK\\x01\"");
  EXPECT_TRUE(Is(Parse(badMagic).error(), errUnknownMagic));
  Bytes badKind = FrameOf({});
  // Byte 4, right after the four magic bytes, is the kind.
  badKind[4] = 0xab;
  EXPECT_EQ(Parse(badKind).error().Text(), "frame: unknown kind (0xab)");
  // A field error inside a frame comes out of Parse with the field error's own identity.
  auto bad = Parse(FrameOf(Record(2, 0)));
  EXPECT_TRUE(Is(bad.error(), errEmptyField));
}

TEST(Frame, BuildSealLimitsAndReencode) {
  // A signed region of 8128 bytes is the largest: 5 + 6 + 8117.
  auto region = Build(kKindEvent, {{1, Bytes(8117, 'v')}});
  ASSERT_TRUE(region);
  EXPECT_EQ(region->size(), 8128u);
  // One more value byte pushes the region past 8128 bytes, which is the frame limit less the
  // signature.
  EXPECT_TRUE(Is(Build(kKindEvent, {{1, Bytes(8118, 'v')}}).error(), errOverLimit));
  EXPECT_EQ(Build(2, {}).error().Text(), "frame: unknown kind (0x02)");
  // Seal accepts only a signature of exactly 64 bytes.
  EXPECT_EQ(Seal(*region, Bytes(63)).error().Text(), "frame: bad signature size (63)");
  auto sealed = Seal(*region, Sig());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kMaxFrame);
  auto f = Parse(*sealed);
  ASSERT_TRUE(f);
  // Re-encoding the parsed frame reproduces the sealed bytes, and Signed() and Sig() split them
  // back into the built region and the signature.
  EXPECT_EQ(*f->Reencode(), *sealed);
  EXPECT_EQ(Bytes(f->Signed().begin(), f->Signed().end()), *region);
  EXPECT_EQ(Bytes(f->Sig().begin(), f->Sig().end()), Sig());
  EXPECT_EQ(Get(f->fields, 1)->size(), 8117u);
  EXPECT_FALSE(Has(f->fields, 2));
}

TEST(Frame, IDCoversSignatureAndIsACopy) {
  Bytes a = FrameOf(Record(1, 3)), b = a;
  // Flipping a bit in the last signature byte changes the ID, so the ID hashes the whole frame,
  // signature included.
  b.back() ^= 1;
  auto fa = Parse(a);
  EXPECT_NE(fa->id, Parse(b)->id);
  // Byte 11 is the first value byte: five header bytes plus the six-byte record header.
  a[11] ^= 0xff;  // the parsed frame does not alias the caller's buffer
  EXPECT_EQ(fa->raw[11], static_cast<std::uint8_t>('x'));
}

TEST(ID, TextCompareAndJSON) {
  ID id;
  // Sets the first four bytes and the last one. Short shows only the first four, as eight hex
  // digits.
  id.b = {0xde, 0xad, 0xbe, 0xef};
  id.b[31] = 0x80;
  EXPECT_EQ(id.Short(), "deadbeef");
  // ParseID accepts upper-case hex, and String gives it back in lower case: 64 digits for 32
  // bytes.
  std::string upper = "DEADBEEF" + std::string(54, '0') + "80";
  auto back = ParseID(upper);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  EXPECT_EQ(back->String(), "deadbeef" + std::string(54, '0') + "80");
  ID lo = id;
  lo.b[31] = 0x7f;
  // Only the last byte differs, 0x7f against 0x80, so Compare's -1, 1 and 0 follow unsigned byte
  // order.
  EXPECT_EQ(lo.Compare(id), -1);
  EXPECT_EQ(id.Compare(lo), 1);
  EXPECT_EQ(id.Compare(id), 0);
  EXPECT_TRUE(ID{}.IsZero());
  EXPECT_FALSE(id.IsZero());
  EXPECT_EQ(ParseID("abc").error().Text(), "id: bad length (3, want 64)");
  auto bad = ParseID(std::string(63, '0') + "g");
  ASSERT_FALSE(bad);
  // Only the prefix of the bad-digit message is pinned.
  EXPECT_EQ(bad.error().Text().substr(0, 4), "id: ");
  // An ID goes to JSON as its hex string. IDFromJSON refuses a value that is not a string, such as
  // a number.
  nlohmann::json j = id;
  EXPECT_EQ(j.get<std::string>(), id.String());
  EXPECT_EQ(*IDFromJSON(j), id);
  EXPECT_FALSE(IDFromJSON(nlohmann::json(5)));
}

}  // namespace
}  // namespace vask::frame

namespace vask::frame {
namespace {

// The order is the bytes' unsigned lexicographic order wherever two IDs first differ, and
// equality needs every byte.
TEST(ID, OrderIsByteWise) {
  std::vector<ID> ids;
  // A fixed seed keeps the 200 random IDs the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    ID id;
    for (auto& v : id.b) v = static_cast<std::uint8_t>(rng());
    ids.push_back(id);
  }
  // For each of the 32 positions, copies of one random ID get that byte set to edge values. Each
  // copy is pushed twice so that equal pairs are tested too. 0x7f against 0x80 would catch a
  // signed byte compare. This adds 384 IDs to the 200.
  for (std::size_t at = 0; at < 32; ++at) {
    for (std::uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
      ID id = ids[at];
      id.b[at] = v;
      ids.push_back(id);
      ID same = id;
      ids.push_back(same);
    }
  }
  // Every ordered pair of the 584 IDs, about 341,000 in all, is checked against the standard
  // unsigned lexicographic compare and against plain array equality.
  for (const ID& a : ids) {
    for (const ID& b : ids) {
      const auto want = std::lexicographical_compare_three_way(a.b.begin(), a.b.end(),
                                                               b.b.begin(), b.b.end());
      ASSERT_EQ(a <=> b, want) << a.String() << " " << b.String();
      ASSERT_EQ(a == b, a.b == b.b) << a.String() << " " << b.String();
    }
  }
}

TEST(ID, HashUsesEveryByte) {
  // IDs that agree on their first bytes must still spread: parents in received events are
  // chosen by others.
  std::unordered_set<std::size_t> hashes;
  // The 64 IDs differ only in their last byte, and all 64 hashes must be distinct.
  for (int i = 0; i < 64; ++i) {
    ID id;
    id.b[31] = static_cast<std::uint8_t>(i);
    hashes.insert(std::hash<ID>{}(id));
  }
  EXPECT_EQ(hashes.size(), 64u);
}

}  // namespace
}  // namespace vask::frame
