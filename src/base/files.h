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

// Creates the folder and any missing parents with mode 0700 (existing ones are kept).
Status MakeDirs(const std::string& path);

// Replaces `path` atomically: a temporary file named tmpPrefix + random suffix in the same
// folder, written, fsync'ed, renamed over the target, then the folder fsync'ed. On failure
// the old file is untouched and the temporary file removed. The file gets mode 0600.
// Crash tests can make the process SIGKILL itself at one step of the n-th atomic write with
// VASK_TEST_KILL_AT="<step>:<n>" (steps "write", "fsync", "rename", "synced").
// A test aid for crash tests, off unless the environment asks: VASK_TEST_KILL_AT="<step>:<n>"
// makes the process kill itself with SIGKILL the n-th time it reaches <step>. Atomic writes
// pass "write", "fsync", "rename" and "synced" (renamed, the folder not yet flushed); library
// blobs "blob-write" and "blob-link".
void KillPointForTests(std::string_view step);
// The same for failures: VASK_TEST_FAIL_AT="<step>:<n>" makes the n-th arrival at <step> fail
// with EIO, as a disk that refuses would. Atomic writes pass "write", "fsync", "rename" and
// "syncdir"; new carrier folders "syncdir"; library blobs "blob-sync".
Status FailPointForTests(std::string_view step);
Status WriteFileAtomic(const std::string& path, ByteView data,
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
bool PathExists(const std::string& path);  // without following a final link
// Fsyncs a folder. A file system that cannot flush a folder at all (EINVAL, ENOTSUP: some
// FUSE, network and removable-media file systems) is let off: the flush is skipped there, and
// the first time for each file system a note says so (TakeDiskNotes). EIO and every other
// error fail.
Status SyncDir(const std::string& path);
// SyncDir's handling of the result `st` of flushing the folder at `path`.
Status FolderFlushed(const std::string& path, Status st);
// The notes about the disk gathered since the last call, each a line in parentheses ending in
// a line feed, for the person to read.
std::vector<std::string> TakeDiskNotes();
// Removes a file (not a folder); a file that is already gone is no error.
Status RemoveFile(const std::string& path);
// Removes a folder and everything below it, never following a link out of it; nothing
// there is no error.
Status RemoveAll(const std::string& path);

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

}  // namespace vask
