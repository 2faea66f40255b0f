// Files staged under temporary names before they are put in place: shared by the blobs brought
// into the library and the files carried out of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cause.h"
#include "base/disk.h"
#include "base/error.h"

namespace vask::library {

// The size of the buffer through which content streams.
inline constexpr std::size_t kChunk = 1 << 20;

// Up to this many files are flushed one by one; more are flushed by one flush of their file
// system, which costs about as much as a single file's.
inline constexpr std::size_t kFlushEach = 8;

// The lock file inside a staging folder, by whose lock a sweep of temporaries knows that the
// folder's owner is alive: the name every sweep of the library and of a destination asks for.
inline constexpr std::string_view kStageLock = ".vask/lock";

// A folder under a temporary name right inside `where`, in which files are staged before they
// are put in place. Its owner holds the lock on its file kStageLock for as long as the value
// lives, however many files it holds and whether or not their writers are still open, so that
// a sweep run by another session never takes it; a killed owner's folder is swept by the next.
// Removed with what is left in it when it dies.
class stageFolder {
 public:
  static Result<std::unique_ptr<stageFolder>> Make(Disk& disk, const std::string& where);
  stageFolder(const stageFolder&) = delete;
  stageFolder& operator=(const stageFolder&) = delete;
  ~stageFolder();
  // Its path, and its name in `where`.
  const std::string& Path() const { return path_; }
  const std::string& Name() const { return name_; }
  // Removes the folder and everything still in it, then lets go of the lock. A failure to
  // remove leaves the rest to the next sweep and is no error.
  void Remove();

 private:
  stageFolder(Disk& disk, std::string path, std::string name)
      : disk_(disk), path_(std::move(path)), name_(std::move(name)) {}
  Disk& disk_;
  std::string path_, name_;
  std::unique_ptr<DiskWriter> lock_;  // the lock file's writer holds the lock
};

// Creates a temporary file (0600) exclusively in the folder on the disk: its name and its
// writer. Errors name the folder as `shown` (the folder itself when empty).
Result<std::pair<std::string, std::unique_ptr<DiskWriter>>> makeTemp(Disk& disk,
                                                                     const std::string& where,
                                                                     const std::string& shown = {});

// Closes a staged file's writer if it is still open.
template <class Staged>
Status closeStaged(Staged& st, const std::string& what) {
  if (st.w == nullptr) return {};
  auto w = std::move(st.w);
  if (auto closed = w->Close(); !closed) return Fail(said(closed.error(), "close " + what));
  return {};
}

// Makes the staged files' bytes durable: each through its own writer when they are few (and
// all still open), else by one flush of the file system that holds `folder`, which costs about
// as much as a single file's.
template <class Staged>
Status flushStaged(Disk& disk, std::vector<Staged>& all, const std::string& folder) {
  bool each = all.size() <= kFlushEach &&
              std::all_of(all.begin(), all.end(), [](const Staged& st) { return st.w != nullptr; });
  if (!each) return disk.SyncAll(folder);
  for (Staged& st : all) {
    VASK_CHECK(st.w->Sync());
    auto w = std::move(st.w);
    VASK_CHECK(w->Close());
  }
  return {};
}

}  // namespace vask::library
