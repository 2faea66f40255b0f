// File-system helpers: folders 0700, files 0600, atomic replacement, reads with a limit,
// exclusive creation, folder listings in lexical order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vask {

// Raised by ReadFileLimited when the file is larger than the limit.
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
// Reads a whole file of at most `limit` bytes.
Result<Bytes> ReadFileLimited(const std::string& path, std::size_t limit);

// Steps of an atomic write, for tests that inject failures; nullptr means the real call.
struct AtomicWriteHooks {
  std::function<Status(const char* step)> before;  // step: "write", "fsync", "rename"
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
Status WriteFileAtomic(const std::string& path, ByteView data,
                       const std::string& tmpPrefix = ".vask-tmp-",
                       const AtomicWriteHooks* hooks = nullptr);
// Creates a new file exclusively (fails if it exists) with mode 0600 and writes data.
Status CreateExclusive(const std::string& path, ByteView data);
// Entry names of a folder (not "." or ".."), sorted byte-wise.
Result<std::vector<std::string>> ListDir(const std::string& path);
bool IsDir(const std::string& path);
bool PathExists(const std::string& path);  // without following a final link
// Fsyncs a folder; errors are ignored by callers that only want durability.
Status SyncDir(const std::string& path);

}  // namespace vask
