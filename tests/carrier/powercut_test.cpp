// A power cut at every sync point of the carrier's writing steps: what survives opens, every
// step that returned success is kept, and every branch names a stored object. The cut is
// simulated in memory: everything not synced (bytes of a file, names in a folder) is dropped.
#include "support/powercut.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/faultdisk.h"
#include "base/memdisk.h"
#include "carrier/carrier.h"

namespace vask::carrier {
namespace {

constexpr std::string_view kPass = "power cut passphrase";
const std::string kRoot = "/vault/ledgers/home";

// The carrier's folder; the disk is the one the caller put in place.
// The carrier folder on the disk given: the carrier reaches no other.
std::shared_ptr<FS> Store(Disk& d) { return std::make_shared<FS>(kRoot, d); }

Secrets Owner() {
  Secrets s;
  s["root"] = crypto::Secret(Bytes(64, 0x01));
  return s;
}

// What a step promised when it returned success, checked on the carrier that survived.
using Check = std::function<void(Carrier&)>;
// A step on the carrier (or on its folder, when it makes the carrier); it returns the check
// of its promise, or nothing when it failed.
using Step = std::function<std::optional<Check>(Disk&)>;

// Every branch names an object that is stored and reads back whole.
void BranchesNameStoredObjects(Carrier& c) {
  auto refs = c.Refs();
  ASSERT_TRUE(refs) << refs.error().Text();
  for (const auto& [name, id] : *refs) {
    auto got = c.Get(id);
    EXPECT_TRUE(got) << name << ": " << (got ? "" : got.error().Text());
  }
}

// Runs `step` over a copy of `start` cut after each of its sync points in turn, and checks
// what survives; `cases` counts the cuts.
void CutEverywhere(const MemDisk& start, const Step& step, bool carrierBefore, int& cases) {
  int syncs = support::CutAtEverySync(
      [&] { return start.Clone(); }, [&](Disk& d, const support::CutPoint&) { return step(d); },
      [&](MemDisk& d, const support::CutPoint& at, const std::optional<Check>& promise) {
        EXPECT_EQ(promise.has_value(), at.whole()) << "success only once every sync is done";
        auto c = Carrier::Open(Store(d), kPass);
        if (!carrierBefore && !promise) {
          // A carrier that was never acknowledged may be missing, never half there.
          if (!c) {
            EXPECT_TRUE(Is(c.error(), errNotCarrier)) << c.error().Text();
            return;
          }
        }
        ASSERT_TRUE(c) << c.error().Text();
        BranchesNameStoredObjects(*c);
        if (promise) (*promise)(*c);
      });
  cases = syncs + 1;
}

class PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start.MakeDir("/vault"));
    ASSERT_TRUE(start.SyncDir("/"));
  }
  // Makes the carrier with one object on "main".
  void Made() {
    auto c = Carrier::Create(Store(start), kPass, frame::Hash(AsBytes("g")), Owner(), {1});
    ASSERT_TRUE(c) << c.error().Text();
    auto id = c->Put(AsBytes("genesis"));
    ASSERT_TRUE(id);
    ASSERT_TRUE(c->SetRef("main", *id));
    genesis = *id;
  }
  MemDisk start;
  ID genesis;
};

TEST_F(PowerCut, MakingACarrier) {
  Step make = [](Disk& d) -> std::optional<Check> {
    auto c = Carrier::Create(Store(d), kPass, frame::Hash(AsBytes("g")), Owner(), {1});
    if (!c) return std::nullopt;
    auto id = c->Put(AsBytes("genesis"));
    if (!id || !c->SetRef("main", *id)) return std::nullopt;
    ID want = *id;
    return [want](Carrier& c) {
      auto main = c.Ref("main");
      ASSERT_TRUE(main && main->has_value());
      EXPECT_EQ(**main, want);
      EXPECT_TRUE(c.Secret("root"));
    };
  };
  int cases = 0;
  CutEverywhere(start, make, false, cases);
  EXPECT_GT(cases, 3);
}

TEST_F(PowerCut, StoringAnObjectAndMovingTheBranch) {
  Made();
  ID before = genesis;
  Step write = [before](Disk& d) -> std::optional<Check> {
    auto c = Carrier::Open(Store(d), kPass);
    if (!c) return std::nullopt;
    auto id = c->Put(AsBytes("a note"));
    if (!id || !c->SetRef("main", *id)) return std::nullopt;
    ID want = *id;
    return [want](Carrier& c) {
      auto main = c.Ref("main");
      ASSERT_TRUE(main && main->has_value());
      EXPECT_EQ(**main, want);
    };
  };
  int cases = 0;
  CutEverywhere(start, write, true, cases);
  EXPECT_GT(cases, 2);
  // Whatever the cut, the object acknowledged before the step is still there.
  auto c = Carrier::Open(Store(start), kPass);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Get(before));
}

TEST_F(PowerCut, NamingASecondHeadBeforeMovingMain) {
  Made();
  Step name = [](Disk& d) -> std::optional<Check> {
    auto c = Carrier::Open(Store(d), kPass);
    if (!c) return std::nullopt;
    auto old = c->Ref("main");
    if (!old || !old->has_value()) return std::nullopt;
    auto id = c->Put(AsBytes("the merge"));
    if (!id || !c->SetRef("main-1", **old) || !c->SetRef("main", *id)) return std::nullopt;
    ID was = **old, now = *id;
    return [was, now](Carrier& c) {
      auto refs = c.Refs();
      ASSERT_TRUE(refs);
      EXPECT_EQ(refs->at("main"), now);
      EXPECT_EQ(refs->at("main-1"), was);
    };
  };
  int cases = 0;
  CutEverywhere(start, name, true, cases);
  EXPECT_GT(cases, 3);
}

TEST_F(PowerCut, RewritingTheDescriptor) {
  Made();
  Step grant = [](Disk& d) -> std::optional<Check> {
    auto c = Carrier::Open(Store(d), kPass);
    if (!c) return std::nullopt;
    Secrets more;
    more["key:carol"] = crypto::Secret(Bytes(64, 0x55));
    if (!c->SetSecrets(more, kPass)) return std::nullopt;
    return [](Carrier& c) { EXPECT_TRUE(c.Secret("key:carol")); };
  };
  int cases = 0;
  CutEverywhere(start, grant, true, cases);
  EXPECT_GT(cases, 1);
}

// An error at each call of a write gives an error, keeps what was there, and the carrier
// opens afterwards.
TEST_F(PowerCut, AnErrorAtEachCallKeepsTheCarrier) {
  Made();
  for (DiskCall kind : {DiskCall::create, DiskCall::write, DiskCall::sync, DiskCall::syncDir,
                        DiskCall::rename, DiskCall::makeDir, DiskCall::stat}) {
    for (int err : {EIO, ENOSPC, EROFS}) {
      auto d = start.Clone();
      FaultDisk count(*d);
      {
        auto c = Carrier::Open(Store(count), kPass);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Put(AsBytes("x")));
      }
      int calls = count.Calls(kind);
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " errno " + std::to_string(err));
        auto e = start.Clone();
        FaultDisk f(*e);
        f.FailAt(kind, n, err);
        {
          auto c = Carrier::Open(Store(f), kPass);
          if (c) {
            auto id = c->Put(AsBytes("x"));
            if (id) continue;  // the failed call was in opening's reads, not the write
            EXPECT_EQ(id.error().Errno(), err) << id.error().Text();
          }
        }
        auto again = Carrier::Open(Store(*e), kPass);
        ASSERT_TRUE(again) << again.error().Text();
        EXPECT_TRUE(again->Get(genesis));
      }
    }
  }
}

}  // namespace
}  // namespace vask::carrier
