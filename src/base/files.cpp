#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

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

namespace {

// A step and a count taken from the environment variable; n is 0 when it is not set.
struct testPoint {
  std::string step;
  long n = 0;
  std::atomic<long> seen{0};
  explicit testPoint(const char* var) {
    const char* v = std::getenv(var);
    std::string_view s = v != nullptr ? v : "";
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return;
    step = std::string(s.substr(0, colon));
    n = std::strtol(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
  }
  // Whether this arrival at the step is the n-th.
  bool hit(std::string_view at) {
    if (n <= 0 || at != step) return false;
    return seen.fetch_add(1) + 1 == n;
  }
};

}  // namespace

void KillPointForTests(std::string_view step) {
  static testPoint p("VASK_TEST_KILL_AT");
  if (p.hit(step)) ::kill(::getpid(), SIGKILL);
}

Status FailPointForTests(std::string_view step) {
  static testPoint p("VASK_TEST_FAIL_AT");
  if (p.hit(step)) return Fail(ErrnoError(std::string(step), EIO));
  return {};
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
  if (err == ENOENT)
    return Error::FromErrno(errFileNotFound.Text() + ": " + what, err, &errFileNotFound);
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
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return Fail(ErrnoError("mkdir " + path, errno));
  }
  // mkdir is subject to the umask; make the mode exact.
  ::chmod(path.c_str(), 0700);
  // The new folder's name lives in its parent: until the parent is flushed, a power cut can
  // take the folder, and everything later written into it, away.
  return SyncDir(parent.empty() ? std::string(".") : parent);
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
    VASK_CHECK(FailPointForTests(name));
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
  // The new name is in place but not yet durable: a failed flush fails the write.
  VASK_CHECK(FailPointForTests("syncdir"));
  if (hooks != nullptr && hooks->before) VASK_CHECK(hooks->before("syncdir"));
  return SyncDir(dir);
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(o.fd_), tmp_(std::move(o.tmp_)), path_(std::move(o.path_)) {
  o.fd_ = -1;
  o.tmp_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<TempFile> TempFile::Beside(const std::string& path) {
  TempFile t;
  t.path_ = path;
  const std::string dir = Parent(path);
  for (int tries = 0; tries < 100 && t.fd_ < 0; ++tries) {
    std::string tmp = dir + "/.vask-tmp-" + RandomSuffix();
    t.fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (t.fd_ >= 0) {
      t.tmp_ = std::move(tmp);
    } else if (errno != EEXIST) {
      return Fail(ErrnoError("create " + tmp, errno));
    }
  }
  if (t.fd_ < 0) return Failf("create %s: no free temporary name", dir);
  ::fchmod(t.fd_, 0600);
  return t;
}

Status TempFile::Publish() {
  if (fd_ < 0 || tmp_.empty()) return Failf("publish %s: no file", path_);
  if (::fsync(fd_) != 0) return Fail(ErrnoError("fsync " + tmp_, errno));
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close " + tmp_, errno));
  // A link fails when anything is at the name: nothing is ever replaced.
  if (::link(tmp_.c_str(), path_.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST) return Failf("%w: %s", errFileExists, path_);
    if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS) return Fail(ErrnoError("link " + path_, e));
    // A file system without hard links: move the file, still only onto a free name.
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return Failf("%w: %s", errFileExists, path_);
      return Fail(ErrnoError("rename " + path_, errno));
    }
  } else if (::unlink(tmp_.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove " + tmp_, errno));
  }
  tmp_.clear();
  return SyncDir(Parent(path_));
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

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove " + path, errno));
  }
  return {};
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // A lock file on a medium this process may only read still serves as a lock.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }
  if (fd < 0) return Fail(ErrnoError("lock " + path, errno));
  FileLock lock(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("lock " + path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("lock %s: not a regular file", path);
  const auto until = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(ErrnoError("lock " + path, errno));
    if (std::chrono::steady_clock::now() >= until) return Failf("%w: %s", errLocked, path);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return lock;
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
