// Locks between processes on one file.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/disk.h"
#include "base/error.h"

namespace vask {

// An exclusive advisory lock (flock) on one file, held until the value dies. The kernel drops
// it when the process ends, so a killed holder leaves no stale lock behind. One thread at a
// time.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(std::unique_ptr<DiskLock> l) : lock_(std::move(l)) {}
  bool Held() const { return lock_ != nullptr; }
  void Release() { lock_.reset(); }

 private:
  std::unique_ptr<DiskLock> lock_;
};

// Takes the lock on the file at path (made 0600 when missing; a link there is refused),
// waiting at most `wait` for another holder to let go; errLocked after that.
inline Result<FileLock> LockFile(Disk& disk, const std::string& path,
                                 std::chrono::milliseconds wait) {
  VASK_TRY(auto l, disk.Lock(path, wait));
  return FileLock(std::move(l));
}

}  // namespace vask
