#include "tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

extern char** environ;

namespace vask::tui {

const std::map<Role, RGB> roleColours = {
    {roleAccent, {46, 90, 172}},  {roleWaiting, {217, 152, 0}},   {roleSettled, {0, 155, 149}},
    {roleCaution, {196, 70, 45}}, {roleAuthority, {91, 127, 44}}, {roleLineage, {139, 88, 184}},
};

void paintTo(std::string& out, std::string_view text, Role role, bool bold, bool colour) {
  if (!colour) {
    out += text;
    return;
  }
  std::string codes;
  if (bold) codes = "1";
  if (role == roleMuted) {
    if (!codes.empty()) codes += ";";
    codes += "2";
  } else if (auto it = roleColours.find(role); it != roleColours.end()) {
    if (!codes.empty()) codes += ";";
    codes += Sprintf("38;2;%d;%d;%d", it->second.R, it->second.G, it->second.B);
  }
  if (codes.empty()) {
    out += text;
    return;
  }
  out += "\033[";
  out += codes;
  out += "m";
  out += text;
  out += "\033[0m";
}

std::string paint(std::string_view text, Role role, bool bold, bool colour) {
  std::string out;
  paintTo(out, text, role, bold, colour);
  return out;
}

bool isTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

namespace {

// Output beyond this is read and dropped: stty never writes that much.
constexpr std::size_t kCaptureLimit = 1 << 16;

// A close-on-exec pipe whose ends are above the standard descriptors, so that the
// redirections in the child cannot clobber them.
bool highPipe(int fds[2]) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fds[i] = p[i];
    if (p[i] <= 2) {
      fds[i] = fcntl(p[i], F_DUPFD_CLOEXEC, 3);
      close(p[i]);
    }
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
  }
  return false;
}

// Reads both pipes until both are closed.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* dest[2] = {&out, &err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::size_t room = kCaptureLimit - std::min(kCaptureLimit, dest[i]->size());
      dest[i]->append(buf, std::min(room, static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace

Result<std::string> stty(int fd, const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (!highPipe(outPipe)) {
    int e = errno;
    return Fail(Error::FromErrno(Sprintf("stty: %s", std::strerror(e)), e));
  }
  if (!highPipe(errPipe)) {
    int e = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    return Fail(Error::FromErrno(Sprintf("stty: %s", std::strerror(e)), e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = posix_spawn_file_actions_adddup2(&actions, fd, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back("stty");
  for (const std::string& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (rc == 0) rc = posix_spawnp(&pid, "stty", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  std::string out, err;
  if (rc == 0) drain(outPipe[0], errPipe[0], out, err);
  close(outPipe[0]);
  close(errPipe[0]);

  std::string failure;
  int failedErrno = 0;  // kept as data when a system call failed
  if (rc != 0) {
    failedErrno = rc;
    failure = Sprintf("stty: %s", std::strerror(rc));
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        failedErrno = errno;
        failure = Sprintf("stty: %s", std::strerror(failedErrno));
        break;
      }
    }
    if (failure.empty()) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        failure = Sprintf("exit status %d", WEXITSTATUS(status));
      } else if (WIFSIGNALED(status)) {
        failure = Sprintf("signal: %s", strsignal(WTERMSIG(status)));
      }
    }
  }
  if (!failure.empty()) {
    std::string_view text = TrimSpace(err);
    return Fail(Error::FromErrno(text.empty() ? failure : std::string(text), failedErrno));
  }
  return std::string(TrimSpace(out));
}

Result<std::function<void()>> raw(int fd) {
  auto saved = stty(fd, {"-g"});
  if (!saved) {
    return Fail(Error::New("could not read the terminal's settings: " + saved.error().Text()));
  }
  auto set = stty(fd, {"raw", "-echo", "min", "0", "time", "1"});
  if (!set) {
    return Fail(Error::New("could not put the terminal in raw mode: " + set.error().Text()));
  }
  std::string settings = std::move(*saved);
  return std::function<void()>([fd, settings] { (void)stty(fd, {settings}); });
}

namespace {

// A decimal integer, the whole text and nothing else.
bool readInt(std::string_view t, int& v) {
  if (t.empty()) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

std::vector<std::string_view> words(std::string_view t) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < t.size()) {
    while (i < t.size() && space(t[i])) ++i;
    std::size_t start = i;
    while (i < t.size() && !space(t[i])) ++i;
    if (i > start) out.push_back(t.substr(start, i - start));
  }
  return out;
}

}  // namespace

Size size(int fd) {
  if (auto got = stty(fd, {"size"})) {
    auto w = words(*got);
    int rows = 0, cols = 0;
    if (w.size() == 2 && readInt(w[0], rows) && readInt(w[1], cols) && rows > 0 && cols > 0) {
      return Size{cols, rows, true};
    }
  }
  const char* c = std::getenv("COLUMNS");
  const char* l = std::getenv("LINES");
  Size out;
  bool okc = c != nullptr && readInt(c, out.columns);
  bool okl = l != nullptr && readInt(l, out.rows);
  out.ok = okc && okl && out.columns >= 1 && out.rows >= 1;
  return out;
}

Detected detect(int in, int out) {
  Detected d;
  Size sz = size(in);
  if (sz.ok) {
    d.columns = sz.columns;
    d.rows = sz.rows;
  }
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  if ((noColor != nullptr && *noColor != '\0') ||
      (term != nullptr && std::string_view(term) == "dumb")) {
    d.colour = false;
  } else {
    d.colour = isTerminal(out);
  }
  return d;
}

}  // namespace vask::tui
