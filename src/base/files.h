// File-system helpers: folders 0700, files 0600, atomic replacement, folder listings in
// lexical order, errors that keep their errno.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "base/text.h"

namespace vask {

// Temporary files of an atomic write or of a file being published begin with this.
inline constexpr std::string_view kTmpPrefix = ".vask-tmp-";
// A fresh temporary file name: kTmpPrefix and a random suffix.
std::string TempName();
// Gives the file at `from` the name `to` only when nothing is there (errFileExists): a hard
// link, or on a file system without them, a move onto the free name. After a link `from`
// still names the file; the caller removes it.
Status LinkOrMove(const std::string& from, const std::string& to);
Status LinkOrMove(Disk& disk, const std::string& from, const std::string& to);

// Creates the folder and any missing parents with mode 0700 (existing ones are kept).
// The helpers that take a disk work on that one; the others on Fs().
Status MakeDirs(const std::string& path);
Status MakeDirs(Disk& disk, const std::string& path);

// Replaces `path` atomically: a temporary file named tmpPrefix + random suffix in the same
// folder, written, fsync'ed, renamed over the target, then the folder fsync'ed. On failure
// the old file is untouched and the temporary file removed. The file gets mode 0600.
// Crash tests can make the process SIGKILL itself at one step of the n-th atomic write with
// VASK_TEST_KILL_AT="<step>:<n>" (steps "write", "fsync", "rename", "synced").
// A test aid for crash tests, off unless the environment asks: VASK_TEST_KILL_AT="<step>:<n>"
// makes the process kill itself with SIGKILL the n-th time it reaches <step>. Atomic writes
// pass "write", "fsync", "rename" and "synced" (renamed, the folder not yet flushed); library
// blobs "blob-write" and "blob-link"; files put out by carrying "out-write" and "out-rename";
// a TempFile "file-write", "file-link" and "file-linked"; a TempFolder "folder-made",
// "folder-rename" and "folder-renamed".
void KillPointForTests(std::string_view step);
// The same for failures: VASK_TEST_FAIL_AT="<step>:<n>" makes the n-th arrival at <step> fail
// with EIO, as a disk that refuses would ("<step>:<n>:ENOSPC" and likewise EROFS, EACCES,
// EINVAL, ENOTSUP fail with that errno instead). Atomic writes pass "write", "fsync", "rename"
// and "syncdir"; new carrier folders "syncdir"; library blobs "blob-sync".
Status FailPointForTests(std::string_view step);
Status WriteFileAtomic(const std::string& path, ByteView data,
                       const std::string& tmpPrefix = std::string(kTmpPrefix));
Status WriteFileAtomic(Disk& disk, const std::string& path, ByteView data,
                       const std::string& tmpPrefix = std::string(kTmpPrefix));
// WriteFileAtomic of the file at one name in a folder held open (`dir` is its path, for
// errors and notes): the temporary file is made, renamed and removed relative to the folder,
// never through a link, and the folder itself is flushed.
Status WriteFileAtomicIn(Disk& disk, const DiskFolder& folder, const std::string& dir,
                         const std::string& name, ByteView data,
                         const std::string& tmpPrefix = std::string(kTmpPrefix));

// A new file (mode 0600) under a temporary name beside `path`, written through Write and then
// put in place at `path` by Publish, never over anything there. Removed when it dies
// unpublished, so a failed or killed write leaves nothing at `path` for a retry to trip on.
class TempFile {
 public:
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  static Result<TempFile> Beside(const std::string& path);
  Status Write(ByteView data);
  // Flushes and closes the file, gives it its name (errFileExists when something is there)
  // and flushes the folder.
  Status Publish();

 private:
  TempFile() = default;
  std::unique_ptr<DiskWriter> file_;
  std::string tmp_, path_;
};

// Entry names of a folder (not "." or ".."), sorted byte-wise.
Result<std::vector<std::string>> ListDir(const std::string& path);
bool IsDir(const std::string& path);
bool IsDir(Disk& disk, const std::string& path);
bool PathExists(const std::string& path);  // without following a final link
// Fsyncs a folder. A file system that cannot flush a folder at all (EINVAL, ENOTSUP: some
// FUSE, network and removable-media file systems) is let off: the flush is skipped there, and
// the first time for each file system a note says so (TakeDiskNotes). EIO and every other
// error fail.
Status SyncDir(const std::string& path);
Status SyncDir(Disk& disk, const std::string& path);
// SyncDir's handling of the result `st` of flushing the folder at `path`.
Status FolderFlushed(const std::string& path, Status st);
Status FolderFlushed(Disk& disk, const std::string& path, Status st);
// The notes about the disk gathered since the last call, each a line in parentheses ending in
// a line feed, for the person to read.
std::vector<std::string> TakeDiskNotes();
// Removes a file (not a folder); a file that is already gone is no error.
Status RemoveFile(const std::string& path);
Status RemoveFile(Disk& disk, const std::string& path);
// Removes a folder and everything below it, never following a link out of it; nothing
// there is no error.
Status RemoveAll(const std::string& path);
Status RemoveAll(Disk& disk, const std::string& path);

// An exclusive advisory lock (flock) on one file, held until the value dies. The kernel drops
// it when the process ends, so a killed holder leaves no stale lock behind.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::unique_ptr<DiskLock> l) : lock_(std::move(l)) {}
  bool Held() const { return lock_ != nullptr; }
  void Release() { lock_.reset(); }

 private:
  std::unique_ptr<DiskLock> lock_;
};
// Takes the lock on the file at path (made 0600 when missing; a link there is refused),
// waiting at most `wait` for another holder to let go; errLocked after that.
Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait);
Result<FileLock> LockFile(Disk& disk, const std::string& path, std::chrono::milliseconds wait);

// Making new things on disk whole: each is built under a temporary name beside its place,
// made durable, then given its name with one rename that never replaces anything. What a
// killed run leaves is only ever such a temporary, which the next writer to that place sweeps.

// Whether a folder entry's name is one of this program's temporaries.
bool IsTemporaryName(std::string_view name);
// The folder that holds `path` once trailing slashes are dropped ("." for a bare name).
std::string FolderOf(const std::string& path);

// Renames the folder `from` to `to` in the same folder, never over anything there
// (errFileExists), and flushes the folder. Where the file system cannot rename without
// replacing, a plain rename is used, and only after `to` was found absent.
Status PublishFolder(const std::string& from, const std::string& to);
Status PublishFolder(Disk& disk, const std::string& from, const std::string& to);

// A new folder (0700) under a temporary name beside `path`, for building something that
// `Publish` then puts in place at `path`. While it is being built the builder holds the lock
// on the file `lockName` inside it (made with its folders), by which a sweep knows it is
// alive. Removed with everything in it when it dies unpublished.
class TempFolder {
 public:
  TempFolder(TempFolder&& o) noexcept;
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();
  static Result<TempFolder> Beside(const std::string& path, const std::string& lockName);
  static Result<TempFolder> Beside(Disk& disk, const std::string& path,
                                   const std::string& lockName);
  // Where to build.
  const std::string& Path() const { return tmp_; }
  // Gives the folder its name (PublishFolder) and lets go of the lock.
  Status Publish();

 private:
  TempFolder() = default;
  Disk* disk_ = nullptr;
  std::string tmp_, path_;
  FileLock lock_;
};

// How long a temporary may live before a sweep takes it whatever its lock says: longer than
// any sentence runs.
inline constexpr std::chrono::seconds kTempMaxAge{3600};

// Removes this program's temporaries right inside `dir` that no live writer is making: a file
// whose writer's lock is free, a folder whose file `folderLock` is there and free, and either
// one older than `maxAge`. Nothing else is touched, and nothing through a link. Gives how many
// went; a sweep that cannot look or remove leaves things as they are and says nothing.
std::size_t SweepTemporaries(const std::string& dir, const std::string& folderLock,
                             std::chrono::seconds maxAge = kTempMaxAge);

}  // namespace vask
