// Crash soak: a child vask-shell writes a stream of notes and is killed with SIGKILL, many
// times, mostly at the moments when events are stored and branches move (the child kills
// itself there through VASK_TEST_KILL_AT), otherwise at a random time. After every kill the
// vault must open, "see the ledger" must verify with one head, every note the child answered
// "written." must be there, and the carrier must hold nothing a later run could take for data
// but its objects and references (temporary files are ignored by every reader).
//
// VASK_SOAK_KILLS sets the number of kills (default 200); VASK_SOAK_SEED the random seed.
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
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "carrier/carrier.h"
#include "carrier/store.h"
#include "shell/open.h"
#include "shell/session.h"

namespace vask {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPass = "soak passphrase";
constexpr int kDefaultKills = 200;
constexpr int kItemsPerRun = 6;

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
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> argStore{VASK_SHELL_BIN};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inP[2], outP[2], errP[2];
  if (::pipe2(inP, O_CLOEXEC) != 0 || ::pipe2(outP, O_CLOEXEC) != 0 ||
      ::pipe2(errP, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    if (::dup2(inP[0], 0) < 0 || ::dup2(outP[1], 1) < 0 || ::dup2(errP[1], 2) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inP[0]);
  ::close(outP[1]);
  ::close(errP[1]);
  int inFd = inP[1], outFd = outP[0], errFd = errP[0];
  ::fcntl(inFd, F_SETFL, ::fcntl(inFd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  Outcome o;
  bool sentKill = false;
  // A child that neither ends nor is killed within a minute is hung: kill it and fail.
  auto hang = start + std::chrono::seconds(60);
  auto killAt = killAfterMs >= 0 ? start + std::chrono::milliseconds(killAfterMs) : hang;
  while (outFd >= 0 || errFd >= 0) {
    auto now = Clock::now();
    if (!sentKill && now >= killAt) {
      ::kill(pid, SIGKILL);
      sentKill = true;
      if (killAt == hang) ADD_FAILURE() << "the child hung";
    }
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    int wait =
        sentKill
            ? 1000
            : static_cast<int>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(killAt - now).count()) +
                  1;
    int r = ::poll(fds, n, wait);
    if (r < 0 && errno == EINTR) continue;
    for (int i = 0; i < n && r > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = ::write(inFd, in.data() + written, in.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (written == in.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::string& sink = fds[i].fd == outFd ? o.out : o.err;
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) {
    o.status = 128 + WTERMSIG(st);
    o.killed = WTERMSIG(st) == SIGKILL;
  }
  return o;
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
  };
  return all;
}

// Where the atomic writes can be interrupted (see WriteFileAtomic).
const std::vector<std::string> kSteps = {"write", "fsync", "rename", "synced"};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "vask-soak-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root = t;
    vault = root + "/v";
    passFile = root + "/pass";
    std::ofstream(passFile) << kPass << "\n";
    // The vault is made here with a low round count, so that every open costs little.
    shell::session s = shell::newSession(vault, "", "", crypto::Secret(kPass));
    s.rounds = 1000;
    auto made = shell::initLedger(s, "home", "open a new ledger named home");
    ASSERT_TRUE(made.has_value()) << made.error().Text();
    ASSERT_TRUE(shell::closeAll(s).has_value());
    carrierDir = vault + "/ledgers/home";
  }
  void TearDown() override { fs::remove_all(root); }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", root}, {"VASK_PASSPHRASE_FILE", passFile}};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) e[pass] = v;
    }
    return e;
  }

  std::string root, vault, passFile, carrierDir;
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
  std::map<std::string, int> byStep;
  std::size_t temps = 0;  // temporary files the kills left in the carrier
  double normalMs = 0;    // the length of a run that is not killed, measured as we go
  auto began = Clock::now();

  while (kills < target && runs < target * 4) {
    const int run = runs++;
    // The stream: kItemsPerRun items, each of an act kind in turn.
    std::string in = "open the ledger home\n";
    std::vector<std::size_t> kinds;
    for (int i = 0; i < kItemsPerRun; ++i) {
      kinds.push_back(static_cast<std::size_t>(i) % acts().size());
      in += acts()[kinds.back()].lines(run, i);
    }
    auto e = env();
    int killAfter = -1;
    std::string step;
    // The first run is not killed: it measures how long a whole run takes. After it, three
    // runs in four end at a step of an atomic write (each note stores an object and moves a
    // branch: two writes), the rest at a random moment of a whole run's length.
    if (run == 0) {
      // no kill
    } else if (rng() % 4 != 0) {
      step = kSteps[rng() % kSteps.size()];
      int nth = 1 + static_cast<int>(rng() % (2 * kItemsPerRun));
      e["VASK_TEST_KILL_AT"] = step + ":" + std::to_string(nth);
    } else {
      killAfter = static_cast<int>(rng() % static_cast<unsigned>(normalMs * 1.1 + 1));
    }
    Outcome o = runChild({vault}, e, in, killAfter);
    SCOPED_TRACE("run " + std::to_string(run) + " " +
                 (step.empty() ? "at " + std::to_string(killAfter) + " ms" : "at " + step) +
                 "\nstdout:\n" + o.out + "\nstderr:\n" + o.err);
    if (o.killed) {
      ++kills;
      if (!step.empty()) {
        ++selfKills;
        ++byStep[step];
      }
    } else {
      ASSERT_EQ(o.status, 0);
      ++completed;
      if (step.empty()) normalMs = normalMs == 0 ? o.ms : (normalMs * 3 + o.ms) / 4;
    }

    // The acknowledgements, in order: an act after the first unacknowledged one cannot be.
    std::size_t from = 0;
    int got = 0;
    for (int i = 0; i < kItemsPerRun; ++i) {
      const Act& a = acts()[kinds[static_cast<std::size_t>(i)]];
      auto rest = std::make_shared<std::string>(o.out.substr(from));
      std::smatch m;
      if (!std::regex_search(*rest, m, a.ack)) break;
      expected.push_back(a.shown(run, i, m));
      from += static_cast<std::size_t>(m.position(0) + m.length(0));
      ++got;
    }
    acknowledged += static_cast<std::size_t>(got);
    if (!o.killed) {
      ASSERT_EQ(got, kItemsPerRun);
    }

    // The vault opens and verifies, and shows every acknowledged act.
    std::string check = "see the ledger\n";
    for (const Act& a : acts()) check += a.show;
    Outcome v = runChild({vault}, env(), check, -1);
    ASSERT_EQ(v.status, 0) << v.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(v.out, m, std::regex("(\\d+) events?, 1 head, all verified\\.")))
        << v.out;
    const std::size_t events = std::stoul(m[1].str());
    // The genesis, every acknowledged act, and at most one more per kill: stored and its
    // branch moved, killed before the answer got out.
    ASSERT_GE(events, 1 + acknowledged);
    ASSERT_LE(events, 1 + acknowledged + static_cast<std::size_t>(kills));
    for (const std::string& want : expected) {
      ASSERT_NE(v.out.find(want), std::string::npos) << "lost: " << want;
    }

    // The carrier opens; every object and reference file decrypts and checks, and every other
    // file is a temporary file that no reader lists.
    auto car = carrier::Carrier::Open(std::make_shared<carrier::FS>(carrierDir), kPass);
    ASSERT_TRUE(car.has_value()) << car.error().Text();
    std::size_t objects = 0;
    auto each = car->Each([&](const frame::ID&, ByteView) -> Status {
      ++objects;
      return {};
    });
    ASSERT_TRUE(each.has_value()) << each.error().Text();
    auto refs = car->Refs();
    ASSERT_TRUE(refs.has_value()) << refs.error().Text();
    ASSERT_EQ(refs->size(), 1u);
    std::size_t files = 0;
    temps = 0;
    for (const auto& f : fs::recursive_directory_iterator(carrierDir)) {
      if (!f.is_regular_file()) continue;
      if (f.path().filename().string().starts_with(".vask-tmp-")) {
        ++temps;
      } else {
        ++files;
      }
    }
    ASSERT_EQ(files, 1 + objects + refs->size()) << "a file that is neither object nor reference";
    ASSERT_GE(objects, events);
  }
  double secs = std::chrono::duration<double>(Clock::now() - began).count();
  std::string steps;
  for (const auto& [s, n] : byStep) steps += " " + s + "=" + std::to_string(n);
  std::cout << "soak: " << kills << " kills (" << selfKills << " at a write step:" << steps << "; "
            << kills - selfKills << " at random moments), " << completed << " runs completed, "
            << acknowledged << " acknowledged notes, none lost; " << temps
            << " temporary files left behind, read by nobody; in " << secs << " s (seed " << seed
            << ")\n";
  EXPECT_GE(kills, target);
}

}  // namespace
}  // namespace vask
