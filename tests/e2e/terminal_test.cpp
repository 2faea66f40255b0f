// The built vask-shell on a pseudo-terminal: the passphrase is asked on the terminal with
// echo off, the line surface greets and prompts, and "go" leaves with status 0.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vask::e2e {
namespace {

// A child process on the slave side of a pseudo-terminal; the test holds the master.
class Terminal {
 public:
  Terminal(const std::string& dir, std::vector<std::string> args) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      std::vector<std::string> env = {"PATH=" + path, "TERM=dumb"};
      std::vector<char*> argv{const_cast<char*>(kShell.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kShell.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until the screen so far holds `want`, or fails after a time-out.
  bool waitFor(const std::string& want, int seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seen_.find(want, from_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    from_ = seen_.find(want, from_) + want.size();
    return true;
  }
  void type(const std::string& s) {
    ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size());
  }
  // Waits for the child; its exit status, or -1.
  int wait() {
    // Drain what is left so the child never blocks on a full terminal.
    char buf[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
  std::size_t from_ = 0;
};

TEST(Terminal, AsksThePassphraseHiddenThenGreetsAndLeaves) {
  TempDir t;
  const std::string pass = "tty-Only-Passphrase";
  {
    // On a terminal the gate makes the vault; -plain then gives the line surface.
    Terminal term(t.path(), {"-plain", "v"});
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.waitFor("Make it, and your Vask in it? [y/N] ")) << term.seen();
    term.type("y\n");
    ASSERT_TRUE(term.waitFor("how much room do you set aside for it?")) << term.seen();
    term.type("\n");
    ASSERT_TRUE(term.waitFor("choose a passphrase — there is no recovery without it: "))
        << term.seen();
    term.type(pass + "\n");
    ASSERT_TRUE(term.waitFor("the same passphrase again: ")) << term.seen();
    term.type(pass + "\n");
    ASSERT_TRUE(term.waitFor("the name Vask will know you by: ")) << term.seen();
    term.type("home\n");
    ASSERT_TRUE(term.waitFor("vask — your event ledger.  vault: " + t.path() + "/v"))
        << term.seen();
    ASSERT_TRUE(term.waitFor("\"?\" lists the sentences. \"go\" leaves.")) << term.seen();
    ASSERT_TRUE(term.waitFor("? ")) << term.seen();
    term.type("see the ledger\n");
    ASSERT_TRUE(term.waitFor("1 event, 1 head, all verified.")) << term.seen();
    term.type("go\n");
    ASSERT_TRUE(term.waitFor("gone. The ledger is closed, everything where it was."))
        << term.seen();
    EXPECT_EQ(term.wait(), 0) << term.seen();
    // Echo was off while the passphrase was typed.
    EXPECT_EQ(term.seen().find(pass), std::string::npos) << term.seen();
  }
  // The passphrase typed on the terminal is the one that seals the ledger.
  Command c;
  c.args = {t / "v", "-c", "see the ledger"};
  c.env = {{"VASK_PASSPHRASE", pass}};
  Outcome o = run(c);
  EXPECT_EQ(o.out, "1 event, 1 head, all verified.\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace vask::e2e
