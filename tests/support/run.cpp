/*
 * Runs one command as a child process joined to this one by three pipes. A single poll loop feeds
 * standard input through a non-blocking pipe while it drains standard output and standard error,
 * so no full pipe can stall the others. The loop ends when both output pipes reach end of file, or
 * when the deadline passes. Afterwards the child is reaped, and its status and running time go
 * into the Outcome. When the harness's own system calls fail, it throws std::runtime_error with
 * errno's text.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vask::support {

namespace {

// Must run straight after the failing call so that errno still belongs to it.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Only the input pipe is made non-blocking. A write to a slow reader then gives EAGAIN instead of
// stalling the loop that drains output.
void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  check(flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
}

}  // namespace

Outcome run(const Command& c) {
  // A child that stops reading its input must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  // argv[0] is also the path given to execve. All strings are built before fork, so the child only
  // indexes into them.
  std::vector<std::string> argStore{c.program};
  argStore.insert(argStore.end(), c.args.begin(), c.args.end());
  std::map<std::string, std::string> env = c.env;
  if (!env.contains("PATH")) {
    const char* p = std::getenv("PATH");
    env["PATH"] = p != nullptr ? p : "/usr/bin:/bin";
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  // O_CLOEXEC keeps every pipe end out of the exec'd program. Only the dup2 copies on 0, 1 and 2
  // survive, because dup2 does not copy the flag.
  check(::pipe2(inPipe, O_CLOEXEC) == 0 && ::pipe2(outPipe, O_CLOEXEC) == 0 &&
            ::pipe2(errPipe, O_CLOEXEC) == 0,
        "pipe");
  int inFile = -1;
  if (c.inputFile) {
    inFile = ::open(c.inputFile->c_str(), O_RDONLY | O_CLOEXEC);
    check(inFile >= 0, "open input");
  }

  // Timing starts before fork, so the deadline, killAt and ms are all measured from this point.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    if (::dup2(inFile >= 0 ? inFile : inPipe[0], 0) < 0 || ::dup2(outPipe[1], 1) < 0 ||
        ::dup2(errPipe[1], 2) < 0) {
      ::_exit(126);
    }
    if (!c.dir.empty() && ::chdir(c.dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent must close the child's ends. Otherwise its own copy of outPipe[1] or errPipe[1]
  // would keep end of file from ever arriving.
  if (inFile >= 0) ::close(inFile);

  int inFd = inPipe[1];
  // With nothing to write, the pipe is closed at once, so the child's first read sees end of file.
  if (c.inputFile || c.in.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    setNonBlocking(inFd);
  }

  Outcome o;
  std::size_t written = 0;
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = start + std::chrono::seconds(c.timeoutSeconds);
  bool sentKill = false;
  auto killAt = start + std::chrono::milliseconds(c.killAfterMs);
  while (outFd >= 0 || errFd >= 0) {
    // The loop carries on after this kill. It ends once the pipes close.
    if (c.killAfterMs >= 0 && !sentKill && std::chrono::steady_clock::now() >= killAt) {
      ::kill(pid, SIGKILL);
      sentKill = true;
    }
    pollfd fds[3];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    auto now = std::chrono::steady_clock::now();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // When time runs out, the child is killed and reading stops. Whatever is still open is closed
    // below, and the child is reaped as usual.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      o.timedOut = true;
      break;
    }
    // Caps poll's wait at killAt. The extra millisecond makes up for truncation to whole
    // milliseconds. For example, with killAfterMs 200 and 150.4 ms elapsed, poll waits at most 50
    // ms.
    if (c.killAfterMs >= 0 && !sentKill) {
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(killAt - now) +
                                std::chrono::milliseconds(1));
    }
    int r = ::poll(fds, n, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    check(r >= 0, "poll");
    for (int i = 0; i < n; ++i) {
      // revents may also hold POLLHUP or POLLERR. These fall through to the write or read below,
      // which notices the end.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        // A partial write only advances `written`; the next POLLOUT sends the rest.
        ssize_t w = ::write(inFd, c.in.data() + written, c.in.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Done, or the child closed its input (EPIPE): either way no more to give.
        if (written == c.in.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::string& sink = fds[i].fd == outFd ? o.out : o.err;
      // A read of 0 (end of file) or a hard error closes that pipe and drops it from later poll
      // sets.
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);

  int st = 0;
  // Retries on EINTR; any other waitpid error throws.
  while (::waitpid(pid, &st, 0) < 0) {
    check(errno == EINTR, "waitpid");
  }
  o.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
  // A death by signal is reported the way shells do, for example 137 for SIGKILL.
  if (WIFSIGNALED(st)) o.status = 128 + WTERMSIG(st);
  return o;
}

}  // namespace vask::support
