// What the running program keeps to itself: a session stopped by a crash or by a quit signal
// (control-\ on a terminal) leaves no core file, and its secrets are locked in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "zebra-quokka-4711-secret";

// A line surface running in the background, in a working folder of its own, with core files
// allowed as far as its starter can allow them.
class Running {
 public:
  Running(const std::string& dir, const std::string& vault, const std::string& passphrase = kPass) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
      (void)::setrlimit(RLIMIT_CORE, &unlimited);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      std::string pass = "VASK_PASSPHRASE=" + passphrase, home = "HOME=" + dir;
      char* envp[] = {pass.data(), home.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      char* argv[] = {const_cast<char*>(kShell.c_str()), const_cast<char*>(vault.c_str()), nullptr};
      ::execve(kShell.c_str(), argv, envp);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
    ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // Says a line and waits (at most a minute) until the output holds `until`.
  std::string say(const std::string& line, const std::string& until) {
    EXPECT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (got_.find(until) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

  // Stops it with the signal; gives its wait status.
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string got_;
};

// A field of /proc/<pid>/status in kB, or -1.
long statusKB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The line of /proc/<pid>/limits about core files.
std::string coreLimit(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Max core file size")) return line;
  }
  return "";
}

// How often the text lies in the process's readable memory outside the mappings that are left
// out of core dumps; nullopt when this process may not read that memory.
std::optional<int> strayCopies(pid_t pid, const std::string& text) {
  const std::string proc = "/proc/" + std::to_string(pid);
  int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return std::nullopt;
  std::ifstream smaps(proc + "/smaps");
  std::string line;
  struct area {
    std::uintptr_t lo = 0, hi = 0;
    bool readable = false;
    bool dd = false;
  };
  std::vector<area> areas;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi >> perms && dash == '-' && perms.size() == 4) {
      areas.push_back({lo, hi, perms[0] == 'r', false});
    } else if (!areas.empty() && line.starts_with("VmFlags:")) {
      areas.back().dd = (line + " ").find(" dd ") != std::string::npos;
    }
  }
  int found = 0;
  bool readAny = false;
  for (const area& a : areas) {
    if (!a.readable || a.dd) continue;
    std::string bytes(a.hi - a.lo, '\0');
    ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(a.lo));
    if (n <= 0) continue;
    readAny = true;
    bytes.resize(static_cast<std::size_t>(n));
    for (std::size_t at = bytes.find(text); at != std::string::npos;
         at = bytes.find(text, at + 1)) {
      ++found;
    }
  }
  ::close(mem);
  if (!readAny) return std::nullopt;
  return found;
}

std::vector<std::string> coresIn(const std::string& dir) {
  std::vector<std::string> cores;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("core")) cores.push_back(e.path());
  }
  return cores;
}

class Memory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    Command c;
    c.args = {vault(), "-c", "open a new ledger named home"};
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", shared_->path()}};
    Outcome o = run(c);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::string vault() { return shared_->path() + "/v"; }
  static TempDir* shared_;
};
TempDir* Memory::shared_ = nullptr;

// Stopped by a crash or by control-\ while a ledger is open, with core files allowed by its
// starter: no core file is left, and the kernel says it dumped none.
TEST_F(Memory, AStoppedSessionLeavesNoCore) {
#ifdef VASK_DUMPABLE
  GTEST_SKIP() << "sanitizer builds keep their core files";
#endif
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string how;
  std::getline(pattern, how);
  if (how.starts_with("|")) GTEST_SKIP() << "core files go to a program here: " << how;
  for (int sig : {SIGSEGV, SIGQUIT}) {
    TempDir work;
    Running r(work.path(), vault());
    std::string out = r.say("see the ledger\n", "(opened the ledger home)");
    ASSERT_NE(out.find("(opened the ledger home)"), std::string::npos) << out;
    // Secrets are locked in memory, and the limit on core files is nought.
    EXPECT_GT(statusKB(r.pid(), "VmLck"), 0);
    EXPECT_NE(coreLimit(r.pid()).find(" 0 "), std::string::npos) << coreLimit(r.pid());
    // The passphrase is nowhere in its memory but in secure memory (readable here only with
    // the right to trace it).
    if (auto stray = strayCopies(r.pid(), kPass)) {
      EXPECT_EQ(*stray, 0);
    }
    int status = r.stop(sig);
    ASSERT_TRUE(WIFSIGNALED(status)) << sig;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_FALSE(WCOREDUMP(status)) << sig;
    EXPECT_TRUE(coresIn(work.path()).empty()) << sig;
  }
}

// A passphrase short enough to fit in a string's own room is, like a long one, nowhere in the
// session's memory but in secure memory.
TEST_F(Memory, AShortPassphraseLeavesNoStrayCopy) {
#ifdef VASK_DUMPABLE
  // The sanitizers' runtime keeps its own copy of the environment it read at start.
  GTEST_SKIP() << "sanitizer builds keep a copy of the environment";
#endif
  const std::string shortPass = "Qx7-short";
  TempDir work;
  Command make;
  make.args = {work / "v", "-c", "open a new ledger named home"};
  make.env = {{"VASK_PASSPHRASE", shortPass}, {"HOME", work.path()}};
  Outcome o = run(make);
  ASSERT_EQ(o.status, 0) << o.err;
  Running r(work.path(), work / "v", shortPass);
  std::string out = r.say("see the ledger\n", "(opened the ledger home)");
  ASSERT_NE(out.find("(opened the ledger home)"), std::string::npos) << out;
  auto stray = strayCopies(r.pid(), shortPass);
  if (!stray) GTEST_SKIP() << "this process may not read the session's memory";
  EXPECT_EQ(*stray, 0);
}

}  // namespace
}  // namespace vask::e2e
