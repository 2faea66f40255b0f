// The carrier's storage: named files under one root, with names that can never reach
// outside it, whole-file atomic replacement and reads bounded by the caller's limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/lock.h"
#include "base/temporaries.h"
#include "base/text.h"

namespace vask::carrier {

inline const Error errNotFound = Error::Sentinel("carrier: not found");
inline const Error errOverLimit = Error::Sentinel("carrier: over limit");
inline const Error errShortRead = Error::Sentinel("carrier: short read");

// Temporary files of an atomic write begin with this; they are never listed.
inline constexpr std::string_view kTmpPrefix = vask::kTmpPrefix;

// The files below one folder, listed once and then read by several threads at once, each
// read as Store::Read reads it by the listed name. Its const calls are safe from several
// threads at once.
class Listing {
 public:
  virtual ~Listing() = default;
  // Names relative to the store's root, as List gives them, in no particular order.
  const std::vector<std::string>& Names() const { return names; }
  // The file named Names()[i]; may be called from several threads at once.
  virtual Result<Bytes> Read(std::size_t i, std::size_t limit) const = 0;
  // Read's file read into `buf` (at most buf.size() bytes), giving its size. It may take a
  // file that changed since it was listed, or a read that a signal cut short, for a shorter
  // file: a caller that must be sure reads it again with Read.
  virtual Result<std::size_t> ReadInto(std::size_t i, std::span<std::uint8_t> buf) const;
  // ReadInto that also gives the file's stamp as it was opened, where the store can tell one.
  virtual Result<std::size_t> ReadStamped(std::size_t i, std::span<std::uint8_t> buf,
                                          std::optional<FileStamp>& stamp) const {
    stamp.reset();
    return ReadInto(i, buf);
  }
  // The stamp of the file named Names()[i] as it is now: nullopt when it is gone, is no longer
  // a regular file, or the store cannot tell.
  virtual std::optional<FileStamp> Stamp(std::size_t i) const {
    (void)i;
    return std::nullopt;
  }
  // Whether temporary files that interrupted writes left lay among the files listed; they are
  // not in Names. False where the listing cannot tell.
  virtual bool SawTemporaries() const { return false; }

 protected:
  std::vector<std::string> names;
};

// Named files under one root. Names are relative paths with "/" separators. Which calls are
// safe from several threads at once is said by each kind of store.
class Store {
 public:
  virtual ~Store() = default;
  // True if something exists at the name; false (no error) if nothing does.
  virtual Result<bool> Exists(const std::string& name) const = 0;
  // Every file (not folder) at any depth under the prefix, relative to the root, sorted
  // byte-wise; temporary files are skipped; a missing prefix gives an empty list.
  virtual Result<std::vector<std::string>> List(const std::string& prefix) const = 0;
  // The whole file, if it is at most `limit` bytes long (errNotFound, errOverLimit).
  virtual Result<Bytes> Read(const std::string& name, std::size_t limit) const = 0;
  // Replaces the file at the name with exactly these bytes, atomically.
  virtual Status Write(const std::string& name, ByteView data) = 0;
  // The files List(prefix) gives, for reading many of them at once. This one lists, then
  // reads each by its name; a store may do it with fewer steps.
  virtual Result<std::unique_ptr<Listing>> ListForReading(const std::string& prefix) const;
  // An exclusive lock named by the file at the name, waiting at most `wait` for another
  // process to let go. A store that no other process can reach gives a lock not held.
  virtual Result<FileLock> Lock(const std::string& name, std::chrono::milliseconds wait) {
    (void)name, (void)wait;
    return FileLock();
  }
  // In one walk: every file at any depth under the folder `under` as List gives them, and the
  // temporary files that interrupted writes left there and at the root, relative to the root.
  struct Survey {
    std::vector<std::string> files;
    std::vector<std::string> temporaries;
  };
  // `skip`, when not empty, names one folder right under `under` that is not walked.
  virtual Result<Survey> Look(const std::string& under, const std::string& skip) const {
    VASK_TRY(auto files, List(under));
    if (!skip.empty()) {
      const std::string below = under + "/" + skip + "/";
      std::erase_if(files, [&](const std::string& f) { return f.starts_with(below); });
    }
    return Survey{std::move(files), {}};
  }
  // Removes the file at the name, for good (its folder flushed); a missing file is no error.
  virtual Status Remove(const std::string& name) {
    return Failf("carrier: cannot remove %q from this store", name);
  }
  // The names of the regular files right at the root, sorted, temporary files left out: what
  // lies beside the descriptor. A store that cannot tell gives none.
  virtual Result<std::vector<std::string>> Top() const { return std::vector<std::string>{}; }
};

// A folder on the disk it is given, which must outlive it. Folders are made 0700, files 0600.
// Symbolic links below the root are never followed, so no name reaches outside it. Its const
// calls may run on several threads at once; Write, Lock and Remove too, as the disk allows
// every call from several threads, but two writers of one name race as two processes would.
class FS : public Store {
 public:
  FS(std::string root, Disk& disk) : Root(std::move(root)), disk_(&disk) {}

  std::string Root;
  // The disk its files are on.
  Disk& disk() const { return *disk_; }

  Result<bool> Exists(const std::string& name) const override;
  Result<std::vector<std::string>> List(const std::string& prefix) const override;
  Result<Bytes> Read(const std::string& name, std::size_t limit) const override;
  Status Write(const std::string& name, ByteView data) override;
  // Holds each folder below the prefix open while the listing lives, and opens each file
  // relative to its folder: no path is resolved again from the root.
  Result<std::unique_ptr<Listing>> ListForReading(const std::string& prefix) const override;
  Result<FileLock> Lock(const std::string& name, std::chrono::milliseconds wait) override;
  Result<Survey> Look(const std::string& under, const std::string& skip) const override;
  Status Remove(const std::string& name) override;
  Result<std::vector<std::string>> Top() const override;

  // The cleaned name ("/"-rooted, lexically resolved, never above "/") without its leading
  // "/", or "carrier: bad name %q" for the empty name, ".", "/" or a name with "\\".
  static Result<std::string> Clean(const std::string& name);

 private:
  Disk* disk_;
};

}  // namespace vask::carrier
