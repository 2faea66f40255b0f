#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/format.h"

namespace vask {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

void KillPointForTests(std::string_view step) {
  struct plan {
    std::string step;
    long n = 0;
  };
  static const plan p = [] {
    plan out;
    const char* v = std::getenv("VASK_TEST_KILL_AT");
    std::string_view s = v != nullptr ? v : "";
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return out;
    out.step = std::string(s.substr(0, colon));
    out.n = std::strtol(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
    return out;
  }();
  static std::atomic<long> seen{0};
  if (p.n <= 0 || step != p.step) return;
  if (seen.fetch_add(1) + 1 == p.n) ::kill(::getpid(), SIGKILL);
}

namespace {

Status WriteAll(int fd, ByteView data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string RandomSuffix() {
  static std::random_device rd;
  static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(alnum[rd() % 36]);
  return s;
}

}  // namespace

Error ErrnoError(const std::string& what, int err) {
  if (err == ENOENT) return Error::FromErrno(errFileNotFound.Text() + ": " + what, err, &errFileNotFound);
  const Error* kind = nullptr;
  if (err == ENOSPC || err == EDQUOT) kind = &errNoSpace;
  if (err == EROFS) kind = &errReadOnly;
  return Error::FromErrno(what + ": " + std::strerror(err), err, kind);
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Failf("%s: not a folder", path);
  }
  std::string parent = Parent(path);
  if (parent != path && parent != "." && parent != "/") VASK_CHECK(MakeDirs(parent));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + path, errno));
  }
  // mkdir is subject to the umask; make the mode exact.
  ::chmod(path.c_str(), 0700);
  return {};
}

Result<Bytes> ReadFileLimited(const std::string& path, std::size_t limit) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail(ErrnoError("open " + path, errno));
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return Failf("%w: %s (%d > %d)", errFileTooLarge, path, static_cast<std::int64_t>(st.st_size),
                 limit);
  }
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + off, out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path, errno));
    }
    if (n == 0) return Failf("read %s: short read", path);
    off += static_cast<std::size_t>(n);
  }
  return out;
}

Status SyncDir(const std::string& path) {
  Fd d{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return Fail(ErrnoError("open " + path, errno));
  if (::fsync(d.fd) != 0) return Fail(ErrnoError("fsync " + path, errno));
  return {};
}

Status WriteFileAtomic(const std::string& path, ByteView data, const std::string& tmpPrefix,
                       const AtomicWriteHooks* hooks) {
  std::string dir = Parent(path);
  VASK_CHECK(MakeDirs(dir));
  std::string tmp;
  Fd f;
  for (int tries = 0; tries < 100 && f.fd < 0; ++tries) {
    tmp = dir + "/" + tmpPrefix + RandomSuffix();
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd < 0 && errno != EEXIST) return Fail(ErrnoError("create " + tmp, errno));
  }
  if (f.fd < 0) return Failf("create %s: no free temporary name", dir);
  auto step = [&](const char* name) -> Status {
    KillPointForTests(name);
    if (hooks != nullptr && hooks->before) return hooks->before(name);
    return {};
  };
  Status st = [&]() -> Status {
    ::fchmod(f.fd, 0600);
    VASK_CHECK(step("write"));
    VASK_CHECK(WriteAll(f.fd, data));
    VASK_CHECK(step("fsync"));
    if (::fsync(f.fd) != 0) return Fail(ErrnoError("fsync " + tmp, errno));
    if (::close(f.Release()) != 0) return Fail(ErrnoError("close " + tmp, errno));
    VASK_CHECK(step("rename"));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename " + path, errno));
    return {};
  }();
  if (!st) {
    if (f.fd >= 0) ::close(f.Release());
    ::unlink(tmp.c_str());
    return st;
  }
  KillPointForTests("synced");
  (void)SyncDir(dir);
  return {};
}

Status CreateExclusive(const std::string& path, ByteView data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (f.fd < 0) return Fail(ErrnoError("create " + path, errno));
  ::fchmod(f.fd, 0600);
  Status st = WriteAll(f.fd, data);
  if (st && ::fsync(f.fd) != 0) st = Fail(ErrnoError("fsync " + path, errno));
  if (!st) {
    ::close(f.Release());
    ::unlink(path.c_str());
    return st;
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(ErrnoError("open " + path, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace vask
