// Disk room: free room from "df -Pk", and the reservation written into a genesis.
#include "shell/reserve.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "size/size.h"

extern char** environ;

namespace vask::shell {
namespace {

// More output than this from df is not the one line of figures we ask for.
constexpr std::size_t kMaxDfOutput = 1 << 16;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The folder that holds a path, as the path would be cleaned: "a/b" gives "a", "a" gives
// ".", "/a" and "/" give "/".
std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent.empty() ? "/" : parent;
}

// Runs "df -Pk <path>" and returns its standard output when it exits 0.
std::optional<std::string> runDf(const std::string& path) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A path is only ever an argument; one that begins with "-" is made "./-..." so that df
  // cannot take it for an option.
  std::string arg = (!path.empty() && path.front() == '-') ? "./" + path : path;
  char prog[] = "df";
  char opt[] = "-Pk";
  char* argv[] = {prog, opt, arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "df", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return std::nullopt;
  }
  std::string out;
  bool tooMuch = false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxDfOutput) {
      tooMuch = true;  // keep draining so that df can finish
      continue;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (tooMuch || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> freeFromDf(std::string_view out) {
  out = TrimSpace(out);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = out.find('\n', start);
    lines.push_back(out.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.size() < 2) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view last = lines.back();
  for (std::size_t i = 0; i < last.size();) {
    while (i < last.size() && isBlank(last[i])) ++i;
    std::size_t j = i;
    while (j < last.size() && !isBlank(last[j])) ++j;
    if (j > i) fields.push_back(last.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 4) return std::nullopt;
  std::string_view f = fields[3];
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  std::int64_t blocks = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), blocks);
  if (f.empty() || ec != std::errc() || p != f.data() + f.size()) return std::nullopt;
  // df shows a negative figure when the space set aside for the system is in use: no room.
  if (blocks < 0) return 0;
  if (blocks > std::numeric_limits<std::int64_t>::max() / 1024) return std::nullopt;
  return blocks * 1024;
}

std::optional<std::string> nearestExisting(const std::string& path) {
  std::string p = path.empty() ? "." : path;
  struct stat st;
  while (::stat(p.c_str(), &st) != 0) {
    std::string parent = parentOf(p);
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
  return p;
}

std::optional<std::int64_t> freeOn(const std::string& path) {
  auto p = nearestExisting(path);
  if (!p) return std::nullopt;
  auto out = runDf(*p);
  if (!out) return std::nullopt;
  return freeFromDf(*out);
}

std::int64_t reservationIn(ByteView payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;  // the sentence alone
  text.remove_prefix(nl + 1);
  constexpr std::string_view kReserving = "reserving ";
  for (;;) {
    nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    if (line.starts_with(kReserving)) {
      auto n = size::Parse(line.substr(kReserving.size()));
      if (n) return *n;
    }
    if (nl == std::string_view::npos) return 0;
    text.remove_prefix(nl + 1);
  }
}

std::string reservingLine(std::int64_t n) {
  std::string written = size::Write(n);
  if (auto back = size::Parse(written); back && *back == n) return "reserving " + written;
  return "reserving " + std::to_string(n) + " bytes";
}

}  // namespace vask::shell
