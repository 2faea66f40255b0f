/*
 * Tests the grant and revoke event payloads: a Grant encoded into tagged frame fields and decoded
 * back with validation, a Revoke holding one target ID, and the permission checks Allows,
 * ScopeCovers, ScopeWithin, VerbsWithin and IsReserved. The helpers build a subject key, raw
 * length-prefixed verb lists and encoded field lists, so decode cases can feed wire bytes that
 * Encode itself would refuse. Most tests are case tables that check both the exact error text and
 * the error identity through Is.
 */
#include "event/grant.h"

#include <gtest/gtest.h>

#include "event/helpers.h"

namespace vask::event {
namespace {

using testing::IDOf;
using testing::PublicBytes;
using testing::TestKey;

// Every grant here uses the same subject key; the expected encodings below show it is 32 bytes
// long.
Bytes Subject() { return PublicBytes(TestKey(3)); }

// Builds the wire form of a verb list, with one length byte before each verb's characters, without
// sorting or checking the verbs.
Bytes VerbList(std::initializer_list<std::string> verbs) {
  Bytes out;
  for (const std::string& v : verbs) {
    out.push_back(static_cast<std::uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

// Encodes arbitrary tag/value pairs, so a case can pick its own tags, order and values.
Bytes Payload(const frame::Fields& fs) { return *frame::EncodeFields(fs); }

TEST(Grant, SubjectOnly) {
  Grant g{Subject()};
  auto enc = g.Encode();
  ASSERT_TRUE(enc);
  // Six header bytes carrying tag 1 and length 32, then the subject; no other field is written
  // when the scope, verbs and can-delegate are empty or false.
  Bytes want{0, 1, 0, 0, 0, 32};
  want.insert(want.end(), g.Subject.begin(), g.Subject.end());
  EXPECT_EQ(*enc, want);
  auto d = DecodeGrant(*enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, g);
  EXPECT_TRUE(d->Scope.empty());
  EXPECT_TRUE(d->Verbs.empty());
  EXPECT_FALSE(d->CanDelegate);
  // With no verbs and no scope, any verb at any address is allowed, except reserved vask.* verbs,
  // which are refused even here.
  EXPECT_TRUE(d->Allows("notes/today", "note"));
  EXPECT_TRUE(d->Allows("a", "content.put"));
  EXPECT_FALSE(d->Allows("vask", "vask.grant"));
  EXPECT_FALSE(d->Allows("vask", "vask.revoke"));
}

// Encode writes the verbs in sorted order without reordering the caller's Grant, and the decoded
// grant holds the sorted list.
TEST(Grant, RoundTripSortsVerbs) {
  Grant g{Subject(), "notes/work", {"note", "label"}, true};
  auto enc = g.Encode();
  ASSERT_TRUE(enc);
  EXPECT_EQ(g.Verbs, (std::vector<std::string>{"note", "label"}));  // the caller's list stays
  auto fs = frame::DecodeFields(*enc);
  ASSERT_TRUE(fs);
  // Returns empty bytes for a missing tag, so a missing field fails the comparison instead of
  // dereferencing an empty result.
  auto bytesOf = [&](frame::Tag t) {
    auto v = frame::Get(*fs, t);
    return v ? Bytes(v->begin(), v->end()) : Bytes{};
  };
  // Sorted order on the wire: 5,'l','a','b','e','l' and then 4,'n','o','t','e'.
  EXPECT_EQ(bytesOf(kGrantVerbs), VerbList({"label", "note"}));
  // A true can-delegate flag is a single 0x01 byte.
  EXPECT_EQ(bytesOf(kGrantCanDelegate), Bytes{1});
  EXPECT_EQ(bytesOf(kGrantScope), ToBytes("notes/work"));
  auto d = DecodeGrant(*enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Subject, g.Subject);
  EXPECT_EQ(d->Scope, "notes/work");
  EXPECT_EQ(d->Verbs, (std::vector<std::string>{"label", "note"}));
  EXPECT_TRUE(d->CanDelegate);
  // Decoding then encoding gives the same bytes.
  EXPECT_EQ(*d->Encode(), *enc);
}

TEST(Grant, EncodeErrors) {
  struct Case {
    std::string name;
    Grant g;
    std::string want;
    const Error* id;
  };
  // The missing subject gets the same size error as a 31-byte subject, and known reserved verbs
  // such as vask.grant are refused here even though decoding accepts them.
  const Case cases[] = {
      {"subject size", {Bytes(31, 1)}, "event: bad shape: subject key size", &errBadShape},
      {"no subject", {}, "event: bad shape: subject key size", &errBadShape},
      {"bad scope", {Subject(), "a//b"}, "event: bad name: empty address component", &errBadName},
      {"duplicate verb",
       {Subject(), "", {"note", "label", "note"}},
       "event: bad shape: duplicate verb in grant",
       &errBadShape},
      {"reserved verb",
       {Subject(), "", {"note", "vask.grant"}},
       "event: bad shape: reserved verb in grant list (vask.grant)",
       &errBadShape},
      {"unknown reserved verb",
       {Subject(), "", {"vask.x"}},
       "event: bad name: unknown reserved verb \"vask.x\"",
       &errBadName},
      {"slash in verb", {Subject(), "", {"a/b"}}, "event: bad name: \"/\" in verb", &errBadName},
      {"empty verb", {Subject(), "", {""}}, "event: bad name: verb length (0)", &errBadName},
  };
  for (const Case& c : cases) {
    auto r = c.g.Encode();
    // ASSERT ends the test at the first case that encodes, because r.error() would be invalid for
    // it.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    // Is matches the error's identity apart from its text, so a wrapped message still maps to
    // errBadShape or errBadName.
    EXPECT_TRUE(Is(r.error(), *c.id)) << c.name;
  }
}

TEST(Grant, DecodeErrors) {
  // Names v100 to v132 are all four characters long, so each takes five bytes and they are already
  // ascending.
  Bytes verbs33;
  for (int i = 0; i < 33; ++i) {
    std::string v = "v" + std::to_string(100 + i);
    verbs33.push_back(static_cast<std::uint8_t>(v.size()));
    verbs33.insert(verbs33.end(), v.begin(), v.end());
  }
  // Dropping the last five bytes removes v132 and leaves exactly 32 verbs.
  Bytes verbs32(verbs33.begin(), verbs33.end() - 5);
  // 32 good verbs and a bad or out-of-order 33rd: the 33rd's own fault is named first.
  Bytes verbs32BadLast = verbs32, verbs32Unordered = verbs32;
  // "z/z" sorts after "v131", so the order check passes and the slash is the fault that gets
  // reported, not the count.
  verbs32BadLast.insert(verbs32BadLast.end(), {3, 'z', '/', 'z'});
  // "a" sorts before "v131", so the order error is named instead of the too-many error.
  verbs32Unordered.insert(verbs32Unordered.end(), {1, 'a'});
  // Tag 2 followed by tag 1 breaks the frame's ascending rule before any grant check runs.
  Bytes reversed = Payload({{2, ToBytes("a")}});
  Bytes subjectField = Payload({{1, Subject()}});
  reversed.insert(reversed.end(), subjectField.begin(), subjectField.end());
  struct Case {
    std::string name;
    Bytes payload;
    std::string want;  // empty: decodes
    const Error* id;
  };
  // Decoding tells a missing subject apart from a wrong-sized one, treats a zero length byte like
  // a verb running past the end, and accepts a known reserved verb in the list.
  const Case cases[] = {
      {"subject size", Payload({{1, Bytes(33, 1)}}), "event: bad shape: subject key size",
       &errBadShape},
      {"no subject", Payload({{2, ToBytes("a")}}), "event: bad shape: grant without a subject",
       &errBadShape},
      {"empty payload", {}, "event: bad shape: grant without a subject", &errBadShape},
      {"bad scope", Payload({{1, Subject()}, {2, ToBytes("a/./b")}}),
       "event: bad name: address component \".\"", &errBadName},
      {"zero verb length", Payload({{1, Subject()}, {3, Bytes{0, 'a'}}}),
       "event: bad shape: truncated verb list", &errBadShape},
      {"verb past the end", Payload({{1, Subject()}, {3, Bytes{4, 'n', 'o', 't'}}}),
       "event: bad shape: truncated verb list", &errBadShape},
      {"verbs out of order", Payload({{1, Subject()}, {3, VerbList({"note", "label"})}}),
       "event: bad shape: verbs not ordered and distinct", &errBadShape},
      {"verbs repeated", Payload({{1, Subject()}, {3, VerbList({"note", "note"})}}),
       "event: bad shape: verbs not ordered and distinct", &errBadShape},
      {"bad verb", Payload({{1, Subject()}, {3, VerbList({"a/b"})}}),
       "event: bad name: \"/\" in verb", &errBadName},
      {"unknown reserved verb", Payload({{1, Subject()}, {3, VerbList({"vask.x"})}}),
       "event: bad name: unknown reserved verb \"vask.x\"", &errBadName},
      {"known reserved verb", Payload({{1, Subject()}, {3, VerbList({"note", "vask.grant"})}}), "",
       nullptr},
      {"32 verbs", Payload({{1, Subject()}, {3, verbs32}}), "", nullptr},
      {"33 verbs", Payload({{1, Subject()}, {3, verbs33}}),
       "event: bad shape: too many verbs in grant", &errBadShape},
      {"bad 33rd verb", Payload({{1, Subject()}, {3, verbs32BadLast}}),
       "event: bad name: \"/\" in verb", &errBadName},
      {"33rd verb out of order", Payload({{1, Subject()}, {3, verbs32Unordered}}),
       "event: bad shape: verbs not ordered and distinct", &errBadShape},
      {"can-delegate 0x00", Payload({{1, Subject()}, {4, Bytes{0}}}),
       "event: bad shape: can-delegate is 0x01 or absent", &errBadShape},
      {"can-delegate two bytes", Payload({{1, Subject()}, {4, Bytes{1, 1}}}),
       "event: bad shape: can-delegate is 0x01 or absent", &errBadShape},
      {"unknown tag", Payload({{1, Subject()}, {5, Bytes{1}}}),
       "event: unknown field in grant (tag=5)", &errUnknownField},
      {"frame error", Bytes{0, 1, 0, 0}, "frame: truncated field", &frame::errTruncated},
      {"fields out of order", reversed, "frame: fields not strictly ascending (tag=1 after 2)",
       &frame::errNotAscending},
  };
  // A case with empty want must decode; gtest streams the message only when the expectation fails,
  // so r.error() is not read for a successful result.
  for (const Case& c : cases) {
    auto r = DecodeGrant(c.payload);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.id)) << c.name;
  }
}

// Even when a received grant lists a reserved verb, Allows still refuses it; only the other listed
// verbs are granted, and unlisted ones such as label are not.
TEST(Grant, ReceivedReservedVerbAllowsNothing) {
  auto g = DecodeGrant(Payload({{1, Subject()}, {3, VerbList({"note", "vask.grant"})}}));
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->Allows("vask", "vask.grant"));
  EXPECT_TRUE(g->Allows("x", "note"));
  EXPECT_FALSE(g->Allows("x", "label"));
}

// Scope matches whole address components: "a/b" covers "a/b" and "a/b/c" but not "a/bc" or the
// parent "a". A non-empty verb list limits the allowed verbs to its members, and reserved verbs
// stay refused.
TEST(Grant, Allows) {
  Grant scoped{Subject(), "a/b", {"label", "note"}};
  Grant everywhere{Subject()};
  struct Case {
    const Grant* g;
    std::string address, verb;
    bool want;
  };
  const Case cases[] = {
      {&scoped, "a/b", "note", true},         {&scoped, "a/b/c", "label", true},
      {&scoped, "a/bc", "note", false},       {&scoped, "a", "note", false},
      {&scoped, "a/b", "content.put", false}, {&scoped, "a/b", "vask.merge", false},
      {&everywhere, "x/y", "anything", true}, {&everywhere, "vask", "vask.genesis", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.g->Allows(c.address, c.verb), c.want)
        << c.g->Scope << " " << c.address << " " << c.verb;
  }
}

// Same layout as the subject-only grant: six header bytes for tag 1 and length 32, then the
// 32-byte target ID.
TEST(Revoke, RoundTripAndErrors) {
  Revoke r{IDOf(0xab, 0x11)};
  auto enc = r.Encode();
  ASSERT_TRUE(enc);
  Bytes want{0, 1, 0, 0, 0, 32};
  want.insert(want.end(), r.Target.b.begin(), r.Target.b.end());
  EXPECT_EQ(*enc, want);
  auto d = DecodeRevoke(*enc);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, r);

  struct Case {
    std::string name;
    Bytes payload;
    std::string want;
    const Error* id;
  };
  // Unknown tags are rejected even without a target field, and a zero-length field is refused by
  // the frame layer before revoke validation.
  const Case cases[] = {
      {"zero target", Payload({{1, Bytes(32, 0)}}), "event: bad shape: revoke without a target",
       &errBadShape},
      {"no target", {}, "event: bad shape: revoke without a target", &errBadShape},
      {"target size", Payload({{1, Bytes(31, 1)}}), "event: bad shape: revoke target size",
       &errBadShape},
      {"unknown tag", Payload({{1, Bytes(32, 1)}, {2, Bytes{1}}}),
       "event: unknown field in revoke (tag=2)", &errUnknownField},
      {"only an unknown tag", Payload({{3, Bytes{1}}}), "event: unknown field in revoke (tag=3)",
       &errUnknownField},
      {"empty field", Bytes{0, 1, 0, 0, 0, 0},
       "frame: empty field, a field is present or absent (tag=1)", &frame::errEmptyField},
  };
  for (const Case& c : cases) {
    auto res = DecodeRevoke(c.payload);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().Text(), c.want) << c.name;
    EXPECT_TRUE(Is(res.error(), *c.id)) << c.name;
  }
}

// The empty scope covers everything. In every row, ScopeWithin(a, b) equals ScopeCovers(b, a): a
// is b itself or lies under b at a component boundary.
TEST(Scope, Rules) {
  struct Case {
    std::string a, b;
    bool covers, within;  // ScopeCovers(a, b) and ScopeWithin(a, b)
  };
  const Case cases[] = {
      {"", "", true, true},          {"a", "", false, true},
      {"", "a", true, false},        {"a/b", "a", false, true},
      {"a", "a/b", true, false},     {"a/b", "a/b", true, true},
      {"a/b", "a/b/c", true, false}, {"a/b", "a/bc", false, false},
      {"a/bc", "a/b", false, false}, {"notes", "notes/x/y", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScopeCovers(c.a, c.b), c.covers) << "covers " << c.a << " " << c.b;
    EXPECT_EQ(ScopeWithin(c.a, c.b), c.within) << "within " << c.a << " " << c.b;
  }
}

// An empty outer list allows every non-reserved verb, so any reserved verb in inner fails. An
// empty inner list means every verb, so it is not within a non-empty outer list.
TEST(Verbs, Within) {
  using V = std::vector<std::string>;
  struct Case {
    V inner, outer;
    bool want;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"note"}, {}, true},
      {{"vask.merge"}, {}, false},
      {{"note", "vask.grant"}, {}, false},
      {{}, {"note"}, false},
      {{"note"}, {"label", "note"}, true},
      {{"label", "note"}, {"note"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerbsWithin(c.inner, c.outer), c.want)
        << ::testing::PrintToString(c.inner) << " in " << ::testing::PrintToString(c.outer);
  }
}

// Reserved means the exact, case-sensitive prefix "vask." including the dot, so the bare prefix
// counts but "vask" and "Vask.grant" do not.
TEST(Reserved, Verbs) {
  EXPECT_TRUE(IsReserved("vask."));
  EXPECT_TRUE(IsReserved("vask.grant"));
  EXPECT_TRUE(IsReserved("vask.anything"));
  EXPECT_FALSE(IsReserved("vask"));
  EXPECT_FALSE(IsReserved("vaskx"));
  EXPECT_FALSE(IsReserved("note"));
  EXPECT_FALSE(IsReserved("Vask.grant"));
}

}  // namespace
}  // namespace vask::event
