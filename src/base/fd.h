// File descriptors: one owner that closes it, and one write that writes everything.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace vask {

// Owns a file descriptor (or none, -1) and closes it when it dies, unless it was let go with
// Release. One thread at a time.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes all of `s` to `fd`, retrying after a partial write or a signal. Gives 0 once all of
// it is written, else the errno of the write that stopped it (EIO for one that wrote nothing).
// Only async-signal-safe calls: a signal handler may use it.
inline int WriteAll(int fd, std::string_view s) noexcept {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vask
