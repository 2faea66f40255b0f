// Making new things on disk whole: each is built under a temporary name beside its place,
// made durable, then given its name with one rename that never replaces anything. What a
// killed run leaves is only ever such a temporary, which the next writer to that place sweeps.
// A TempFile or TempFolder belongs to one thread at a time and keeps the disk it was made on.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/disk.h"
#include "base/error.h"
#include "base/lock.h"
#include "base/text.h"

namespace vask {

// Temporary files of an atomic write or of a file being published begin with this.
inline constexpr std::string_view kTmpPrefix = ".vask-tmp-";
// A fresh temporary file name: the prefix and a random suffix.
std::string TempName(std::string_view prefix = kTmpPrefix);
// Whether a folder entry's name is one of this program's temporaries.
bool IsTemporaryName(std::string_view name);

// Gives the file at `from` the name `to` only when nothing is there (errFileExists): a hard
// link, or on a file system without them, a move onto the free name. After a link `from`
// still names the file; the caller removes it.
Status LinkOrMove(Disk& disk, const std::string& from, const std::string& to);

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
  static Result<TempFile> Beside(Disk& disk, const std::string& path);
  Status Write(ByteView data);
  // Flushes and closes the file, gives it its name (errFileExists when something is there)
  // and flushes the folder.
  Status Publish();

 private:
  explicit TempFile(Disk& disk) : disk_(&disk) {}
  Disk* disk_;
  std::unique_ptr<DiskWriter> file_;
  std::string tmp_, path_;
};

// Renames the folder `from` to `to` in the same folder, never over anything there
// (errFileExists), and flushes the folder. Where the file system cannot rename without
// replacing, a plain rename is used, and only after `to` was found absent.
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
  static Result<TempFolder> Beside(Disk& disk, const std::string& path,
                                   const std::string& lockName);
  // Where to build.
  const std::string& Path() const { return tmp_; }
  // Gives the folder its name (PublishFolder) and lets go of the lock.
  Status Publish();

 private:
  explicit TempFolder(Disk& disk) : disk_(&disk) {}
  Disk* disk_;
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
std::size_t SweepTemporaries(Disk& disk, const std::string& dir, const std::string& folderLock,
                             std::chrono::seconds maxAge = kTempMaxAge);

}  // namespace vask
