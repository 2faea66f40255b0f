// The POSIX file system: the one place in the program that makes file-system calls (the
// terminal device aside).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>

#include "base/disk.h"
#include "base/fd.h"
#include "base/format.h"

namespace vask {
namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo i;
  if (S_ISREG(st.st_mode)) {
    i.kind = FileKind::file;
  } else if (S_ISDIR(st.st_mode)) {
    i.kind = FileKind::folder;
  } else if (S_ISLNK(st.st_mode)) {
    i.kind = FileKind::link;
  }
  i.size = static_cast<std::uint64_t>(st.st_size);
  i.mode = static_cast<unsigned>(st.st_mode & 07777);
  i.device = static_cast<std::uint64_t>(st.st_dev);
  i.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  i.inode = static_cast<std::uint64_t>(st.st_ino);
  constexpr std::int64_t kBillion = 1000000000;
  i.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kBillion + st.st_mtim.tv_nsec;
  i.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kBillion + st.st_ctim.tv_nsec;
  return i;
}

class PosixReader : public DiskReader {
 public:
  PosixReader(int fd, std::string path, std::uint64_t size)
      : f_(fd), path_(std::move(path)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(f_.fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read " + path_, errno));
    }
  }

 private:
  Fd f_;
  std::string path_;
  std::uint64_t size_;
};

// Wraps an open descriptor as a reader if it is a regular file.
Result<std::unique_ptr<DiskReader>> ReaderOf(int fd, const std::string& path) {
  Fd f(fd);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", path);
  // Opened without blocking so that a FIFO cannot hang the open; O_NONBLOCK means nothing
  // to the reads of a regular file, so it stays.
  return std::unique_ptr<DiskReader>(
      new PosixReader(f.Release(), path, static_cast<std::uint64_t>(st.st_size)));
}

class PosixWriter : public DiskWriter {
 public:
  PosixWriter(int fd, std::string path) : f_(fd), path_(std::move(path)) {}
  Status Write(ByteView data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(f_.fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write " + path_, errno));
      }
      off += static_cast<std::size_t>(n);
    }
    return {};
  }
  Status Sync() override {
    if (::fsync(f_.fd) != 0) return Fail(ErrnoError("fsync " + path_, errno));
    return {};
  }
  Status Close() override {
    if (f_.fd < 0) return {};
    if (::close(f_.Release()) != 0) return Fail(ErrnoError("close " + path_, errno));
    return {};
  }

 private:
  Fd f_;
  std::string path_;
};

class PosixLock : public DiskLock {
 public:
  explicit PosixLock(int fd) : f_(fd) {}

 private:
  Fd f_;  // closing the descriptor lets go of the lock
};

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Takes the lock on a file this process has just made, by which a sweep of leftovers knows its
// writer is alive. A sweep can take the lock in the instant after the file was made, and then
// removes the file: the lock not free, or the file no longer named once it is ours, means the
// name was lost, said as the name being taken (errFileExists), so that the caller picks
// another. A file system without locks is let be.
Status LockNew(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Fail(ErrnoError("create " + path, EEXIST));
    return {};
  }
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return Fail(ErrnoError("create " + path, EEXIST));
  return {};
}

Result<std::unique_ptr<DiskFolder>> FolderOf(int fd, const std::string& path);

// A folder held open by its descriptor; every name below it is one component opened
// relative to it without following a link.
class PosixFolder : public DiskFolder {
 public:
  PosixFolder(int fd, std::string path) : f_(fd), path_(std::move(path)) {}
  Result<std::vector<DiskEntry>> Entries() const override {
    int d = ::dup(f_.fd);
    if (d < 0) return Fail(ErrnoError("open " + path_, errno));
    DIR* dp = ::fdopendir(d);
    if (dp == nullptr) {
      int e = errno;
      ::close(d);
      return Fail(ErrnoError("open " + path_, e));
    }
    ::rewinddir(dp);
    std::vector<DiskEntry> out;
    errno = 0;
    while (struct dirent* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      FileKind kind = FileKind::other;
      switch (e->d_type) {
        case DT_REG:
          kind = FileKind::file;
          break;
        case DT_DIR:
          kind = FileKind::folder;
          break;
        case DT_LNK:
          kind = FileKind::link;
          break;
        case DT_UNKNOWN: {
          struct stat st;
          if (::fstatat(f_.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          kind = InfoOf(st).kind;
          break;
        }
        default:
          break;
      }
      out.push_back({std::move(n), kind});
      errno = 0;
    }
    int err = errno;
    ::closedir(dp);
    if (err != 0) return Fail(ErrnoError("list " + path_, err));
    std::sort(out.begin(), out.end(),
              [](const DiskEntry& a, const DiskEntry& b) { return a.name < b.name; });
    return out;
  }
  Result<std::unique_ptr<DiskFolder>> Folder(const std::string& name) const override {
    VASK_CHECK(OneName(path_, name));
    int fd = ::openat(f_.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + Path(name), errno));
    return FolderOf(fd, Path(name));
  }
  Result<std::unique_ptr<DiskReader>> Open(const std::string& name) const override {
    VASK_CHECK(OneName(path_, name));
    int fd = ::openat(f_.fd, name.c_str(), kReadFlags);
    if (fd < 0) return Fail(ErrnoError("open " + Path(name), errno));
    return ReaderOf(fd, Path(name));
  }
  // Open's checks and reads with no allocation: the path is spelled out only for an error.
  Result<std::size_t> ReadSmall(std::string_view name, std::span<std::uint8_t> buf) const override {
    char cname[NAME_MAX + 1];
    VASK_TRY(int fd, OpenName(name, cname));
    Fd f(fd);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + Path(cname), errno));
    if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", Path(cname));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > buf.size()) {
      return Failf("%w: %s (%d > %d)", errFileTooLarge, Path(cname), size,
                   static_cast<std::uint64_t>(buf.size()));
    }
    std::size_t off = 0;
    while (off < size) {
      ssize_t n = ::read(f.fd, buf.data() + off, size - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read " + Path(cname), errno));
      }
      if (n == 0) return Failf("read %s: the file ended early", Path(cname));
      off += static_cast<std::size_t>(n);
    }
    return static_cast<std::size_t>(size);
  }
  // One read of an open file into `buf`: a file that fills the buffer is too large for it.
  Result<std::size_t> readOnce(int fd, const char* cname, std::span<std::uint8_t> buf) const {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("read " + Path(cname), errno));
      }
      if (static_cast<std::size_t>(n) == buf.size()) {
        return Failf("%w: %s (%d bytes or more)", errFileTooLarge, Path(cname),
                     static_cast<std::uint64_t>(n));
      }
      return static_cast<std::size_t>(n);
    }
  }
  // Three calls: open (never following a link, never blocking), read, close.
  Result<std::size_t> ReadListed(std::string_view name,
                                 std::span<std::uint8_t> buf) const override {
    char cname[NAME_MAX + 1];
    VASK_TRY(int fd, OpenName(name, cname));
    Fd f(fd);
    return readOnce(f.fd, cname, buf);
  }
  // ReadListed with one more call: the stamp from the open file, before its bytes are read.
  Result<std::size_t> ReadStamped(std::string_view name, std::span<std::uint8_t> buf,
                                  FileStamp& stamp) const override {
    char cname[NAME_MAX + 1];
    VASK_TRY(int fd, OpenName(name, cname));
    Fd f(fd);
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("stat " + Path(cname), errno));
    if (!S_ISREG(st.st_mode)) return Failf("read %s: not a regular file", Path(cname));
    stamp = StampOf(InfoOf(st));
    return readOnce(f.fd, cname, buf);
  }
  Result<FileInfo> Lstat(const std::string& name) const override {
    VASK_CHECK(OneName(path_, name));
    struct stat st;
    if (::fstatat(f_.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(ErrnoError("stat " + Path(name), errno));
    }
    return InfoOf(st);
  }
  Status Sync() const override {
    if (::fsync(f_.fd) != 0) return Fail(ErrnoError("fsync " + path_, errno));
    return {};
  }
  Status MakeDir(const std::string& name) const override {
    VASK_CHECK(OneName(path_, name));
    // 0700 narrowed by the umask at most; no chmod after, which could follow a link put there.
    if (::mkdirat(f_.fd, name.c_str(), 0700) != 0) {
      return Fail(ErrnoError("mkdir " + Path(name), errno));
    }
    return {};
  }
  Result<std::unique_ptr<DiskWriter>> Create(const std::string& name) const override {
    VASK_CHECK(OneName(path_, name));
    Fd f(::openat(f_.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return Fail(ErrnoError("create " + Path(name), errno));
    (void)::fchmod(f.fd, 0600);  // exact, whatever the umask
    VASK_CHECK(LockNew(f.fd, Path(name)));
    return std::unique_ptr<DiskWriter>(new PosixWriter(f.Release(), Path(name)));
  }
  Status Unlink(const std::string& name) const override {
    VASK_CHECK(OneName(path_, name));
    if (::unlinkat(f_.fd, name.c_str(), 0) != 0) {
      return Fail(ErrnoError("remove " + Path(name), errno));
    }
    return {};
  }
  Status Rename(const std::string& from, const DiskFolder& into,
                const std::string& to) const override {
    const auto* dst = dynamic_cast<const PosixFolder*>(&into);
    if (dst == nullptr) return Fail(ErrnoError("rename " + Path(from), EXDEV));
    VASK_CHECK(OneName(path_, from));
    VASK_CHECK(OneName(dst->path_, to));
    if (::renameat(f_.fd, from.c_str(), dst->f_.fd, to.c_str()) != 0) {
      return Fail(ErrnoError("rename " + dst->Path(to), errno));
    }
    return {};
  }

 private:
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  // Opens one plain name in it for reading as Open does, with no allocation unless it fails;
  // `cname` is given the name as a C string, for the caller's error texts.
  Result<int> OpenName(std::string_view name, char (&cname)[NAME_MAX + 1]) const {
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
      return Fail(ErrnoError("open " + Path(std::string(name)), EINVAL));
    }
    std::copy(name.begin(), name.end(), cname);
    cname[name.size()] = '\0';
    int fd = ::openat(f_.fd, cname, kReadFlags);
    if (fd < 0) return Fail(ErrnoError("open " + Path(cname), errno));
    return fd;
  }
  Fd f_;
  std::string path_;
};

Result<std::unique_ptr<DiskFolder>> FolderOf(int fd, const std::string& path) {
  return std::unique_ptr<DiskFolder>(new PosixFolder(fd, path));
}

class Posix : public Disk {
 public:
  Result<std::unique_ptr<DiskReader>> Open(const std::string& path) override {
    int fd = ::open(path.c_str(), kReadFlags);
    if (fd < 0) return Fail(ErrnoError("open " + path, errno));
    return ReaderOf(fd, path);
  }

  Result<std::unique_ptr<DiskFolder>> OpenFolder(const std::string& root,
                                                 const std::string& rel) override {
    std::string path = rel.empty() ? root : root + "/" + rel;
    const std::string base = root.empty() ? "." : root;
    constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#ifdef SYS_openat2
    // One race-free step where the kernel has openat2: resolved beneath the root with every
    // symbolic link refused.
    static std::atomic<bool> missing{false};
    if (!rel.empty() && !missing.load(std::memory_order_relaxed)) {
      Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd < 0) return Fail(ErrnoError("open " + root, errno));
      open_how how{};
      how.flags = static_cast<std::uint64_t>(kDirFlags);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
      long fd = ::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return FolderOf(static_cast<int>(fd), path);
      if (errno != ENOSYS && errno != EPERM) return Fail(ErrnoError("open " + path, errno));
      missing.store(true, std::memory_order_relaxed);
    }
#endif
    // Step by step: each folder opened from the last one, never through a link.
    Fd at(::open(base.c_str(), kDirFlags));
    if (at.fd < 0) return Fail(ErrnoError("open " + root, errno));
    std::size_t start = 0;
    while (start < rel.size()) {
      std::size_t slash = rel.find('/', start);
      if (slash == std::string::npos) slash = rel.size();
      std::string part = rel.substr(start, slash - start);
      start = slash + 1;
      if (part.empty() || part == ".") continue;
      if (part == "..") return Fail(ErrnoError("open " + path, EXDEV));
      Fd next(::openat(at.fd, part.c_str(), kDirFlags | O_NOFOLLOW));
      if (next.fd < 0) return Fail(ErrnoError("open " + path, errno));
      std::swap(at.fd, next.fd);
    }
    return FolderOf(at.Release(), path);
  }

  Result<std::unique_ptr<DiskReader>> OpenBeneath(const std::string& root,
                                                  const std::string& rel) override {
#ifdef SYS_openat2
    // One race-free step where the kernel has openat2.
    static std::atomic<bool> missing{false};
    if (!missing.load(std::memory_order_relaxed)) {
      Fd dir(::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir.fd < 0) return Fail(ErrnoError("open " + root, errno));
      open_how how{};
      how.flags = static_cast<std::uint64_t>(kReadFlags);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
      long fd = ::syscall(SYS_openat2, dir.fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) return ReaderOf(static_cast<int>(fd), root + "/" + rel);
      if (errno != ENOSYS && errno != EPERM) {
        return Fail(ErrnoError("open " + root + "/" + rel, errno));
      }
      missing.store(true, std::memory_order_relaxed);
    }
#endif
    return Disk::OpenBeneath(root, rel);
  }

  Result<std::unique_ptr<DiskWriter>> Create(const std::string& path) override {
    Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (f.fd < 0) return Fail(ErrnoError("create " + path, errno));
    (void)::fchmod(f.fd, 0600);  // exact, whatever the umask
    // Held while the writer lives: a sweep of leftovers leaves a live writer's file alone.
    VASK_CHECK(LockNew(f.fd, path));
    return std::unique_ptr<DiskWriter>(new PosixWriter(f.Release(), path));
  }

  Status SyncDir(const std::string& path) override {
    Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return Fail(ErrnoError("open " + path, errno));
    if (::fsync(d.fd) != 0) return Fail(ErrnoError("fsync " + path, errno));
    return {};
  }

  Status SyncAll(const std::string& path) override {
    Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd < 0) return Fail(ErrnoError("open " + path, errno));
    if (::syncfs(d.fd) != 0) return Fail(ErrnoError("sync " + path, errno));
    return {};
  }

  Status RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return Fail(ErrnoError("rename " + to, errno));
    }
    return {};
  }

  Status RemoveDir(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return Fail(ErrnoError("rmdir " + path, errno));
    return {};
  }

  Result<std::string> Resolve(const std::string& path) override {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return Fail(ErrnoError("resolve " + path, ec.value()));
    p = std::filesystem::weakly_canonical(p, ec);
    if (ec) return Fail(ErrnoError("resolve " + path, ec.value()));
    return p.lexically_normal().string();
  }

  Result<std::string> CurrentFolder() override {
    std::string buf(4096, '\0');
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE || buf.size() > (1u << 20)) {
        return Fail(ErrnoError("getcwd", errno));
      }
      buf.resize(buf.size() * 2);
    }
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("rename " + to, errno));
    return {};
  }

  Status Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return Fail(ErrnoError("link " + to, errno));
    return {};
  }

  Status Unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Fail(ErrnoError("remove " + path, errno));
    return {};
  }

  Status MakeDir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0700) != 0) return Fail(ErrnoError("mkdir " + path, errno));
    // mkdir is subject to the umask: the mode is set exactly on the folder made, opened
    // without following a link, so that a link put in its place is never followed.
    Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd >= 0) (void)::fchmod(d.fd, 0700);
    return {};
  }

  Result<std::vector<std::string>> List(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Fail(ErrnoError("open " + path, errno));
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(ErrnoError("list " + path, err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
    return InfoOf(st);
  }

  Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path, errno));
    return InfoOf(st);
  }

  Result<SpaceInfo> Space(const std::string& path) override {
    struct statvfs v;
    if (::statvfs(path.c_str(), &v) != 0) return Fail(ErrnoError("statvfs " + path, errno));
    SpaceInfo s;
    s.blockSize = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
    // Saturating: a count too large to hold is as good as endless.
    auto times = [](std::uint64_t n, std::uint64_t b) {
      return b != 0 && n > UINT64_MAX / b ? UINT64_MAX : n * b;
    };
    s.available = times(v.f_bavail, s.blockSize);
    s.total = times(v.f_blocks, s.blockSize);
    return s;
  }

  Result<std::unique_ptr<DiskLock>> Lock(const std::string& path,
                                         std::chrono::milliseconds wait) override {
    const auto until = std::chrono::steady_clock::now() + wait;
    int replaced = 0;
    for (;;) {
      Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
      // A lock file on a medium this process may only read still serves as a lock.
      if (f.fd < 0 && (errno == EROFS || errno == EACCES)) {
        const int refused = errno;
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // No lock file, and none can be made: the cause is why it cannot be made.
        if (f.fd < 0 && errno == ENOENT) return Fail(ErrnoError("lock " + path, refused));
      }
      if (f.fd < 0) return Fail(ErrnoError("lock " + path, errno));
      struct stat st;
      if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("lock " + path, errno));
      if (!S_ISREG(st.st_mode)) return Failf("lock %s: not a regular file", path);
      auto pause = std::chrono::milliseconds(1);
      while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Fail(ErrnoError("lock " + path, errno));
        if (std::chrono::steady_clock::now() >= until) return Failf("%w: %s", errLocked, path);
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
      }
      // A sync engine may have replaced the lock file meanwhile (a new file under the same
      // name): a lock on the old one holds nobody off, so the file the name gives now is locked.
      struct stat now;
      const int got = ::lstat(path.c_str(), &now);
      if (got == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        return std::unique_ptr<DiskLock>(new PosixLock(f.Release()));
      }
      if (got != 0 && errno != ENOENT) return Fail(ErrnoError("lock " + path, errno));
      // Taken again at once a few times even when the wait is over: the file was free.
      if (++replaced > 3 && std::chrono::steady_clock::now() >= until) {
        return Failf("%w: %s", errLocked, path);
      }
    }
  }

  Result<std::unique_ptr<DiskLock>> LockIfFree(const std::string& path) override {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (f.fd < 0) return Fail(ErrnoError("lock " + path, errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return Fail(ErrnoError("lock " + path, errno));
    if (!S_ISREG(st.st_mode)) return Failf("lock %s: not a regular file", path);
    while (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::unique_ptr<DiskLock>();
      return Fail(ErrnoError("lock " + path, errno));
    }
    return std::unique_ptr<DiskLock>(new PosixLock(f.Release()));
  }
};

}  // namespace

std::unique_ptr<Disk> NewRealDisk() { return std::make_unique<Posix>(); }

}  // namespace vask
