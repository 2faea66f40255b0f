// Files staged under temporary names before they are put in place: shared by the blobs brought
// into the library and the files carried out of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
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

// Creates a temporary file (0600) exclusively in the folder on the disk: its name and its
// writer.
Result<std::pair<std::string, std::unique_ptr<DiskWriter>>> makeTemp(Disk& disk,
                                                                     const std::string& where);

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
