// Share and unshare payloads, reaches, the covenants alive at a set of heads, and disclosure of
// one event.
#include "covenant/covenant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/event.h"
#include "ledger/fixture.h"

namespace vask::covenant {
namespace {

using ledger::testing::Fixture;
using ledger::testing::IDs;
using ledger::testing::Key;
using ledger::testing::MustAdd;

// Builds an ID with every byte set to fill, so different fills give different IDs for events and
// rooms in these tests.
frame::ID idOf(std::uint8_t fill) {
  frame::ID id;
  id.b.fill(fill);
  return id;
}

// Builds n bytes all equal to fill. The default of 32 is the size Encode accepts for subject and
// seal keys, so 31 or 33 trips the size errors tested below.
Bytes key(std::uint8_t fill, std::size_t n = 32) { return Bytes(n, fill); }

// Each case is a Share of subject, scope, seal key and room. Encoding and then decoding must give
// back an equal value for a subject alone, with a scope, with a seal key, with a room, and with
// scope plus seal key.
TEST(Share, EncodeDecodeRoundTrip) {
  Share cases[] = {
      {key(1), "", {}, {}},      {key(2), "notes/a", {}, {}}, {key(3), "", key(9), {}},
      {key(4), "", {}, idOf(7)}, {key(5), "x", key(8), {}},
  };
  for (const Share& s : cases) {
    auto enc = s.Encode();
    ASSERT_TRUE(enc.has_value()) << enc.error().Text();
    auto dec = DecodeShare(*enc);
    ASSERT_TRUE(dec.has_value()) << dec.error().Text();
    EXPECT_EQ(*dec, s);
  }
  // A subject alone is exactly one field: tag 1 with 32 bytes.
  auto one = Share{key(1)}.Encode();
  // The raw field list is read here rather than through DecodeShare, so the test sees the wire
  // layout itself.
  auto fields = frame::DecodeFields(*one);
  ASSERT_TRUE(fields.has_value());
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].tag, kShareSubject);
}

// Encode refuses these values before writing anything. Each case checks the exact message and also
// that the error matches errBadPayload.
TEST(Share, EncodeErrors) {
  struct Case {
    Share s;
    std::string want;
  } cases[] = {
      {{key(1, 31)}, "covenant: bad payload: subject key size"},
      {{key(1, 33)}, "covenant: bad payload: subject key size"},
      {{key(1), "a", {}, idOf(2)},
       "covenant: bad payload: a covenant names a scope or one room, never both"},
      {{key(1), "", key(2, 31)}, "covenant: bad payload: seal key size"},
  };
  for (const Case& c : cases) {
    auto enc = c.s.Encode();
    ASSERT_FALSE(enc.has_value()) << c.want;
    EXPECT_EQ(enc.error().Text(), c.want);
    EXPECT_TRUE(Is(enc.error(), errBadPayload));
  }
  // A scope that is not an address fails with the address error.
  auto bad = Share{key(1), "a//b"}.Encode();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), event::errBadName));
  // The scope-plus-room case matches errScopeAndRoom as well as errBadPayload, so callers may test
  // for either.
  EXPECT_TRUE(Is(Share{key(1), "a", {}, idOf(2)}.Encode().error(), errScopeAndRoom));
}

TEST(Share, DecodeErrors) {
  // Builds payloads straight from field lists, without Share::Encode's checks, so DecodeShare
  // meets inputs Encode would never produce. Judging by the messages, tag 1 is the subject, 2 the
  // scope, 3 the seal key, 4 the room, and 5 is unknown.
  auto enc = [](frame::Fields f) { return *frame::EncodeFields(f); };
  struct Case {
    Bytes payload;
    std::string want;
  } cases[] = {
      {enc({{1, key(1, 31)}}), "covenant: bad payload: subject key size"},
      {enc({{1, key(1)}, {3, key(2, 33)}}), "covenant: bad payload: seal key size"},
      {enc({{1, key(1)}, {4, key(2, 31)}}), "covenant: bad payload: room size"},
      {enc({{1, key(1)}, {4, key(0)}}), "covenant: bad payload: a room that names no event"},
      {enc({{1, key(1)}, {5, key(0)}}), "covenant: bad payload: unknown field (tag=5)"},
      {enc({{2, ToBytes("a")}}), "covenant: bad payload: share without a subject"},
      {enc({{1, key(1)}, {2, ToBytes("a")}, {4, key(3)}}),
       "covenant: bad payload: a covenant names a scope or one room, never both"},
  };
  for (const Case& c : cases) {
    auto dec = DecodeShare(c.payload);
    ASSERT_FALSE(dec.has_value()) << c.want;
    EXPECT_EQ(dec.error().Text(), c.want);
    EXPECT_TRUE(Is(dec.error(), errBadPayload));
  }
  // The same room payload as in the table also matches the narrower errRoomZero.
  EXPECT_TRUE(Is(DecodeShare(enc({{1, key(1)}, {4, key(0)}})).error(), errRoomZero));
  // Field-list errors pass through unchanged.
  auto list = DecodeShare(Bytes{0xff});
  ASSERT_FALSE(list.has_value());
  // Only checks that a malformed list is not reported as errBadPayload.
  EXPECT_FALSE(Is(list.error(), errBadPayload));
  // A scope that is not a valid address fails decoding with event::errBadName, just as it fails
  // Encode.
  auto name = DecodeShare(enc({{1, key(1)}, {2, ToBytes("a/../b")}}));
  ASSERT_FALSE(name.has_value());
  EXPECT_TRUE(Is(name.error(), event::errBadName));
}

// Unshare carries one target ID under tag 1. A default Unshare, a bare zero target and an empty
// field list all report the same missing-target error.
TEST(Unshare, EncodeDecode) {
  auto enc = Unshare{idOf(3)}.Encode();
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(DecodeUnshare(*enc)->Target, idOf(3));
  EXPECT_EQ(Unshare{}.Encode().error().Text(), "covenant: bad payload: unshare without a target");

  auto raw = [](frame::Fields f) { return *frame::EncodeFields(f); };
  struct Case {
    Bytes payload;
    std::string want;
  } cases[] = {
      {raw({{1, key(0)}}), "covenant: bad payload: unshare without a target"},
      {raw({{2, key(1)}}), "covenant: bad payload: unknown field (tag=2)"},
      {raw({{1, key(1, 31)}}), "covenant: bad payload: target size"},
      {raw({}), "covenant: bad payload: unshare without a target"},
  };
  for (const Case& c : cases) {
    auto dec = DecodeUnshare(c.payload);
    ASSERT_FALSE(dec.has_value()) << c.want;
    EXPECT_EQ(dec.error().Text(), c.want);
  }
}

// An empty scope covers every address. A scope covers itself and what lies below it at a slash
// boundary: "a/b" covers "a/b/c" but not "a/bc" or its parent "a". A room reach covers only the
// room event, whatever the address.
TEST(Reach, Covers) {
  frame::ID room = idOf(5), other = idOf(6);
  struct Case {
    const char* scope;
    bool isRoom;
    bool ofRoom;  // the event asked about is the room
    const char* address;
    bool want;
  } cases[] = {
      {"", false, false, "anything/at/all", true}, {"a/b", false, false, "a/b", true},
      {"a/b", false, false, "a/b/c", true},        {"a/b", false, false, "a/bc", false},
      {"a/b", false, false, "a", false},           {"", true, true, "wherever", true},
      {"", true, false, "wherever", false},
  };
  for (const Case& c : cases) {
    // When isRoom is false the room is a default ID, which IsRoom treats as no room.
    Reach r{c.scope, c.isRoom ? room : frame::ID{}};
    EXPECT_EQ(r.Covers(c.ofRoom ? room : other, c.address), c.want) << c.scope << " " << c.address;
  }
  // A room reach covers no address on its own, even with an empty scope. The free Covers matches
  // whole segments, so "no" does not cover "notes".
  EXPECT_FALSE((Reach{"", room}.CoversAddress("x")));
  EXPECT_TRUE((Reach{"", room}.IsRoom()));
  EXPECT_FALSE((Reach{"a", {}}.IsRoom()));
  EXPECT_TRUE(Covers("", "x"));
  EXPECT_FALSE(Covers("no", "notes"));
  EXPECT_TRUE(Is(Reach{"a", room}.Check().error(), errScopeAndRoom));
}

// Mixes the ledger test fixture, whose Make builds signed events, into a gtest fixture. The
// helpers below wrap covenant payloads in events with the share and unshare verbs.
class Covenants : public ::testing::Test, public Fixture {
 protected:
  // The address defaults to "peer", the only address where the tests see a share count.
  event::Signed ShareTo(const Key& by, IDs parents, const Key& reader, std::string scope = "",
                        frame::ID room = {}, std::string address = "peer") {
    auto p = Share{reader.pub, std::move(scope), {}, room}.Encode();
    EXPECT_TRUE(p.has_value());
    return Make(by, std::move(parents), std::move(address), std::string(kVerbShare), *p);
  }
  event::Signed UnshareOf(const Key& by, IDs parents, const frame::ID& target) {
    return Make(by, std::move(parents), "peer", std::string(kVerbUnshare),
                *Unshare{target}.Encode());
  }
};

// All four shares are accepted into the ledger, yet ActiveAt keeps only the last. byAlice is
// signed by alice despite her grant, elsewhere sits at "notes" rather than "peer", and junk does
// not decode. real, signed by root at "peer", survives.
TEST_F(Covenants, OnlyRootSharesAtPeerCount) {
  ledger::Ledger l = NewLedger();
  auto g = GrantTo(root, {genesis.ID}, alice);  // alice may write anything anywhere
  MustAdd(l, g);
  auto byAlice =
      Make(alice, {g.ID}, "peer", std::string(kVerbShare), *Share{bob.pub}.Encode(), g.ID);
  auto elsewhere = ShareTo(root, {byAlice.ID}, bob, "", {}, "notes");
  auto junk = Make(root, {elsewhere.ID}, "peer", std::string(kVerbShare), ToBytes("junk"));
  auto real = ShareTo(root, {junk.ID}, bob, "notes");
  for (const auto& e : {byAlice, elsewhere, junk, real}) {
    EXPECT_EQ(MustAdd(l, e), ledger::State::accepted);
  }
  // With no heads given, ActiveAt looks from all current heads.
  auto live = ActiveAt(l);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].ID, real.ID);
  EXPECT_EQ(live[0].Subject, bob.pub);
  EXPECT_EQ(live[0].Scope, "notes");
}

// The graph is genesis→s1→s2, then two branches: un withdraws s1 and side does not. From un only
// s2 is live. From side the unshare is not in the past, so s1 and s2 are both live, in that order.
TEST_F(Covenants, WithdrawalActsOnWhatDescends) {
  ledger::Ledger l = NewLedger();
  auto s1 = ShareTo(root, {genesis.ID}, bob, "notes");
  auto s2 = ShareTo(root, {s1.ID}, bob);
  auto un = UnshareOf(root, {s2.ID}, s1.ID);
  auto side = Note(root, {s2.ID}, "side");  // a branch without the unshare
  for (const auto& e : {s1, s2, un, side}) MustAdd(l, e);

  auto onUn = ActiveAt(l, IDs{un.ID});
  ASSERT_EQ(onUn.size(), 1u);
  EXPECT_EQ(onUn[0].ID, s2.ID);
  auto onSide = ActiveAt(l, IDs{side.ID});
  ASSERT_EQ(onSide.size(), 2u);
  EXPECT_EQ(onSide[0].ID, s1.ID);
  EXPECT_EQ(onSide[1].ID, s2.ID);
  // All current heads: the unshare is in the past of one of them.
  EXPECT_EQ(ActiveAt(l).size(), 1u);

  // The withdrawal counts wherever it sits: here on a branch that never saw the share, joined
  // afterwards; an unshare naming no share withdraws nothing.
  auto s3 = ShareTo(root, {genesis.ID}, carol);
  // early's only parent is genesis, so it does not descend from s3, yet once merged it still
  // withdraws s3. nothing targets a note, which is not a share.
  auto early = UnshareOf(root, {genesis.ID}, s3.ID);
  auto nothing = UnshareOf(root, {early.ID}, side.ID);
  auto join = Merge(root, {s3.ID, nothing.ID, un.ID, side.ID});
  for (const auto& e : {s3, early, nothing, join}) {
    EXPECT_EQ(MustAdd(l, e), ledger::State::accepted);
  }
  // After the join, un has removed s1 and early has removed s3, which leaves s2 alone.
  auto live = ActiveAt(l);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].ID, s2.ID);
}

// DisclosesEvent returns the first covenant in list order whose subject is the reader's key and
// whose reach covers the event.
TEST_F(Covenants, DisclosesEventTakesTheFirstThatCovers) {
  auto room = Note(root, {genesis.ID}, "elsewhere");
  std::vector<Covenant> cs = {
      {idOf(1), alice.pub, "notes", {}, {}},
      {idOf(2), bob.pub, "notes/a", {}, {}},
      {idOf(3), bob.pub, "", {}, room.ID},
      {idOf(4), bob.pub, "notes", {}, {}},
  };
  // For "notes/a/b", idOf(1) is skipped as alice's and idOf(2)'s "notes/a" covers, so idOf(2) is
  // returned even though idOf(4) covers too.
  auto [c, ok] = DisclosesEvent(cs, bob.pub, idOf(9), "notes/a/b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.ID, idOf(2));
  // For "notes/b", idOf(2) does not cover it, idOf(3) is a room other than idOf(9), and idOf(4)'s
  // "notes" covers it.
  std::tie(c, ok) = DisclosesEvent(cs, bob.pub, idOf(9), "notes/b");
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.ID, idOf(4));
  // The room event is disclosed by idOf(3), since no scope of bob's covers "elsewhere".
  std::tie(c, ok) = DisclosesEvent(cs, bob.pub, room.ID, "elsewhere");
  EXPECT_TRUE(ok);
  EXPECT_EQ(c.ID, idOf(3));
  std::tie(c, ok) = DisclosesEvent(cs, bob.pub, idOf(9), "elsewhere");
  EXPECT_FALSE(ok);
  // A miss returns a default Covenant along with false.
  EXPECT_EQ(c, Covenant{});
  EXPECT_FALSE(DisclosesEvent(cs, carol.pub, idOf(9), "notes").second);
  // A key one byte shorter than alice's matches nothing, so the subject is compared as a whole key
  // and not as a prefix.
  EXPECT_FALSE(
      DisclosesEvent(cs, Bytes(alice.pub.begin(), alice.pub.end() - 1), idOf(9), "notes").second);
}

}  // namespace
}  // namespace vask::covenant
