/*
 * Tests for the event layer: the name rules for text, addresses and verbs, the shape check on
 * unsigned events, signing into a tagged frame, and parsing frames back with their signatures
 * verified. Event-level cases edit the Genesis or Note builders. Wire-level cases edit a list of
 * raw fields and sign it with the author's own key, so that Parse gets past the signature and
 * reaches the rule under test. Table tests feed each case to ExpectError, where an empty expected
 * text means success. The memory of verified signatures is per process, so the test that relies on
 * it clears it at its start and at its end.
 */
#include "event/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/format.h"
#include "event/grant.h"
#include "event/helpers.h"
#include "oracle/oracle.h"

namespace vask::event {
namespace {

using testing::IDOf;
using testing::PublicBytes;
using testing::SignFields;
using testing::TestKey;

// Gives n copies of one byte, so that limits can be hit exactly: Rep('a', 64) is a 64-byte
// component and Rep('a', 65) is one byte too many.
std::string Rep(char c, std::size_t n) { return std::string(n, c); }
// Encodes one code point as UTF-8 through AppendRune, so that runes which are invisible or cannot
// be typed can go into test strings.
std::string Utf8(char32_t r) {
  std::string s;
  AppendRune(s, r);
  return s;
}

// The author is left empty here; signing fills it with the signer's key, and the Check loop sets
// it to the test key.
Event Genesis() {
  Event e;
  e.Address = "vask";
  e.Verb = "vask.genesis";
  return e;
}

// The baseline well-formed note that most cases change in one field: it has a carrier and one
// parent, so it is not a genesis, and it has a short payload.
Event Note() {
  Event e;
  e.Carrier = IDOf(0xaa);
  e.Parents = {IDOf(0x01)};
  e.Address = "notes/today";
  e.Verb = "note";
  e.Payload = ToBytes("hello");
  return e;
}

// The fields of a well-formed note event by kp, in wire order.
frame::Fields NoteFields(const crypto::KeyPair& kp) {
  // The freshness is four bytes because Parse accepts exactly four and names any other length.
  return {
      {kTagCarrier, Bytes(32, 0xaa)}, {kTagAuthor, PublicBytes(kp)},
      {kTagParents, Bytes(32, 0x01)}, {kTagAddress, ToBytes("notes/today")},
      {kTagVerb, ToBytes("note")},    {kTagPayload, ToBytes("hello")},
      {kTagFresh, Bytes{1, 2, 3, 4}},
  };
}

// Overwrites the first field that has the tag, or adds a new field; the tags stay ascending, which
// is the order the signed frames in WireLayout show.
void SetField(frame::Fields& fs, frame::Tag tag, Bytes v) {
  for (auto& f : fs) {
    if (f.tag == tag) {
      f.value = std::move(v);
      return;
    }
  }
  fs.push_back({tag, std::move(v)});
  // Without this sort, an added field such as tag 0 would sit after larger tags instead of in its
  // place.
  std::sort(fs.begin(), fs.end(), [](auto& a, auto& b) { return a.tag < b.tag; });
}

// Removes every field with the tag; removing a tag that is absent leaves the list unchanged.
void DropField(frame::Fields& fs, frame::Tag tag) {
  std::erase_if(fs, [&](const frame::Field& f) { return f.tag == tag; });
}

// Builds one attestation record by hand: a one-byte name length, the name, a four-byte big-endian
// claim length, then the claim. For example, AttestRecord("a", {1}) is 1,'a',0,0,0,1,1, the same
// layout WireLayout expects from signing.
Bytes AttestRecord(std::string_view name, const Bytes& claim) {
  // The name length must fit in one byte; the longest name passed here is 200 bytes.
  Bytes out{static_cast<std::uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  auto n = static_cast<std::uint32_t>(claim.size());
  // The shifts 24, 16, 8, 0 put the most significant byte first, so a claim of 1000 bytes gets the
  // length bytes 0,0,3,232.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), claim.begin(), claim.end());
  return out;
}

// Joins the parts in the order given; used to put several attestation records into one field.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An empty want means success.
void ExpectError(const Status& s, const std::string& want, const Error* id,
                 const std::string& what) {
  // When success is wanted, gtest evaluates the streamed error text only if the expectation fails,
  // so s.error() is read only when there is an error.
  if (want.empty()) {
    EXPECT_TRUE(s.has_value()) << what << ": " << s.error().Text();
    return;
  }
  // A fatal assertion returns from this helper only, not from the calling test, so a table loop
  // goes on to its next case after an unexpected success.
  ASSERT_FALSE(s.has_value()) << what;
  EXPECT_EQ(s.error().Text(), want) << what;
  // A null id skips the identity check; only the text is compared then.
  if (id != nullptr) {
    EXPECT_TRUE(Is(s.error(), *id)) << what;
  }
}

// Compares Disallowed with an independent copy of the table for every code point from 0 to
// U+10FFFF, surrogates included, so a range that is added, dropped or shifted shows up at the
// first code point that differs.
TEST(TextRule, WholeDisallowedTable) {
  // The table written out again, independently of the code.
  struct R {
    char32_t lo, hi;
  };
  const R table[] = {
      {0x00, 0x1F},     {0x7F, 0x9F},     {0xFFFD, 0xFFFD}, {0x300, 0x36F},   {0x483, 0x489},
      {0x591, 0x5BD},   {0x5BF, 0x5BF},   {0x5C1, 0x5C2},   {0x5C4, 0x5C5},   {0x5C7, 0x5C7},
      {0x610, 0x61A},   {0x64B, 0x65F},   {0x670, 0x670},   {0x6D6, 0x6DC},   {0x6DF, 0x6E4},
      {0x6E7, 0x6E8},   {0x6EA, 0x6ED},   {0x711, 0x711},   {0x730, 0x74A},   {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0xFE20, 0xFE2F}, {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF}, {0xFE00, 0xFE0F}, {0xE0000, 0xE007F},
  };
  int disallowed = 0;
  // char32_t holds at least 32 bits, so r can pass U+10FFFF and the loop ends.
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    bool want = std::any_of(std::begin(table), std::end(table),
                            [&](const R& g) { return r >= g.lo && r <= g.hi; });
    // ASSERT stops at the first mismatch instead of reporting one failure for each code point of a
    // shifted range.
    ASSERT_EQ(Disallowed(r), want) << Sprintf("U+%04X", static_cast<std::uint32_t>(r));
    disallowed += want;
  }
  // Guards against an empty table, with which the loop would pass only if Disallowed refused
  // nothing.
  EXPECT_GT(disallowed, 0);
}

// Every failure has the errBadName identity and names either invalid UTF-8 or the first disallowed
// rune in U+%04X form. The case "\x01\xff" shows that the whole string is checked as UTF-8 before
// any rune is judged: U+0001 comes first and is disallowed, yet the UTF-8 error is the one
// reported.
TEST(TextRule, Errors) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"plain text 123", ""},
      {"یادداشت", ""},
      {"笔记", ""},
      {"emoji 😀", ""},
      {"a\xff", "event: bad name: invalid UTF-8"},
      {"\xc0\xaf", "event: bad name: invalid UTF-8"},      // overlong "/"
      {"\xed\xa0\x80", "event: bad name: invalid UTF-8"},  // a surrogate
      {"\x01\xff", "event: bad name: invalid UTF-8"},      // UTF-8 is judged before runes
      {"a\tb", "event: bad name: disallowed rune U+0009"},
      {"a" + Utf8(0x7F), "event: bad name: disallowed rune U+007F"},
      {Utf8(0x85), "event: bad name: disallowed rune U+0085"},
      {"a" + Utf8(0x200B) + "b", "event: bad name: disallowed rune U+200B"},
      {Utf8(0xFFFD), "event: bad name: disallowed rune U+FFFD"},
      {"e" + Utf8(0x301), "event: bad name: disallowed rune U+0301"},
      {Utf8(0x202E) + "abc", "event: bad name: disallowed rune U+202E"},
      {"x" + Utf8(0xFE0F), "event: bad name: disallowed rune U+FE0F"},
      {Utf8(0xE0041), "event: bad name: disallowed rune U+E0041"},
      {Utf8(0x200B) + Utf8(0x301), "event: bad name: disallowed rune U+200B"},  // the first one
  };
  // The label is the quoted text, because many of these strings hold bytes that would not show
  // when printed raw.
  for (const Case& c : cases) ExpectError(ValidText(c.text), c.want, &errBadName, Quote(c.text));
}

// Addresses are 1 to 255 bytes of valid text, split on "/" into non-empty components of at most 64
// bytes, none of them "." or "..", and none with a leading or trailing space. For the longest
// case, 64+1+64+1+64+1+60 = 255 bytes; one more "d" makes 256. "vaskx" passes because it is only a
// prefix match on "vask".
TEST(Address, Rules) {
  struct Case {
    std::string address, want;
  };
  const Case cases[] = {
      {"a/b", ""},
      {"notes/today", ""},
      {"یادداشت/امروز", ""},
      {"vaskx", ""},
      {"a b/c d", ""},
      {Rep('a', 64) + "/" + Rep('b', 64), ""},
      {Rep('a', 64) + "/" + Rep('b', 64) + "/" + Rep('c', 64) + "/" + Rep('d', 60), ""},  // 255
      {Rep('a', 64) + "/" + Rep('b', 64) + "/" + Rep('c', 64) + "/" + Rep('d', 61),
       "event: bad name: address length (256)"},
      {"", "event: bad name: address length (0)"},
      {"a//b", "event: bad name: empty address component"},
      {"/a", "event: bad name: empty address component"},
      {"a/", "event: bad name: empty address component"},
      {"/", "event: bad name: empty address component"},
      {"a/../b", "event: bad name: address component \"..\""},
      {"./a", "event: bad name: address component \".\""},
      {"a/ b", "event: bad name: leading or trailing space in address component"},
      {"a /b", "event: bad name: leading or trailing space in address component"},
      {" ", "event: bad name: leading or trailing space in address component"},
      {"x/" + Rep('a', 65), "event: bad name: address component too long (65)"},
      {"a\xffz", "event: bad name: invalid UTF-8"},
      {"a/" + Utf8(0x200B), "event: bad name: disallowed rune U+200B"},
      // The text rule comes before the component rules.
      {"a//" + Utf8(0x200B), "event: bad name: disallowed rune U+200B"},
      // A multi-byte component is measured in bytes: 33 two-byte letters are 66 bytes.
      {[] {
         // 33 copies of a two-byte letter are 33 characters but 66 bytes, over the 64-byte
         // component limit.
         std::string s;
         for (int i = 0; i < 33; ++i) s += "ی";
         return s;
       }(),
       "event: bad name: address component too long (66)"},
  };
  // The address itself labels the case; every error expected here has the errBadName identity.
  for (const Case& c : cases) ExpectError(ValidAddress(c.address), c.want, &errBadName, c.address);
}

// Verbs are 1 to 64 bytes with no "/", and a verb that starts with "vask." must be one of the
// reserved ones listed; plain "vask" is not reserved. The 65 bytes of 0xff report the length, not
// invalid UTF-8, so length is checked before the text rule.
TEST(Verb, Rules) {
  struct Case {
    std::string verb, want;
  };
  const Case cases[] = {
      {"note", ""},
      {"content.put", ""},
      {"vask", ""},
      {"vask.genesis", ""},
      {"vask.grant", ""},
      {"vask.revoke", ""},
      {"vask.merge", ""},
      {Rep('v', 64), ""},
      {Rep('v', 65), "event: bad name: verb length (65)"},
      {"", "event: bad name: verb length (0)"},
      {Rep('\xff', 65), "event: bad name: verb length (65)"},
      {"a/b", "event: bad name: \"/\" in verb"},
      {"vask.note", "event: bad name: unknown reserved verb \"vask.note\""},
      {"vask.", "event: bad name: unknown reserved verb \"vask.\""},
      {"vask.grant/x", "event: bad name: \"/\" in verb"},
      {"no" + Utf8(0x200B) + "te", "event: bad name: disallowed rune U+200B"},
  };
  // Each verb labels its case; "vask.grant/x" shows that the "/" rule is checked before the
  // reserved-verb rule.
  for (const Case& c : cases) ExpectError(ValidVerb(c.verb), c.want, &errBadName, c.verb);
}

// check runs the name and shape rules on an unsigned event; each case builds an event and changes
// one thing, so that one rule fires. Reserved verbs must sit at address "vask", and every other
// verb must stay out of "vask" and whatever lies below it.
TEST(Check, Rules) {
  // A valid grant payload whose subject is the second test key; it is built once and captured by
  // reference by the "grant" case.
  Bytes grant = *Grant{PublicBytes(TestKey(2))}.Encode();
  // A valid revoke payload naming one target ID, captured by the "revoke" case.
  Bytes revoke = *Revoke{IDOf(7)}.Encode();
  struct Case {
    std::string name;
    std::function<Event()> make;
    std::string want;
    const Error* id;
  };
  const Case cases[] = {
      {"genesis", [] { return Genesis(); }, "", nullptr},
      {"note", [] { return Note(); }, "", nullptr},
      {"note at vaskx",
       [] {
         Event e = Note();
         e.Address = "vaskx";
         return e;
       },
       "", nullptr},
      {"author size",
       [] {
         Event e = Note();
         // A 31-byte author is one byte short of a key, so the shape check names its size.
         e.Author.resize(31);
         return e;
       },
       "event: bad shape: author key size (31)", &errBadShape},
      {"bad address",
       [] {
         Event e = Note();
         e.Address = "a//b";
         return e;
       },
       "event: bad name: empty address component", &errBadName},
      {"bad verb",
       [] {
         Event e = Note();
         e.Verb = "vask.note";
         return e;
       },
       "event: bad name: unknown reserved verb \"vask.note\"", &errBadName},
      {"payload 4096",
       [] {
         Event e = Note();
         e.Payload = Bytes(4096, 'x');
         return e;
       },
       "", nullptr},
      {"payload 4097",
       [] {
         Event e = Note();
         e.Payload = Bytes(4097, 'x');
         return e;
       },
       "event: bad shape: payload over limit (4097)", &errBadShape},
      {"reserved verb off core",
       [] {
         Event e = Note();
         e.Verb = "vask.grant";
         e.Address = "vask/x";
         return e;
       },
       "event: bad shape: reserved verb must sit at address \"vask\"", &errBadShape},
      {"note below core",
       [] {
         Event e = Note();
         e.Address = "vask/x";
         return e;
       },
       "event: bad shape: address \"vask\" is core territory", &errBadShape},
      {"note at core",
       [] {
         Event e = Note();
         e.Address = "vask";
         return e;
       },
       "event: bad shape: address \"vask\" is core territory", &errBadShape},
      {"second genesis",
       [] {
         Event e = Genesis();
         // The genesis verb on an event with a carrier is taken as a second genesis, which is
         // refused.
         e.Carrier = IDOf(1);
         e.Parents = {IDOf(1)};
         return e;
       },
       "event: bad shape: a second genesis is not allowed", &errBadShape},
      {"no parents",
       [] {
         Event e = Note();
         e.Parents.clear();
         return e;
       },
       "event: bad shape: a non-genesis event must have parents", &errBadShape},
      {"no carrier",
       [] {
         Event e = Note();
         // Without a carrier the note still has parents and its verb, yet only a genesis may lack
         // a carrier.
         e.Carrier.reset();
         return e;
       },
       "event: bad shape: an event without a carrier must be genesis", &errBadShape},
      {"genesis with authority",
       [] {
         Event e = Genesis();
         e.Authority = IDOf(3);
         return e;
       },
       "event: bad shape: genesis takes no external authority", &errBadShape},
      {"genesis with parent",
       [] {
         Event e = Genesis();
         e.Parents = {IDOf(3)};
         return e;
       },
       "event: bad shape: genesis has no parents", &errBadShape},
      {"merge of one",
       [] {
         // Note has a single parent, so turning it into a merge fails the two-parent rule.
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.merge";
         e.Payload.clear();
         return e;
       },
       "event: bad shape: merge with fewer than two parents", &errBadShape},
      {"merge with payload",
       [] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.merge";
         e.Parents = {IDOf(1), IDOf(2)};
         e.Payload = {0};
         return e;
       },
       "event: bad shape: merge carries no payload", &errBadShape},
      {"merge",
       [] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.merge";
         e.Parents = {IDOf(1), IDOf(2)};
         e.Payload.clear();
         return e;
       },
       "", nullptr},
      {"grant",
       [&] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.grant";
         e.Payload = grant;
         return e;
       },
       "", nullptr},
      {"grant with a bad payload",
       [] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.grant";
         // "hello" is not an encoded grant; the frame decoder's error passes through unchanged,
         // with frame::errTruncated as its identity rather than errBadShape.
         e.Payload = ToBytes("hello");
         return e;
       },
       "frame: truncated field", &frame::errTruncated},
      {"grant without payload",
       [] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.grant";
         e.Payload.clear();
         return e;
       },
       "event: bad shape: grant without a subject", &errBadShape},
      {"revoke",
       [&] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.revoke";
         e.Payload = revoke;
         return e;
       },
       "", nullptr},
      {"revoke of nothing",
       [] {
         Event e = Note();
         e.Address = "vask";
         e.Verb = "vask.revoke";
         // An empty Revoke still encodes, but with no target the shape check refuses it.
         e.Payload = *Revoke{}.Encode();
         return e;
       },
       "event: bad shape: revoke without a target", &errBadShape},
  };
  // The same key is used for every case, so the author set below always matches the private key
  // that signs.
  auto kp = TestKey();
  for (const Case& c : cases) {
    Event e = c.make();
    // Only cases that set no author get the test key; the "author size" case keeps its 31-byte
    // author.
    if (e.Author.empty()) e.Author = PublicBytes(kp);
    ExpectError(check(e), c.want, c.id, c.name);
    // Signing runs the same check (an author of the wrong size fails earlier, on the key).
    if (e.Author.size() != kKeySize) continue;
    // Sign returns a signed event, not a Status, so its error is wrapped with Fail to be compared
    // through the same helper.
    auto s = Sign(e, kp.Private);
    ExpectError(s.has_value() ? Status{} : Status(Fail(s.error())), c.want, c.id,
                c.name + " (signed)");
  }
}

// The ID is the frame hash of the raw bytes, and parsing those bytes gives back an equal event and
// the same ID.
TEST(Sign, GenesisSignsAndParses) {
  auto kp = TestKey();
  auto s = SignFresh(Genesis(), kp.Private);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE(s->IsGenesis());
  EXPECT_EQ(s->Event.Author, PublicBytes(kp));  // an empty author becomes the signer
  EXPECT_EQ(s->ID, frame::Hash(s->Raw));
  auto p = Parse(s->Raw);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->ID, s->ID);
  EXPECT_EQ(p->Event, s->Event);
  EXPECT_TRUE(p->IsGenesis());
}

TEST(Sign, IsGenesisNeedsNoCarrierAndTheVerb) {
  auto kp = TestKey();
  // The same signing path on a note, which has a carrier and a non-genesis verb, is not a genesis.
  auto s = SignFresh(Note(), kp.Private);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->IsGenesis());
}

TEST(Sign, RoundTripOfEveryField) {
  auto kp = TestKey();
  Event e = Note();
  e.Authority = IDOf(0x42);
  // IDOf(0x80) must sort after IDOf(0x7f); a signed char comparison would put it first.
  e.Parents = {IDOf(9), IDOf(3), IDOf(0x80), IDOf(0x7f)};  // given out of order
  e.Attest = {{"clock", ToBytes("2025-03-01T09:30:00Z")},
              {"chance", Bytes(16, 7)},
              {"chance", Bytes(16, 1)}};
  auto s = SignFresh(e, kp.Private);
  ASSERT_TRUE(s) << s.error().Text();
  const Event& got = s->Event;
  EXPECT_EQ(got.Carrier, e.Carrier);
  EXPECT_EQ(got.Authority, e.Authority);
  EXPECT_EQ(got.Address, e.Address);
  EXPECT_EQ(got.Verb, e.Verb);
  EXPECT_EQ(got.Payload, e.Payload);
  // Parents sorted byte-wise unsigned; attestations by name then claim, both "chance" kept.
  EXPECT_EQ(got.Parents, (std::vector<frame::ID>{IDOf(3), IDOf(9), IDOf(0x7f), IDOf(0x80)}));
  ASSERT_EQ(got.Attest.size(), 3u);
  EXPECT_EQ(got.Attest[0], (Attestation{"chance", Bytes(16, 1)}));
  EXPECT_EQ(got.Attest[1], (Attestation{"chance", Bytes(16, 7)}));
  EXPECT_EQ(got.Attest[2].Oracle, "clock");
  auto p = Parse(s->Raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Event, s->Event);
  // Parse gives back the same raw bytes, so the order Sign wrote is the order Parse accepts;
  // FieldErrors shows that out-of-order parents are refused.
  EXPECT_EQ(p->Raw, s->Raw);
}

// Sign is used instead of SignFresh because this genesis already carries freshness, which
// SignFresh refuses.
TEST(Sign, WireLayout) {
  // Tags ascend and only the fields that are set appear.
  auto kp = TestKey();
  Event e = Genesis();
  e.Fresh = {9, 8, 7, 6};
  auto s = Sign(e, kp.Private);
  ASSERT_TRUE(s);
  auto f = frame::Parse(s->Raw);
  ASSERT_TRUE(f);
  // A genesis sets only author, address, verb and freshness, so exactly four fields appear, with
  // no carrier, parents or payload.
  ASSERT_EQ(f->fields.size(), 4u);
  EXPECT_EQ(f->fields[0], (frame::Field{kTagAuthor, PublicBytes(kp)}));
  EXPECT_EQ(f->fields[1], (frame::Field{kTagAddress, ToBytes("vask")}));
  EXPECT_EQ(f->fields[2], (frame::Field{kTagVerb, ToBytes("vask.genesis")}));
  EXPECT_EQ(f->fields[3], (frame::Field{kTagFresh, Bytes{9, 8, 7, 6}}));
  // The signature covers the frame's signed part and verifies directly under the author's public
  // key.
  EXPECT_TRUE(crypto::Verify(kp.Public, f->Signed(), f->Sig()));

  Event a = Note();
  a.Attest = {{"b", {2}}, {"a", {1, 1}}};
  auto t = SignFresh(a, kp.Private);
  ASSERT_TRUE(t);
  auto g = frame::Parse(t->Raw);
  // The two attestations are written "a" first: 1,'a',0,0,0,2,1,1, then 1,'b',0,0,0,1,2. Comparing
  // them as strings gives a readable failure message.
  EXPECT_EQ(AsString(*frame::Get(g->fields, kTagAttest)),
            AsString(Bytes{1, 'a', 0, 0, 0, 2, 1, 1, 1, 'b', 0, 0, 0, 1, 2}));
}

// Each limit is tried on both sides: 16 parents pass and 17 fail, 8 attestations pass and 9 fail,
// oracle names of 1 to 32 bytes pass, and claims of 1 to 256 bytes pass. Each case changes a fresh
// Note and signs it with SignFresh.
TEST(Sign, Errors) {
  auto kp = TestKey();
  auto other = TestKey(2);
  auto parents = [](int n) {
    std::vector<frame::ID> ps;
    for (int i = 0; i < n; ++i) ps.push_back(IDOf(static_cast<std::uint8_t>(i + 1)));
    return ps;
  };
  struct Case {
    std::string name;
    std::function<void(Event&)> edit;
    std::string want;
    const Error* id;
  };
  const Case cases[] = {
      {"sixteen parents", [&](Event& e) { e.Parents = parents(16); }, "", nullptr},
      {"seventeen parents", [&](Event& e) { e.Parents = parents(17); },
       "event: bad shape: too many parents (17)", &errBadShape},
      {"duplicate parent",
       [](Event& e) {
         // Sign does not remove the repeated IDOf(2); it refuses the event.
         e.Parents = {IDOf(2), IDOf(1), IDOf(2)};
       },
       "event: bad shape: duplicate parent", &errBadShape},
      {"author of another key", [&](Event& e) { e.Author = PublicBytes(other); },
       "event: bad shape: private key does not match author", &errBadShape},
      {"eight attestations",
       [](Event& e) {
         // The eight attestations share the name "o" but have distinct one-byte claims, so only
         // the count rule can apply.
         for (int i = 0; i < 8; ++i) e.Attest.push_back({"o", {static_cast<std::uint8_t>(i)}});
       },
       "", nullptr},
      {"nine attestations",
       [](Event& e) {
         for (int i = 0; i < 9; ++i) e.Attest.push_back({"o", {static_cast<std::uint8_t>(i)}});
       },
       "event: bad shape: too many attestations (9)", &errBadShape},
      {"empty oracle name",
       [](Event& e) {
         e.Attest = {{"", {1}}};
       },
       "event: bad shape: oracle name length (0)", &errBadShape},
      {"oracle name of 32",
       [](Event& e) {
         e.Attest = {{Rep('o', 32), {1}}};
       },
       "", nullptr},
      {"oracle name of 33",
       [](Event& e) {
         e.Attest = {{Rep('o', 33), {1}}};
       },
       "event: bad shape: oracle name length (33)", &errBadShape},
      {"invisible oracle name",
       [](Event& e) {
         e.Attest = {{"clo" + Utf8(0x200B) + "ck", {1}}};
       },
       "event: bad name: disallowed rune U+200B", &errBadName},
      {"empty claim",
       [](Event& e) {
         e.Attest = {{"clock", {}}};
       },
       "event: bad shape: claim size (0)", &errBadShape},
      {"claim of 256",
       [](Event& e) {
         e.Attest = {{"clock", Bytes(256, 1)}};
       },
       "", nullptr},
      {"claim of 257",
       [](Event& e) {
         e.Attest = {{"clock", Bytes(257, 1)}};
       },
       "event: bad shape: claim size (257)", &errBadShape},
      {"duplicate attestation",
       [](Event& e) {
         // The two equal "a" records have a "b" between them, so the duplicate is found whatever
         // the input order.
         e.Attest = {{"a", {1}}, {"b", {1}}, {"a", {1}}};
       },
       "event: bad shape: duplicate attestation", &errBadShape},
  };
  for (const Case& c : cases) {
    Event e = Note();
    c.edit(e);
    auto s = SignFresh(e, kp.Private);
    ExpectError(s.has_value() ? Status{} : Status(Fail(s.error())), c.want, c.id, c.name);
  }
  // A 63-byte private key is refused by size, with errBadShape and no length in the text.
  auto badKey = Sign(Note(), crypto::Secret(63));
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().Text(), "event: bad shape: private key size");
  EXPECT_TRUE(Is(badKey.error(), errBadShape));
}

// Sign orders a copy; the caller's parents keep the order they were given.
TEST(Sign, CallerEventIsNotReordered) {
  auto kp = TestKey();
  Event e = Note();
  e.Parents = {IDOf(2), IDOf(1)};
  ASSERT_TRUE(SignFresh(e, kp.Private));
  EXPECT_EQ(e.Parents, (std::vector<frame::ID>{IDOf(2), IDOf(1)}));
}

// SignFresh refuses an event whose freshness is already set, even to 0,0,0,1. Two calls on the
// same note draw different freshness and so give different IDs.
TEST(SignFresh, RefusesSetFreshnessAndMakesDistinctEvents) {
  auto kp = TestKey();
  Event e = Note();
  e.Fresh = {0, 0, 0, 1};
  auto s = SignFresh(e, kp.Private);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "event: bad shape: this event already carries freshness; SignFresh is for a new act");
  EXPECT_TRUE(Is(s.error(), errBadShape));

  auto a = SignFresh(Note(), kp.Private);
  auto b = SignFresh(Note(), kp.Private);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->ID, b->ID);
  EXPECT_NE(a->Event.Fresh, b->Event.Fresh);
  // A signed event carries freshness, so it cannot be passed through SignFresh again.
  if (a->Event.Fresh != Fresh{}) {
    EXPECT_FALSE(SignFresh(a->Event, kp.Private));
  }
}

TEST(Sign, TakesTheDefaultOracles) {
  auto kp = TestKey();
  Event e = Note();
  // The default oracles' observation gives the attestations, and signing sorts them by oracle
  // name.
  e.Attest = oracle::Observe(oracle::Default()).Attest;
  auto s = SignFresh(e, kp.Private);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(s->Event.Attest.size(), 2u);
  EXPECT_EQ(s->Event.Attest[0].Oracle, "chance");  // sorted by name
  EXPECT_EQ(s->Event.Attest[1].Oracle, "clock");
}

// Every case starts from NoteFields, makes one edit, and signs with the author's own key, so the
// signature verifies and any error comes from the field, shape or name rules. On success the
// parsed event keeps the input bytes, and its ID is their hash.
TEST(Parse, FieldErrors) {
  auto kp = TestKey();
  // Joins 32-byte IDs that differ only in their first byte: ids({2, 1}) is 64 bytes, the first ID
  // starting with 2 and the second with 1.
  auto ids = [](std::initializer_list<int> firsts) {
    Bytes out;
    for (int f : firsts) {
      Bytes id(32, 0);
      id[0] = static_cast<std::uint8_t>(f);
      out.insert(out.end(), id.begin(), id.end());
    }
    return out;
  };
  // Seventeen IDs make 544 bytes, a whole multiple of 32, so the count rule fires rather than the
  // length rule that 33 bytes trigger.
  Bytes seventeen;
  for (int i = 1; i <= 17; ++i) {
    Bytes id(32, 0);
    id[0] = static_cast<std::uint8_t>(i);
    seventeen.insert(seventeen.end(), id.begin(), id.end());
  }
  Bytes nine;
  // Nine records, all named "o", with claims 0 through 8.
  for (int i = 0; i < 9; ++i) nine = Cat({nine, AttestRecord("o", {static_cast<std::uint8_t>(i)})});
  // Drops the last record by its encoded size, 1+1+4+1 = 7 bytes, which leaves the eight records
  // with claims 0 through 7.
  Bytes eight(nine.begin(), nine.end() - AttestRecord("o", {8}).size());
  struct Case {
    std::string name;
    std::function<void(frame::Fields&)> edit;
    std::string want;
    const Error* id;
  };
  const Case cases[] = {
      {"well formed", [](frame::Fields&) {}, "", nullptr},
      {"carrier size", [](frame::Fields& f) { SetField(f, kTagCarrier, Bytes(31, 1)); },
       "event: bad shape: carrier size", &errBadShape},
      {"author size", [](frame::Fields& f) { SetField(f, kTagAuthor, Bytes(33, 1)); },
       "event: bad shape: author key size", &errBadShape},
      {"authority size", [](frame::Fields& f) { SetField(f, kTagAuthority, Bytes(1, 1)); },
       "event: bad shape: authority size", &errBadShape},
      {"authority", [](frame::Fields& f) { SetField(f, kTagAuthority, Bytes(32, 1)); }, "",
       nullptr},
      {"parents length", [](frame::Fields& f) { SetField(f, kTagParents, Bytes(33, 1)); },
       "event: bad shape: parents length", &errBadShape},
      {"seventeen parents", [&](frame::Fields& f) { SetField(f, kTagParents, seventeen); },
       "event: bad shape: parent count (17)", &errBadShape},
      {"descending parents",
       [&](frame::Fields& f) {
         SetField(f, kTagParents, ids({2, 1}));
       },
       "event: bad shape: parents not ascending and distinct", &errBadShape},
      {"equal parents",
       [&](frame::Fields& f) {
         SetField(f, kTagParents, ids({1, 1}));
       },
       "event: bad shape: parents not ascending and distinct", &errBadShape},
      {"ascending parents",
       [&](frame::Fields& f) {
         SetField(f, kTagParents, ids({1, 0x80}));
       },
       "", nullptr},
      {"zero name length",
       [](frame::Fields& f) {
         // A name length of 0 is reported as a truncated oracle name.
         SetField(f, kTagAttest, Bytes{0, 0, 0, 0, 1, 1});
       },
       "event: bad shape: truncated oracle name", &errBadShape},
      {"name past the end",
       [](frame::Fields& f) {
         // The name length says 5, but only two bytes follow.
         SetField(f, kTagAttest, Bytes{5, 'a', 'b'});
       },
       "event: bad shape: truncated oracle name", &errBadShape},
      {"no claim length",
       [](frame::Fields& f) {
         // After the name "a", only three of the four claim-length bytes are present.
         SetField(f, kTagAttest, Bytes{1, 'a', 0, 0, 1});
       },
       "event: bad shape: truncated attestation", &errBadShape},
      {"zero claim",
       [](frame::Fields& f) {
         // A claim length of 0 is reported as a truncated claim.
         SetField(f, kTagAttest, Bytes{1, 'a', 0, 0, 0, 0});
       },
       "event: bad shape: truncated claim", &errBadShape},
      {"claim past the end",
       [](frame::Fields& f) {
         SetField(f, kTagAttest, Bytes{1, 'a', 0, 0, 0, 2, 9});
       },
       "event: bad shape: truncated claim", &errBadShape},
      {"huge claim length",
       [](frame::Fields& f) {
         // A length of 0xffffffff with a single byte left is refused as a truncated claim rather
         // than read past the end.
         SetField(f, kTagAttest, Bytes{1, 'a', 0xff, 0xff, 0xff, 0xff, 9});
       },
       "event: bad shape: truncated claim", &errBadShape},
      {"nine attestations", [&](frame::Fields& f) { SetField(f, kTagAttest, nine); },
       "event: bad shape: too many attestations", &errBadShape},
      {"eight attestations", [&](frame::Fields& f) { SetField(f, kTagAttest, eight); }, "",
       nullptr},
      // A truncated ninth record is named as truncated before the count is looked at.
      {"ninth record truncated",
       [&](frame::Fields& f) {
         // Eight valid records, then a lone zero byte as the ninth record's name length.
         SetField(f, kTagAttest, Cat({eight, Bytes{0}}));
       },
       "event: bad shape: truncated oracle name", &errBadShape},
      {"ninth record without a claim",
       [&](frame::Fields& f) {
         // A ninth record with name "p" and a zero claim length fails on the claim, before the
         // count is judged.
         SetField(f, kTagAttest, Cat({eight, Bytes{1, 'p', 0, 0, 0, 0}}));
       },
       "event: bad shape: truncated claim", &errBadShape},
      {"attestations out of order",
       [](frame::Fields& f) {
         SetField(f, kTagAttest, Cat({AttestRecord("b", {1}), AttestRecord("a", {1})}));
       },
       "event: bad shape: attestations not ordered and distinct", &errBadShape},
      {"claims out of order",
       [](frame::Fields& f) {
         SetField(f, kTagAttest, Cat({AttestRecord("a", {2}), AttestRecord("a", {1})}));
       },
       "event: bad shape: attestations not ordered and distinct", &errBadShape},
      {"equal attestations",
       [](frame::Fields& f) {
         SetField(f, kTagAttest, Cat({AttestRecord("a", {1}), AttestRecord("a", {1})}));
       },
       "event: bad shape: attestations not ordered and distinct", &errBadShape},
      {"name prefix sorts first",
       [](frame::Fields& f) {
         // "a" with claim 9 comes before "ab" with claim 1: names are compared first, and a prefix
         // sorts first.
         SetField(f, kTagAttest, Cat({AttestRecord("a", {9}), AttestRecord("ab", {1})}));
       },
       "", nullptr},
      // The wire accepts what signing would refuse: long names, big claims, any name text.
      {"wire-only attestation",
       [](frame::Fields& f) {
         // A 200-byte name and a name that holds a disallowed rune both parse, though signing
         // refuses names over 32 bytes and disallowed runes.
         SetField(f, kTagAttest,
                  Cat({AttestRecord(Rep('n', 200), Bytes(1000, 1)),
                       AttestRecord("z" + Utf8(0x200B), Bytes(1, 1))}));
       },
       "", nullptr},
      {"short freshness",
       [](frame::Fields& f) {
         SetField(f, kTagFresh, Bytes{1, 2, 3});
       },
       "event: bad shape: freshness is 3 bytes, want 4", &errBadShape},
      {"long freshness", [](frame::Fields& f) { SetField(f, kTagFresh, Bytes(5, 1)); },
       "event: bad shape: freshness is 5 bytes, want 4", &errBadShape},
      {"zero freshness", [](frame::Fields& f) { SetField(f, kTagFresh, Bytes(4, 0)); }, "",
       nullptr},
      {"unknown tag", [](frame::Fields& f) { SetField(f, 10, Bytes{1}); },
       "event: unknown field (tag=10)", &errUnknownField},
      {"tag zero", [](frame::Fields& f) { SetField(f, 0, Bytes{1}); },
       "event: unknown field (tag=0)", &errUnknownField},
      {"no freshness", [](frame::Fields& f) { DropField(f, kTagFresh); },
       "event: bad shape: no freshness", &errBadShape},
      {"no author", [](frame::Fields& f) { DropField(f, kTagAuthor); },
       "event: bad shape: required field missing", &errBadShape},
      {"no address", [](frame::Fields& f) { DropField(f, kTagAddress); },
       "event: bad shape: required field missing", &errBadShape},
      {"no verb", [](frame::Fields& f) { DropField(f, kTagVerb); },
       "event: bad shape: required field missing", &errBadShape},
      {"missing freshness is named first",
       [](frame::Fields& f) {
         // With two required fields gone, the missing freshness is the one named.
         DropField(f, kTagFresh);
         DropField(f, kTagVerb);
       },
       "event: bad shape: no freshness", &errBadShape},
      {"check runs", [](frame::Fields& f) { SetField(f, kTagAddress, ToBytes("a/../b")); },
       "event: bad name: address component \"..\"", &errBadName},
      {"check of core territory",
       [](frame::Fields& f) { SetField(f, kTagAddress, ToBytes("vask")); },
       "event: bad shape: address \"vask\" is core territory", &errBadShape},
      {"payload over limit", [](frame::Fields& f) { SetField(f, kTagPayload, Bytes(4097, 1)); },
       "event: bad shape: payload over limit (4097)", &errBadShape},
      {"genesis with parents",
       [](frame::Fields& f) {
         // Dropping the carrier and setting the genesis address and verb, while the parent stays,
         // makes a genesis with parents.
         DropField(f, kTagCarrier);
         SetField(f, kTagAddress, ToBytes("vask"));
         SetField(f, kTagVerb, ToBytes("vask.genesis"));
       },
       "event: bad shape: genesis has no parents", &errBadShape},
  };
  for (const Case& c : cases) {
    frame::Fields fs = NoteFields(kp);
    c.edit(fs);
    // The fields are signed with the author's own key, so the signature matches the author field.
    Bytes raw = SignFields(fs, kp);
    auto s = Parse(raw);
    ExpectError(s.has_value() ? Status{} : Status(Fail(s.error())), c.want, c.id, c.name);
    // On success Parse keeps the input bytes exactly and derives the ID from them.
    if (s) {
      EXPECT_EQ(s->Raw, raw) << c.name;
      EXPECT_EQ(s->ID, frame::Hash(raw)) << c.name;
    }
  }
}

// Errors from the frame layer come out of Parse with their own frame identities.
TEST(Parse, FrameErrorsPassThrough) {
  auto kp = TestKey();
  Bytes good = SignFields(NoteFields(kp), kp);
  struct Case {
    std::string name;
    Bytes raw;
    const Error* id;
  };
  Bytes badMagic = good;
  // Changing the first byte gives a frame with an unknown magic.
  badMagic[0] = 'X';
  // One byte over the frame limit is refused as over the limit, whatever the bytes are.
  Bytes over(frame::kMaxFrame + 1, 0);
  const Case cases[] = {
      {"empty", {}, &frame::errShort},
      {"short", Bytes(good.begin(), good.begin() + 68), &frame::errShort},
      {"over limit", over, &frame::errOverLimit},
      {"magic", badMagic, &frame::errUnknownMagic},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.raw);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), *c.id)) << c.name << ": " << s.error().Text();
  }
}

// Three different breakages all give errSignature with the same text.
TEST(Parse, SignatureFailures) {
  auto kp = TestKey();
  auto other = TestKey(2);
  auto good = SignFresh(Note(), kp.Private);
  ASSERT_TRUE(good);

  struct Case {
    std::string name;
    Bytes raw;
  };
  Bytes flippedSig = good->Raw;
  // Flipping the lowest bit of the last byte changes the signature without changing the size.
  flippedSig.back() ^= 1;
  // Signed over different bytes: the payload was changed after signing.
  Bytes changed = good->Raw;
  // Finds the first "hello" in the raw bytes and turns its 'h' into 'j', so the frame stays well
  // formed but the signed bytes differ.
  auto pos = std::search(changed.begin(), changed.end(), good->Event.Payload.begin(),
                         good->Event.Payload.end());
  ASSERT_NE(pos, changed.end());
  *pos = 'j';
  // Well formed, signed by a key other than the author's.
  frame::Fields fs = NoteFields(kp);
  // Well-formed fields that name kp as the author but are signed by the other key.
  Bytes byOther = SignFields(fs, other);
  const Case cases[] = {
      {"flipped signature bit", flippedSig},
      {"changed payload", changed},
      {"signed by another key", byOther},
  };
  for (const Case& c : cases) {
    auto s = Parse(c.raw);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), "event: signature does not verify") << c.name;
    EXPECT_TRUE(Is(s.error(), errSignature)) << c.name;
  }
}

// Decode reports whether this process has already verified the ID, and Finish with true records
// it. ForgetVerified clears the memory at the start, so earlier tests cannot make the first Decode
// look remembered, and again at the end, so later tests start clean.
TEST(Parse, ASignatureIsCheckedOncePerProcess) {
  auto kp = TestKey();
  auto good = SignFresh(Note(), kp.Private);
  ASSERT_TRUE(good);
  Bytes flipped = good->Raw;
  flipped.back() ^= 1;

  ForgetVerified();
  auto first = Decode(good->Raw);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->remembered);
  // Passing true marks the signature as verified; only then is the ID remembered.
  ASSERT_TRUE(Finish(std::move(*first), true));
  // The same bytes again: the ID is remembered and the event parses the same.
  auto again = Decode(good->Raw);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->remembered);
  auto p = Parse(good->Raw);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Event, good->Event);

  // A frame that fails is never remembered and fails every time.
  for (int i = 0; i < 2; ++i) {
    auto bad = Parse(flipped);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), errSignature));
    // The check is by the hash of the bad bytes, which Parse refused on both tries.
    EXPECT_FALSE(Remembered(frame::Hash(flipped)));
  }
  // Finish refuses what did not verify, whatever Decode found.
  auto u = Decode(good->Raw);
  ASSERT_TRUE(u);
  // False refuses with errSignature, even though these bytes are already remembered as verified.
  auto refused = Finish(std::move(*u), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errSignature));

  ForgetVerified();
  EXPECT_FALSE(Remembered(good->ID));
}

// Every prefix, from empty to one byte short, fails, and so does one extra byte. Each byte is
// first flipped in bit 0; the second XOR with 0x81 restores bit 0 and flips bit 7, so two distinct
// changes are tried at every position.
TEST(Parse, EveryTruncationAndEveryByteChangeIsRefused) {
  auto kp = TestKey();
  Event e = Note();
  e.Authority = IDOf(5);
  e.Parents = {IDOf(1), IDOf(2)};
  // Authority, two parents and two attestations are set, so that every field kind has bytes that
  // get truncated and flipped.
  e.Attest = {{"clock", ToBytes("2025-03-01T09:30:00Z")}, {"chance", Bytes(16, 3)}};
  auto s = SignFresh(e, kp.Private);
  ASSERT_TRUE(s);
  const Bytes& raw = s->Raw;
  for (std::size_t n = 0; n < raw.size(); ++n) {
    EXPECT_FALSE(Parse(ByteView(raw).first(n))) << "truncated to " << n;
  }
  Bytes longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(Parse(longer));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    Bytes m = raw;
    m[i] ^= 0x01;
    EXPECT_FALSE(Parse(m)) << "byte " << i;
    m[i] ^= 0x81;
    EXPECT_FALSE(Parse(m)) << "byte " << i;
  }
}

TEST(Parse, KeepsNoReferenceToTheInput) {
  auto kp = TestKey();
  auto s = SignFresh(Note(), kp.Private);
  ASSERT_TRUE(s);
  Bytes buf = s->Raw;
  auto p = Parse(buf);
  ASSERT_TRUE(p);
  // Zeroing the input after parsing leaves the parsed raw bytes and payload intact, so Parse holds
  // its own copy.
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(p->Raw, s->Raw);
  EXPECT_EQ(p->Event.Payload, ToBytes("hello"));
}

TEST(NewFresh, GivesFourRandomBytes) {
  auto a = NewFresh();
  auto b = NewFresh();
  auto c = NewFresh();
  // Each draw can fail, so all three must succeed before their values are compared.
  ASSERT_TRUE(a && b && c);
  // Three equal draws of 32 bits would mean the source is not random.
  EXPECT_FALSE(*a == *b && *b == *c);
}

}  // namespace
}  // namespace vask::event
