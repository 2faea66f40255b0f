#include "ledger/ledger.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "base/format.h"
#include "crypto/ed25519.h"
#include "fixture.h"
#include "frame/frame.h"

namespace vask::ledger {
namespace {

using testing::Fixture;
using testing::IDs;
using testing::MustAdd;

IDs Sorted(IDs v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(State, PrintsItsName) {
  EXPECT_EQ(String(State::pending), "pending");
  EXPECT_EQ(String(State::accepted), "accepted");
  EXPECT_EQ(String(State::rejected), "rejected");
  EXPECT_EQ(String(static_cast<State>(7)), "pending");
}

TEST(Ledger, NewHoldsOnlyTheGenesis) {
  Fixture f;
  Ledger l = f.NewLedger();
  EXPECT_EQ(l.Genesis(), f.genesis.ID);
  EXPECT_EQ(l.Root(), f.root.pub);
  EXPECT_EQ(l.Len(), 1u);
  EXPECT_EQ(l.Tally(), (Tallies{1, 0, 0}));
  EXPECT_EQ(l.Heads(), IDs{f.genesis.ID});
  EXPECT_EQ(l.Order(), IDs{f.genesis.ID});
  EXPECT_EQ(l.CausalPast(IDs{f.genesis.ID}), IDs{f.genesis.ID});
  EXPECT_TRUE(l.ActiveGrants().empty());
  EXPECT_EQ(l.State(f.genesis.ID), State::accepted);
  ASSERT_NE(l.Get(f.genesis.ID), nullptr);
  EXPECT_EQ(l.Get(f.genesis.ID)->Raw, f.genesis.Raw);
  // An ID never added reads pending and is not held.
  frame::ID unknown;
  unknown.b[0] = 9;
  EXPECT_EQ(l.State(unknown), State::pending);
  EXPECT_FALSE(l.Has(unknown));
}

TEST(Ledger, NewRefusesWhatIsNotAGenesis) {
  Fixture f;
  auto note = f.Note(f.root, {f.genesis.ID});
  auto l = Ledger::New(note.Raw);
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(Is(l.error(), errNotGenesis));
  EXPECT_EQ(l.error().Text(), "ledger: not a genesis event");

  Bytes junk(100, 0x41);
  auto bad = Ledger::New(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), frame::errUnknownMagic));
}

TEST(Ledger, ChildBeforeParentWaitsThenSettles) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto a = f.Note(f.root, {f.genesis.ID});
  auto b = f.Note(f.root, {a.ID});
  EXPECT_EQ(MustAdd(l, b), State::pending);
  EXPECT_EQ(l.Len(), 2u);
  EXPECT_TRUE(l.Has(b.ID));
  EXPECT_EQ(l.Tally(), (Tallies{1, 1, 0}));
  EXPECT_EQ(l.Heads(), IDs{f.genesis.ID});
  EXPECT_EQ(MustAdd(l, a), State::accepted);
  EXPECT_EQ(l.State(b.ID), State::accepted);
  EXPECT_EQ(l.Tally(), (Tallies{3, 0, 0}));
  EXPECT_EQ(l.Heads(), IDs{b.ID});
  EXPECT_EQ(l.Order(), (IDs{f.genesis.ID, a.ID, b.ID}));
}

TEST(Ledger, ChainOfTenAddedBackwardsSettlesOnTheLast) {
  Fixture f;
  Ledger l = f.NewLedger();
  std::vector<event::Signed> chain;
  frame::ID prev = f.genesis.ID;
  for (int i = 0; i < 10; ++i) {
    chain.push_back(f.Note(f.root, {prev}));
    prev = chain.back().ID;
  }
  for (int i = 9; i >= 1; --i) EXPECT_EQ(MustAdd(l, chain[i]), State::pending) << i;
  EXPECT_EQ(l.Tally(), (Tallies{1, 9, 0}));
  EXPECT_EQ(MustAdd(l, chain[0]), State::accepted);
  EXPECT_EQ(l.Tally(), (Tallies{11, 0, 0}));
  IDs want{f.genesis.ID};
  for (const auto& e : chain) want.push_back(e.ID);
  EXPECT_EQ(l.Order(), want);
  EXPECT_EQ(l.Heads(), IDs{chain.back().ID});
}

TEST(Ledger, RejectionSpreadsToWaitingDescendants) {
  Fixture f;
  Ledger l = f.NewLedger();
  // A stranger's note is rejected: the stranger holds no grant.
  auto bad = f.Note(f.alice, {f.genesis.ID});
  auto child = f.Note(f.root, {bad.ID});
  auto grandchild = f.Note(f.root, {child.ID});
  EXPECT_EQ(MustAdd(l, grandchild), State::pending);
  EXPECT_EQ(MustAdd(l, child), State::pending);
  EXPECT_EQ(MustAdd(l, bad), State::rejected);
  EXPECT_EQ(l.State(child.ID), State::rejected);
  EXPECT_EQ(l.State(grandchild.ID), State::rejected);
  EXPECT_EQ(l.Tally(), (Tallies{1, 0, 3}));
  EXPECT_EQ(l.Len(), 1u);
  EXPECT_FALSE(l.Has(bad.ID));  // a rejected event's record is dropped
  EXPECT_EQ(l.Get(child.ID), nullptr);

  // A child that arrives after its parent was rejected is rejected at once.
  auto late = f.Note(f.root, {bad.ID});
  EXPECT_EQ(MustAdd(l, late), State::rejected);
}

TEST(Ledger, EarlierMissingParentKeepsAChildOfARejectedEventWaiting) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto good = f.Note(f.root, {f.genesis.ID});
  auto bad = f.Note(f.alice, {f.genesis.ID});
  // Find a good and a bad event where the good one sorts first among the parents.
  while (!(good.ID < bad.ID)) bad = f.Note(f.alice, {f.genesis.ID});
  auto child = f.Merge(f.root, {good.ID, bad.ID});
  EXPECT_EQ(MustAdd(l, child), State::pending);
  EXPECT_EQ(MustAdd(l, bad), State::rejected);
  EXPECT_EQ(l.State(child.ID), State::pending);  // its first parent is still missing
  EXPECT_EQ(MustAdd(l, good), State::accepted);
  EXPECT_EQ(l.State(child.ID), State::rejected);
}

TEST(Ledger, AddingTwiceChangesNothing) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto a = f.Note(f.root, {f.genesis.ID});
  auto waiting = f.Note(f.root, {f.Note(f.root, {f.genesis.ID}).ID});
  EXPECT_EQ(MustAdd(l, a), State::accepted);
  EXPECT_EQ(MustAdd(l, waiting), State::pending);
  auto before = l.Tally();
  EXPECT_EQ(MustAdd(l, a), State::accepted);
  EXPECT_EQ(MustAdd(l, waiting), State::pending);
  EXPECT_EQ(MustAdd(l, f.genesis), State::accepted);
  EXPECT_EQ(l.Tally(), before);
  EXPECT_EQ(l.Len(), 3u);
}

// An accepted event is kept as its frame and decoded on the first Get; the record then stays
// where it is. A pending event keeps its record from the start, a rejected one has none.
TEST(Ledger, GetGivesTheRecordAsAdded) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto grant = f.GrantTo(f.root, {f.genesis.ID}, f.alice);
  auto a = f.Note(f.root, {grant.ID});
  auto b = f.Note(f.alice, {a.ID}, "notes", grant.ID);
  auto missing = f.Note(f.root, {b.ID});
  auto waiting = f.Note(f.root, {missing.ID});
  auto refused = f.Note(f.bob, {a.ID});  // no grant
  for (const auto* e : {&grant, &a, &b, &waiting, &refused}) MustAdd(l, *e);
  event::ForgetVerified();  // decoding again checks the signature again: the same record
  for (const auto* e : {&f.genesis, &grant, &a, &b, &waiting}) {
    // Peek gives the same record, from the frame alone when none is kept yet.
    auto peeked = l.Peek(e->ID);
    ASSERT_TRUE(peeked.has_value());
    EXPECT_EQ(peeked->ID, e->ID);
    EXPECT_EQ(peeked->Raw, e->Raw);
    EXPECT_EQ(peeked->Event, e->Event);
    const event::Signed* got = l.Get(e->ID);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->ID, e->ID);
    EXPECT_EQ(got->Raw, e->Raw);
    EXPECT_EQ(got->Event, e->Event);
    EXPECT_EQ(l.Get(e->ID), got);  // the same record every time
    EXPECT_TRUE(l.Has(e->ID));
  }
  EXPECT_EQ(l.Get(refused.ID), nullptr);
  EXPECT_FALSE(l.Peek(refused.ID).has_value());
  EXPECT_FALSE(l.Has(refused.ID));
  EXPECT_EQ(l.Get(missing.ID), nullptr);
  EXPECT_FALSE(l.Peek(missing.ID).has_value());
  // The same bytes again are compared with the frame kept: nothing changes.
  auto again = l.Add(a.Raw);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, State::accepted);
}

TEST(Ledger, ARefusedNameIsNeverTaken) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto bad = f.Note(f.alice, {f.genesis.ID});
  EXPECT_EQ(MustAdd(l, bad), State::rejected);
  auto again = l.Add(bad.Raw);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), errRefused));
  EXPECT_EQ(again.error().Text(), "ledger: that name was refused; it never was: " + bad.ID.Short());
  EXPECT_EQ(l.State(bad.ID), State::rejected);
  EXPECT_EQ(l.Tally(), (Tallies{1, 0, 1}));
}

// Judge gives the verdict Add would give, and leaves the ledger as it was.
TEST(Ledger, JudgeForetellsAddAndChangesNothing) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto grant = f.GrantTo(f.root, {f.genesis.ID}, f.alice, "notes");
  ASSERT_EQ(MustAdd(l, grant), State::accepted);
  frame::ID nowhere;
  nowhere.b[0] = 1;
  struct Case {
    const char* name;
    event::Signed e;
    State want;
  } cases[] = {
      {"by the root", f.Note(f.root, {grant.ID}), State::accepted},
      {"within a grant", f.Note(f.alice, {grant.ID}, "notes/x", grant.ID), State::accepted},
      {"outside the grant", f.Note(f.alice, {grant.ID}, "elsewhere", grant.ID), State::rejected},
      {"without a right", f.Note(f.bob, {grant.ID}), State::rejected},
      {"after an unknown parent", f.Note(f.root, {nowhere}), State::pending},
      {"a merge of both", f.Merge(f.root, {f.genesis.ID, grant.ID}), State::accepted},
  };
  for (const Case& c : cases) {
    const Tallies before = l.Tally();
    const IDs heads = l.Heads();
    auto judged = l.Judge(c.e.Raw);
    ASSERT_TRUE(judged.has_value()) << c.name;
    EXPECT_EQ(*judged, c.want) << c.name;
    EXPECT_FALSE(l.Has(c.e.ID)) << c.name;
    EXPECT_EQ(l.Tally(), before) << c.name;
    EXPECT_EQ(l.Heads(), heads) << c.name;
  }
  // Held or refused already: the verdict given, or Add's own error.
  EXPECT_EQ(*l.Judge(grant.Raw), State::accepted);
  auto bad = f.Note(f.bob, {grant.ID});
  EXPECT_EQ(MustAdd(l, bad), State::rejected);
  EXPECT_TRUE(Is(l.Judge(bad.Raw).error(), errRefused));
  EXPECT_FALSE(l.Judge(Bytes{1, 2, 3}).has_value());
}

TEST(Ledger, ForeignGenesisAndForeignCarrierAreRejected) {
  Fixture f;
  Ledger l = f.NewLedger();
  // The same root key makes another genesis (other freshness): another ledger's anchor.
  event::Event e;
  e.Address = "vask";
  e.Verb = std::string(event::kVerbGenesis);
  auto foreignGenesis = f.Sign(f.root, e);
  ASSERT_NE(foreignGenesis.ID, f.genesis.ID);
  EXPECT_EQ(MustAdd(l, foreignGenesis), State::rejected);

  auto foreignCarrier = f.Make(f.root, {f.genesis.ID}, "notes", "note", {}, {}, foreignGenesis.ID);
  EXPECT_EQ(MustAdd(l, foreignCarrier), State::rejected);
  EXPECT_EQ(l.Tally(), (Tallies{1, 0, 2}));
}

TEST(Ledger, SiblingsAreBothHeadsInIDOrder) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto a = f.Note(f.root, {f.genesis.ID});
  auto b = f.Note(f.root, {f.genesis.ID});
  MustAdd(l, b);
  MustAdd(l, a);
  IDs heads = Sorted({a.ID, b.ID});
  EXPECT_EQ(l.Heads(), heads);
  EXPECT_EQ(l.Order(), (IDs{f.genesis.ID, heads[0], heads[1]}));
  auto m = f.Merge(f.root, {a.ID, b.ID});
  EXPECT_EQ(MustAdd(l, m), State::accepted);
  EXPECT_EQ(l.Heads(), IDs{m.ID});
  EXPECT_EQ(l.CausalPast(IDs{a.ID}), (IDs{f.genesis.ID, a.ID}));
}

TEST(Ledger, PendingForeverIsCountedButNotPlaced) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto missing = f.Note(f.root, {f.genesis.ID});
  auto waiting = f.Note(f.root, {missing.ID});
  auto a = f.Note(f.root, {f.genesis.ID});
  MustAdd(l, waiting);
  MustAdd(l, a);
  EXPECT_EQ(l.Len(), 3u);
  EXPECT_EQ(l.Tally(), (Tallies{2, 1, 0}));
  EXPECT_EQ(l.Heads(), IDs{a.ID});
  EXPECT_EQ(l.Order(), (IDs{f.genesis.ID, a.ID}));
  // Pending and unknown heads are ignored.
  EXPECT_EQ(l.CausalPast(IDs{waiting.ID, missing.ID, a.ID}), (IDs{f.genesis.ID, a.ID}));
  EXPECT_TRUE(l.CausalPast(IDs{waiting.ID}).empty());
}

// Frames that do not parse are refused with the parser's error and leave no trace.
TEST(Ledger, MalformedFramesAreRefusedAndChangeNothing) {
  Fixture f;
  Ledger l = f.NewLedger();
  auto a = f.Note(f.root, {f.genesis.ID});
  auto waiting = f.Note(f.root, {f.Note(f.root, {a.ID}).ID});
  MustAdd(l, a);
  MustAdd(l, waiting);

  Bytes badSig = a.Raw;
  badSig.back() ^= 0x01;
  Bytes badMagic = a.Raw;
  badMagic[0] = 'X';
  Bytes truncated(a.Raw.begin(), a.Raw.begin() + 60);
  Bytes trailing = a.Raw;
  trailing.insert(trailing.end() - 64, 0x00);  // a stray byte before the signature
  Bytes huge(frame::kMaxFrame + 1, 0);
  Bytes flipped = a.Raw;
  flipped[20] ^= 0x80;  // inside the signed region

  struct Case {
    const char* name;
    Bytes raw;
    Error want;
  };
  const Case cases[] = {
      {"signature byte changed", badSig, event::errSignature},
      {"magic", badMagic, frame::errUnknownMagic},
      {"shorter than a frame", truncated, frame::errShort},
      {"stray byte in the field list", trailing, frame::errTruncated},
      {"over the frame limit", huge, frame::errOverLimit},
  };
  const auto tally = l.Tally();
  const auto order = l.Order();
  for (const auto& c : cases) {
    auto st = l.Add(c.raw);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(Is(st.error(), c.want)) << c.name << ": " << st.error().Text();
    EXPECT_EQ(l.Tally(), tally) << c.name;
    EXPECT_EQ(l.Len(), 3u) << c.name;
    EXPECT_EQ(l.Order(), order) << c.name;
    EXPECT_EQ(l.State(frame::Hash(c.raw)), State::pending) << c.name;  // not recorded
  }
  // A byte changed inside the signed region fails somewhere in parsing; still no trace.
  auto st = l.Add(flipped);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(l.Tally(), tally);
  // The unchanged event is still held and its name still free of any refusal.
  EXPECT_EQ(MustAdd(l, a), State::accepted);
}

// A random branchy graph with grants, delegated notes, revocations and merges, made in an order
// where parents come first. Parents are mostly taken among the events accepted so far (a ledger
// judges them as they are made); now and then a rejected one is taken, so that rejection
// spreads too. Delegates sometimes present grants that are not in their past, or revoked.
std::vector<event::Signed> BranchyGraph(Fixture& f, int n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Ledger judge = f.NewLedger();
  std::vector<event::Signed> out;
  IDs accepted{f.genesis.ID}, rejected;
  std::vector<std::pair<frame::ID, const testing::Key*>> grants;
  const testing::Key* keys[] = {&f.alice, &f.bob};
  auto pick = [&](std::size_t window) {
    if (!rejected.empty() && rng() % 15 == 0) return rejected[rng() % rejected.size()];
    std::size_t lo = accepted.size() > window ? accepted.size() - window : 0;
    return accepted[lo + rng() % (accepted.size() - lo)];
  };
  for (int i = 0; i < n; ++i) {
    IDs parents{pick(6)};
    if (rng() % 4 == 0) {
      frame::ID p = pick(12);
      if (p != parents[0]) parents.push_back(p);
    }
    int kind = rng() % 10;
    event::Signed s;
    if (kind == 0 || grants.empty()) {
      const testing::Key* k = keys[rng() % 2];
      s = f.GrantTo(f.root, parents, *k, rng() % 2 ? "a" : "", {}, rng() % 2 == 0);
      grants.push_back({s.ID, k});
    } else if (kind == 1) {
      s = f.RevokeOf(f.root, parents, grants[rng() % grants.size()].first);
    } else if (kind <= 4) {
      auto& [g, k] = grants[rng() % grants.size()];
      s = f.Note(*k, parents, rng() % 2 ? "a/x" : "b", g);
    } else if (kind == 5 && parents.size() == 2) {
      s = f.Merge(f.root, parents);
    } else {
      s = f.Note(f.root, parents, "notes");
    }
    (MustAdd(judge, s) == State::accepted ? accepted : rejected).push_back(s.ID);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Ledger, VerdictsAndOrderDoNotDependOnArrivalOrder) {
  Fixture f;
  auto events = BranchyGraph(f, 150, 7);
  Ledger base = f.NewLedger();
  for (const auto& e : events) MustAdd(base, e);
  const auto tally = base.Tally();
  ASSERT_GT(tally.accepted, 50u);
  ASSERT_GT(tally.rejected, 5u);  // the graph exercises rejection too
  EXPECT_EQ(tally.pending, 0u);
  const IDs order = base.Order();
  const IDs heads = base.Heads();
  ASSERT_GT(heads.size(), 1u);
  const IDs active = base.ActiveGrants();

  // A plain reference: repeatedly place the smallest accepted ID whose parents are all placed;
  // the heads are the accepted events that no accepted event names as a parent.
  std::map<frame::ID, IDs> parents{{f.genesis.ID, {}}};
  for (const auto& e : events)
    if (base.State(e.ID) == State::accepted) parents[e.ID] = e.Event.Parents;
  IDs want;
  std::set<frame::ID> placed;
  while (placed.size() < parents.size()) {
    for (const auto& [id, ps] : parents) {  // ascending by ID
      if (placed.contains(id)) continue;
      if (std::all_of(ps.begin(), ps.end(), [&](const auto& p) { return placed.contains(p); })) {
        want.push_back(id);
        placed.insert(id);
        break;
      }
    }
  }
  EXPECT_EQ(order, want);
  std::set<frame::ID> named;
  for (const auto& [id, ps] : parents) named.insert(ps.begin(), ps.end());
  IDs wantHeads;
  for (const auto& [id, ps] : parents)
    if (!named.contains(id)) wantHeads.push_back(id);
  EXPECT_EQ(heads, wantHeads);

  std::mt19937 rng(99);
  for (int round = 0; round < 5; ++round) {
    auto shuffled = events;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    if (round == 0) std::reverse(shuffled.begin(), shuffled.end());
    Ledger l = f.NewLedger();
    for (const auto& e : shuffled) MustAdd(l, e);
    EXPECT_EQ(l.Tally(), tally) << round;
    EXPECT_EQ(l.Order(), order) << round;
    EXPECT_EQ(l.Heads(), heads) << round;
    EXPECT_EQ(l.ActiveGrants(), active) << round;
    for (const auto& e : events) EXPECT_EQ(l.State(e.ID), base.State(e.ID)) << round;
  }
}

// The causal past of any heads is Order filtered to the heads and their ancestors.
TEST(Ledger, CausalPastIsOrderFilteredToThePast) {
  Fixture f;
  auto events = BranchyGraph(f, 120, 3);
  Ledger l = f.NewLedger();
  for (const auto& e : events) MustAdd(l, e);
  const IDs order = l.Order();
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    IDs heads;
    for (int k = 0; k < 1 + round % 3; ++k) heads.push_back(events[rng() % events.size()].ID);
    // The reference: ancestors by a plain walk over Get, then Order filtered.
    std::set<frame::ID> past;
    IDs stack;
    for (const auto& h : heads)
      if (l.State(h) == State::accepted) stack.push_back(h);
    while (!stack.empty()) {
      frame::ID id = stack.back();
      stack.pop_back();
      if (!past.insert(id).second) continue;
      for (const auto& p : l.Get(id)->Event.Parents) stack.push_back(p);
    }
    IDs want;
    for (const auto& id : order)
      if (past.contains(id)) want.push_back(id);
    EXPECT_EQ(l.CausalPast(heads), want) << round;
  }
}

// The frame of a note by k with one parent, built and signed directly: the deep chain needs
// many valid events, and signing through the event package verifies each one once more.
Bytes ChainFrame(const testing::Key& k, const frame::ID& carrier, const frame::ID& parent,
                 std::uint32_t n) {
  frame::Fields fields{
      {event::kTagCarrier, Bytes(carrier.b.begin(), carrier.b.end())},
      {event::kTagAuthor, k.pub},
      {event::kTagParents, Bytes(parent.b.begin(), parent.b.end())},
      {event::kTagAddress, ToBytes("notes")},
      {event::kTagVerb, ToBytes("note")},
      {event::kTagFresh,
       Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}},
  };
  auto region = frame::Build(frame::kKindEvent, fields);
  EXPECT_TRUE(region.has_value());
  auto sig = crypto::Sign(k.pair.Private, *region);
  EXPECT_TRUE(sig.has_value());
  auto raw = frame::Seal(*region, *sig);
  EXPECT_TRUE(raw.has_value());
  return *raw;
}

// Runs fn on a thread whose stack holds only the given number of bytes, and waits for it.
void OnSmallStack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  pthread_t t;
  const int made = pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
}

// A long chain added from its last event to its first settles with a queue, not a deep stack.
// The ledger works on a small stack that could not hold even one return address per event of
// the chain, so settling, ordering or walking the past by recursion would overflow it.
TEST(Ledger, DeepChainAddedBackwardsSettles) {
  constexpr std::uint32_t n = 200000;
  constexpr std::size_t stack = 256 * 1024;
  static_assert(std::size_t{n} * sizeof(void*) > stack);
  Fixture f;
  std::vector<Bytes> raws;
  raws.reserve(n);
  frame::ID prev = f.genesis.ID;
  for (std::uint32_t i = 0; i < n; ++i) {
    raws.push_back(ChainFrame(f.root, f.genesis.ID, prev, i + 1));
    prev = frame::Hash(raws.back());
  }
  Ledger l = f.NewLedger();
  std::vector<State> verdicts(n, State::rejected);
  Tallies tally;
  IDs heads, order, past;
  std::size_t sets = 0;
  OnSmallStack(stack, [&] {
    for (std::uint32_t i = n; i-- > 0;) verdicts[i] = l.Add(raws[i]).value_or(State::rejected);
    tally = l.Tally();
    heads = l.Heads();
    order = l.Order();
    past = l.CausalPast(IDs{prev});
    sets = l.SetCount();
  });
  for (std::uint32_t i = n - 1; i >= 1; --i) ASSERT_EQ(verdicts[i], State::pending) << i;
  EXPECT_EQ(verdicts[0], State::accepted);
  EXPECT_EQ(tally, (Tallies{n + 1, 0, 0}));
  EXPECT_EQ(heads, IDs{prev});
  ASSERT_EQ(order.size(), std::size_t{n} + 1);
  EXPECT_EQ(order.front(), f.genesis.ID);
  EXPECT_EQ(order.back(), prev);
  EXPECT_EQ(past, order);
  // Under unchanged authority the whole chain shares its (empty) sets: nothing is stored.
  EXPECT_EQ(sets, 0u);
}

const Error errNoObject = Error::Sentinel("no object");

// A store of frames by ID, as the carrier's object reader gives them.
struct Store {
  std::map<frame::ID, Bytes> objects;
  Fetch fetch() const {
    return [this](const frame::ID& id) -> Result<Bytes> {
      auto it = objects.find(id);
      if (it == objects.end()) return Failf("%w %s", errNoObject, id.Short());
      return it->second;
    };
  }
  // Every other object (by ID order) as if read ahead: copied into memory that only the
  // returned Held owns, while the fetch still gives all of them.
  Held halfAhead() const {
    auto ahead = std::make_shared<std::map<frame::ID, Bytes>>();
    bool take = true;
    for (const auto& [id, raw] : objects) {
      if (take) ahead->emplace(id, raw);
      take = !take;
    }
    auto find = [m = ahead.get()](const frame::ID& id) -> std::optional<ByteView> {
      auto it = m->find(id);
      if (it == m->end()) return std::nullopt;
      return ByteView(it->second);
    };
    return Held{find, std::move(ahead)};
  }
  // Every object read ahead, the same way.
  Held allAhead() const {
    auto ahead = std::make_shared<std::map<frame::ID, Bytes>>(objects);
    auto find = [m = ahead.get()](const frame::ID& id) -> std::optional<ByteView> {
      auto it = m->find(id);
      if (it == m->end()) return std::nullopt;
      return ByteView(it->second);
    };
    return Held{find, std::move(ahead)};
  }
};

// The frame of `s` with one field's value replaced and truly signed again by `k`: an event
// whose signature holds but which breaks a rule of its own.
Bytes Resigned(const event::Signed& s, const testing::Key& k, frame::Tag tag, Bytes value) {
  auto fields = frame::DecodeFields(ByteView(s.Raw).subspan(5, s.Raw.size() - 5 - frame::kSigSize));
  EXPECT_TRUE(fields.has_value());
  for (auto& fd : *fields) {
    if (fd.tag == tag) fd.value = std::move(value);
  }
  Bytes region = *frame::Build(frame::kKindEvent, *fields);
  return *frame::Seal(region, *crypto::Sign(k.pair.Private, region));
}

// The IDs of the stored frames whose signatures hold, as a record of checked events holds them:
// every stored frame but those in `broken`, ascending.
IDs RecordOf(const std::map<frame::ID, Bytes>& objects, const std::set<frame::ID>& broken) {
  IDs out;
  for (const auto& [id, raw] : objects) {
    frame::ID h = frame::Hash(raw);
    if (!broken.contains(h)) out.push_back(h);
  }
  return Sorted(out);
}

TEST(Load, RebuildsTheSameLedger) {
  Fixture f;
  auto events = BranchyGraph(f, 100, 11);
  Ledger direct = f.NewLedger();
  Store store;
  for (const auto& e : events) {
    if (MustAdd(direct, e) == State::accepted) store.objects[e.ID] = e.Raw;
  }
  auto l = Load(f.genesis.Raw, store.fetch(), direct.Heads());
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->Order(), direct.Order());
  EXPECT_EQ(l->Heads(), direct.Heads());
  EXPECT_EQ(l->ActiveGrants(), direct.ActiveGrants());
  EXPECT_EQ(l->Tally().accepted, direct.Tally().accepted);
  EXPECT_EQ(l->Tally().rejected, 0u);

  // No heads: just the genesis.
  auto bare = Load(f.genesis.Raw, store.fetch(), {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Order(), IDs{f.genesis.ID});
}

TEST(Load, KeepsRejectedAndPendingVerdictsForTheCaller) {
  Fixture f;
  Store store;
  auto bad = f.Note(f.alice, {f.genesis.ID});  // no grant: rejected
  auto good = f.Note(f.root, {f.genesis.ID});
  store.objects[bad.ID] = bad.Raw;
  store.objects[good.ID] = good.Raw;
  auto l = Load(f.genesis.Raw, store.fetch(), IDs{bad.ID, good.ID});
  ASSERT_TRUE(l.has_value()) << l.error().Text();
  EXPECT_EQ(l->Tally(), (Tallies{2, 0, 1}));
}

TEST(Load, Failures) {
  Fixture f;
  auto a = f.Note(f.root, {f.genesis.ID});
  auto b = f.Note(f.root, {a.ID});
  Bytes broken = b.Raw;
  broken.back() ^= 0x01;

  {  // the head itself is missing
    Store store;
    auto l = Load(f.genesis.Raw, store.fetch(), IDs{b.ID});
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text(), Sprintf("the reference names %s, which is not there: no object %s",
                                        b.ID.Short(), b.ID.Short()));
    EXPECT_TRUE(Is(l.error(), errNoObject));  // the store's error stays identifiable
  }
  {  // an ancestor is missing
    Store store;
    store.objects[b.ID] = b.Raw;
    auto l = Load(f.genesis.Raw, store.fetch(), IDs{b.ID});
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().Text().rfind(Sprintf("the reference names %s,", a.ID.Short()), 0), 0u);
  }
  {  // an object does not verify
    Store store;
    store.objects[a.ID] = a.Raw;
    store.objects[b.ID] = broken;
    auto l = Load(f.genesis.Raw, store.fetch(), IDs{b.ID});
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(Is(l.error(), event::errSignature));
    EXPECT_EQ(l.error().Text(),
              Sprintf("event %s: event: signature does not verify", b.ID.Short()));
  }
  {  // the genesis is not one
    Store store;
    auto l = Load(a.Raw, store.fetch(), {});
    ASSERT_FALSE(l.has_value());
    EXPECT_TRUE(Is(l.error(), errNotGenesis));
  }
}

// An event whose ID is among the checked ones (a proved record of signatures that held) is not
// verified again; every other event is, and fails as it does without any record.
TEST(Load, SkipsOnlyTheSignaturesOfCheckedIDs) {
  Fixture f;
  auto a = f.Note(f.root, {f.genesis.ID});
  auto b = f.Note(f.root, {a.ID});
  Bytes broken = b.Raw;
  broken.back() ^= 0x01;
  const frame::ID brokenID = frame::Hash(broken);
  Store store;
  store.objects[a.ID] = a.Raw;
  store.objects[brokenID] = broken;
  IDs both{a.ID, brokenID};
  std::sort(both.begin(), both.end());
  for (unsigned threads : {1u, 2u, 8u}) {
    event::ForgetVerified();
    auto trusted = Load(f.genesis.Raw, store.fetch(), IDs{brokenID}, threads, nullptr, both);
    ASSERT_TRUE(trusted.has_value()) << threads << ": " << trusted.error().Text();
    EXPECT_EQ(trusted->Tally(), (Tallies{3, 0, 0})) << threads;
    event::ForgetVerified();
    auto checked = Load(f.genesis.Raw, store.fetch(), IDs{brokenID}, threads, nullptr, IDs{a.ID});
    ASSERT_FALSE(checked.has_value()) << threads;
    EXPECT_EQ(checked.error().Text(),
              Sprintf("event %s: event: signature does not verify", brokenID.Short()))
        << threads;
  }
}

// Signatures are checked on several threads while the walk reads; nothing that comes out may
// depend on how many. Every load starts with no signature remembered, so each is checked.
TEST(Load, TheSameForAnyNumberOfThreads) {
  Fixture f;
  auto events = BranchyGraph(f, 150, 5);
  Ledger direct = f.NewLedger();
  Store store;
  for (const auto& e : events) {
    if (MustAdd(direct, e) == State::accepted) store.objects[e.ID] = e.Raw;
  }
  // A rejected event stored too, named by a head of its own.
  auto stray = f.Note(f.carol, {f.genesis.ID});
  store.objects[stray.ID] = stray.Raw;
  IDs heads = direct.Heads();
  heads.push_back(stray.ID);

  // Also with half the frames read ahead: the ledger keeps those where they lie, and with them
  // the memory they lie in once the reader has let go of it.
  for (bool ahead : {false, true}) {
    for (unsigned threads : {1u, 2u, 8u}) {
      event::ForgetVerified();
      std::optional<Held> held;
      if (ahead) held = store.halfAhead();
      auto l = Load(f.genesis.Raw, store.fetch(), heads, threads, held ? &*held : nullptr);
      held.reset();
      ASSERT_TRUE(l.has_value()) << threads << ": " << l.error().Text();
      EXPECT_EQ(l->Order(), direct.Order()) << threads;
      EXPECT_EQ(l->Heads(), direct.Heads()) << threads;
      EXPECT_EQ(l->ActiveGrants(), direct.ActiveGrants()) << threads;
      EXPECT_EQ(l->Tally(), (Tallies{direct.Tally().accepted, 0, 1})) << threads;
      for (const frame::ID& id : l->Order()) {
        const event::Signed* got = l->Get(id);
        ASSERT_NE(got, nullptr) << threads;
        if (id != f.genesis.ID) {
          EXPECT_EQ(got->Raw, store.objects.at(id)) << threads;
        }
      }
    }
  }

  // A chain d <- c <- b <- a read from its head: the first failure in walk order wins, whether
  // it is a signature (found later, on another thread) or a read.
  auto a = f.Note(f.root, {f.genesis.ID});
  auto b = f.Note(f.root, {a.ID});
  auto c = f.Note(f.root, {b.ID});
  auto d = f.Note(f.root, {c.ID});
  auto flip = [](Bytes raw) {
    raw.back() ^= 1;
    return raw;
  };
  struct Case {
    std::string name;
    std::map<frame::ID, Bytes> objects;
    std::string want;
  };
  const std::string badC = Sprintf("event %s: event: signature does not verify", c.ID.Short());
  const Case cases[] = {
      {"bad c, a missing", {{d.ID, d.Raw}, {c.ID, flip(c.Raw)}, {b.ID, b.Raw}}, badC},
      {"bad c and bad b", {{d.ID, d.Raw}, {c.ID, flip(c.Raw)}, {b.ID, flip(b.Raw)}}, badC},
      {"c missing, bad d",
       {{d.ID, flip(d.Raw)}},
       Sprintf("event %s: event: signature does not verify", d.ID.Short())},
      {"b missing",
       {{d.ID, d.Raw}, {c.ID, c.Raw}, {a.ID, flip(a.Raw)}},
       Sprintf("the reference names %s, which is not there: no object %s", b.ID.Short(),
               b.ID.Short())},
  };
  for (const Case& k : cases) {
    for (bool ahead : {false, true}) {
      for (unsigned threads : {1u, 2u, 8u}) {
        event::ForgetVerified();
        Store broken{k.objects};
        const Held held = broken.halfAhead();
        auto l = Load(f.genesis.Raw, broken.fetch(), IDs{d.ID}, threads, ahead ? &held : nullptr);
        ASSERT_FALSE(l.has_value()) << k.name << ", " << threads << ", " << ahead;
        EXPECT_EQ(l.error().Text(), k.want) << k.name << ", " << threads << ", " << ahead;
      }
    }
  }
}

// The walk reads only each event's parents and decodes it later, on another thread: an event
// that breaks a rule of its own (its signature holding) must still be the error wherever it
// stands first in walk order, even when the walk could go on past it, with or without a record
// of checked events (which vouches for signatures only), read ahead or not, on any number of
// threads.
TEST(Load, FirstFailureInWalkOrderWhateverTheCheck) {
  Fixture f;
  auto a = f.Note(f.root, {f.genesis.ID});
  auto c = f.Note(f.root, {a.ID});
  Bytes twice(64);  // a as both parents
  std::copy_n(a.ID.b.begin(), 32, twice.begin());
  std::copy_n(a.ID.b.begin(), 32, twice.begin() + 32);
  // Each c is named by a good d of its own.
  struct Broken {
    Bytes raw;
    frame::ID id;
    event::Signed d;
    std::string error;  // the decoder's
  };
  auto broken = [&](Bytes raw) {
    Broken b{raw, frame::Hash(raw), f.Note(f.root, {frame::Hash(raw)}), ""};
    auto u = event::Decode(raw);
    EXPECT_FALSE(u.has_value());
    if (!u) b.error = Sprintf("event %s: %s", b.id.Short(), u.error().Text());
    return b;
  };
  const Broken name = broken(Resigned(c, f.root, event::kTagAddress, ToBytes("notes/\x01")));
  const Broken repeated = broken(Resigned(c, f.root, event::kTagParents, twice));
  const Broken author = broken(Resigned(c, f.root, event::kTagAuthor, Bytes(31, 7)));
  ASSERT_TRUE(name.error.find("event: bad name") != std::string::npos) << name.error;
  ASSERT_TRUE(repeated.error.find("parents not ascending") != std::string::npos);
  ASSERT_TRUE(author.error.find("author key size") != std::string::npos);

  std::set<frame::ID> flipped;
  auto flip = [&](Bytes raw) {
    raw.back() ^= 1;
    flipped.insert(frame::Hash(raw));
    return raw;
  };
  const std::string dBad = Sprintf("event %s: event: signature does not verify", name.d.ID.Short());
  struct Case {
    std::string name;
    std::map<frame::ID, Bytes> objects;
    frame::ID head;
    std::string want;
  };
  const Case cases[] = {
      {"c breaks a rule, a is missing",
       {{name.d.ID, name.d.Raw}, {name.id, name.raw}},
       name.d.ID,
       name.error},
      {"c breaks a rule, a is there",
       {{name.d.ID, name.d.Raw}, {name.id, name.raw}, {a.ID, a.Raw}},
       name.d.ID,
       name.error},
      {"c breaks a rule, a is broken too",
       {{name.d.ID, name.d.Raw}, {name.id, name.raw}, {a.ID, flip(a.Raw)}},
       name.d.ID,
       name.error},
      {"d is broken, c breaks a rule",
       {{name.d.ID, flip(name.d.Raw)}, {name.id, name.raw}, {a.ID, a.Raw}},
       name.d.ID,
       dBad},
      {"c repeats a parent",
       {{repeated.d.ID, repeated.d.Raw}, {repeated.id, repeated.raw}, {a.ID, a.Raw}},
       repeated.d.ID,
       repeated.error},
      {"c's author is short, a is missing",
       {{author.d.ID, author.d.Raw}, {author.id, author.raw}},
       author.d.ID,
       author.error},
  };
  for (const Case& k : cases) {
    const Store store{k.objects};
    const IDs record = RecordOf(k.objects, flipped);
    for (int ahead : {0, 1, 2}) {
      for (bool withRecord : {false, true}) {
        for (unsigned threads : {1u, 2u, 8u}) {
          const std::string at = Sprintf("%s, %d threads, ahead %d, record %d", k.name,
                                         static_cast<std::int64_t>(threads),
                                         static_cast<std::int64_t>(ahead), withRecord ? 1 : 0);
          event::ForgetVerified();
          const Held held = ahead == 2 ? store.allAhead() : store.halfAhead();
          auto l = Load(f.genesis.Raw, store.fetch(), IDs{k.head}, threads,
                        ahead > 0 ? &held : nullptr, withRecord ? record : IDs{});
          ASSERT_FALSE(l.has_value()) << at;
          EXPECT_EQ(l.error().Text(), k.want) << at;
        }
      }
    }
  }
}

// More events than the decoding works through at a time: a chain whose first link is reached
// last by the walk (through a merge head), so that every other link is added before its parent
// and waits, then settles when it comes. The verdicts are the same on any number of threads,
// with and without a record; and of several failures, the first in walk order is the error,
// wherever it is found.
TEST(Load, ManyEventsWaitingForALateParent) {
  Fixture f;
  constexpr int kChain = 2300;
  std::vector<event::Signed> chain;
  Ledger direct = f.NewLedger();
  frame::ID last = f.genesis.ID;
  frame::ID grant;
  for (int i = 0; i < kChain; ++i) {
    event::Signed s;
    if (i == 100) {
      s = f.GrantTo(f.root, {last}, f.alice, "a");
      grant = s.ID;
    } else if (i > 100 && i < 110) {
      s = f.Note(f.alice, {last}, "a/x", grant);
    } else if (i == 110) {
      s = f.RevokeOf(f.root, {last}, grant);
    } else {
      s = f.Note(f.root, {last});
    }
    ASSERT_EQ(MustAdd(direct, s), State::accepted) << i;
    last = s.ID;
    chain.push_back(std::move(s));
  }
  auto late = f.Note(f.alice, {last}, "a/x", grant);  // after the revocation: rejected
  auto head = f.Merge(f.root, {chain[0].ID, last});
  MustAdd(direct, head);
  EXPECT_EQ(MustAdd(direct, late), State::rejected);
  Store store;
  for (const auto* e : {&head, &late}) store.objects[e->ID] = e->Raw;
  for (const auto& e : chain) store.objects[e.ID] = e.Raw;
  const IDs heads{head.ID, late.ID};

  for (int ahead : {0, 1, 2}) {
    for (bool withRecord : {false, true}) {
      for (unsigned threads : {1u, 2u, 8u}) {
        event::ForgetVerified();
        const Held held = ahead == 2 ? store.allAhead() : store.halfAhead();
        auto l = Load(f.genesis.Raw, store.fetch(), heads, threads, ahead > 0 ? &held : nullptr,
                      withRecord ? RecordOf(store.objects, {}) : IDs{});
        ASSERT_TRUE(l.has_value()) << threads << ": " << l.error().Text();
        EXPECT_EQ(l->Tally(), (Tallies{kChain + 2, 0, 1})) << threads << ahead << withRecord;
        EXPECT_EQ(l->Order(), direct.Order()) << threads << ahead << withRecord;
        EXPECT_EQ(l->Heads(), direct.Heads()) << threads << ahead << withRecord;
        EXPECT_EQ(l->State(late.ID), State::rejected);
      }
    }
  }

  // Damage: signatures broken far down the chain and near its top, and an event breaking a
  // rule of its own, named by a second head, whose parent is deep in the chain.
  std::set<frame::ID> flipped;
  auto flip = [&](const event::Signed& s) {
    Bytes raw = s.Raw;
    raw.back() ^= 1;
    flipped.insert(frame::Hash(raw));
    return raw;
  };
  const Bytes rule = Resigned(f.Note(f.root, {chain[10].ID}), f.root, event::kTagAddress,
                              ToBytes("notes/\xe2\x80\x8b"));
  const frame::ID ruleID = frame::Hash(rule);
  auto child = f.Note(f.root, {ruleID});
  auto bad = [](const frame::ID& id) {
    return Sprintf("event %s: event: signature does not verify", id.Short());
  };
  struct Case {
    std::string name;
    std::vector<const event::Signed*> broken;
    bool second;  // the second head, over the event breaking a rule
    std::string want;
  };
  const Case cases[] = {
      {"deep and high", {&chain[5], &chain[2000]}, false, bad(chain[2000].ID)},
      {"and the first link", {&chain[5], &chain[2000], &chain[0]}, false, bad(chain[0].ID)},
      {"and a rule broken above",
       {&chain[5], &chain[2000]},
       true,
       Sprintf("event %s: %s", ruleID.Short(), event::Decode(rule).error().Text())},
  };
  for (const Case& k : cases) {
    Store damaged{store.objects};
    for (const event::Signed* s : k.broken) damaged.objects[s->ID] = flip(*s);
    IDs from = heads;
    if (k.second) {
      damaged.objects[ruleID] = rule;
      damaged.objects[child.ID] = child.Raw;
      from.insert(from.begin() + 1, child.ID);
    }
    const IDs record = RecordOf(damaged.objects, flipped);
    const Held held = damaged.halfAhead();
    for (bool withRecord : {false, true}) {
      for (unsigned threads : {1u, 2u, 8u}) {
        event::ForgetVerified();
        auto l =
            Load(f.genesis.Raw, damaged.fetch(), from, threads, &held, withRecord ? record : IDs{});
        ASSERT_FALSE(l.has_value()) << k.name << ", " << threads;
        EXPECT_EQ(l.error().Text(), k.want) << k.name << ", " << threads << ", " << withRecord;
      }
    }
  }
}

}  // namespace
}  // namespace vask::ledger
