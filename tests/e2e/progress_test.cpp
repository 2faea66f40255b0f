// The progress line of long work: on a terminal's standard error it shows and is cleared at
// the end, standard output never carries it, and without a terminal nothing extra is written.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "pr0gress-Line-Pass";

// A run whose standard error (and input) is a pseudo-terminal and whose standard output is a
// pipe; gives what each received and the exit status.
struct ttyOutcome {
  std::string tty, out;
  int status = -1;
};

ttyOutcome runOnTerminal(const std::string& dir, std::vector<std::string> args,
                         std::vector<std::string> env) {
  ttyOutcome got;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return got;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  env.push_back("PATH=" + path);
  int master = -1;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 100;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    if (::dup2(pipefd[1], STDOUT_FILENO) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> argv{const_cast<char*>(kShell.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(kShell.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  if (pid < 0) {
    ::close(pipefd[0]);
    return got;
  }
  // Both are read until they end: the terminal gives EIO once the child has gone.
  bool ttyOpen = true, outOpen = true;
  char buf[4096];
  while (ttyOpen || outOpen) {
    pollfd p[2] = {{ttyOpen ? master : -1, POLLIN, 0}, {outOpen ? pipefd[0] : -1, POLLIN, 0}};
    if (::poll(p, 2, 120000) <= 0) break;
    if (p[0].revents) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0)
        got.tty.append(buf, static_cast<std::size_t>(n));
      else
        ttyOpen = false;
    }
    if (p[1].revents) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n > 0)
        got.out.append(buf, static_cast<std::size_t>(n));
      else
        outOpen = false;
    }
  }
  ::close(master);
  ::close(pipefd[0]);
  int st = 0;
  if (ttyOpen || outOpen) ::kill(pid, SIGKILL);
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) got.status = WEXITSTATUS(st);
  return got;
}

class Progress : public ::testing::Test {
 protected:
  Progress() {
    fs::create_directory(tmp / "v");
    // 8 MiB: many chunks, so the line is painted while the file is read.
    std::ofstream f(tmp / "big.bin", std::ios::binary);
    std::string block(64 * 1024, '\0');
    for (int i = 0; i < 128; ++i) {
      for (std::size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>(i * 7 + j);
      f << block;
    }
    support::MakeVault(tmp / "v", kPass, {"open a new ledger named home"});
  }
  // The line shows at once when `now`, so that the test does not depend on the machine's speed.
  std::map<std::string, std::string> env(bool now) {
    std::map<std::string, std::string> e = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}};
    if (now) e["VASK_PROGRESS_DELAY_MS"] = "0";
    return e;
  }
  Outcome bring(const std::string& address, bool now) {
    Command c;
    c.args = {"-library", "L", "v", "-c", "bring ./big.bin to " + address};
    c.env = env(now);
    c.dir = tmp.path();
    return run(c);
  }
  TempDir tmp;
};

const std::regex kBrought("brought it, checked it, wrote it\\. [0-9a-f]{64}\n");

TEST_F(Progress, ABringShowsTheLineOnTheTerminalAndClearsIt) {
  std::vector<std::string> env;
  for (const auto& [k, v] : this->env(true)) env.push_back(k + "=" + v);
  ttyOutcome o =
      runOnTerminal(tmp.path(), {"-library", "L", "v", "-c", "bring ./big.bin to docs"}, env);
  ASSERT_EQ(o.status, 0) << o.tty;
  // Standard output has the reply and nothing of the line.
  EXPECT_TRUE(std::regex_match(o.out, kBrought)) << o.out;
  // The terminal saw the opening and the bringing, each painted over itself and cleared.
  EXPECT_NE(o.tty.find("\ropening home: "), std::string::npos) << o.tty;
  EXPECT_NE(o.tty.find("\rbringing ./big.bin: "), std::string::npos) << o.tty;
  EXPECT_NE(o.tty.find(" of 8.0 MiB\x1b[K"), std::string::npos) << o.tty;
  // The note that follows the opening starts on a cleared line, and the last thing written is
  // the clearing of the line.
  EXPECT_NE(o.tty.find("\r\x1b[K(opened the ledger home)\r\n"), std::string::npos) << o.tty;
  EXPECT_TRUE(o.tty.ends_with("\x1b[K\r\x1b[K")) << o.tty;
}

TEST_F(Progress, WithoutATerminalStandardErrorIsUnchanged) {
  Outcome plain = bring("one", false);
  Outcome now = bring("two", true);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(plain.err, "(opened the ledger home)\n");
  EXPECT_EQ(now.err, plain.err);
  EXPECT_TRUE(std::regex_match(now.out, kBrought)) << now.out;
}

}  // namespace
}  // namespace vask::e2e
