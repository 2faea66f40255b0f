// The authority step on small hand-made graphs: who may write, grant and revoke, and how a
// revocation binds only what descends from it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "ledger/ledger.h"

namespace vask::ledger {
namespace {

using testing::Fixture;
using testing::IDs;
using testing::MustAdd;

TEST(Authority, RootSpeaksWithoutAGrant) {
  Fixture f;
  Ledger l = f.NewLedger();
  // The grant to alice only gives the graph a real authority event to name; root itself needs
  // none.
  auto g = f.GrantTo(f.root, {f.genesis.ID}, f.alice);
  ASSERT_EQ(MustAdd(l, g), State::accepted);
  struct Case {
    const char* name;
    event::Signed e;
    State want;
  };
  // Root's verb is free, so 'whatever' is accepted. Naming any authority, even an accepted grant,
  // gets a root event rejected, whether it is a plain note or a merge.
  const Case cases[] = {
      {"note anywhere", f.Note(f.root, {g.ID}, "any/where/at/all", {}, "whatever"),
       State::accepted},
      {"merge", f.Merge(f.root, {g.ID, f.genesis.ID}), State::accepted},
      {"naming an authority", f.Note(f.root, {g.ID}, "notes", g.ID), State::rejected},
      {"merge naming an authority", f.Merge(f.root, {g.ID, f.genesis.ID}, g.ID), State::rejected},
  };
  // Each case is added on its own and none is a parent of another, so one verdict cannot steer the
  // next.
  for (const auto& c : cases) EXPECT_EQ(MustAdd(l, c.e), c.want) << c.name;
}

TEST(Authority, OtherKeysNeedTheirOwnGrantInTheirPast) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto toAlice = f.GrantTo(f.root, {f.genesis.ID}, f.alice);
  // sibling descends from the genesis but not from the grant, which makes a branch where the grant
  // is not in the past.
  auto sibling = f.Note(f.root, {f.genesis.ID});
  auto note = f.Note(f.root, {toAlice.ID});
  for (const auto* e : {&toAlice, &sibling, &note}) ASSERT_EQ(MustAdd(l, *e), State::accepted);
  struct Case {
    const char* name;
    event::Signed e;
    State want;
  };
  // Alice's events must name a grant whose subject is her key and which lies among their
  // ancestors. Bob cannot borrow hers, a plain note is no grant, and sibling is not in note's
  // past.
  const Case cases[] = {
      {"grant in the past", f.Note(f.alice, {note.ID}, "notes", toAlice.ID), State::accepted},
      {"no authority", f.Note(f.alice, {note.ID}), State::rejected},
      {"grant on a sibling branch", f.Note(f.alice, {sibling.ID}, "notes", toAlice.ID),
       State::rejected},
      {"another key's grant", f.Note(f.bob, {note.ID}, "notes", toAlice.ID), State::rejected},
      {"an authority that is no grant", f.Note(f.alice, {note.ID}, "notes", note.ID),
       State::rejected},
      {"an authority never seen", f.Note(f.alice, {note.ID}, "notes", sibling.ID), State::rejected},
  };
  for (const auto& c : cases) EXPECT_EQ(MustAdd(l, c.e), c.want) << c.name;
}

TEST(Authority, GrantsAllowTheirScopeAndVerbs) {
  struct Case {
    const char* scope;
    std::vector<std::string> verbs;
    const char* address;
    const char* verb;
    State want;
  };
  // Scope matches whole path segments: a covers a and a/b/c but not ab, and a/b does not cover a.
  // An empty scope covers every address, and an empty verb list allows every verb.
  const Case cases[] = {
      {"a", {}, "a", "note", State::accepted},
      {"a", {}, "a/b/c", "note", State::accepted},
      {"a", {}, "ab", "note", State::rejected},
      {"a", {}, "b", "note", State::rejected},
      {"a/b", {}, "a", "note", State::rejected},
      {"", {}, "anything/at/all", "label", State::accepted},
      {"", {"note"}, "x", "note", State::accepted},
      {"", {"note"}, "x", "label", State::rejected},
      {"a", {"label", "note"}, "a/x", "label", State::accepted},
      {"a", {"label", "note"}, "b/x", "label", State::rejected},
  };
  Fixture f;
  Ledger l = f.NewLedger();
  for (const auto& c : cases) {
    // Each grant hangs off the genesis, and its note descends only from that grant. So grants from
    // earlier cases are never in the note's past, even though they share the ledger.
    auto g = f.GrantTo(f.root, {f.genesis.ID}, f.alice, c.scope, c.verbs);
    ASSERT_EQ(MustAdd(l, g), State::accepted);
    auto e = f.Note(f.alice, {g.ID}, c.address, g.ID, c.verb);
    EXPECT_EQ(MustAdd(l, e), c.want) << "scope " << c.scope << ", " << c.address << " " << c.verb;
  }
}

TEST(Authority, DelegationStaysWithinScopeAndVerbs) {
  struct Case {
    const char* name;
    const char* heldScope;
    std::vector<std::string> heldVerbs;
    bool canDelegate;
    const char* newScope;
    std::vector<std::string> newVerbs;
    State want;
  };
  // A delegated grant needs a held grant with can-delegate, a scope at or below the held one, and
  // verbs within the held ones. No verbs means every verb, so a verb-less grant cannot come from a
  // restricted list.
  const Case cases[] = {
      {"same scope", "a", {}, true, "a", {}, State::accepted},
      {"scope below", "a", {}, true, "a/b", {}, State::accepted},
      {"scope outside", "a", {}, true, "b", {}, State::rejected},
      {"scope beside", "a", {}, true, "ab", {}, State::rejected},
      {"whole ledger from a scope", "a", {}, true, "", {}, State::rejected},
      {"anything from the whole ledger", "", {}, true, "z", {"note"}, State::accepted},
      {"without can-delegate", "a", {}, false, "a", {}, State::rejected},
      {"one of two verbs", "a", {"label", "note"}, true, "a", {"note"}, State::accepted},
      {"every verb from two", "a", {"label", "note"}, true, "a", {}, State::rejected},
      {"a third verb", "a", {"label", "note"}, true, "a", {"note", "tag"}, State::rejected},
  };
  Fixture f;
  Ledger l = f.NewLedger();
  for (const auto& c : cases) {
    auto held = f.GrantTo(f.root, {f.genesis.ID}, f.alice, c.heldScope, c.heldVerbs, c.canDelegate);
    ASSERT_EQ(MustAdd(l, held), State::accepted) << c.name;
    // Alice signs the sub-grant naming her held grant as authority and as its only parent.
    auto sub = f.GrantTo(f.alice, {held.ID}, f.bob, c.newScope, c.newVerbs, true, held.ID);
    EXPECT_EQ(MustAdd(l, sub), c.want) << c.name;
    if (c.want == State::accepted) {
      // The delegated grant works for its own subject within its own reach.
      std::string address = *c.newScope ? c.newScope : "x";
      std::string verb = c.newVerbs.empty() ? "note" : c.newVerbs[0];
      EXPECT_EQ(MustAdd(l, f.Note(f.bob, {sub.ID}, address, sub.ID, verb)), State::accepted)
          << c.name;
    }
  }
}

// Root grants to alice; alice writes; the root revokes on one branch. What descends from the
// revocation is judged with it, what does not is judged without it, and what was judged stays.
TEST(Authority, RevocationBindsOnlyWhatDescendsFromIt) {
  Fixture f;
  Ledger l = f.NewLedger();
  // The grant covers the whole ledger and every verb and can delegate, so only the revocation can
  // make alice's later events fail.
  auto g = f.GrantTo(f.root, {f.genesis.ID}, f.alice, "", {}, true);
  auto before = f.Note(f.alice, {g.ID}, "notes", g.ID);
  // The revocation sits below before, so before is in its past. Events from before that do not
  // pass through the revocation stay unbound.
  auto revoke = f.RevokeOf(f.root, {before.ID}, g.ID);
  for (const auto* e : {&g, &before, &revoke}) ASSERT_EQ(MustAdd(l, *e), State::accepted);

  struct Case {
    const char* name;
    event::Signed e;
    State want;
  };
  // Any event from alice that descends from the revocation and names g is rejected, be it a note,
  // a grant or a merge. Events off that line are accepted, even ones added after the revocation.
  const Case cases[] = {
      {"note after the revocation", f.Note(f.alice, {revoke.ID}, "notes", g.ID), State::rejected},
      {"grant after the revocation", f.GrantTo(f.alice, {revoke.ID}, f.bob, "", {}, false, g.ID),
       State::rejected},
      {"merge after the revocation", f.Merge(f.alice, {revoke.ID, f.genesis.ID}, g.ID),
       State::rejected},
      {"note on a branch without it", f.Note(f.alice, {before.ID}, "notes", g.ID), State::accepted},
      {"note beside it, from the grant", f.Note(f.alice, {g.ID}, "other", g.ID), State::accepted},
  };
  for (const auto& c : cases) EXPECT_EQ(MustAdd(l, c.e), c.want) << c.name;
  EXPECT_EQ(l.State(before.ID), State::accepted);  // a verdict given never changes

  // A second revocation of the same grant is accepted and changes nothing.
  auto again = f.RevokeOf(f.root, {revoke.ID}, g.ID);
  EXPECT_EQ(MustAdd(l, again), State::accepted);
  // g is out of force at both revocations, since the first one is in the past of each.
  EXPECT_TRUE(l.ActiveGrants(IDs{again.ID}).empty());
  EXPECT_TRUE(l.ActiveGrants(IDs{revoke.ID}).empty());
}

TEST(Authority, RevokingAGrantLeavesTheGrantsItsSubjectIssued) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto toAlice = f.GrantTo(f.root, {f.genesis.ID}, f.alice, "a", {}, true);
  auto toBob = f.GrantTo(f.alice, {toAlice.ID}, f.bob, "a/b", {}, false, toAlice.ID);
  // Root revokes alice's grant on top of the grant alice issued to bob, so both grants are in the
  // revocation's past.
  auto revoke = f.RevokeOf(f.root, {toBob.ID}, toAlice.ID);
  for (const auto* e : {&toAlice, &toBob, &revoke}) ASSERT_EQ(MustAdd(l, *e), State::accepted);
  // Bob's grant was issued under toAlice, yet revoking toAlice does not reach it.
  EXPECT_EQ(MustAdd(l, f.Note(f.bob, {revoke.ID}, "a/b/c", toBob.ID)), State::accepted);
  EXPECT_EQ(MustAdd(l, f.Note(f.alice, {revoke.ID}, "a/b/c", toAlice.ID)), State::rejected);
  // Alice, revoked, can no longer take back the grant she issued.
  EXPECT_EQ(MustAdd(l, f.RevokeOf(f.alice, {revoke.ID}, toBob.ID, toAlice.ID)), State::rejected);
  // At the revocation, only bob's grant is still in force.
  EXPECT_EQ(l.ActiveGrants(IDs{revoke.ID}), IDs{toBob.ID});
}

TEST(Authority, RootRevokesAnyGrantADelegateOnlyItsOwn) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto toAlice = f.GrantTo(f.root, {f.genesis.ID}, f.alice, "", {}, true);
  auto toCarol = f.GrantTo(f.root, {toAlice.ID}, f.carol);
  // Bob's grant descends from both toAlice and toCarol, so every case built on it has all three
  // grants in its past.
  auto toBob = f.GrantTo(f.alice, {toCarol.ID}, f.bob, "x", {}, false, toAlice.ID);
  auto sibling = f.Note(f.root, {f.genesis.ID});
  for (const auto* e : {&toAlice, &toCarol, &toBob, &sibling}) {
    ASSERT_EQ(MustAdd(l, *e), State::accepted);
  }
  struct Case {
    const char* name;
    event::Signed e;
    State want;
  };
  // Every case takes toBob as its only parent, so accepted revocations sit on separate branches
  // and never bind a later case. A delegate revokes only a grant it issued itself, under its own
  // authority, and a subject cannot revoke its own grant. Root revokes a delegate's grant and its
  // own alike. A target outside the past, or one that is no grant, is rejected.
  const Case cases[] = {
      {"delegate revokes the grant it issued",
       f.RevokeOf(f.alice, {toBob.ID}, toBob.ID, toAlice.ID), State::accepted},
      {"delegate revokes a grant the root issued",
       f.RevokeOf(f.alice, {toBob.ID}, toCarol.ID, toAlice.ID), State::rejected},
      {"delegate revokes its own grant", f.RevokeOf(f.alice, {toBob.ID}, toAlice.ID, toAlice.ID),
       State::rejected},
      {"subject revokes its grant", f.RevokeOf(f.bob, {toBob.ID}, toBob.ID, toBob.ID),
       State::rejected},
      {"root revokes a delegate's grant", f.RevokeOf(f.root, {toBob.ID}, toBob.ID),
       State::accepted},
      {"root revokes its own grant", f.RevokeOf(f.root, {toBob.ID}, toCarol.ID), State::accepted},
      {"target not in the past", f.RevokeOf(f.root, {sibling.ID}, toAlice.ID), State::rejected},
      {"target is no grant", f.RevokeOf(f.root, {toBob.ID}, sibling.ID), State::rejected},
  };
  for (const auto& c : cases) EXPECT_EQ(MustAdd(l, c.e), c.want) << c.name;
}

TEST(Authority, GranteesMergeUnderAnyUnrevokedGrant) {
  Fixture f;
  Ledger l = f.NewLedger();
  // A narrow grant: one scope, one verb, no delegation.
  auto g = f.GrantTo(f.root, {f.genesis.ID}, f.alice, "a/b", {"note"});
  auto left = f.Note(f.root, {g.ID}, "x");
  auto right = f.Note(f.root, {g.ID}, "y");
  for (const auto* e : {&g, &left, &right}) ASSERT_EQ(MustAdd(l, *e), State::accepted);
  // The merge is neither at a/b nor under the note verb, yet it is accepted. A grantee's merge
  // needs only its own grant in force, not a matching scope or verb.
  auto merge = f.Merge(f.alice, {left.ID, right.ID}, g.ID);
  EXPECT_EQ(MustAdd(l, merge), State::accepted);
  // The merge joins the two branches, which leaves it as the single head.
  EXPECT_EQ(l.Heads(), IDs{merge.ID});
  // Another key cannot merge with alice's grant.
  EXPECT_EQ(MustAdd(l, f.Merge(f.bob, {left.ID, right.ID}, g.ID)), State::rejected);
  // After the revocation, alice cannot merge below it.
  auto revoke = f.RevokeOf(f.root, {left.ID}, g.ID);
  ASSERT_EQ(MustAdd(l, revoke), State::accepted);
  // The revocation is a parent of this merge, so g no longer counts.
  EXPECT_EQ(MustAdd(l, f.Merge(f.alice, {revoke.ID, right.ID}, g.ID)), State::rejected);
}

TEST(Authority, ActiveGrants) {
  Fixture f;
  Ledger l = f.NewLedger();
  // With no argument, ActiveGrants looks at the current heads, and the genesis alone holds no
  // grant.
  EXPECT_TRUE(l.ActiveGrants().empty());
  auto g = f.GrantTo(f.root, {f.genesis.ID}, f.alice);
  ASSERT_EQ(MustAdd(l, g), State::accepted);
  EXPECT_EQ(l.ActiveGrants(), IDs{g.ID});
  auto h = f.GrantTo(f.root, {g.ID}, f.bob);
  ASSERT_EQ(MustAdd(l, h), State::accepted);
  IDs both{g.ID, h.ID};
  // ActiveGrants returns IDs in ascending order, so the expected list is sorted.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(l.ActiveGrants(), both);
  // At g itself, g is already in force and h is not yet.
  EXPECT_EQ(l.ActiveGrants(IDs{g.ID}), IDs{g.ID});

  // Revoked on one branch only: out of force over all heads, still in force on the other.
  auto revoke = f.RevokeOf(f.root, {h.ID}, g.ID);
  auto other = f.Note(f.root, {h.ID});
  ASSERT_EQ(MustAdd(l, revoke), State::accepted);
  ASSERT_EQ(MustAdd(l, other), State::accepted);
  // Over the heads revoke and other, g is left out because it is revoked at one of them. At other
  // alone, both grants are still in force.
  EXPECT_EQ(l.ActiveGrants(), IDs{h.ID});
  EXPECT_EQ(l.ActiveGrants(IDs{other.ID}), both);
  // A head that is not accepted contributes nothing.
  frame::ID unknown;
  // An ID with one nonzero byte that was never added to the ledger.
  unknown.b[3] = 1;
  EXPECT_TRUE(l.ActiveGrants(IDs{unknown}).empty());
}

// A long stretch under one unchanged grant shares one grants set; each new grant makes one more.
TEST(Authority, SetsAreSharedUnderUnchangedAuthority) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto g = f.GrantTo(f.root, {f.genesis.ID}, f.alice);
  ASSERT_EQ(MustAdd(l, g), State::accepted);
  frame::ID prev = g.ID;
  for (int i = 0; i < 200; ++i) {
    // Alternates notes by alice under g and notes by root, starting with alice. None of them
    // changes the grants, so all 200 share one set.
    auto e = i % 2 ? f.Note(f.root, {prev}) : f.Note(f.alice, {prev}, "notes", g.ID);
    ASSERT_EQ(MustAdd(l, e), State::accepted);
    prev = e.ID;
  }
  EXPECT_EQ(l.SetCount(), 1u);
  auto h = f.GrantTo(f.root, {prev}, f.bob);
  ASSERT_EQ(MustAdd(l, h), State::accepted);
  EXPECT_EQ(l.SetCount(), 2u);  // {g} and {g, h}
  // Revoking g stores the revoked set {g}, equal to the grants set already stored.
  auto revoke = f.RevokeOf(f.root, {h.ID}, g.ID);
  ASSERT_EQ(MustAdd(l, revoke), State::accepted);
  EXPECT_EQ(l.SetCount(), 2u);
  // Two branches that hold the same sets, merged: still no new set.
  auto a = f.Note(f.root, {revoke.ID});
  auto b = f.Note(f.bob, {revoke.ID}, "notes", h.ID);
  ASSERT_EQ(MustAdd(l, a), State::accepted);
  ASSERT_EQ(MustAdd(l, b), State::accepted);
  // The merge joins a root branch and a bob branch under h. Both hold the same sets, so the merge
  // reuses them.
  ASSERT_EQ(MustAdd(l, f.Merge(f.root, {a.ID, b.ID})), State::accepted);
  EXPECT_EQ(l.SetCount(), 2u);
}

}  // namespace
}  // namespace vask::ledger
