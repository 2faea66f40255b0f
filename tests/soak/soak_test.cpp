// Crash soak: a child vask-shell writes a stream of notes, brings files and folders into a
// library, carries the ledger to a berth and brings the returned ledger back, writes a late
// note and reconciles, while (in one run of three) a second child writes notes to the same
// ledger at the same time; the first is killed with SIGKILL, many times, mostly at the moments
// when events and blobs are stored and branches move (the child kills itself there through
// VASK_TEST_KILL_AT), otherwise at a random time, and the second now and then too. After every
// kill the vault must open, "see the ledger" must verify, every note answered "written." (by
// either child) and every thing answered "brought it, checked it, wrote it." must be there (a
// brought thing read as checked: its blob whole in the library), a declared berth must open
// and verify too, after that opening every event stored in the home carrier must be reachable
// from its branches and no temporary file left there, and the carriers and the library must
// hold nothing a later run could take for data but their objects, references, lock and blobs.
//
// VASK_SOAK_KILLS sets the number of kills (default 100); VASK_SOAK_SEED the random seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carrier/carrier.h"
#include "carrier/record.h"
#include "carrier/store.h"
#include "event/event.h"
#include "shell/open.h"
#include "shell/session.h"
#include "support/disk.h"
#include "support/run.h"
#include "support/tempdir.h"

namespace vask {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPass = "soak passphrase";
constexpr int kDefaultKills = 100;
constexpr int kItemsPerRun = 6;
// The seat acts (carry, or bring back and reconcile) come after this many items of a run.
constexpr int kSeatAfter = 3;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

// One run of the child.
struct Outcome {
  std::string out, err;
  int status = -1;      // exit status, or 128 + signal
  bool killed = false;  // ended by SIGKILL (its own or ours)
  double ms = 0;
};

// Runs vask-shell with the arguments, the environment and standard input given; sends it
// SIGKILL after killAfterMs milliseconds when that is not negative.
Outcome runChild(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& in,
                 int killAfterMs) {
  support::Command c;
  c.args = args;
  c.env = env;
  c.in = in;
  // A child that neither ends nor is killed within a minute is hung.
  c.timeoutSeconds = 60;
  c.killAfterMs = killAfterMs;
  support::Outcome r = support::run(c);
  if (r.timedOut) ADD_FAILURE() << "the child hung";
  return Outcome{std::move(r.out), std::move(r.err), r.status, r.status == 128 + SIGKILL, r.ms};
}

// A kind of act in the child's stream: the lines that make item i of run r, the reply on
// standard output that acknowledges it (matched in order after the previous act's), the
// sentences that show the acknowledged acts again, and the text each must show there. New
// kinds (bringing files, carrying the ledger, reuniting) join the stream as rows of acts().
struct Act {
  std::string name;
  std::function<std::string(int run, int i)> lines;
  std::regex ack;
  std::string show;
  std::function<std::string(int run, int i, const std::smatch& ack)> shown;
};

// The folder the files and folders to bring are made in, set by the fixture.
std::string& inputs() {
  static std::string dir;
  return dir;
}

// The late note: written between bringing the returned ledger back and reconciling, so that
// the merge does not descend from it.
const Act& lateAct() {
  static const Act late = {"late",
                           [](int r, int) {
                             return "write at late/" + std::to_string(r) + ": late " +
                                    std::to_string(r) + "\nwrite\n";
                           },
                           std::regex("written\\. ([0-9a-f]{64})\n"), "read late\n",
                           [](int r, int, const std::smatch& m) {
                             return "— late/" + std::to_string(r) + " (" + m[1].str().substr(0, 8) +
                                    "): late " + std::to_string(r) + "\n";
                           }};
  return late;
}

// The notes the second child writes into the same ledger at the same time.
constexpr int kOtherNotes = 4;
const Act& otherAct() {
  static const Act other = {"other",
                            [](int r, int i) {
                              return "write at other/" + std::to_string(r) + "/" +
                                     std::to_string(i) + ": other " + std::to_string(r) + "-" +
                                     std::to_string(i) + "\nwrite\n";
                            },
                            std::regex("written\\. ([0-9a-f]{64})\n"), "read other\n",
                            [](int r, int i, const std::smatch& m) {
                              return "— other/" + std::to_string(r) + "/" + std::to_string(i) +
                                     " (" + m[1].str().substr(0, 8) + "): other " +
                                     std::to_string(r) + "-" + std::to_string(i) + "\n";
                            }};
  return other;
}

const std::vector<Act>& acts() {
  static const std::vector<Act> all = {
      {"note",
       [](int r, int i) {
         return "write at soak/" + std::to_string(r) + "/" + std::to_string(i) + ": note " +
                std::to_string(r) + "-" + std::to_string(i) + "\nwrite\n";
       },
       std::regex("written\\. ([0-9a-f]{64})\n"), "read soak\n",
       [](int r, int i, const std::smatch& m) {
         return "— soak/" + std::to_string(r) + "/" + std::to_string(i) + " (" +
                m[1].str().substr(0, 8) + "): note " + std::to_string(r) + "-" + std::to_string(i) +
                "\n";
       }},
      {"file",
       [](int r, int i) {
         return "bring " + inputs() + "/f-" + std::to_string(r) + "-" + std::to_string(i) +
                ".txt to files/" + std::to_string(r) + "/" + std::to_string(i) + "\n";
       },
       std::regex("brought it, checked it, wrote it\\. ([0-9a-f]{64})\n"), "read files\n",
       [](int r, int i, const std::smatch& m) {
         return "— files/" + std::to_string(r) + "/" + std::to_string(i) + " (" +
                m[1].str().substr(0, 8) + "): file " + std::to_string(r) + "-" + std::to_string(i) +
                "\n  (checked)\n";
       }},
      {"folder",
       [](int r, int i) {
         return "bring " + inputs() + "/d-" + std::to_string(r) + "-" + std::to_string(i) +
                " to trees/" + std::to_string(r) + "/" + std::to_string(i) + "\n";
       },
       std::regex("brought it, checked it, wrote it\\. ([0-9a-f]{64})\n"), "read trees\n",
       [](int r, int i, const std::smatch& m) {
         return "— trees/" + std::to_string(r) + "/" + std::to_string(i) + " (" +
                m[1].str().substr(0, 8) + "): a tree of 2 files; checked\n";
       }},
  };
  return all;
}

// Where the atomic writes and the library's blob writes can be interrupted (see
// KillPointForTests).
const std::vector<std::string> kSteps = {"write",  "fsync",      "rename",
                                         "synced", "blob-write", "blob-link"};

// Every file under dir, split into those the temporary prefix names and the others.
std::pair<std::size_t, std::size_t> countFiles(const std::string& dir) {
  std::size_t files = 0, temps = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    if (f.path().filename().string().starts_with(".vask-tmp-")) {
      ++temps;
    } else {
      ++files;
    }
  }
  return {files, temps};
}

// What checkCarrier found: the events stored, those reachable from a branch, and the
// temporary files.
struct CarrierCheck {
  std::set<frame::ID> stored, reached;
  std::size_t temps = 0;
};

// Opens the carrier and checks it: every object and reference decrypts and checks, every
// object is an event, every branch reaches only stored events, and every other file is a
// temporary file. `extra` counts the files beside the descriptor that are neither (a berth's
// declaration).
CarrierCheck checkCarrier(const std::string& dir, std::size_t extra = 0) {
  auto car = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, TestDisk()), kPass);
  EXPECT_TRUE(car.has_value()) << dir << ": " << car.error().Text();
  CarrierCheck out;
  if (!car) return out;
  std::map<frame::ID, std::vector<frame::ID>> parents;
  auto each = car->Each([&](const frame::ID& id, ByteView raw) -> Status {
    VASK_TRY(event::Signed e, event::Parse(raw));
    parents[id] = e.Event.Parents;
    return {};
  });
  EXPECT_TRUE(each.has_value()) << dir << ": " << each.error().Text();
  auto refs = car->Refs();
  EXPECT_TRUE(refs.has_value()) << dir << ": " << refs.error().Text();
  if (!each || !refs) return out;
  EXPECT_GE(refs->size(), 1u) << dir;
  std::set<frame::ID> reached;
  std::vector<frame::ID> todo;
  for (const auto& [name, id] : *refs) todo.push_back(id);
  while (!todo.empty()) {
    frame::ID id = todo.back();
    todo.pop_back();
    if (!reached.insert(id).second) continue;
    auto it = parents.find(id);
    EXPECT_NE(it, parents.end()) << dir << ": a branch reaches a missing event " << id.String();
    if (it != parents.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
  }
  for (const auto& [id, ps] : parents) out.stored.insert(id);
  out.reached = std::move(reached);
  auto [files, temps] = countFiles(dir);
  const std::size_t lock = fs::exists(dir + "/" + std::string(carrier::kLockName)) ? 1 : 0;
  // The record of checked events lies in the cache folder, never in the carrier.
  EXPECT_FALSE(fs::exists(dir + "/.vask/checked")) << dir;
  EXPECT_EQ(files, 1 + extra + lock + parents.size() + refs->size())
      << dir << ": a file that is neither object nor reference";
  out.temps = temps;
  return out;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<support::TempDir>("vask-soak");
    root = tmp->path();
    vault = root + "/v";
    passFile = root + "/pass";
    std::ofstream(passFile) << kPass << "\n";
    // The vault is made here with a low round count, so that every open costs little.
    shell::session s = shell::newSession(TestDisk(), vault, "", "", crypto::Secret(kPass));
    s.rounds = 1000;
    auto made = shell::initLedger(s, "home", "open a new ledger named home");
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    ASSERT_TRUE(shell::closeAll(s).has_value());
    carrierDir = vault + "/ledgers/home";
    library = root + "/L";
    mount = root + "/M";
    berth = mount + "/stick";
    inputs() = root + "/in";
    fs::create_directories(mount);
    fs::create_directories(inputs());
  }

  // The files and folders run r brings in.
  void makeInputs(int r) {
    for (int i = 0; i < kItemsPerRun; ++i) {
      std::string n = std::to_string(r) + "-" + std::to_string(i);
      std::ofstream(inputs() + "/f-" + n + ".txt") << "file " << n << "\n";
      fs::create_directories(inputs() + "/d-" + n + "/sub");
      std::ofstream(inputs() + "/d-" + n + "/a.txt") << "a " << n << "\n";
      std::ofstream(inputs() + "/d-" + n + "/sub/b.txt") << "b " << n << "\n";
    }
  }

  // A note written on the berth by another holder of the passphrase: stored there and "main"
  // moved to it, so that bringing the returned ledger back has something to unite.
  void writeOnBerth(int r) {
    auto home =
        carrier::Carrier::Open(std::make_shared<carrier::FS>(carrierDir, TestDisk()), kPass);
    ASSERT_TRUE(home.has_value()) << home.error().Text();
    auto key = home->Secret("root");
    ASSERT_TRUE(key.has_value());
    auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(berth, TestDisk()), kPass);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    auto parent = c->Ref("main");
    ASSERT_TRUE(parent.has_value() && parent->has_value());
    event::Event e;
    e.Carrier = c->Anchor();
    e.Parents = {**parent};
    e.Address = "away/" + std::to_string(r);
    e.Verb = "note";
    e.Payload = ToBytes("away " + std::to_string(r));
    auto signedEv = event::SignFresh(e, *key);
    ASSERT_TRUE(signedEv.has_value()) << signedEv.error().Text();
    ASSERT_TRUE(c->Put(signedEv->Raw).has_value());
    ASSERT_TRUE(c->SetRef("main", signedEv->ID).has_value());
  }
  void TearDown() override { tmp.reset(); }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", root}, {"VASK_PASSPHRASE_FILE", passFile}};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) e[pass] = v;
    }
    return e;
  }

  std::unique_ptr<support::TempDir> tmp;
  std::string root, vault, passFile, carrierDir, library, mount, berth;
};

TEST_F(Soak, KilledAtRandomMomentsNothingAcknowledgedIsLost) {
  const int target = envInt("VASK_SOAK_KILLS", kDefaultKills);
  const unsigned seed = static_cast<unsigned>(envInt("VASK_SOAK_SEED", 0)) != 0
                            ? static_cast<unsigned>(envInt("VASK_SOAK_SEED", 0))
                            : std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("VASK_SOAK_SEED=" + std::to_string(seed));

  std::vector<std::string> expected;  // what the showing sentences must print
  std::size_t acknowledged = 0;
  int kills = 0, selfKills = 0, runs = 0, completed = 0;
  int carries = 0, halfCarries = 0, reunions = 0, merges = 0;
  std::map<std::string, int> byStep;
  std::size_t temps = 0;  // temporary files the kills left in the carriers and the library
  std::size_t homeUnnamed = 0, berthUnnamed = 0;  // stored events no branch reaches (last check)
  double normalMs = 0;  // the length of a run that is not killed, measured as we go
  auto began = Clock::now();
  const std::vector<std::string> args = {"-library", library, "-mount", mount, vault};

  while (kills < target && runs < target * 4) {
    const int run = runs++;
    makeInputs(run);
    // A berth is declared once its carry finished; a carry killed part-way leaves a copy
    // without a declaration, which its owner removes before carrying again.
    const bool declared = fs::exists(berth + "/seat.json");
    if (!declared && fs::exists(berth)) {
      ++halfCarries;
      fs::remove_all(berth);
    }
    if (declared) writeOnBerth(run);
    // The stream: kItemsPerRun items, each of an act kind in turn, with the seat acts among
    // them: the carry when there is no berth, else bringing it back and reconciling.
    // Every act that is answered, in the order of the answers, with its run and item.
    std::string in = "open the ledger home\n";
    struct Step {
      const Act* act;
      int i;
    };
    std::vector<Step> seq;
    for (int i = 0; i < kItemsPerRun; ++i) {
      if (i == kSeatAfter) {
        if (declared) {
          in += "bring the returned ledger\n" + lateAct().lines(run, 0) + "reconcile\n";
          seq.push_back({&lateAct(), 0});
        } else {
          in += "carry the ledger to " + berth + "\n";
        }
      }
      const Act& a = acts()[static_cast<std::size_t>(i + run) % acts().size()];
      seq.push_back({&a, i});
      in += a.lines(run, i);
    }
    std::string otherIn = "open the ledger home\n";
    for (int i = 0; i < kOtherNotes; ++i) otherIn += otherAct().lines(run, i);
    auto e = env();
    int killAfter = -1;
    std::string step;
    // The first run is not killed: it measures how long a whole run takes; one run in five
    // after it is not killed either. Of the others three in four end at a step of an atomic write
    // or a blob write (each item stores an object and moves a branch; a carry or a reunion stores
    // many), the rest at a random moment of a whole run's length.
    if (run % 5 == 0) {
      // no kill: a whole run now and then reaches the merge and the later items
    } else if (rng() % 4 != 0) {
      step = kSteps[rng() % kSteps.size()];
      int nth =
          1 + static_cast<int>(rng() % (step.starts_with("blob") ? 4 : 2 * kItemsPerRun + 14));
      e["VASK_TEST_KILL_AT"] = step + ":" + std::to_string(nth);
    } else {
      killAfter = static_cast<int>(rng() % static_cast<unsigned>(normalMs * 1.1 + 1));
    }
    // The second writer, at the same time, in one run of three; killed at a random moment in
    // one of those of three.
    const bool withOther = run % 3 == 1;
    const int otherKill =
        rng() % 3 == 0 ? static_cast<int>(rng() % static_cast<unsigned>(normalMs + 1)) : -1;
    std::future<Outcome> otherRun;
    if (withOther) {
      otherRun = std::async(std::launch::async,
                            [&, otherKill] { return runChild(args, env(), otherIn, otherKill); });
    }
    Outcome o = runChild(args, e, in, killAfter);
    Outcome other = withOther ? otherRun.get() : Outcome{};
    SCOPED_TRACE("run " + std::to_string(run) + " " +
                 (step.empty() ? "at " + std::to_string(killAfter) + " ms"
                               : "at " + e["VASK_TEST_KILL_AT"]) +
                 "\nstdin:\n" + in + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err);
    if (o.killed) {
      ++kills;
      if (!step.empty()) {
        ++selfKills;
        ++byStep[step];
      }
    } else {
      // The one refusal a whole run may meet: nothing to reconcile, when the home side had
      // nothing new (a kill before the reunion) or the last reunion's merge is not done.
      std::istringstream err(o.err);
      for (std::string line; std::getline(err, line);) {
        if (line.starts_with("no — ")) {
          ASSERT_EQ(line, "no — there is nothing left to reconcile");
        }
      }
      ASSERT_TRUE(o.status == 0 || o.status == 1);
      ++completed;
      if (step.empty()) normalMs = normalMs == 0 ? o.ms : (normalMs * 3 + o.ms) / 4;
    }
    if (o.out.find("carried; a whole copy at ") != std::string::npos) ++carries;
    if (o.out.find("all accepted.") != std::string::npos) ++reunions;
    if (o.out.find("they met; neither was erased and neither won.") != std::string::npos) {
      ++merges;
    }

    // The acknowledgements, in order: an act after the first unacknowledged one cannot be.
    auto acknowledge = [&](const std::string& out, const std::vector<Step>& steps) {
      std::size_t from = 0, got = 0;
      for (const Step& st : steps) {
        auto rest = std::make_shared<std::string>(out.substr(from));
        std::smatch m;
        if (!std::regex_search(*rest, m, st.act->ack)) break;
        expected.push_back(st.act->shown(run, st.i, m));
        from += static_cast<std::size_t>(m.position(0) + m.length(0));
        ++got;
      }
      acknowledged += got;
      return got;
    };
    std::size_t got = acknowledge(o.out, seq);
    if (!o.killed) {
      ASSERT_EQ(got, seq.size());
    }
    std::vector<Step> otherSeq;
    for (int i = 0; i < kOtherNotes; ++i) otherSeq.push_back({&otherAct(), i});
    std::size_t otherGot = acknowledge(other.out, otherSeq);
    if (withOther && !other.killed) {
      ASSERT_EQ(other.status, 0) << other.err;
      ASSERT_EQ(otherGot, otherSeq.size()) << other.out << other.err;
    }

    // The vault opens and verifies, and shows every acknowledged act, every brought thing
    // checked against its blob in the library. The heads are two when a kill fell between
    // bringing the berth back and the merge.
    std::string check = "see the ledger\n";
    for (const Act& a : acts()) check += a.show;
    check += lateAct().show + otherAct().show;
    Outcome v = runChild(args, env(), check, -1);
    ASSERT_EQ(v.status, 0) << v.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(v.out, m, std::regex("(\\d+) events?, (\\d+) heads?, all verified\\.")))
        << v.out;
    const std::size_t events = std::stoul(m[1].str());
    ASSERT_GE(events, 1 + acknowledged);
    for (const std::string& want : expected) {
      ASSERT_NE(v.out.find(want), std::string::npos) << "lost: " << want << "\n" << v.out;
    }
    ASSERT_EQ(v.out.find("not checked"), std::string::npos) << v.out;

    // The carriers: home and a declared berth open, every event in them is reachable from a
    // branch, and nothing else but temporary files lies there. A declared berth also opens
    // through the shell and verifies as a berth of this ledger.
    // At home the opening above named every event a kill left stored but unnamed, and removed
    // the temporary files. On the berth an event from home stored before the kill could name
    // it is still named at home, and the next reunion names it there too.
    CarrierCheck home = checkCarrier(carrierDir);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(home.reached.size(), events);
    homeUnnamed = home.stored.size() - home.reached.size();
    ASSERT_EQ(homeUnnamed, 0u) << "stored events left unnamed after an opening";
    ASSERT_EQ(home.temps, 0u) << "temporary files left after an opening";
    temps = home.temps;
    if (fs::exists(berth + "/seat.json")) {
      CarrierCheck bc = checkCarrier(berth, 1);
      ASSERT_FALSE(HasFailure());
      temps += bc.temps;
      berthUnnamed = 0;
      for (const frame::ID& id : bc.stored) {
        if (bc.reached.contains(id)) continue;
        ++berthUnnamed;
        ASSERT_TRUE(home.reached.contains(id))
            << "an event only on the berth is unreachable there: " << id.String();
      }
      Outcome b = runChild(args, env(), "see the ledgers\n", -1);
      ASSERT_EQ(b.status, 0) << b.err;
      ASSERT_NE(b.out.find("stick"), std::string::npos) << b.out;
      ASSERT_EQ(b.err.find("(seat"), std::string::npos) << b.err;
    }
    // The library: blobs and their folders, and temporary files no reader takes for a blob.
    if (fs::exists(library)) {
      for (const auto& f : fs::recursive_directory_iterator(library)) {
        if (!f.is_regular_file()) continue;
        std::string name = f.path().filename().string();
        std::string rel = fs::relative(f.path(), library).string();
        // A temporary file, or anything in a staging folder.
        if (name.starts_with(".vask-tmp-") || rel.find("/.vask-tmp-") != std::string::npos) {
          ++temps;
          continue;
        }
        ASSERT_TRUE(std::regex_match(rel, std::regex("vask/[0-9a-f]{64}/[0-9a-f]{2}/[0-9a-f]{62}"
                                                     "(\\.[a-z0-9.+-]+)?")))
            << "a library file that is no blob: " << rel;
      }
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - began).count();
  std::string steps;
  for (const auto& [s, n] : byStep) steps += " " + s + "=" + std::to_string(n);
  std::cout << "soak: " << kills << " kills (" << selfKills << " at a write step:" << steps << "; "
            << kills - selfKills << " at random moments), " << completed << " runs completed, "
            << acknowledged << " acknowledged notes and brought things, none lost; " << carries
            << " carries answered (" << halfCarries << " half-made copies removed), " << reunions
            << " reunions answered, " << merges
            << " merges; unnamed events at the last check: " << homeUnnamed << " at home, "
            << berthUnnamed << " on the berth (named at home); " << temps
            << " temporary files left behind, read by nobody; in " << secs << " s (seed " << seed
            << ")\n";
  EXPECT_GE(kills, target);
}

// Every atomic-write step of one reconcile scenario, in turn: the returned ledger brought back
// (two heads), a late note written, then "reconcile", killed at the n-th "rename" or "synced"
// step for every n up to a run that ends by itself. A kill at "write" or "fsync" leaves the
// disk as one at "rename" does (a temporary file, the name not yet there): VASK_SOAK_ALL_STEPS=1
// kills at those too. After each kill the next opening finds the late note if it was answered
// "written.", verifies, and leaves no stored event unnamed and no temporary file in the home
// carrier.
TEST_F(Soak, KilledAtEveryWriteStepOfAReconcileNothingIsLost) {
  const std::vector<std::string> args = {"-library", library, "-mount", mount, vault};
  Outcome made = runChild(args, env(),
                          "open the ledger home\nwrite at notes/a: a\nwrite\ncarry the ledger to " +
                              berth + "\nwrite at notes/b: b\nwrite\n",
                          -1);
  ASSERT_EQ(made.status, 0) << made.err;
  writeOnBerth(0);
  const std::string saved = root + "/saved";
  fs::create_directories(saved);
  fs::copy(vault, saved + "/v", fs::copy_options::recursive);
  fs::copy(mount, saved + "/M", fs::copy_options::recursive);
  const std::string scenario =
      "open the ledger home\nbring the returned ledger\nwrite at late/0: late 0\nwrite\n"
      "reconcile\n";

  int kills = 0;
  std::vector<std::string> steps = {"rename", "synced"};
  if (envInt("VASK_SOAK_ALL_STEPS", 0) != 0) steps = {"write", "fsync", "rename", "synced"};
  for (const std::string& step : steps) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 100) << step << ": the scenario never ends";
      fs::remove_all(vault);
      fs::remove_all(mount);
      fs::copy(saved + "/v", vault, fs::copy_options::recursive);
      fs::copy(saved + "/M", mount, fs::copy_options::recursive);
      auto e = env();
      e["VASK_TEST_KILL_AT"] = step + ":" + std::to_string(n);
      Outcome o = runChild(args, e, scenario, -1);
      SCOPED_TRACE("killed at " + e["VASK_TEST_KILL_AT"] + "\nstdout:\n" + o.out + "\nstderr:\n" +
                   o.err);
      if (!o.killed) {
        ASSERT_EQ(o.status, 0);
        ASSERT_NE(o.out.find("they met"), std::string::npos);
        break;
      }
      ++kills;
      std::smatch late;
      const bool written = std::regex_search(o.out, late, std::regex("written\\. ([0-9a-f]{64})"));
      Outcome v = runChild(args, env(), "see the ledger\nread late\nread notes\nread away\n", -1);
      ASSERT_EQ(v.status, 0) << v.err;
      ASSERT_NE(v.out.find(", all verified.\n"), std::string::npos) << v.out;
      ASSERT_NE(v.out.find("— notes/a ("), std::string::npos) << v.out;
      if (written) {
        ASSERT_NE(v.out.find("— late/0 (" + late[1].str().substr(0, 8) + "): late 0\n"),
                  std::string::npos)
            << "lost: the late note\n"
            << v.out;
      }
      CarrierCheck home = checkCarrier(carrierDir);
      ASSERT_FALSE(HasFailure());
      ASSERT_EQ(home.stored, home.reached) << "stored events left unnamed after an opening";
      ASSERT_EQ(home.temps, 0u);
      CarrierCheck bc = checkCarrier(berth, 1);
      ASSERT_FALSE(HasFailure());
      for (const frame::ID& id : bc.stored) {
        if (!bc.reached.contains(id)) {
          ASSERT_TRUE(home.reached.contains(id)) << id.String();
        }
      }
    }
  }
  std::cout << "reconcile scenario: killed at " << kills
            << " write steps in turn; nothing answered was lost, nothing left unnamed\n";
  EXPECT_GT(kills, 10);
}

}  // namespace
}  // namespace vask
