// File-system helpers: folders 0700, files 0600, atomic replacement, folder listings in
// lexical order, errors that keep their errno.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vask {

// A file is larger than the limit a bounded read allows.
inline const Error errFileTooLarge = Error::Sentinel("file: larger than the limit");
// The file or folder does not exist (ENOENT), for tests by identity.
inline const Error errFileNotFound = Error::Sentinel("file: does not exist");

// No space left on the device or over the disk quota (ENOSPC, EDQUOT).
inline const Error errNoSpace = Error::Sentinel("file: no space left");
// The file system is mounted read-only (EROFS).
inline const Error errReadOnly = Error::Sentinel("file: read-only file system");

// An error from errno: "<what>: <strerror>" that keeps err as data (Error::Errno). ENOENT
// wraps errFileNotFound (text "file: does not exist: <what>"), ENOSPC and EDQUOT wrap
// errNoSpace, EROFS wraps errReadOnly; those two keep the text "<what>: <strerror>".
Error ErrnoError(const std::string& what, int err);

// Creates the folder and any missing parents with mode 0700 (existing ones are kept).
Status MakeDirs(const std::string& path);

// Steps of an atomic write, for tests that inject failures; nullptr means the real call.
struct AtomicWriteHooks {
  // step: "write", "fsync", "rename", or "syncdir" (the folder's flush after the rename)
  std::function<Status(const char* step)> before;
};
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
                       const std::string& tmpPrefix = ".vask-tmp-",
                       const AtomicWriteHooks* hooks = nullptr);
// Something is at the name a file was to be put in place at.
inline const Error errFileExists = Error::Sentinel("file: already exists");

// A new file (mode 0600) under a temporary name beside `path`, written through Fd() and then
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
  int Fd() const { return fd_; }
  // Flushes and closes the file, gives it its name (errFileExists when something is there)
  // and flushes the folder.
  Status Publish();

 private:
  TempFile() = default;
  int fd_ = -1;
  std::string tmp_, path_;
};

// Entry names of a folder (not "." or ".."), sorted byte-wise.
Result<std::vector<std::string>> ListDir(const std::string& path);
bool IsDir(const std::string& path);
bool PathExists(const std::string& path);  // without following a final link
// Fsyncs a folder.
Status SyncDir(const std::string& path);
// Removes a file (not a folder); a file that is already gone is no error.
Status RemoveFile(const std::string& path);

// Another process held the lock for the whole time a caller was willing to wait.
inline const Error errLocked = Error::Sentinel("file: locked by another process");

// An exclusive advisory lock (flock) on one file, held until the value dies. The kernel drops
// it when the process ends, so a killed holder leaves no stale lock behind.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { Release(); }
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  friend Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
// Takes the lock on the file at path (made 0600 when missing; a link there is refused),
// waiting at most `wait` for another holder to let go; errLocked after that.
Result<FileLock> LockFile(const std::string& path, std::chrono::milliseconds wait);

}  // namespace vask
