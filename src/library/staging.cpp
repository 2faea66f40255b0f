#include "library/staging.h"

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"

namespace vask::library {

Result<std::pair<std::string, std::unique_ptr<DiskWriter>>> makeTemp(Disk& disk,
                                                                     const std::string& where,
                                                                     const std::string& shown) {
  const std::string& named = shown.empty() ? where : shown;
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = TempName();
    auto made = disk.Create(where + "/" + name);
    if (made) return std::make_pair(std::move(name), std::move(*made));
    if (Is(made.error(), errFileExists)) continue;
    // A folder that is not there, or is no folder, is said as such.
    auto at = disk.Stat(where);
    if (!at) return Fail(said(at.error(), "open " + named));
    if (at->kind != FileKind::folder) return Fail(ErrnoError("open " + named, ENOTDIR));
    return Fail(said(made.error(), "create a temporary file in " + named));
  }
  return Failf("create a temporary file in %s: no free name", named);
}

Result<std::unique_ptr<stageFolder>> stageFolder::Make(Disk& disk, const std::string& where) {
  const std::string lockDir(kStageLock.substr(0, kStageLock.find('/')));
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = TempName();
    std::string path = where + "/" + name;
    if (auto made = disk.MakeDir(path); !made) {
      if (Is(made.error(), errFileExists)) continue;
      auto at = disk.Stat(where);
      if (!at) return Fail(said(at.error(), "open " + where));
      if (at->kind != FileKind::folder) return Fail(ErrnoError("open " + where, ENOTDIR));
      return Fail(said(made.error(), "create a temporary folder in " + where));
    }
    std::unique_ptr<stageFolder> st(new stageFolder(disk, path, name));
    // Until the lock is held the folder is young and has no lock file: a sweep leaves it be.
    // A sweep that takes the lock file in the instant before the lock is ours removes the
    // folder, and the writer says so (errFileExists): then another folder is made.
    if (auto made = disk.MakeDir(path + "/" + lockDir); !made) {
      if (Is(made.error(), errFileNotFound)) continue;
      return Fail(said(made.error(), "create a temporary folder in " + where));
    }
    auto lock = disk.Create(path + "/" + std::string(kStageLock));
    if (!lock) {
      if (Is(lock.error(), errFileExists) || Is(lock.error(), errFileNotFound)) continue;
      return Fail(said(lock.error(), "create a temporary folder in " + where));
    }
    st->lock_ = std::move(*lock);
    return st;
  }
  return Failf("create a temporary folder in %s: no free name", where);
}

void stageFolder::Remove() {
  if (path_.empty()) return;
  const std::string lockDir(kStageLock.substr(0, kStageLock.find('/')));
  // Everything staged goes while the lock is still held, the lock file last.
  if (auto names = disk_.List(path_)) {
    for (const std::string& n : *names) {
      if (n != lockDir) (void)disk_.Unlink(path_ + "/" + n);
    }
  }
  (void)disk_.Unlink(path_ + "/" + std::string(kStageLock));
  lock_.reset();
  (void)disk_.RemoveDir(path_ + "/" + lockDir);
  (void)disk_.RemoveDir(path_);
  path_.clear();
}

stageFolder::~stageFolder() { Remove(); }

}  // namespace vask::library
