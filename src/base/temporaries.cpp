/*
 * Names, publishes and cleans up the temporaries that new files and folders are built under.
 * TempFile and TempFolder each own one temporary made by Beside, and remove it on destruction
 * unless Publish cleared its path. Publishing never replaces anything: it uses a hard link or a
 * no-replace rename. SweepTemporaries removes leftovers whose lock is free, or old folders whose
 * lock file is missing.
 */
#include "base/temporaries.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <random>
#include <utility>

#include "base/files.h"
#include "base/format.h"

namespace vask {

// One mutex guards the shared random_device; each call adds 12 characters drawn from the 36 digits
// and lower-case letters, so the default prefix gives a 22-character name.
std::string TempName(std::string_view prefix) {
  static std::mutex mu;
  static std::random_device rd;
  static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s(prefix);
  std::lock_guard<std::mutex> g(mu);
  for (int i = 0; i < 12; ++i) s.push_back(alnum[rd() % 36]);
  return s;
}

bool IsTemporaryName(std::string_view name) { return name.starts_with(kTmpPrefix); }

Status LinkOrMove(Disk& disk, const std::string& from, const std::string& to) {
  auto linked = disk.Link(from, to);
  if (linked) return linked;
  const int e = linked.error().Errno();
  // Only EPERM, EOPNOTSUPP and ENOSYS are taken to mean the file system has no hard links; a taken
  // name or any other error is returned as it is.
  if (Is(linked.error(), errFileExists) || (e != EPERM && e != EOPNOTSUPP && e != ENOSYS)) {
    return linked;
  }
  // A file system without hard links: move the file, still only onto a free name.
  return disk.RenameNoReplace(from, to);
}

TempFile::TempFile(TempFile&& o) noexcept
    : disk_(o.disk_),
      file_(std::move(o.file_)),
      tmp_(std::move(o.tmp_)),
      path_(std::move(o.path_)) {
  // With its path emptied, the moved-from object's destructor removes nothing.
  o.tmp_.clear();
}

TempFile::~TempFile() {
  file_.reset();
  if (!tmp_.empty()) (void)disk_->Unlink(tmp_);
}

Result<TempFile> TempFile::Beside(Disk& disk, const std::string& path) {
  TempFile t(disk);
  t.path_ = path;
  const std::string dir = FolderOf(path);
  for (int tries = 0; tries < 100 && t.file_ == nullptr; ++tries) {
    std::string tmp = dir + "/" + TempName();
    auto made = disk.Create(tmp);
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
  Disk& fs = *disk_;
  // Bytes are made durable before the file gets a name; if this or Close fails, tmp_ stays set and
  // the destructor removes the temporary.
  VASK_CHECK(file_->Sync());
  auto file = std::move(file_);
  VASK_CHECK(file->Close());
  KillPointForTests("file-link");
  // Nothing is ever replaced.
  if (auto put = LinkOrMove(fs, tmp_, path_); !put) {
    if (Is(put.error(), errFileExists)) return Failf("%w: %s", errFileExists, path_);
    return put;
  }
  // After a link the temporary name must go; after a move it is already gone, hence
  // errFileNotFound is accepted.
  if (auto gone = fs.Unlink(tmp_); !gone && !Is(gone.error(), errFileNotFound)) return gone;
  tmp_.clear();
  KillPointForTests("file-linked");
  return SyncDir(fs, FolderOf(path_));
}

Status PublishFolder(Disk& fs, const std::string& from, const std::string& to) {
  KillPointForTests("folder-rename");
  if (auto moved = fs.RenameNoReplace(from, to); !moved) {
    const int e = moved.error().Errno();
    // Only EINVAL and ENOSYS lead to the plain-rename fallback; any other error, a taken name
    // included, is returned.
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
  return SyncDir(fs, FolderOf(to));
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

Result<TempFolder> TempFolder::Beside(Disk& disk, const std::string& path,
                                      const std::string& lockName) {
  const std::string dir = FolderOf(path);
  VASK_CHECK(MakeDirs(disk, dir));
  TempFolder t(disk);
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
  // The lock file may sit in subfolders, which are made first; a zero wait means a held lock fails
  // at once.
  const std::string lockPath = t.tmp_ + "/" + lockName;
  VASK_CHECK(MakeDirs(disk, FolderOf(lockPath)));
  VASK_TRY(t.lock_, LockFile(disk, lockPath, std::chrono::milliseconds(0)));
  KillPointForTests("folder-made");
  return t;
}

Status TempFolder::Publish() {
  if (tmp_.empty()) return Failf("publish %s: no folder", path_);
  // Whatever was written inside was flushed by its writer; the folder's own entries too.
  VASK_CHECK(SyncDir(*disk_, tmp_));
  VASK_CHECK(PublishFolder(*disk_, tmp_, path_));
  // Clearing the path keeps the destructor from removing the published folder; a failure above
  // leaves it set, so an unpublished folder is still removed.
  tmp_.clear();
  lock_.Release();
  return {};
}

std::size_t SweepTemporaries(Disk& disk, const std::string& dir, const std::string& folderLock,
                             std::chrono::seconds maxAge) {
  auto names = disk.List(dir);
  if (!names) return 0;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::size_t gone = 0;
  for (const std::string& name : *names) {
    if (!IsTemporaryName(name)) continue;
    const std::string path = dir + "/" + name;
    auto info = disk.Lstat(path);
    // Lstat does not follow links, so links and other kinds are skipped.
    if (!info || (info->kind != FileKind::file && info->kind != FileKind::folder)) continue;
    // An mtime of zero or less never counts as old; with maxAge 3600, an mtime 4000 seconds back
    // is old.
    const bool old = info->mtime > 0 && now - info->mtime > maxAge.count();
    const bool folder = info->kind == FileKind::folder;
    // A writer alive holds its lock: a free one means the writer is gone. A folder without
    // its lock file was made by a writer that died before taking it, or is being made this
    // instant: only its age tells.
    auto lock = disk.LockIfFree(folder ? path + "/" + folderLock : path);
    bool take = false;
    // A lock obtained means no writer holds it. Age decides only when the lock is missing
    // (errFileNotFound); any other lock error leaves the entry alone.
    if (lock) {
      take = *lock != nullptr;
    } else {
      take = old && Is(lock.error(), errFileNotFound);
    }
    if (!take) continue;
    if (folder ? RemoveAll(disk, path) : RemoveFile(disk, path)) ++gone;
  }
  if (gone > 0) (void)SyncDir(disk, dir);
  return gone;
}

}  // namespace vask
