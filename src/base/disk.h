// Everything the program asks of the file system, behind one small interface, so that a test
// can run any sentence over a file system in memory, or one that fails or loses power on cue.
// `NewRealDisk()` makes the POSIX one, the only code that makes file-system calls (the terminal
// device aside); `MemDisk` (base/memdisk.h) keeps files in memory and can simulate a power
// cut; `FaultDisk` (base/faultdisk.h) wraps either and fails chosen calls.
//
// No disk is looked up: the program makes one real disk at its start and hands it down, and
// everything that touches files takes the disk it works on from its caller. Every error names
// the call and the path ("open /x/y: ...") and keeps its errno (Error::Errno).
//
// Threads: every call of a `Disk` may be made from several threads at once, and so may every
// (const) call of a `DiskFolder`. A `DiskReader`, `DiskWriter` or `DiskLock` belongs to one
// thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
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
// Something is at the name a file or folder was to be made at (EEXIST).
inline const Error errFileExists = Error::Sentinel("file: already exists");
// Another process held the lock for the whole time a caller was willing to wait.
inline const Error errLocked = Error::Sentinel("file: locked by another process");

// An error from errno: "<what>: <strerror>" that keeps err as data (Error::Errno). ENOENT
// wraps errFileNotFound (text "file: does not exist: <what>"), ENOSPC and EDQUOT wrap
// errNoSpace, EROFS wraps errReadOnly, EEXIST wraps errFileExists; those keep the text
// "<what>: <strerror>".
Error ErrnoError(const std::string& what, int err);

enum class FileKind { file, folder, link, other };

struct FileInfo {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  unsigned mode = 0;         // the permission bits
  std::uint64_t device = 0;  // the file system that holds it (0 where unknown)
  std::int64_t mtime = 0;    // last change, seconds since 1970; 0 where the disk keeps none
  std::uint64_t inode = 0;   // the file's number on its file system (0 where unknown)
  std::int64_t mtimeNs = 0;  // last change of its bytes, nanoseconds since 1970
  std::int64_t ctimeNs = 0;  // last change of its bytes or its entry, nanoseconds since 1970
};

// What tells one state of a file from another without reading it: a file written in place,
// replaced by another or cut short shows a different stamp (a write that keeps all of these,
// such as one that sets the times back, is not seen).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
inline FileStamp StampOf(const FileInfo& i) {
  return FileStamp{i.device, i.inode, i.size, i.mtimeNs, i.ctimeNs};
}

// Room on the file system that holds a path, in bytes.
struct SpaceInfo {
  std::uint64_t available = 0;  // free to an unprivileged process
  std::uint64_t total = 0;
  std::uint64_t blockSize = 0;  // the fragment size the counts are made of
};

// A file opened for reading: sequential reads of a file that was a regular file when opened.
class DiskReader {
 public:
  virtual ~DiskReader() = default;
  // Its size when it was opened.
  virtual std::uint64_t Size() const = 0;
  // Up to buf.size() bytes; 0 at the end.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // The rest of the file, which must be at most `limit` bytes long in all (errFileTooLarge
  // beyond, naming `name`) and must not end early.
  Result<Bytes> ReadRest(std::size_t limit, const std::string& name);
};

// A file made by `Create`: writes go to the end; nothing is durable until `Sync`.
class DiskWriter {
 public:
  virtual ~DiskWriter() = default;
  virtual Status Write(ByteView data) = 0;
  virtual Status Sync() = 0;
  // Closing reports a late write error; a writer dropped unclosed is closed silently.
  virtual Status Close() = 0;
};

// An exclusive lock held until the value dies (or the process does).
class DiskLock {
 public:
  virtual ~DiskLock() = default;
};

// One entry of a folder, as it is (a link is a link, never followed).
struct DiskEntry {
  std::string name;
  FileKind kind = FileKind::other;
};

// A folder held open: names below it are found relative to it, never resolved again from
// the root, and never through a symbolic link.
class DiskFolder {
 public:
  virtual ~DiskFolder() = default;
  // Its entries without "." and "..", sorted byte-wise by name.
  virtual Result<std::vector<DiskEntry>> Entries() const = 0;
  // The folder or regular file at one name in it; a link, or anything else, is refused.
  virtual Result<std::unique_ptr<DiskFolder>> Folder(const std::string& name) const = 0;
  virtual Result<std::unique_ptr<DiskReader>> Open(const std::string& name) const = 0;
  // The whole of the regular file at one name in it, read into `buf` as Open would read it;
  // gives its size. A file larger than `buf` is refused (errFileTooLarge), and one that ends
  // before its size is an error. For many small files: nothing is kept between calls.
  virtual Result<std::size_t> ReadSmall(std::string_view name, std::span<std::uint8_t> buf) const;
  // ReadSmall for a name that Entries gave as a regular file, read in fewer calls: the file is
  // not looked at again, and a read that stops short of `buf` is taken as its end. A file
  // that fills `buf` is refused as too large (errFileTooLarge), so `buf` is best one byte
  // larger than any file wanted. A file that is no longer what the listing said, or that a
  // signal cut short, reads as something else; a caller that must know reads it again with
  // ReadSmall or Open.
  virtual Result<std::size_t> ReadListed(std::string_view name, std::span<std::uint8_t> buf) const;
  // ReadListed that also gives the file's stamp as it was when it was opened, taken before its
  // bytes were read: a change made after shows as another stamp.
  virtual Result<std::size_t> ReadStamped(std::string_view name, std::span<std::uint8_t> buf,
                                          FileStamp& stamp) const;
  // What is at one name in it, without following a link.
  virtual Result<FileInfo> Lstat(const std::string& name) const = 0;
  // Makes one folder (0700) at one name in it; errFileExists if the name is taken.
  virtual Status MakeDir(const std::string& name) const = 0;
  // Makes a new file at one name in it as Disk::Create does (exclusively, 0600, locked while
  // the writer lives where the disk can), never through a link.
  virtual Result<std::unique_ptr<DiskWriter>> Create(const std::string& name) const = 0;
  // Removes one name in it that is not a folder, never following a link.
  virtual Status Unlink(const std::string& name) const = 0;
  // Moves the entry at one name in it to one name in `into` (a folder of the same disk),
  // replacing a file or link there and never following one.
  virtual Status Rename(const std::string& from, const DiskFolder& into,
                        const std::string& to) const = 0;
  // Flushes its entries (names made, renamed or removed in it) to stable storage.
  virtual Status Sync() const = 0;

 protected:
  // Refuses anything but one plain name in the folder at `path` (EINVAL).
  static Status OneName(const std::string& path, const std::string& name);
};

class Disk {
 public:
  virtual ~Disk() = default;

  // Opens a regular file for reading. A final symbolic link is not followed, a FIFO never
  // blocks the call, and anything but a regular file is refused.
  virtual Result<std::unique_ptr<DiskReader>> Open(const std::string& path) = 0;
  // Opens the folder at `rel` (a relative path; "" is the root itself) below the folder
  // `root`, refusing a symbolic link at every step below the root, so that no link planted
  // there leads outside it. The root itself may be reached through links.
  virtual Result<std::unique_ptr<DiskFolder>> OpenFolder(const std::string& root,
                                                         const std::string& rel) = 0;
  // Opens the regular file at `rel` below the folder `root` like `Open`, with every step below
  // the root taken as OpenFolder takes it.
  virtual Result<std::unique_ptr<DiskReader>> OpenBeneath(const std::string& root,
                                                          const std::string& rel);
  // Makes a new file exclusively (errFileExists if the name is taken, links included) with
  // mode 0600. Where the disk can, the writer holds a lock on the new file until it is
  // closed, so that LockIfFree tells a live writer's file from one whose writer died.
  virtual Result<std::unique_ptr<DiskWriter>> Create(const std::string& path) = 0;
  // Flushes a folder's entries (names made, renamed or removed in it) to stable storage.
  virtual Status SyncDir(const std::string& path) = 0;
  // Flushes every file and folder of the file system that holds the path (syncfs).
  virtual Status SyncAll(const std::string& path) = 0;
  // Renames over any file at `to`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Renames only onto a free name (errFileExists when `to` is taken).
  virtual Status RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // A second name for a file; errFileExists if `to` is taken.
  virtual Status Link(const std::string& from, const std::string& to) = 0;
  // Removes a name that is not a folder.
  virtual Status Unlink(const std::string& path) = 0;
  // Makes one folder with mode 0700; errFileExists if the name is taken.
  virtual Status MakeDir(const std::string& path) = 0;
  // Removes an empty folder.
  virtual Status RemoveDir(const std::string& path) = 0;
  // Entry names of a folder, without "." and "..", sorted byte-wise.
  virtual Result<std::vector<std::string>> List(const std::string& path) = 0;
  // What is at the path, following links (Stat) or not (Lstat); errFileNotFound if nothing.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual Result<SpaceInfo> Space(const std::string& path) = 0;
  // The absolute form of a path with every link in its existing part followed and "." and
  // ".." resolved (a missing rest is joined lexically), as for comparing places.
  virtual Result<std::string> Resolve(const std::string& path) = 0;
  // The process's current folder.
  virtual Result<std::string> CurrentFolder() = 0;
  // Takes an exclusive lock on the file at the path (made 0600 if missing; opened read-only
  // where the medium cannot be written), waiting at most `wait` for another holder to let
  // go; errLocked after that.
  virtual Result<std::unique_ptr<DiskLock>> Lock(const std::string& path,
                                                 std::chrono::milliseconds wait) = 0;
  // Takes the lock on the regular file at the path at once, never making the file and never
  // through a link: the lock, or none when another holds it (or the disk cannot tell);
  // errFileNotFound when nothing is there.
  virtual Result<std::unique_ptr<DiskLock>> LockIfFree(const std::string& path);

  // Reads a whole regular file of at most `limit` bytes (errFileTooLarge beyond).
  Result<Bytes> ReadAll(const std::string& path, std::size_t limit);
};

// A new disk on the machine's own file system. It keeps no state of its own, so any number
// of them may be alive at once; the program makes one and hands it down.
std::unique_ptr<Disk> NewRealDisk();

}  // namespace vask
