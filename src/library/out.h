// Files carried out of the library into a folder on a disk, each published whole under its
// name from a temporary file, never through a link.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "library/blobs.h"
#include "library/staging.h"

namespace vask::library {

// A folder on a disk into which files are carried out. Each file is written to a temporary
// file in a staging folder at the top of the folder, which this value's lock keeps from any
// sweep, and staged; Commit makes the staged files durable and only
// then makes their missing folders (0700, one at a time, never following a link) and renames
// each onto its name, so an existing link there is replaced, never followed, and nothing, not
// even a folder, is made for content that was not kept; then every folder whose entries
// changed is flushed once (past kFlushEach of them, the file system at once). Files staged and not
// committed are removed.
class outFolder {
 public:
  static Result<outFolder> Open(Disk& disk, const std::string& path);
  outFolder(outFolder&& o) noexcept
      : disk_(o.disk_),
        top_(std::move(o.top_)),
        path_(std::move(o.path_)),
        folder_(std::move(o.folder_)),
        held_(std::move(o.held_)),
        staged_(std::move(o.staged_)) {
    o.staged_.clear();
  }
  outFolder& operator=(outFolder&&) = delete;
  ~outFolder();

  // Stages a file for the relative path (a valid tree path): `fill` writes its bytes through
  // the sink into a temporary file (0600) and says whether to keep them; a file not kept is
  // removed and never reaches its name. Gives what fill gave. Safe from several threads at
  // once (the disk must be too); Commit is called alone, after every Write returned.
  Result<bool> Write(std::string_view rel,
                     const std::function<Result<bool>(const chunkSink&)>& fill);
  // Puts every staged file in its place, in the order staged; stops at the first error.
  Status Commit();

 private:
  outFolder(Disk& disk, std::unique_ptr<DiskFolder> top, std::string path)
      : disk_(disk), top_(std::move(top)), path_(std::move(path)) {}
  // The staging folder, made at the first file written.
  Status stage();
  struct staged {
    std::string tmp;  // the temporary file's name in the staging folder
    std::string rel;
    std::unique_ptr<DiskWriter> w;  // open while few are staged; null once closed
  };
  Disk& disk_;
  std::unique_ptr<DiskFolder> top_;  // the folder held open; names below are found from it
  std::string path_;
  std::unique_ptr<stageFolder> folder_;  // at the top, locked while this lives
  std::unique_ptr<DiskFolder> held_;     // the staging folder held open
  std::mutex mu_;                        // guards the staging folder and staged_ while Writes run
  std::vector<staged> staged_;
};

}  // namespace vask::library
