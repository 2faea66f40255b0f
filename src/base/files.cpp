#include "base/files.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "base/format.h"

namespace vask {
namespace {

// Steps and counts taken from the environment variable: "<step>:<n>", several separated by
// commas, each optionally followed by ":EINVAL" or ":ENOTSUP" for the errno a failure gives
// (EIO otherwise). Nothing is armed when it is not set.
struct testPoint {
  struct point {
    std::string step;
    long n = 0;
    int err = EIO;
  };
  std::vector<point> points;
  std::mutex mu;
  std::map<std::string, long, std::less<>> seen;
  explicit testPoint(const char* var) {
    const char* v = std::getenv(var);
    std::string_view all = v != nullptr ? v : "";
    while (!all.empty()) {
      auto comma = all.find(',');
      std::string_view s = all.substr(0, comma);
      all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
      point p;
      // An errno other than EIO may be named after the count.
      static constexpr std::pair<std::string_view, int> kErrnos[] = {
          {":EINVAL", EINVAL}, {":ENOTSUP", ENOTSUP}, {":ENOSPC", ENOSPC},
          {":EROFS", EROFS},   {":EACCES", EACCES},
      };
      for (const auto& [name, err] : kErrnos) {
        if (s.ends_with(name)) {
          p.err = err;
          s.remove_suffix(name.size());
          break;
        }
      }
      auto colon = s.rfind(':');
      if (colon == std::string_view::npos) continue;
      p.step = std::string(s.substr(0, colon));
      p.n = std::strtol(std::string(s.substr(colon + 1)).c_str(), nullptr, 10);
      if (p.n > 0) points.push_back(std::move(p));
    }
  }
  // The point that this arrival at the step is the n-th of, or null.
  const point* hit(std::string_view at) {
    if (points.empty()) return nullptr;
    std::lock_guard<std::mutex> g(mu);
    long k = 0;
    for (const point& p : points) {
      if (p.step != at) continue;
      if (k == 0) {
        auto it = seen.find(at);
        if (it == seen.end()) it = seen.emplace(std::string(at), 0).first;
        k = ++it->second;
      }
      if (p.n == k) return &p;
    }
    return nullptr;
  }
};

}  // namespace

void KillPointForTests(std::string_view step) {
  static testPoint p("VASK_TEST_KILL_AT");
  if (p.hit(step) != nullptr) ::kill(::getpid(), SIGKILL);
}

Status FailPointForTests(std::string_view step) {
  static testPoint p("VASK_TEST_FAIL_AT");
  if (const auto* at = p.hit(step)) return Fail(ErrnoError(std::string(step), at->err));
  return {};
}

namespace {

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

std::string TempName() { return std::string(kTmpPrefix) + RandomSuffix(); }

Status LinkOrMove(const std::string& from, const std::string& to) {
  return LinkOrMove(Fs(), from, to);
}

Status LinkOrMove(Disk& disk, const std::string& from, const std::string& to) {
  auto linked = disk.Link(from, to);
  if (linked) return linked;
  const int e = linked.error().Errno();
  if (Is(linked.error(), errFileExists) || (e != EPERM && e != EOPNOTSUPP && e != ENOSYS)) {
    return linked;
  }
  // A file system without hard links: move the file, still only onto a free name.
  return disk.RenameNoReplace(from, to);
}

Status MakeDirs(const std::string& path) { return MakeDirs(Fs(), path); }

Status MakeDirs(Disk& disk, const std::string& path) {
  if (path.empty()) return {};
  if (auto st = disk.Stat(path)) {
    if (st->kind == FileKind::folder) return {};
    return Failf("%s: not a folder", path);
  } else if (!Is(st.error(), errFileNotFound)) {
    return Fail(st.error());
  }
  std::string parent = Parent(path);
  if (parent != path && parent != "." && parent != "/") VASK_CHECK(MakeDirs(disk, parent));
  if (auto made = disk.MakeDir(path); !made) {
    if (Is(made.error(), errFileExists)) return {};
    return made;
  }
  // The new folder's name lives in its parent: until the parent is flushed, a power cut can
  // take the folder, and everything later written into it, away.
  return SyncDir(disk, parent.empty() ? std::string(".") : parent);
}

namespace {

struct flushNotes {
  std::mutex mu;
  std::set<std::uint64_t> unflushable;  // file systems whose folders cannot be flushed
  std::vector<std::string> notes;
};
flushNotes& flushState() {
  static flushNotes n;
  return n;
}

}  // namespace

Status FolderFlushed(const std::string& path, Status st) {
  return FolderFlushed(Fs(), path, std::move(st));
}

Status FolderFlushed(Disk& disk, const std::string& path, Status st) {
  if (st) return st;
  const int e = st.error().Errno();
  if (e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) return st;
  std::uint64_t device = 0;
  if (auto info = disk.Stat(path)) device = info->device;
  flushNotes& n = flushState();
  std::lock_guard<std::mutex> g(n.mu);
  if (n.unflushable.insert(device).second) {
    n.notes.push_back(Sprintf(
        "(the file system that holds %q cannot flush a folder (%v); I skip that step there, so "
        "a power cut may take back what was just written)\n",
        path, st.error()));
  }
  return {};
}

std::vector<std::string> TakeDiskNotes() {
  flushNotes& n = flushState();
  std::lock_guard<std::mutex> g(n.mu);
  return std::exchange(n.notes, {});
}

Status SyncDir(const std::string& path) { return SyncDir(Fs(), path); }

Status SyncDir(Disk& disk, const std::string& path) {
  return FolderFlushed(disk, path, disk.SyncDir(path));
}

Status WriteFileAtomic(const std::string& path, ByteView data, const std::string& tmpPrefix) {
  return WriteFileAtomic(Fs(), path, data, tmpPrefix);
}

namespace {

// The steps of an atomic write, made by path or relative to a folder held open.
struct atomicSteps {
  std::function<Result<std::unique_ptr<DiskWriter>>(const std::string& tmpName)> create;
  std::function<Status(const std::string& tmpName)> rename;  // onto the target
  std::function<void(const std::string& tmpName)> unlink;
  std::function<Status()> syncDir;
};

Status writeAtomic(Disk& fs, const std::string& dir, ByteView data, const std::string& tmpPrefix,
                   const atomicSteps& steps) {
  std::string tmp;
  std::unique_ptr<DiskWriter> f;
  for (int tries = 0; tries < 100 && f == nullptr; ++tries) {
    tmp = tmpPrefix + RandomSuffix();
    auto made = steps.create(tmp);
    if (made) {
      f = std::move(*made);
    } else if (!Is(made.error(), errFileExists)) {
      return Fail(made.error());
    }
  }
  if (f == nullptr) return Failf("create %s: no free temporary name", dir);
  auto step = [&](const char* name) -> Status {
    KillPointForTests(name);
    return FailPointForTests(name);
  };
  Status st = [&]() -> Status {
    VASK_CHECK(step("write"));
    VASK_CHECK(f->Write(data));
    VASK_CHECK(step("fsync"));
    VASK_CHECK(f->Sync());
    VASK_CHECK(f->Close());
    VASK_CHECK(step("rename"));
    return steps.rename(tmp);
  }();
  if (!st) {
    f.reset();
    steps.unlink(tmp);
    return st;
  }
  KillPointForTests("synced");
  // The new name is in place but not yet durable: a failed flush fails the write.
  Status flushed = FailPointForTests("syncdir");
  if (flushed) flushed = steps.syncDir();
  return FolderFlushed(fs, dir, std::move(flushed));
}

}  // namespace

Status WriteFileAtomic(Disk& fs, const std::string& path, ByteView data,
                       const std::string& tmpPrefix) {
  std::string dir = Parent(path);
  VASK_CHECK(MakeDirs(fs, dir));
  return writeAtomic(fs, dir, data, tmpPrefix,
                     {[&](const std::string& t) { return fs.Create(dir + "/" + t); },
                      [&](const std::string& t) { return fs.Rename(dir + "/" + t, path); },
                      [&](const std::string& t) { (void)fs.Unlink(dir + "/" + t); },
                      [&] { return fs.SyncDir(dir); }});
}

Status WriteFileAtomicIn(Disk& fs, const DiskFolder& folder, const std::string& dir,
                         const std::string& name, ByteView data, const std::string& tmpPrefix) {
  return writeAtomic(
      fs, dir, data, tmpPrefix,
      {[&](const std::string& t) { return folder.Create(t); },
       [&](const std::string& t) { return folder.Rename(t, folder, name); },
       [&](const std::string& t) { (void)folder.Unlink(t); }, [&] { return folder.Sync(); }});
}

TempFile::TempFile(TempFile&& o) noexcept
    : file_(std::move(o.file_)), tmp_(std::move(o.tmp_)), path_(std::move(o.path_)) {
  o.tmp_.clear();
}

TempFile::~TempFile() {
  file_.reset();
  if (!tmp_.empty()) (void)Fs().Unlink(tmp_);
}

Result<TempFile> TempFile::Beside(const std::string& path) {
  TempFile t;
  t.path_ = path;
  const std::string dir = Parent(path);
  for (int tries = 0; tries < 100 && t.file_ == nullptr; ++tries) {
    std::string tmp = dir + "/" + TempName();
    auto made = Fs().Create(tmp);
    if (made) {
      t.file_ = std::move(*made);
      t.tmp_ = std::move(tmp);
    } else if (!Is(made.error(), errFileExists)) {
      return Fail(made.error());
    }
  }
  if (t.file_ == nullptr) return Failf("create %s: no free temporary name", dir);
  return t;
}

Status TempFile::Write(ByteView data) {
  if (file_ == nullptr) return Failf("write %s: no file", tmp_);
  KillPointForTests("file-write");
  return file_->Write(data);
}

Status TempFile::Publish() {
  if (file_ == nullptr || tmp_.empty()) return Failf("publish %s: no file", path_);
  Disk& fs = Fs();
  VASK_CHECK(file_->Sync());
  auto file = std::move(file_);
  VASK_CHECK(file->Close());
  KillPointForTests("file-link");
  // Nothing is ever replaced.
  if (auto put = LinkOrMove(tmp_, path_); !put) {
    if (Is(put.error(), errFileExists)) return Failf("%w: %s", errFileExists, path_);
    return put;
  }
  if (auto gone = fs.Unlink(tmp_); !gone && !Is(gone.error(), errFileNotFound)) return gone;
  tmp_.clear();
  KillPointForTests("file-linked");
  return SyncDir(Parent(path_));
}

bool IsTemporaryName(std::string_view name) { return name.starts_with(kTmpPrefix); }

std::string FolderOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return Parent(p);
}

Status PublishFolder(const std::string& from, const std::string& to) {
  return PublishFolder(Fs(), from, to);
}

Status PublishFolder(Disk& fs, const std::string& from, const std::string& to) {
  KillPointForTests("folder-rename");
  if (auto moved = fs.RenameNoReplace(from, to); !moved) {
    const int e = moved.error().Errno();
    if (e != EINVAL && e != ENOSYS) return moved;
    // A file system that cannot rename without replacing: a plain rename, and only onto a
    // name found free. A plain rename of a folder would take the place of an empty one.
    if (auto there = fs.Lstat(to); there || !Is(there.error(), errFileNotFound)) {
      if (!there) return Fail(there.error());
      return Fail(ErrnoError("rename " + to, EEXIST));
    }
    VASK_CHECK(fs.Rename(from, to));
  }
  KillPointForTests("folder-renamed");
  return SyncDir(fs, Parent(to));
}

TempFolder::TempFolder(TempFolder&& o) noexcept
    : disk_(o.disk_),
      tmp_(std::move(o.tmp_)),
      path_(std::move(o.path_)),
      lock_(std::move(o.lock_)) {
  o.tmp_.clear();
}

TempFolder::~TempFolder() {
  if (!tmp_.empty()) (void)RemoveAll(*disk_, tmp_);
  lock_.Release();
}

Result<TempFolder> TempFolder::Beside(const std::string& path, const std::string& lockName) {
  return Beside(Fs(), path, lockName);
}

Result<TempFolder> TempFolder::Beside(Disk& disk, const std::string& path,
                                      const std::string& lockName) {
  const std::string dir = Parent(path);
  VASK_CHECK(MakeDirs(disk, dir));
  TempFolder t;
  t.disk_ = &disk;
  t.path_ = path;
  for (int tries = 0; tries < 100 && t.tmp_.empty(); ++tries) {
    std::string tmp = dir + "/" + TempName();
    if (auto made = disk.MakeDir(tmp); made) {
      t.tmp_ = std::move(tmp);
    } else if (!Is(made.error(), errFileExists)) {
      return Fail(made.error());
    }
  }
  if (t.tmp_.empty()) return Failf("mkdir %s: no free temporary name", dir);
  const std::string lockPath = t.tmp_ + "/" + lockName;
  VASK_CHECK(MakeDirs(disk, Parent(lockPath)));
  VASK_TRY(t.lock_, LockFile(disk, lockPath, std::chrono::milliseconds(0)));
  KillPointForTests("folder-made");
  return t;
}

Status TempFolder::Publish() {
  if (tmp_.empty()) return Failf("publish %s: no folder", path_);
  // Whatever was written inside was flushed by its writer; the folder's own entries too.
  VASK_CHECK(SyncDir(*disk_, tmp_));
  VASK_CHECK(PublishFolder(*disk_, tmp_, path_));
  tmp_.clear();
  lock_.Release();
  return {};
}

std::size_t SweepTemporaries(const std::string& dir, const std::string& folderLock,
                             std::chrono::seconds maxAge) {
  auto names = Fs().List(dir);
  if (!names) return 0;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::size_t gone = 0;
  for (const std::string& name : *names) {
    if (!IsTemporaryName(name)) continue;
    const std::string path = dir + "/" + name;
    auto info = Fs().Lstat(path);
    if (!info || (info->kind != FileKind::file && info->kind != FileKind::folder)) continue;
    const bool old = info->mtime > 0 && now - info->mtime > maxAge.count();
    const bool folder = info->kind == FileKind::folder;
    // A writer alive holds its lock: a free one means the writer is gone. A folder without
    // its lock file was made by a writer that died before taking it, or is being made this
    // instant: only its age tells.
    auto lock = Fs().LockIfFree(folder ? path + "/" + folderLock : path);
    bool take = false;
    if (lock) {
      take = *lock != nullptr;
    } else {
      take = old && Is(lock.error(), errFileNotFound);
    }
    if (!take) continue;
    if (folder ? RemoveAll(path) : RemoveFile(path)) ++gone;
  }
  if (gone > 0) (void)SyncDir(dir);
  return gone;
}

Result<std::vector<std::string>> ListDir(const std::string& path) { return Fs().List(path); }

Status RemoveFile(const std::string& path) { return RemoveFile(Fs(), path); }

Status RemoveFile(Disk& disk, const std::string& path) {
  if (auto st = disk.Unlink(path); !st && !Is(st.error(), errFileNotFound)) return st;
  return {};
}

Status RemoveAll(const std::string& path) { return RemoveAll(Fs(), path); }

Status RemoveAll(Disk& disk, const std::string& path) {
  auto info = disk.Lstat(path);
  if (!info) {
    if (Is(info.error(), errFileNotFound)) return {};
    return Fail(info.error());
  }
  if (info->kind != FileKind::folder) return RemoveFile(disk, path);
  VASK_TRY(auto names, disk.List(path));
  for (const auto& n : names) VASK_CHECK(RemoveAll(disk, path + "/" + n));
  if (auto st = disk.RemoveDir(path); !st && !Is(st.error(), errFileNotFound)) return st;
  return {};
}

Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait) {
  return LockFile(Fs(), path, wait);
}

Result<FileLock> LockFile(Disk& disk, const std::string& path, std::chrono::milliseconds wait) {
  VASK_TRY(auto l, disk.Lock(path, wait));
  return FileLock(std::move(l));
}

bool IsDir(const std::string& path) { return IsDir(Fs(), path); }

bool IsDir(Disk& disk, const std::string& path) {
  auto st = disk.Stat(path);
  return st && st->kind == FileKind::folder;
}

bool PathExists(const std::string& path) { return Fs().Lstat(path).has_value(); }

}  // namespace vask
