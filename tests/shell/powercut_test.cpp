// Every writing sentence, cut by a power failure at each of its sync points in turn and failed
// by an I/O error at each of its writing calls, over a vault in a file system in memory that
// keeps only what was synced. After each cut the vault is opened again from what survived:
// the ledger opens and verifies, everything acknowledged before the sentence (and by the
// sentence, when it answered) is there, and after that opening every stored event is named
// by a branch; a carrier the sentence makes is whole at its name or absent, and then the
// sentence said again succeeds.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/files.h"
#include "base/memdisk.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "event/event.h"
#include "ledger/ledger.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/say.h"
#include "shell/session.h"

namespace vask::shell {
namespace {

constexpr std::string_view kPass = "pw";
const std::string kVault = "/v";
const std::string kHome = "/v/ledgers/home";
const std::string kBerth = "/v/Mount/stick";

Status Put(Disk& d, const std::string& path, std::string_view text) {
  VASK_CHECK(MakeDirs(d, FolderOf(path)));
  VASK_TRY(auto w, d.Create(path));
  VASK_CHECK(w->Write(AsBytes(text)));
  VASK_CHECK(w->Sync());
  return w->Close();
}

// One session over the disk given, the way the program holds one: cheap carriers, two
// threads to read ahead and check signatures (so that the read paths run under the faults
// too), side remarks kept.
struct Shell {
  explicit Shell(Disk& disk)
      : s(newSession(disk, kVault, "/v/Mount", "/lib", crypto::Secret(kPass))) {
    s.rounds = 1000;
    s.threads = 2;
    s.notes = &notes;
  }
  std::string say(std::string_view line) { return testing::sayTo(s, line); }
  // The events of the ledger "home" as this session holds it.
  std::set<std::string> held() {
    std::set<std::string> out;
    auto it = s.open.find("home");
    if (it == s.open.end()) return out;
    for (const auto& id : it->second->book.led().Order()) out.insert(id.String());
    return out;
  }
  std::ostringstream notes;
  session s;
};

// The events reachable from the branches of the carrier in the folder, and whether every
// stored object is one of them; nothing when it does not open.
struct Found {
  std::set<std::string> events;
  std::vector<std::string> unnamed;
};
std::optional<Found> Look(Disk& disk, const std::string& dir) {
  auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), kPass);
  if (!c) return std::nullopt;
  auto l = durable::replay(*c);
  EXPECT_TRUE(l) << dir << ": " << l.error().Text();
  if (!l) return std::nullopt;
  Found f;
  for (const auto& id : l->Order()) f.events.insert(id.String());
  EXPECT_TRUE(c->Each([&](const frame::ID& id, ByteView) -> Status {
    if (!f.events.contains(id.String())) f.unnamed.push_back(id.String());
    return {};
  }));
  return f;
}

// A writing sentence and the sentences that set it up, said in the same session first.
struct Case {
  std::string name;
  std::vector<std::string> before;
  std::string sentence;
  // Where, besides home, the sentence writes a carrier (checked when it answered).
  std::string carrierOut;
  // A file the sentence makes, as its folder and the start of its name (checked when it
  // answered).
  std::string fileOut;
};

class PowerCut : public ::testing::Test {
 protected:
  // The vault every case starts from, made once: the ledger "home" with a note, carried to
  // the seat "stick" where a second note was written away, then a note at home; a file and
  // a folder to bring; all of it synced.
  static void SetUpTestSuite() {
    base_ = new MemDisk();
    ASSERT_TRUE(MakeDirs(*base_, "/v/Mount"));
    ASSERT_TRUE(MakeDirs(*base_, "/lib"));
    ASSERT_TRUE(MakeDirs(*base_, "/out"));
    ASSERT_TRUE(Put(*base_, "/in/f.txt", "a file to bring"));
    ASSERT_TRUE(Put(*base_, "/in/dir/a.txt", "first"));
    ASSERT_TRUE(Put(*base_, "/in/dir/sub/b.txt", "second"));
    Shell sh(*base_);
    ASSERT_TRUE(sh.say("open a new ledger named home").starts_with("a new ledger is open"));
    ASSERT_TRUE(sh.say("write at notes/a: one").starts_with("at notes/a"));
    ASSERT_TRUE(sh.say("write").starts_with("written. "));
    ASSERT_TRUE(sh.say("entrust writing at notes to anna").starts_with("entrusted. "));
    std::string r = sh.say("entrust reading notes to anna");
    ASSERT_TRUE(r.starts_with("opened to them. ")) << r;
    ASSERT_TRUE(sh.say("carry the ledger to " + kBerth).starts_with("carried; "));
    {
      auto b = carrier::Carrier::Open(std::make_shared<carrier::FS>(kBerth, *base_), kPass);
      ASSERT_TRUE(b) << b.error().Text();
      auto parent = b->Ref("main");
      ASSERT_TRUE(parent && *parent);
      event::Event e;
      e.Carrier = b->Anchor();
      e.Parents = {**parent};
      e.Address = "away";
      e.Verb = "note";
      e.Payload = ToBytes("written on the berth");
      auto signedNote = event::SignFresh(e, sh.s.open.at("home")->book.signer()->key);
      ASSERT_TRUE(signedNote);
      ASSERT_TRUE(b->Put(signedNote->Raw));
      ASSERT_TRUE(b->SetRef("main", signedNote->ID));
    }
    ASSERT_TRUE(sh.say("write at notes/b: two").starts_with("at notes/b"));
    ASSERT_TRUE(sh.say("write").starts_with("written. "));
    ASSERT_TRUE(base_->SyncAll("/"));
  }
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }

  // The ID at the end of a reply ("entrusted. ... <id>").
  static std::string idIn(const std::string& reply) {
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("([0-9a-f]{64})"))) return "";
    return m[1];
  }

  // Runs the case over a copy of the vault, through the faulty disk set up by `arm`. Gives
  // whether the sentence answered without an error, and checks what is left after the
  // power cut (when `cut`) or as it is.
  // How the power is cut after the sentence: not at all, dropping everything not synced, or
  // keeping each unsynced change or not at random (from the seed).
  struct Cut {
    enum { none, all, random } kind = none;
    std::uint64_t seed = 0;
  };
  bool Run(const Case& c, const std::function<void(FaultDisk&)>& arm, Cut cut, int* syncs = nullptr,
           std::map<DiskCall, int>* calls = nullptr, std::string* said = nullptr) {
    auto d = base_->Clone();
    std::set<std::string> before, after, berthBefore;
    bool answered = false;
    std::string reply;
    {
      // The session opens everything through the faulty disk (an open ledger keeps the disk
      // it was opened on), which is armed only for the sentence under test.
      FaultDisk f(*d);
      Shell sh(f);
      EXPECT_TRUE(sh.say("open the ledger home").starts_with("opened"));
      std::string lastID;
      for (std::string line : c.before) {
        if (line.ends_with(" ")) line += lastID;
        std::string r = sh.say(line);
        EXPECT_FALSE(r.starts_with("no — ")) << line << ": " << r;
        if (std::string id = idIn(r); !id.empty()) lastID = id;
      }
      before = sh.held();
      if (auto b = Look(f, kBerth)) berthBefore = b->events;
      std::string sentence = c.sentence;
      if (sentence.ends_with(" ")) sentence += lastID;
      f.Restart();
      arm(f);
      reply = sh.say(sentence);
      answered = !reply.starts_with("no — ");
      if (said != nullptr) *said = reply;
      if (std::getenv("VASK_TEST_SHOW") != nullptr)
        std::cerr << sentence << " => " << reply << "\n";
      if (answered) after = sh.held();
      if (syncs != nullptr) *syncs = f.Syncs();
      if (std::getenv("VASK_TEST_SHOW") != nullptr) {
        for (const auto& x : f.Synced()) std::cerr << "  " << x << "\n";
      }
      if (calls != nullptr) {
        for (DiskCall k : {DiskCall::create, DiskCall::write, DiskCall::sync, DiskCall::syncDir,
                           DiskCall::rename, DiskCall::link, DiskCall::unlink, DiskCall::makeDir}) {
          (*calls)[k] = f.Calls(k);
        }
      }
    }
    if (cut.kind == Cut::all) d->PowerCut();
    if (cut.kind == Cut::random) d->PowerCut(cut.seed);
    SCOPED_TRACE("reply: " + reply);
    // A refusal that says the event may be recorded promises neither way; a reunion keeps
    // what it stored before it stopped. Every other refusal leaves nothing new behind.
    const bool refusedClean = !answered && reply.find("may be recorded") == std::string::npos &&
                              c.sentence != "bring the returned ledger";
    {
      Shell again(*d);
      std::string opened = again.say("open the ledger home");
      EXPECT_TRUE(opened.starts_with("opened")) << opened;
      std::string seen = again.say("see the ledger");
      EXPECT_NE(seen.find("all verified"), std::string::npos) << seen;
      std::set<std::string> now = again.held();
      for (const auto& id : answered ? after : before) {
        EXPECT_TRUE(now.contains(id)) << "lost " << id;
      }
      // The opening has tidied: what it named is part of the ledger from now on.
      if (refusedClean) {
        for (const auto& id : now) EXPECT_TRUE(before.contains(id)) << "refused but present " << id;
      }
      // A carrier the sentence makes is whole at its name or not there at all: a half-made
      // one never takes the name, so the sentence said again finds its place free.
      if (!c.carrierOut.empty()) {
        if (PathExists(*d, c.carrierOut)) {
          EXPECT_TRUE(Look(*d, c.carrierOut).has_value()) << "half-made at " << c.carrierOut;
        } else {
          EXPECT_FALSE(answered) << c.carrierOut << " is gone";
          std::string retried = again.say(c.sentence);
          EXPECT_FALSE(retried.starts_with("no — ")) << "said again: " << retried;
        }
      }
    }
    // After that opening every stored event at home is named by a branch.
    auto home = Look(*d, kHome);
    EXPECT_TRUE(home.has_value());
    if (home) {
      EXPECT_TRUE(home->unnamed.empty()) << home->unnamed.size() << " unnamed";
    }
    // The berth still opens and verifies whatever the cut, keeps everything it held, and
    // takes nothing from a refused sentence.
    auto berth = Look(*d, kBerth);
    EXPECT_TRUE(berth.has_value());
    if (berth) {
      for (const auto& id : berthBefore) EXPECT_TRUE(berth->events.contains(id)) << "lost " << id;
      if (refusedClean) {
        for (const auto& id : berth->events) {
          EXPECT_TRUE(berthBefore.contains(id) || before.contains(id))
              << "refused but on the berth " << id;
        }
      }
    }
    if (answered && !c.carrierOut.empty()) {
      auto out = Look(*d, c.carrierOut);
      EXPECT_TRUE(out.has_value()) << c.carrierOut;
      if (out) {
        EXPECT_TRUE(out->unnamed.empty()) << c.carrierOut;
      }
    }
    if (answered && !c.fileOut.empty()) {
      const std::string dir = c.fileOut.substr(0, c.fileOut.rfind('/'));
      const std::string prefix = c.fileOut.substr(c.fileOut.rfind('/') + 1);
      auto names = ListDir(*d, dir.empty() ? "/" : dir);
      bool found = false;
      for (const auto& n : names ? *names : std::vector<std::string>{}) {
        found = found || n.starts_with(prefix);
      }
      EXPECT_TRUE(found) << c.fileOut;
    }
    return answered;
  }

  static std::vector<Case> Cases() {
    return {
        {"write", {"write at notes/c: three"}, "write", "", ""},
        {"open new", {}, "open a new ledger named fresh", "/v/ledgers/fresh", ""},
        {"entrust writing", {}, "entrust writing at notes to bert", "", ""},
        {"entrust reading",
         {"entrust writing at notes to carl"},
         "entrust reading notes to carl",
         "",
         ""},
        {"take back", {"entrust writing at notes to dora"}, "take back the grant ", "", ""},
        {"carry the ledger", {}, "carry the ledger to /out/copy", "/out/copy", ""},
        {"carry the bundle", {}, "carry the bundle for anna", "", "/vask-bundle-"},
        {"bring the returned ledger", {}, "bring the returned ledger", "", ""},
        {"reconcile", {"bring the returned ledger"}, "reconcile", "", ""},
        {"bring a file", {}, "bring /in/f.txt to docs", "", ""},
        {"bring a folder", {}, "bring /in/dir to photos", "", ""},
        {"carry an address",
         {"bring /in/f.txt to docs"},
         "carry docs to /out/docs",
         "",
         "/out/docs/"},
    };
  }

  static MemDisk* base_;
};

MemDisk* PowerCut::base_ = nullptr;

// The seed of the random cuts: VASK_TEST_SEED when set, else drawn; printed either way so
// that a failure can be replayed.
std::uint64_t CutSeed() {
  static const std::uint64_t seed = []() -> std::uint64_t {
    if (const char* v = std::getenv("VASK_TEST_SEED")) return std::strtoull(v, nullptr, 10);
    return static_cast<std::uint64_t>(std::random_device{}()) << 32 | std::random_device{}();
  }();
  return seed;
}

TEST_F(PowerCut, EveryWritingSentenceAtEverySyncPoint) {
  const std::uint64_t seed = CutSeed();
  std::cout << "random cuts from VASK_TEST_SEED=" << seed << "\n";
  int cases = 0, randomCases = 0, refused = 0;
  std::uint64_t n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    int syncs = 0;
    ASSERT_TRUE(Run(
        c, [](FaultDisk&) {}, {}, &syncs))
        << "the sentence fails without a cut";
    EXPECT_GT(syncs, 0);
    for (int k = 0; k <= syncs; ++k) {
      SCOPED_TRACE("cut after sync " + std::to_string(k) + " of " + std::to_string(syncs));
      auto stop = [k, syncs](FaultDisk& f) {
        if (k < syncs) f.StopAfterSyncs(k);
      };
      // The last case cuts the power right after the answer. What an answered sentence
      // acknowledged must survive the cut, and what it refused must not appear; Run checks
      // both.
      bool answered = Run(c, stop, {Cut::all});
      if (k == syncs) {
        EXPECT_TRUE(answered);
      }
      if (!answered) ++refused;
      ++cases;
      const std::uint64_t one = seed + n++;
      SCOPED_TRACE("random cut, VASK_TEST_SEED=" + std::to_string(seed) + ", case seed " +
                   std::to_string(one));
      answered = Run(c, stop, {Cut::random, one});
      if (k == syncs) {
        EXPECT_TRUE(answered);
      }
      ++randomCases;
    }
  }
  RecordProperty("cases", cases);
  std::cout << "power-cut cases: " << cases << " dropping all, " << randomCases << " at random; "
            << refused << " refused\n";
}

TEST_F(PowerCut, EveryWritingSentenceWithAnErrorAtEachWritingCall) {
  const std::uint64_t seed = CutSeed();
  int cases = 0, refused = 0, unsure = 0;
  std::uint64_t n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::map<DiskCall, int> calls;
    ASSERT_TRUE(Run(
        c, [](FaultDisk&) {}, {}, nullptr, &calls));
    for (const auto& [kind, count] : calls) {
      for (int i = 1; i <= count; ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " of kind " +
                     std::to_string(static_cast<int>(kind)));
        int err = i % 3 == 0 ? EROFS : i % 3 == 1 ? EIO : ENOSPC;
        auto arm = [kind, i, err](FaultDisk& f) { f.FailAt(kind, i, err); };
        // As it is, then with the power cut right after the reply, each way.
        for (Cut cut : {Cut{}, Cut{Cut::all}, Cut{Cut::random, seed + n++}}) {
          SCOPED_TRACE("cut " + std::to_string(static_cast<int>(cut.kind)) +
                       ", VASK_TEST_SEED=" + std::to_string(seed));
          std::string reply;
          if (!Run(c, arm, cut, nullptr, nullptr, &reply)) {
            // A refusal says what the disk said: a full disk and a read-only medium in words.
            const char* words = err == ENOSPC  ? "the disk is full"
                                : err == EROFS ? "read-only"
                                               : std::strerror(err);
            EXPECT_TRUE(reply.find(std::strerror(err)) != std::string::npos ||
                        reply.find(words) != std::string::npos)
                << reply;
            ++refused;
            if (reply.find("may be recorded") != std::string::npos) ++unsure;
          }
          ++cases;
        }
      }
    }
  }
  std::cout << "error cases: " << cases << " (" << cases / 3 << " errors, each without a cut and "
            << "with both kinds of cut after it); " << refused << " refused, " << unsure
            << " of them saying the event may be recorded\n";
}

}  // namespace
}  // namespace vask::shell
