// The write protocol on its own, over disks in memory handed to it: a record cut by a power
// failure at each sync point, or failed at each writing call, leaves what it acknowledged and
// never what it refused, after the next opening's tidy too; opening never waits for a writer;
// a recovered write continues "main"; closing proves what the session held.
#include "durable/book.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "base/faultdisk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/memdisk.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "event/event.h"
#include "support/disk.h"
#include "support/powercut.h"

namespace vask::durable {
namespace {

constexpr std::string_view kPass = "pw";
const std::string kDir = "/vask-book-test/home";

// A genesis for the ledger "home", and the secrets its carrier starts with: its root key.
struct Making {
  event::Signed genesis;
  carrier::Secrets secrets;
};
Making NewLedger() {
  Making m;
  auto kp = crypto::GenerateKey();
  EXPECT_TRUE(kp);
  event::Event g;
  g.Address = std::string(event::kCoreAddress);
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes("open a new ledger named home");
  auto genesis = event::SignFresh(g, kp->Private);
  EXPECT_TRUE(genesis);
  m.genesis = *genesis;
  m.secrets.emplace(std::string(kRoot), kp->Private);
  return m;
}

const createOptions kMaking{.shown = "home", .rounds = 1000};

// A ledger "home" with a genesis and one note, all synced, on a disk in memory.
std::unique_ptr<MemDisk> Made() {
  auto d = std::make_unique<MemDisk>();
  const Making m = NewLedger();
  {
    auto made = Book::Create(*d, kDir, kPass, m.genesis, m.secrets, kMaking);
    EXPECT_TRUE(made) << made.error().Text();
    EXPECT_TRUE(made->close(kPass, 2));
  }
  auto b = Book::Open(*d, kDir, kPass, {.threads = 2});
  EXPECT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(b->record("notes/a", "note", ToBytes("one")));
  EXPECT_TRUE(b->close(kPass, 2));
  EXPECT_TRUE(d->SyncAll("/"));
  return d;
}

// The ledger's carrier opened on its own, as another program that writes to it would.
carrier::Carrier Raw(Disk& d) {
  auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(kDir, d), kPass);
  EXPECT_TRUE(c) << c.error().Text();
  return std::move(*c);
}

// What a fresh opening of the ledger on the disk finds, after its tidy: the events, and the
// stored objects that no branch reaches.
struct Found {
  std::set<frame::ID> events;
  std::size_t heads = 0;
  std::size_t unnamed = 0;
  std::optional<frame::ID> main;
};
Found Look(Disk& d) {
  Found f;
  auto b = Book::Open(d, kDir, kPass, {.threads = 2});
  EXPECT_TRUE(b) << b.error().Text();
  if (!b) return f;
  for (const auto& id : b->led().Order()) f.events.insert(id);
  f.heads = b->led().Heads().size();
  EXPECT_TRUE(b->car().Each([&](const frame::ID& id, ByteView) -> Status {
    if (!f.events.contains(id)) ++f.unnamed;
    return {};
  }));
  if (auto m = b->car().Ref(kMain); m && *m) f.main = **m;
  EXPECT_TRUE(b->close(kPass, 2));
  return f;
}

std::uint64_t Seed() {
  static const std::uint64_t seed = []() -> std::uint64_t {
    if (const char* v = std::getenv("VASK_TEST_SEED")) return std::strtoull(v, nullptr, 10);
    return static_cast<std::uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
  }();
  return seed;
}

enum class Cut { none, all, random };

// What one record through a faulty disk did: the events before it, and its answer.
struct Attempt {
  std::set<frame::ID> before;
  std::optional<frame::ID> written;
  bool answered = false, unsure = false;
};

// One record on the disk, opened through it first; `arm` sets the faults for the record alone.
template <class Arm>
Attempt Write(FaultDisk& f, Arm arm, int* syncs = nullptr,
              std::map<DiskCall, int>* calls = nullptr) {
  Attempt a;
  auto b = Book::Open(f, kDir, kPass, {.threads = 2});
  EXPECT_TRUE(b) << b.error().Text();
  if (!b) return a;
  const std::vector<frame::ID> order = b->led().Order();
  a.before = std::set<frame::ID>(order.begin(), order.end());
  f.Restart();
  arm(f);
  auto r = b->record("notes/b", "note", ToBytes("two"));
  a.answered = r.has_value();
  if (r) a.written = r->ID;
  if (!r) {
    a.unsure = Is(r.error(), errUnconfirmed);
    // A write the disk could not confirm either way is not followed by another.
    if (a.unsure) {
      EXPECT_FALSE(b->writable());
    }
  }
  if (syncs != nullptr) *syncs = f.Syncs();
  if (calls != nullptr) {
    for (DiskCall k : {DiskCall::create, DiskCall::write, DiskCall::sync, DiskCall::syncDir,
                       DiskCall::rename, DiskCall::link, DiskCall::unlink, DiskCall::makeDir}) {
      (*calls)[k] = f.Calls(k);
    }
  }
  return a;
}

// Both directions checked on what the next opening finds after the attempt; gives whether the
// record was acknowledged.
bool Verify(Disk& d, const Attempt& a) {
  Found now = Look(d);
  for (const auto& id : a.before) EXPECT_TRUE(now.events.contains(id)) << "lost " << id.String();
  if (a.answered) {
    EXPECT_TRUE(now.events.contains(*a.written)) << "acknowledged but gone";
  } else if (!a.unsure) {
    EXPECT_EQ(now.events, a.before) << "refused but present";
  }
  EXPECT_EQ(now.unnamed, 0u);
  // Whatever happened, the next write continues the one branch.
  {
    auto b = Book::Open(d, kDir, kPass, {.threads = 2});
    EXPECT_TRUE(b);
    if (b) {
      EXPECT_TRUE(b->record("notes/c", "note", ToBytes("three")));
      EXPECT_EQ(b->led().Heads().size(), 1u);
      EXPECT_TRUE(b->close(kPass, 2));
    }
  }
  return a.answered;
}

// One record over a copy of `base` through the faulty disk armed by `arm`, with the power cut
// after it as `cut` says; then both directions are checked on what the next opening finds.
// Gives whether the record was acknowledged.
template <class Arm>
bool Record(const MemDisk& base, Arm arm, Cut cut, std::uint64_t seed, int* syncs = nullptr,
            std::map<DiskCall, int>* calls = nullptr) {
  auto d = base.Clone();
  Attempt a;
  {
    FaultDisk f(*d);
    a = Write(f, arm, syncs, calls);
  }
  if (cut == Cut::all) d->PowerCut();
  if (cut == Cut::random) d->PowerCut(seed);
  return Verify(*d, a);
}

TEST(Book, WritesOnlyOnTheDiskItIsGiven) {
  auto d = Made();
  // Nothing reached the machine's own file system.
  EXPECT_FALSE(TestDisk().Lstat("/vask-book-test").has_value());
  Found f = Look(*d);
  EXPECT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.heads, 1u);
}

TEST(Book, APowerCutAtEverySyncPointKeepsWhatWasAcknowledgedAndNothingRefused) {
  auto base = Made();
  const std::uint64_t seed = Seed();
  std::cout << "random cuts from VASK_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("VASK_TEST_SEED=" + std::to_string(seed));
  int cases = 0;
  support::CutAtEverySync([&] { return base->Clone(); },
                          [](FaultDisk& f, const support::CutPoint& at) {
                            return Write(f, [&](FaultDisk& d) { support::StartHere(d, at); });
                          },
                          [&](MemDisk& d, const support::CutPoint& at, const Attempt& a) {
                            bool answered = Verify(d, a);
                            if (at.whole()) {
                              EXPECT_TRUE(answered);
                            }
                            ++cases;
                          },
                          {.losses = {support::PowerLoss::all, support::PowerLoss::random},
                           .seed = seed,
                           .stopAtTheEnd = false,
                           .startsHere = true});
  std::cout << "record power-cut cases: " << cases << "\n";
}

TEST(Book, AnErrorAtEachWritingCallIsRefusedAndTakenBack) {
  auto base = Made();
  const std::uint64_t seed = Seed();
  std::map<DiskCall, int> calls;
  ASSERT_TRUE(Record(
      *base, [](FaultDisk&) {}, Cut::none, 0, nullptr, &calls));
  int cases = 0, refused = 0;
  std::uint64_t n = 0;
  for (const auto& [kind, count] : calls) {
    for (int i = 1; i <= count; ++i) {
      SCOPED_TRACE("call " + std::to_string(i) + " of kind " +
                   std::to_string(static_cast<int>(kind)) +
                   ", VASK_TEST_SEED=" + std::to_string(seed));
      const int err = i % 3 == 0 ? EROFS : i % 3 == 1 ? EIO : ENOSPC;
      auto arm = [kind, i, err](FaultDisk& f) { f.FailAt(kind, i, err); };
      for (Cut cut : {Cut::none, Cut::all, Cut::random}) {
        if (!Record(*base, arm, cut, seed + n++)) ++refused;
        ++cases;
      }
    }
  }
  EXPECT_GT(refused, 0);
  std::cout << "record error cases: " << cases << ", " << refused << " refused\n";
}

// Both failures at once: the write fails, and so does taking it back. The reply says the
// event may be recorded, and the book takes no more writes until it is opened again.
TEST(Book, AWriteThatCannotBeTakenBackIsToldAndStopsWriting) {
  auto base = Made();
  auto d = base->Clone();
  FaultDisk f(*d);
  auto b = Book::Open(f, kDir, kPass, {.threads = 2});
  ASSERT_TRUE(b);
  f.Restart();
  f.StopAfterSyncs(1);  // the disk stops half-way through storing the object
  auto r = b->record("notes/b", "note", ToBytes("two"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errUnconfirmed)) << r.error().Text();
  auto again = b->record("notes/b", "note", ToBytes("two"));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Text().find("nothing more is written"), std::string::npos);
}

// A reader opens a ledger whose writer is in the middle of a write without waiting and
// without touching what the writer left; once the lock is free, the next opening takes the
// recovered event in as the continuation of "main".
TEST(Book, OpeningNeverWaitsAndARecoveredWriteContinuesMain) {
  auto d = Made();
  auto writer = Book::Open(*d, kDir, kPass, {.threads = 2});
  ASSERT_TRUE(writer);
  auto lock = writer->lock();
  ASSERT_TRUE(lock);
  auto sg = writer->signer();
  ASSERT_TRUE(sg);
  auto e = writer->signLocked(*sg, "notes/b", "note", ToBytes("stored, never named"));
  ASSERT_TRUE(e);
  ASSERT_TRUE(Raw(*d).Put(e->Raw));  // killed here: stored, no branch moved
  std::string notes;
  {
    openOptions o{.threads = 2, .note = [&](const std::string& t) { notes += t; }};
    auto reader = Book::Open(*d, kDir, kPass, o);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->led().Has(e->ID));
    EXPECT_EQ(notes, "");
  }
  lock->Release();
  std::int64_t named = 0;
  openOptions o{.threads = 2, .named = [&](std::int64_t n) { named = n; }};
  auto next = Book::Open(*d, kDir, kPass, o);
  ASSERT_TRUE(next);
  EXPECT_EQ(named, 1);
  EXPECT_TRUE(next->led().Has(e->ID));
  EXPECT_EQ(next->branchHead(), std::vector<frame::ID>{e->ID});
  ASSERT_TRUE(next->record("notes/c", "note", ToBytes("after")));
  EXPECT_EQ(next->led().Heads().size(), 1u);
  auto refs = next->car().Refs();
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->size(), 1u);  // no "main-2"
}

// What the tidy says when the lock cannot be had names the ledger as the replies show it.
TEST(Book, ATidyThatCannotLockSaysWhichLedger) {
  auto d = Made();
  const std::string tmp = kDir + "/" + std::string(carrier::kObjectsDir) + "/.vask-tmp-left";
  {
    auto w = d->Create(tmp);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Close());
  }
  FaultDisk f(*d);
  f.FailAt(DiskCall::lock, 1, EROFS);
  std::string notes;
  openOptions o{.shown = "home", .threads = 2, .note = [&](const std::string& t) { notes += t; }};
  auto b = Book::Open(f, kDir, kPass, o);
  ASSERT_TRUE(b);
  EXPECT_NE(notes.find("the ledger home is on a read-only file system"), std::string::npos)
      << notes;
  EXPECT_TRUE(d->Lstat(tmp).has_value());  // left as it was
}

Bytes ReadAt(Disk& d, const std::string& path) {
  Bytes b;
  auto r = d.Open(path);
  EXPECT_TRUE(r);
  if (!r) return b;
  b.resize((*r)->Size());
  EXPECT_TRUE((*r)->Read(b));
  return b;
}

// Puts other bytes under the file's name, as damage does.
void WriteAt(Disk& d, const std::string& path, const Bytes& b) {
  ASSERT_TRUE(d.Unlink(path));
  auto w = d.Create(path);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(b));
  ASSERT_TRUE((*w)->Close());
}

// Closing proves what the opening read by its file showing the stamp it had when it was read,
// and reads back in full what came after and every file whose stamp changed: a file written,
// replaced or removed since the opening read it is found at closing. Whatever closing finds is
// the error the next opening gives; a file that is gone is taken by the next opening for one
// that a sync engine has not brought yet: it opens with what is here.
TEST(Book, ClosingReadsBackWhatChangedSinceTheOpening) {
  enum class Damage { none, remove, flip, copy };
  struct Case {
    std::string name;
    bool write;   // the session records "two"
    bool newest;  // the damage is to "two", else to the note the opening read
    Damage damage;
    bool closeFails;
  };
  const Case cases[] = {
      {"nothing changed", false, false, Damage::none, false},
      {"a file read at opening is gone", false, false, Damage::remove, true},
      {"a file read at opening is flipped", false, false, Damage::flip, true},
      {"a file read at opening is put back as it was", false, false, Damage::copy, false},
      {"a recorded event's file is flipped", true, true, Damage::flip, true},
      {"a recorded event's file is gone", true, true, Damage::remove, true},
      {"after a record, an older file is flipped", true, false, Damage::flip, true},
      {"after a record, an older file is gone", true, false, Damage::remove, true},
  };
  for (const Case& k : cases) {
    auto d = Made();
    auto b = Book::Open(*d, kDir, kPass, {.threads = 2});
    ASSERT_TRUE(b) << k.name;
    frame::ID target = b->branchHead().front();  // the note "one"
    if (k.write) {
      auto r = b->record("notes/b", "note", ToBytes("two"));
      ASSERT_TRUE(r) << k.name;
      if (k.newest) target = r->ID;
    }
    const std::string file = kDir + "/" + *b->car().ObjectName(target);
    if (k.damage == Damage::remove) {
      ASSERT_TRUE(d->Unlink(file)) << k.name;
    }
    if (k.damage == Damage::flip || k.damage == Damage::copy) {
      Bytes raw = ReadAt(*d, file);
      if (k.damage == Damage::flip) raw[raw.size() / 2] ^= 1;
      WriteAt(*d, file, raw);
    }
    Status closed = b->close(kPass, 2);
    std::string notes;
    auto next = Book::Open(*d, kDir, kPass,
                           {.threads = 2, .note = [&](const std::string& t) { notes += t; }});
    EXPECT_EQ(closed.has_value(), !k.closeFails) << k.name;
    EXPECT_EQ(next.has_value(), k.damage != Damage::flip) << k.name;
    EXPECT_EQ(notes.find("that is not here yet") != std::string::npos, k.damage == Damage::remove)
        << k.name << notes;
    if (!closed && !next) {
      EXPECT_EQ(closed.error().Text(), next.error().Text()) << k.name;
    }
    if (next) EXPECT_TRUE(next->close(kPass, 2)) << k.name;
  }
}

// A book closed twice is closed once: the second closing neither reads the carrier nor fails,
// even when the carrier was damaged after the first.
TEST(Book, ClosingTwiceClosesOnce) {
  auto d = Made();
  auto b = Book::Open(*d, kDir, kPass, {.threads = 2});
  ASSERT_TRUE(b);
  const std::string file = kDir + "/" + *b->car().ObjectName(b->branchHead().front());
  ASSERT_TRUE(b->close(kPass, 2));
  ASSERT_TRUE(d->Unlink(file));
  EXPECT_TRUE(b->close(kPass, 2));
}

// The divergence found at closing names the ledger as replies show it, or by the name it takes
// from its folder when it was opened without one.
TEST(Book, DivergenceNamesTheLedger) {
  for (const std::string shown : {std::string("home"), std::string()}) {
    auto d = Made();
    auto b = Book::Open(*d, kDir, kPass, {.shown = shown, .threads = 2});
    ASSERT_TRUE(b);
    // Another program takes "main" back to the genesis and the note away.
    const frame::ID note = b->branchHead().front();
    ASSERT_TRUE(Raw(*d).SetRef(kMain, b->led().Genesis()));
    ASSERT_TRUE(d->Unlink(kDir + "/" + *b->car().ObjectName(note)));
    Status closed = b->close(kPass, 2);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Text(),
              Sprintf("carrier %s diverged from the session", shown.empty() ? "home" : shown));
  }
}

// What a sync engine leaves in a carrier, under each engine's names: a branch copy's head is
// named by a further branch and the copy goes; a descriptor copy's keys are merged in (a
// different key under the same name kept beside it) and the copy goes; temporary files and
// copies that do not open are left alone and told; nothing is fatal.
TEST(Book, ConflictCopiesOfEveryEngineAreMergedAndTheRestLeftAlone) {
  const auto base = Made();
  struct Case {
    std::string engine;
    std::string ref;   // appended to the branch file's name
    std::string desc;  // the descriptor copy's name
  };
  const Case cases[] = {
      {"unison", " (conflict_on_2026-12-17)", "vask (conflict_on_2026-12-17).json"},
      {"syncthing", ".sync-conflict-20261217-171500-ABCDEFG",
       "vask.sync-conflict-20261217-171500-ABCDEFG.json"},
      {"nextcloud", " (conflicted copy 2026-12-17 171500)",
       "vask (conflicted copy 2026-12-17 171500).json"},
      {"paths", "..path2", "vask.json..path2"},
  };
  const std::vector<std::string> foreign = {".vask/refs/.syncthing.x.tmp", ".unison.vask.json.tmp",
                                            "vask.json.part", "~vask.json", "other.txt"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.engine);
    auto d = base->Clone();
    carrier::FS store(kDir, *d);
    frame::ID side;
    std::string refFile;
    {
      auto b = Book::Open(*d, kDir, kPass, {.threads = 2});
      ASSERT_TRUE(b) << b.error().Text();
      // Another machine's note on the genesis, stored; its "main" arrives as a conflict copy.
      auto sg = b->signer();
      ASSERT_TRUE(sg);
      auto e = b->signLocked(*sg, "notes/other", "note", ToBytes("there"), {b->led().Genesis()});
      ASSERT_TRUE(e);
      side = e->ID;
      carrier::Carrier raw = Raw(*d);
      ASSERT_TRUE(raw.Put(e->Raw));
      refFile = *b->car().RefName(kMain);
      const Bytes here = *store.Read(refFile, 8192);
      ASSERT_TRUE(raw.SetRef(kMain, side));
      const Bytes there = *store.Read(refFile, 8192);
      ASSERT_TRUE(store.Write(refFile, here));
      ASSERT_TRUE(store.Write(refFile + k.ref, there));
      // The other machine's descriptor: a key for alice, and another key under bert's name.
      const Bytes desc = *store.Read("vask.json", 65536);
      carrier::Secrets mine, theirs;
      mine.emplace("key:bert", crypto::Secret(Bytes(64, 1)));
      mine.emplace("authority:bert", crypto::Secret(Bytes(64, 'b')));
      theirs.emplace("key:alice", crypto::Secret(Bytes(64, 2)));
      theirs.emplace("authority:alice", crypto::Secret(Bytes(64, 'a')));
      theirs.emplace("key:bert", crypto::Secret(Bytes(64, 3)));
      theirs.emplace("authority:bert", crypto::Secret(Bytes(64, 'c')));
      ASSERT_TRUE(raw.SetSecrets(theirs, kPass));
      const Bytes copy = *store.Read("vask.json", 65536);
      ASSERT_TRUE(store.Write("vask.json", desc));
      ASSERT_TRUE(store.Write(k.desc, copy));
      (void)raw.Close();
      *b = Book();
      auto again = carrier::Carrier::Open(std::make_shared<carrier::FS>(kDir, *d), kPass);
      ASSERT_TRUE(again);
      ASSERT_TRUE(again->SetSecrets(mine, kPass));
      for (const std::string& f : foreign) ASSERT_TRUE(store.Write(f, ToBytes("engine")));
      ASSERT_TRUE(store.Write(".vask/objects/ab/.syncthing.x.tmp", ToBytes("engine")));
    }
    std::string notes;
    auto b = Book::Open(*d, kDir, kPass,
                        {.threads = 2, .note = [&](const std::string& t) { notes += t; }});
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->led().Heads().size(), 2u);
    EXPECT_EQ(b->led().State(side), ledger::State::accepted);
    auto refs = b->car().Refs();
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->at("main-2"), side);
    EXPECT_FALSE(*store.Exists(refFile + k.ref));
    EXPECT_FALSE(*store.Exists(k.desc));
    for (const std::string& f : foreign) EXPECT_TRUE(*store.Exists(f)) << f;
    EXPECT_NE(notes.find("holds 6 files that are not mine"), std::string::npos) << notes;
    EXPECT_NE(notes.find("another key named bert; both are kept, that one as bert-2"),
              std::string::npos)
        << notes;
    EXPECT_EQ(b->car().Secret("key:alice")->View()[0], 2);
    EXPECT_EQ(b->car().Secret("key:bert")->View()[0], 1);
    EXPECT_EQ(b->car().Secret("key:bert-2")->View()[0], 3);
    EXPECT_EQ(b->car().Secret("authority:bert-2")->View()[0], 'c');
    // Writing goes on, and the next opening finds nothing more to merge.
    EXPECT_TRUE(b->record("notes/b", "note", ToBytes("two")));
    EXPECT_TRUE(b->close(kPass, 2));
    notes.clear();
    auto next = Book::Open(*d, kDir, kPass,
                           {.threads = 2, .note = [&](const std::string& t) { notes += t; }});
    ASSERT_TRUE(next);
    EXPECT_EQ(notes.find("another key"), std::string::npos) << notes;
    EXPECT_EQ(next->led().Heads().size(), 2u);
    EXPECT_TRUE(next->close(kPass, 2));
  }
}

// A branch that arrives before its event opens the ledger with what is here and says so once;
// writing on top of it is refused clearly; when the event arrives, nothing is lost. Two
// ledgers made apart under one folder name are refused, naming both anchors, removing nothing.
TEST(Book, ABranchBeforeItsEventAndTwoLedgersUnderOneName) {
  const auto base = Made();
  auto d = base->Clone();
  event::Signed late;
  {
    auto b = Book::Open(*d, kDir, kPass, {.threads = 2});
    ASSERT_TRUE(b);
    auto sg = b->signer();
    ASSERT_TRUE(sg);
    auto e = b->signLocked(*sg, "notes/late", "note", ToBytes("late"));
    ASSERT_TRUE(e);
    late = *e;
    ASSERT_TRUE(Raw(*d).SetRef(kMain, late.ID));  // its object is not stored
  }
  std::string notes;
  auto b = Book::Open(*d, kDir, kPass,
                      {.threads = 2, .note = [&](const std::string& t) { notes += t; }});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(notes, "(main names 1 event that is not here yet; a sync may still be under way)\n");
  EXPECT_EQ(b->led().Accepted().size(), 2u);
  auto refused = b->record("notes/c", "note", ToBytes("three"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("not here yet"), std::string::npos);
  EXPECT_TRUE(b->close(kPass, 2));
  // It arrives.
  carrier::FS store(kDir, *d);
  {
    auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(kDir, *d), kPass);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Put(late.Raw));
  }
  notes.clear();
  auto now = Book::Open(*d, kDir, kPass,
                        {.threads = 2, .note = [&](const std::string& t) { notes += t; }});
  ASSERT_TRUE(now);
  EXPECT_EQ(notes, "");
  EXPECT_EQ(now->led().State(late.ID), ledger::State::accepted);
  EXPECT_TRUE(now->record("notes/c", "note", ToBytes("three")));
  EXPECT_TRUE(now->close(kPass, 2));

  // Another ledger's descriptor beside this one's.
  const auto other = Made();
  const Bytes theirs = *carrier::FS(kDir, *other).Read("vask.json", 65536);
  ASSERT_TRUE(store.Write("vask (conflict_on_2026-12-17).json", theirs));
  auto two = Book::Open(*d, kDir, kPass, {.threads = 2});
  ASSERT_FALSE(two);
  auto mineAnchor = carrier::Carrier::AnchorAt(store, "vask.json");
  auto theirAnchor = carrier::Carrier::AnchorAt(store, "vask (conflict_on_2026-12-17).json");
  ASSERT_TRUE(mineAnchor && theirAnchor);
  EXPECT_NE(two.error().Text().find(mineAnchor->String()), std::string::npos);
  EXPECT_NE(two.error().Text().find(theirAnchor->String()), std::string::npos);
  EXPECT_TRUE(*store.Exists("vask (conflict_on_2026-12-17).json"));
}

// Making a ledger cut by a power failure at each sync point leaves either the whole ledger or
// none, with nothing beside its name but temporaries; a making that was answered stays; and
// making it again works. With and without the ledgers folder there before.
TEST(Book, MakingCutAtEverySyncLeavesAWholeLedgerOrNone) {
  const Making m = NewLedger();
  for (bool parentThere : {false, true}) {
    SCOPED_TRACE(parentThere ? "the ledgers folder was there" : "the ledgers folder is made");
    MemDisk base;
    if (parentThere) {
      ASSERT_TRUE(MakeDirs(base, FolderOf(kDir)));
      ASSERT_TRUE(base.SyncAll("/"));
    }
    int whole = 0, none = 0;
    support::CutAtEverySync(
        [&] { return base.Clone(); },
        [&](FaultDisk& f, const support::CutPoint&) {
          return Book::Create(f, kDir, kPass, m.genesis, m.secrets, kMaking).has_value();
        },
        [&](MemDisk& d, const support::CutPoint&, bool answered) {
          if (d.Lstat(kDir)) {
            ++whole;
            auto b = Book::Open(d, kDir, kPass, {.threads = 2});
            ASSERT_TRUE(b) << b.error().Text();
            EXPECT_EQ(b->led().Genesis(), m.genesis.ID);
            EXPECT_EQ(b->led().Len(), 1u);
            EXPECT_EQ(b->branchHead().front(), m.genesis.ID);
            EXPECT_TRUE(b->record("notes/a", "note", ToBytes("one")));
            EXPECT_TRUE(b->close(kPass, 2));
            return;
          }
          ++none;
          EXPECT_FALSE(answered) << "answered made, and gone";
          if (auto names = d.List(FolderOf(kDir))) {
            for (const std::string& n : *names) EXPECT_TRUE(IsTemporaryName(n)) << n;
          }
          auto again = Book::Create(d, kDir, kPass, m.genesis, m.secrets, kMaking);
          ASSERT_TRUE(again) << again.error().Text();
          EXPECT_EQ(again->led().Len(), 1u);
          EXPECT_EQ(again->name(), "home");
          EXPECT_TRUE(again->close(kPass, 2));
        },
        {.losses = {support::PowerLoss::all, support::PowerLoss::random}, .seed = Seed()});
    EXPECT_GT(whole, 0);
    EXPECT_GT(none, 0);
  }
}

// Something at the name stands: making there fails by identity and leaves it as it was,
// unless the caller says it is what an interrupted making left, which the whole new ledger
// replaces.
TEST(Book, MakingNeverWritesOverWhatIsThereUnlessToldItIsLeftOver) {
  const Making m = NewLedger();
  MemDisk d;
  ASSERT_TRUE(MakeDirs(d, kDir + "/.vask"));
  auto refused = Book::Create(d, kDir, kPass, m.genesis, m.secrets, kMaking);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errFileExists)) << refused.error().Text();
  EXPECT_TRUE(IsDir(d, kDir + "/.vask"));
  auto names = d.List(FolderOf(kDir));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"home"});

  createOptions over = kMaking;
  over.replace = true;
  auto made = Book::Create(d, kDir, kPass, m.genesis, m.secrets, over);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->close(kPass, 2));
  EXPECT_EQ(Look(d).events, std::set<frame::ID>{m.genesis.ID});
}

// A book moves and is never copied: the one moved from is closed and holds nothing, closing
// it does nothing, and the one moved to keeps writing, also when moved onto another opening;
// closing twice closes once.
TEST(Book, AMovedBookIsClosedAndTheOneMovedToKeepsWriting) {
  static_assert(!std::is_copy_constructible_v<Book> && !std::is_copy_assignable_v<Book>);
  static_assert(std::is_nothrow_move_constructible_v<Book> &&
                std::is_nothrow_move_assignable_v<Book>);
  auto d = Made();
  auto opened = Book::Open(*d, kDir, kPass, {.shown = "«home»", .threads = 2});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->name(), "home");
  EXPECT_EQ(opened->shown(), "«home»");
  EXPECT_EQ(opened->dir(), kDir);
  Book b = std::move(*opened);
  EXPECT_FALSE(opened->isOpen());
  EXPECT_TRUE(opened->name().empty());
  EXPECT_TRUE(opened->close(kPass, 2));
  ASSERT_TRUE(b.isOpen());
  EXPECT_TRUE(b.record("notes/b", "note", ToBytes("two")));

  auto other = Book::Open(*d, kDir, kPass, {.threads = 2});
  ASSERT_TRUE(other);
  *other = std::move(b);
  EXPECT_FALSE(b.isOpen());
  ASSERT_TRUE(other->isOpen());
  EXPECT_EQ(other->shown(), "«home»");
  EXPECT_TRUE(other->record("notes/c", "note", ToBytes("three")));
  EXPECT_TRUE(other->close(kPass, 2));
  EXPECT_FALSE(other->isOpen());
  EXPECT_TRUE(other->close(kPass, 2));
  EXPECT_EQ(Look(*d).events.size(), 4u);
}

// An event recorded with the secrets that go with it (an entrusting: a key and its authority),
// failed at each writing call: answered, both are kept; refused, neither is, and a secret it
// replaced has its earlier value back; after the next opening too.
TEST(Book, AnEventWithItsSecretsIsKeptOrTakenBackWhole) {
  auto base = Made();
  {
    carrier::Secrets earlier;
    earlier.emplace("authority:alice", crypto::Secret(std::string("earlier")));
    ASSERT_TRUE(Raw(*base).SetSecrets(earlier, kPass));
    ASSERT_TRUE(base->SyncAll("/"));
  }
  struct Answer {
    bool answered = false, unsure = false, untaken = false;
    frame::ID id;
  };
  auto step = [&](Disk& d, const std::function<void(FaultDisk&)>& arm,
                  std::map<DiskCall, int>* calls) {
    Answer a;
    FaultDisk f(d);
    auto b = Book::Open(f, kDir, kPass, {.threads = 2});
    EXPECT_TRUE(b) << b.error().Text();
    if (!b) return a;
    auto held = b->lock();
    EXPECT_TRUE(held);
    auto sg = b->signer();
    EXPECT_TRUE(sg);
    auto e = b->signLocked(*sg, "notes/g", "note", ToBytes("with a key"));
    EXPECT_TRUE(e);
    a.id = e->ID;
    carrier::Secrets add;
    add.emplace("key:alice", crypto::Secret(Bytes(64, 7)));
    add.emplace("authority:alice", crypto::Secret(e->ID.String()));
    f.Restart();
    arm(f);
    Status st = b->commitWithSecrets(*e, add, kPass, [&](const Error&) { a.untaken = true; });
    a.answered = static_cast<bool>(st);
    if (!st) a.unsure = Is(st.error(), errUnconfirmed);
    if (calls != nullptr) {
      for (DiskCall k : {DiskCall::create, DiskCall::write, DiskCall::sync, DiskCall::syncDir,
                         DiskCall::rename, DiskCall::link, DiskCall::unlink, DiskCall::makeDir}) {
        (*calls)[k] = f.Calls(k);
      }
    }
    return a;
  };
  std::map<DiskCall, int> calls;
  {
    auto d = base->Clone();
    ASSERT_TRUE(step(
                    *d, [](FaultDisk&) {}, &calls)
                    .answered);
  }
  int refused = 0;
  for (const auto& [kind, count] : calls) {
    for (int i = 1; i <= count; ++i) {
      SCOPED_TRACE("call " + std::to_string(i) + " of kind " +
                   std::to_string(static_cast<int>(kind)));
      auto d = base->Clone();
      const Answer a = step(
          *d, [kind, i](FaultDisk& f) { f.FailAt(kind, i, EIO); }, nullptr);
      carrier::Carrier c = Raw(*d);
      auto key = c.Secret("key:alice");
      auto auth = c.Secret("authority:alice");
      ASSERT_TRUE(auth);
      const bool recorded = Look(*d).events.contains(a.id);
      if (a.answered) {
        EXPECT_TRUE(recorded);
        EXPECT_TRUE(key);
        EXPECT_EQ(auth->Text(), a.id.String());
      } else if (!a.unsure && !a.untaken) {
        ++refused;
        EXPECT_FALSE(recorded);
        EXPECT_FALSE(key);
        EXPECT_EQ(auth->Text(), "earlier");
      }
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vask::durable
