// Sentences that make a new thing on disk, killed at every step through the built vask-shell
// (VASK_TEST_KILL_AT): a new ledger, a carried ledger, carried content and a bundle. After each
// kill the thing is either whole at its name or absent; saying the sentence again then works,
// "see the ledgers" lists nothing half-made, and no temporary of the program is left once a
// sentence that writes to the same place has run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "s3cret-Horse-Batt3ry";
const std::string kReader = std::string(64, 'a');

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The program's temporaries anywhere below the folder.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".vask-tmp-")) out.push_back(it->path());
  }
  return out;
}

// Every file below the folder and its bytes.
std::map<std::string, std::string> files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return out;
}

class Interrupted : public ::testing::Test {
 protected:
  Interrupted() {
    fs::create_directories(tmp / "v");
    fs::create_directories(tmp / "M");
  }
  // The shell on the vault with the library L and the seats folder M, in the temporary
  // folder, killed at the step when one is given.
  Outcome lines(const std::string& in, const std::string& killAt = "") {
    Command c;
    c.args = {"-library", "L", "-mount", "M", "v"};
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}};
    if (!killAt.empty()) c.env["VASK_TEST_KILL_AT"] = killAt;
    c.in = in;
    c.dir = tmp.path();
    return run(c);
  }
  // Keeps everything in the temporary folder as it is, to start each kill from.
  void save() {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      fs::copy(e.path(), saved / e.path().filename().string(), fs::copy_options::recursive);
    }
  }
  void restore() {
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(saved.path())) {
      fs::copy(e.path(), tmp / e.path().filename().string(), fs::copy_options::recursive);
    }
  }
  // "see the ledgers" names nothing half-made.
  void seesNothingHalfMade() {
    Outcome o = lines("see the ledgers\n");
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* word : {"interrupted", "unreadable", "shut", "undeclared", ".vask-tmp"}) {
      EXPECT_FALSE(has(o.out, word)) << o.out;
    }
  }
  // Says the sentence from the saved state killed at the n-th arrival at each step, n from 1
  // until a run ends by itself, and after each kill calls `check` with what it answered.
  // Gives the number of kills.
  int killEverywhere(const std::string& sentence, const std::vector<std::string>& steps,
                     const std::function<void(const Outcome&)>& check) {
    int kills = 0;
    for (const std::string& step : steps) {
      for (int n = 1;; ++n) {
        if (n > 50) {
          ADD_FAILURE() << step << ": the sentence never ends";
          break;
        }
        restore();
        const std::string at = step + ":" + std::to_string(n);
        Outcome o = lines(sentence + "\n", at);
        SCOPED_TRACE("killed at " + at + "\nstdout:\n" + o.out + "\nstderr:\n" + o.err);
        if (o.status != 128 + SIGKILL) {
          EXPECT_EQ(o.status, 0) << o.err;
          EXPECT_GT(n, 1) << step << " was never reached";
          break;
        }
        ++kills;
        check(o);
        if (HasFailure()) return kills;
      }
    }
    return kills;
  }
  TempDir tmp, saved;
};

// The first step, every write of the carrier inside the temporary folder, and the rename.
const std::vector<std::string> kFolderSteps = {
    "folder-made", "write", "fsync", "rename", "synced", "folder-rename", "folder-renamed"};

TEST_F(Interrupted, MakingALedgerKilledAtEveryStep) {
  save();
  const std::string home = tmp / "v/ledgers/home";
  int kills = killEverywhere("open a new ledger named home", kFolderSteps, [&](const Outcome&) {
    if (fs::exists(home)) {
      // Killed once it had its name: it is whole.
      Outcome o = lines("open the ledger home\n");
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(has(o.out, "1 event, 1 head.")) << o.out;
    } else {
      Outcome o = lines("open a new ledger named home\n");
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out.starts_with("a new ledger is open")) << o.out;
    }
    EXPECT_EQ(temporaries(tmp / "v"), std::vector<std::string>{});
    seesNothingHalfMade();
  });
  std::cout << "open a new ledger: killed at " << kills << " steps\n";
  EXPECT_GE(kills, 14);
}

// Control-C (SIGTERM) while the new carrier's key is derived leaves no name taken.
TEST_F(Interrupted, MakingALedgerStoppedDuringTheKeyDerivation) {
  save();
  for (int ms : {50, 100, 150, 200}) {
    SCOPED_TRACE(ms);
    restore();
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(tmp.path().c_str()) != 0) ::_exit(126);
      std::string env = "VASK_PASSPHRASE=" + kPass;
      const char* argv[] = {kShell.c_str(), "v", "-c", "open a new ledger named home", nullptr};
      const char* envp[] = {env.c_str(), nullptr};
      ::execve(kShell.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Outcome o = lines(fs::exists(tmp / "v/ledgers/home") ? "open the ledger home\n"
                                                         : "open a new ledger named home\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(temporaries(tmp / "v"), std::vector<std::string>{});
    seesNothingHalfMade();
  }
}

TEST_F(Interrupted, CarryingTheLedgerKilledAtEveryStep) {
  support::MakeVault(tmp / "v", kPass,
                     {"open a new ledger named home", "write at notes/a: a", "write"});
  save();
  const std::string stick = tmp / "M/stick";
  int kills = killEverywhere("carry the ledger to M/stick", kFolderSteps, [&](const Outcome&) {
    if (fs::exists(stick)) {
      // Killed once it had its name: it is whole and has declared itself.
      EXPECT_TRUE(fs::exists(stick + "/seat.json"));
    } else {
      Outcome o = lines("carry the ledger to M/stick\n");
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out.starts_with("carried; a whole copy at M/stick.")) << o.out;
    }
    EXPECT_EQ(temporaries(tmp / "M"), std::vector<std::string>{});
    Outcome o = lines("see the ledgers\n");
    EXPECT_TRUE(has(o.out, "— seat stick · anchor ")) << o.out;
    EXPECT_TRUE(has(o.out, " · berth · ruling: carry the ledger to M/stick\n")) << o.out;
    seesNothingHalfMade();
  });
  std::cout << "carry the ledger: killed at " << kills << " steps\n";
  EXPECT_GE(kills, 20);
}

TEST_F(Interrupted, CarryingContentKilledAtEveryStep) {
  for (const char* name : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
    fs::create_directories((tmp / "docs/sub"));
    std::ofstream(tmp / std::string("docs/") + name) << "content of " << name;
  }
  const std::string made =
      support::MakeVault(tmp / "v", kPass,
                         {"open a new ledger named home", "bring " + tmp / "docs" + " to docs",
                          "write at docs/n: a note", "write", "carry docs to " + tmp / "whole"},
                         "", tmp / "L");
  ASSERT_TRUE(has(made, "carried; 4 writings put out as files.")) << made;
  const auto whole = files(tmp / "whole");
  fs::remove_all(tmp / "whole");
  save();
  int kills = killEverywhere("carry docs to out", {"out-write", "out-rename"}, [&](const Outcome&) {
    Outcome o = lines("carry docs to out\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(has(o.out, "carried; 4 writings put out as files.")) << o.out;
    EXPECT_EQ(temporaries(tmp / "out"), std::vector<std::string>{});
    EXPECT_EQ(files(tmp / "out"), whole);
  });
  std::cout << "carry an address: killed at " << kills << " steps\n";
  EXPECT_GE(kills, 8);
}

TEST_F(Interrupted, CarryingABundleKilledAtEveryStep) {
  support::MakeVault(tmp / "v", kPass,
                     {"open a new ledger named home", "write at notes/x: y", "write",
                      "entrust reading notes to " + kReader});
  save();
  const std::string sentence = "carry the bundle for " + kReader;
  const std::string bundle = tmp / ("vask-bundle-" + kReader.substr(0, 12) + ".jsonl");
  ASSERT_EQ(lines(sentence + "\n").status, 0);
  const std::string whole = slurp(bundle);
  ASSERT_FALSE(whole.empty());
  int kills =
      killEverywhere(sentence, {"file-write", "file-link", "file-linked"}, [&](const Outcome&) {
        if (!fs::exists(bundle)) {
          Outcome o = lines(sentence + "\n");
          EXPECT_EQ(o.status, 0) << o.err;
        }
        EXPECT_EQ(slurp(bundle), whole);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
          if (e.path().filename().string().starts_with(".vask-tmp-")) {
            left.push_back(e.path());
          }
        }
        EXPECT_EQ(left, std::vector<std::string>{});
      });
  std::cout << "carry the bundle: killed at " << kills << " steps\n";
  EXPECT_GE(kills, 3);
}

// A bring of a large file killed with its blob staged leaves a staging folder in the library
// only until the next bring opens the library for writing.
TEST_F(Interrupted, AKilledBringLeavesNothingInTheLibrary) {
  support::MakeVault(tmp / "v", kPass, {"open a new ledger named home"});
  {
    std::ofstream big(tmp / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i) big << block;
  }
  std::ofstream(tmp / "small.txt") << "small";
  for (const char* step : {"blob-write:1", "blob-link:1"}) {
    SCOPED_TRACE(step);
    Outcome o = lines("bring big.bin to files/big\n", step);
    ASSERT_EQ(o.status, 128 + SIGKILL) << o.err;
    // One staging folder, with the staged file in it.
    std::vector<std::string> left = temporaries(tmp / "L");
    std::erase_if(left, [](const std::string& p) {
      return fs::path(p).parent_path().filename().string().starts_with(".vask-tmp-");
    });
    EXPECT_EQ(left.size(), 1u);
    o = lines("bring small.txt to files/small\n");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(temporaries(tmp / "L"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vask::e2e
