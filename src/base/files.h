// File-system helpers on the disk they are given: folders 0700, files 0600, folder listings in
// lexical order, folder flushes, removal, and the test aids that kill or fail a step on cue.
// Atomic replacement is in base/replace.h, temporaries and sweeping in base/temporaries.h,
// locks in base/lock.h. Each helper is as safe across threads as the disk it works on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "base/text.h"

namespace vask {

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

// The folder that holds `path`, as the path would be cleaned: "a/b" and "a//b/" give "a", a
// bare name gives ".", "/a" and "/" give "/". The one place a path's parent is worked out.
std::string FolderOf(std::string_view path);
// The last element of `path` (all of it when it has no "/").
std::string_view BaseOf(std::string_view path);

// Creates the folder and any missing parents with mode 0700 (existing ones are kept).
Status MakeDirs(Disk& disk, const std::string& path);

// Entry names of a folder (not "." or ".."), sorted byte-wise.
Result<std::vector<std::string>> ListDir(Disk& disk, const std::string& path);
bool IsDir(Disk& disk, const std::string& path);
bool PathExists(Disk& disk, const std::string& path);  // without following a final link
// Fsyncs a folder. A file system that cannot flush a folder at all (EINVAL, ENOTSUP: some
// FUSE, network and removable-media file systems) is let off: the flush is skipped there, and
// the first time for each file system a note says so (TakeDiskNotes). EIO and every other
// error fail.
Status SyncDir(Disk& disk, const std::string& path);
// SyncDir's handling of the result `st` of flushing the folder at `path`.
Status FolderFlushed(Disk& disk, const std::string& path, Status st);
// The notes about the disk gathered since the last call, each a line in parentheses ending in
// a line feed, for the person to read. Safe from several threads.
std::vector<std::string> TakeDiskNotes();
// Removes a file (not a folder); a file that is already gone is no error.
Status RemoveFile(Disk& disk, const std::string& path);
// Removes a folder and everything below it, never following a link out of it; nothing
// there is no error.
Status RemoveAll(Disk& disk, const std::string& path);

}  // namespace vask
