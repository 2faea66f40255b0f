/*
 * Runs a program on the slave side of a pseudo-terminal while this process holds the master. The
 * constructor forks the child with a built environment and records the master's settings; waitFor
 * and wait read the master into one growing transcript, seen_. waitFor only looks past the end of
 * its last match, and wait drains the output before reaping. The destructor kills and reaps any
 * child that wait did not reap.
 */
#include "support/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace vask::support {

Pty::Pty(const std::string& dir, std::vector<std::string> args,
         std::map<std::string, std::string> env, int cols, int rows, const std::string& program) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  // PATH and TERM are added only when the caller gave none; PATH falls back to /usr/bin:/bin when
  // the test process has none either.
  if (!env.contains("PATH")) env["PATH"] = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (!env.contains("TERM")) env["TERM"] = "dumb";
  // The window size is passed only when both sides are positive, so 0 leaves the terminal's
  // default size.
  pid_ = ::forkpty(&master_, nullptr, nullptr, cols > 0 && rows > 0 ? &ws : nullptr);
  if (pid_ == 0) {
    // In the child, 126 marks a folder that could not be entered and 127 an exec that failed.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // These settings are the baseline that settingsKept compares against. They are taken only when
  // the fork succeeded.
  if (pid_ > 0) ::tcgetattr(master_, &before_);
}

Pty::~Pty() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool Pty::waitFor(const std::string& want, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Searching from from_ means text matched by an earlier call cannot satisfy this one. For
  // example, with "ok ok" seen, two waits for "ok" end at 2 and then 5, and a third wait must read
  // more.
  while (seen_.find(want, from_) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    // A time-out, a poll error, or a read of end of file or failure (as when the child has ended)
    // all give false.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
  }
  from_ = seen_.find(want, from_) + want.size();
  return true;
}

void Pty::type(const std::string& s) {
  ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

void Pty::resize(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

void Pty::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int Pty::wait() {
  char buf[4096];
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // Reads until five quiet seconds pass or the slave side is gone.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    seen_.append(buf, static_cast<std::size_t>(n));
  }
  int st = 0;
  if (::waitpid(pid_, &st, 0) != pid_) return -1;
  // Set only after a successful waitpid, so the destructor never kills a pid that is already
  // reaped.
  reaped_ = true;
  if (WIFSIGNALED(st)) killedBy_ = WTERMSIG(st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool Pty::settingsKept() const {
  termios now{};
  if (::tcgetattr(master_, &now) != 0) return false;
  return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag &&
         now.c_cflag == before_.c_cflag && now.c_lflag == before_.c_lflag &&
         std::equal(now.c_cc, now.c_cc + NCCS, before_.c_cc);
}

bool Pty::echoing() const {
  termios now{};
  return ::tcgetattr(master_, &now) == 0 && (now.c_lflag & ECHO) != 0;
}

}  // namespace vask::support
