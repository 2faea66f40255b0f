// The passphrase and questions on the terminal device.
#include "app/passphrase.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/disk.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"

namespace vask::app {

std::string ttyDevice = "/dev/tty";

namespace {

// A passphrase file larger than this is refused rather than read without end.
constexpr std::size_t kMaxPassphraseFile = 1 << 20;
// How long a pipe named as the passphrase file may take to give its passphrase.
constexpr std::chrono::seconds kPipeWait{10};

// Writes everything it can; the terminal's write errors are not worth failing a question.
void writeAll(int fd, std::string_view s) { (void)WriteAll(fd, s); }

// Appends bytes to a secret without leaving an unwiped copy behind: the old buffer is
// wiped when it is replaced.
void append(crypto::Secret& s, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  crypto::Secret grown(s.size() + n);
  if (!s.empty()) std::memcpy(grown.data(), s.data(), s.size());
  std::memcpy(grown.data() + s.size(), p, n);
  s = std::move(grown);
}

// The secret without its trailing carriage returns and line feeds.
crypto::Secret trimLineEnds(const crypto::Secret& s) {
  std::size_t n = s.size();
  while (n > 0 && (s.data()[n - 1] == '\r' || s.data()[n - 1] == '\n')) --n;
  return crypto::Secret(s.View().first(n));
}

// What was typed after the last Escape of a hidden answer: Escape clears the answer, so it and
// everything before it are dropped, with the rest of a sequence it begins (an arrow or a
// function key sends one), so that no part of a key ever lands in a passphrase.
crypto::Secret afterEscape(const crypto::Secret& s) {
  std::string_view t = s.Text();
  const std::size_t esc = t.rfind('\x1b');
  if (esc == std::string_view::npos) return crypto::Secret(t);
  std::size_t i = esc + 1;
  if (i < t.size() && (t[i] == '[' || t[i] == 'O')) {
    const bool csi = t[i] == '[';
    ++i;
    while (csi && i < t.size() && t[i] >= 0x20 && t[i] <= 0x3F) ++i;
    if (i < t.size()) ++i;  // the final byte
  }
  return crypto::Secret(t.substr(i));
}

// Reads one line, up to and including the first line feed. An error or the end of input
// before any byte is an error; after some bytes, what was read is the answer.
Result<crypto::Secret> readLine(int fd) {
  crypto::Secret buf(4096);
  crypto::Secret line;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (line.empty()) return Fail(ErrnoError("read " + ttyDevice, errno));
      return line;
    }
    if (n == 0) {
      if (line.empty()) return Failf("no answer came from the terminal");
      return line;
    }
    auto got = static_cast<std::size_t>(n);
    auto* nl = static_cast<std::uint8_t*>(std::memchr(buf.data(), '\n', got));
    if (nl != nullptr) {
      append(line, buf.data(), static_cast<std::size_t>(nl - buf.data()) + 1);
      return line;
    }
    append(line, buf.data(), got);
  }
}

// What a path holds that can never hold a passphrase, or empty when it can: a regular file
// or a pipe (a named one, or one handed over as /dev/fd/N by a process substitution).
std::string_view neverAPassphrase(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return {};
}

// Bytes read into secure memory, which grows by doubling; the old buffer is wiped as it goes.
struct secretBuffer {
  crypto::Secret buf;
  std::size_t len = 0;

  // Room for at least n more bytes.
  std::span<std::uint8_t> room(std::size_t n) {
    if (buf.size() - len < n) {
      crypto::Secret grown(std::max(buf.size() * 2, len + n));
      if (len > 0) std::memcpy(grown.data(), buf.data(), len);
      buf = std::move(grown);
    }
    return buf.Span().subspan(len);
  }
  crypto::Secret take() const { return buf.First(len); }
};

Result<crypto::Secret> readPassphraseFile(const std::string& path) {
  // The path is opened as named, so that /dev/fd/N reaches the pipe it stands for, and without
  // waiting: opening a named pipe that has no writer would otherwise block for ever. What can
  // never hold a passphrase is refused before it is opened (opening a device may do things).
  auto refuse = [&](mode_t mode) -> Status {
    if (auto what = neverAPassphrase(mode); !what.empty()) {
      return Failf("the passphrase file %s is %s; I read a passphrase only from a file or a pipe",
                   path, what);
    }
    return {};
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  VASK_CHECK(refuse(st.st_mode));
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(ErrnoError("open " + path, errno));
  // What was opened is what is read: the path may have changed since it was looked at.
  if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  VASK_CHECK(refuse(st.st_mode));
  const bool pipe = S_ISFIFO(st.st_mode);
  if (!pipe && static_cast<std::uint64_t>(st.st_size) > kMaxPassphraseFile) {
    return Fail(Errorf("%s: %w", path, errFileTooLarge));
  }

  // A pipe is waited on for at most kPipeWait, all told: nothing in that time is a refusal;
  // a writer that gave something but keeps the pipe open past it gives what it wrote. A pipe
  // is read only once it says it has data or its writer has gone: one that no writer has
  // opened yet reads as ended at once.
  const auto deadline = std::chrono::steady_clock::now() + kPipeWait;
  secretBuffer content;
  for (bool ended = false; !ended;) {
    if (pipe) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (content.len > 0) break;
        return Failf("the passphrase file %s gave nothing to read within %d seconds", path,
                     static_cast<std::int64_t>(kPipeWait.count()));
      }
      pollfd p{f.fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) return Fail(ErrnoError("poll " + path, errno));
      if (ready <= 0) continue;
    }
    for (;;) {
      std::span<std::uint8_t> room = content.room(4096);
      ssize_t n = ::read(f.fd, room.data(), room.size());
      if (n > 0) {
        content.len += static_cast<std::size_t>(n);
        if (content.len > kMaxPassphraseFile) {
          return Fail(Errorf("%s: %w", path, errFileTooLarge));
        }
        continue;
      }
      if (n == 0) {
        ended = true;  // the end of the file, or the last writer has gone
        break;
      }
      if (errno == EINTR) continue;
      if (pipe && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // wait for more
      return Fail(ErrnoError("read " + path, errno));
    }
  }
  crypto::Secret got = content.take();
  return trimLineEnds(got);
}

// While a hidden answer is read, control-C (or SIGTERM, or a closed terminal window) must not
// leave the terminal without its echo:
// the handler puts back the settings from before the echo was turned off, ends the line the person
// was typing on, and ends the program with status 1. It uses only async-signal-safe calls.
volatile sig_atomic_t hiddenTty = -1;
volatile sig_atomic_t quietInterrupt = 0;
struct termios beforeHush;

extern "C" void interruptedWhileHidden(int sig) {
  int fd = hiddenTty;
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &beforeHush);
    (void)!::write(fd, "\n", 1);
  }
  // At the gate control-C declines, as "no" does: nothing was chosen and nothing opened.
  if (sig == SIGINT && quietInterrupt != 0) {
    static constexpr char kNothing[] = "nothing chosen; nothing opened\n";
    (void)!::write(STDERR_FILENO, kNothing, sizeof kNothing - 1);
    ::_exit(0);
  }
  ::_exit(1);
}

// Holds the handler for the life of one hidden question.
class interruptGuard {
 public:
  explicit interruptGuard(int tty) {
    if (::tcgetattr(tty, &beforeHush) != 0) return;
    hiddenTty = tty;
    struct sigaction sa {};
    sa.sa_handler = interruptedWhileHidden;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) armed_[i] = ::sigaction(kSignals[i], &sa, &old_[i]) == 0;
  }
  ~interruptGuard() {
    for (int i = 0; i < 3; ++i) {
      if (armed_[i]) ::sigaction(kSignals[i], &old_[i], nullptr);
    }
    hiddenTty = -1;
  }
  interruptGuard(const interruptGuard&) = delete;
  interruptGuard& operator=(const interruptGuard&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  struct sigaction old_[3]{};
  bool armed_[3] = {false, false, false};
};

}  // namespace

bool hush(int tty) {
  termios t{};
  if (::tcgetattr(tty, &t) != 0) return false;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return ::tcsetattr(tty, TCSANOW, &t) == 0;
}

void speak(int tty) {
  termios t{};
  if (::tcgetattr(tty, &t) != 0) return;
  t.c_lflag |= ECHO;
  (void)::tcsetattr(tty, TCSANOW, &t);
}

Result<crypto::Secret> fromTTY(std::string_view prompt, bool hide) {
  Fd tty{::open(ttyDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (tty.fd < 0) {
    if (hide) {
      return Failf(
          "a passphrase is needed and there is no terminal to ask on; set "
          "VASK_PASSPHRASE_FILE");
    }
    return Failf("there is no terminal to ask on");
  }
  bool hushed = false;
  std::optional<interruptGuard> guard;
  if (hide) {
    guard.emplace(tty.fd);
    hushed = hush(tty.fd);
    if (!hushed) writeAll(tty.fd, "no \"stty\" here — what you type will be visible.\n");
  }
  writeAll(tty.fd, prompt);
  auto line = readLine(tty.fd);
  if (hushed) {
    speak(tty.fd);
    writeAll(tty.fd, "\n");  // the Enter that ended the answer was not echoed
  }
  if (!line) return Fail(line.error());
  if (hide) return afterEscape(trimLineEnds(*line));
  return trimLineEnds(*line);
}

void interruptChoosesNothing(bool on) { quietInterrupt = on ? 1 : 0; }

Result<crypto::Secret> ask(std::string_view prompt) {
  VASK_TRY(auto answer, fromTTY(prompt, true));
  if (answer.empty()) return Failf("no passphrase was given");
  return answer;
}

Result<crypto::Secret> Passphrase() {
  const char* file = std::getenv("VASK_PASSPHRASE_FILE");
  if (file != nullptr && *file != '\0') return readPassphraseFile(file);
  char* env = std::getenv("VASK_PASSPHRASE");
  if (env != nullptr && *env != '\0') {
    // Straight from the environment into secure memory, byte by byte: no buffer on the way,
    // not even a short string's, that would outlive this call.
    const std::size_t n = std::strlen(env);
    crypto::Secret pass(n);
    for (std::size_t i = 0; i < n; ++i) pass.data()[i] = static_cast<std::uint8_t>(env[i]);
    // Once read, the passphrase leaves the environment: the variable is removed, so that no
    // child process inherits it, and its whole "name=value" entry is then wiped where it lies
    // (the process's own copy of the environment, which /proc/self/environ shows).
    constexpr std::string_view kEntry = "VASK_PASSPHRASE=";
    char* entry = env - kEntry.size();
    ::unsetenv("VASK_PASSPHRASE");
    if (std::string_view(entry, kEntry.size()) == kEntry) {
      crypto::Wipe(entry, kEntry.size() + n);
    } else {
      crypto::Wipe(env, n);
    }
    return pass;
  }
  return ask("passphrase: ");
}

}  // namespace vask::app
