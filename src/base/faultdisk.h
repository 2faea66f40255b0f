// A file system that fails on cue, for tests: it passes every call to the disk it wraps,
// counts the calls of each kind, fails a chosen one with a chosen errno, and can stop the
// machine right after a chosen sync, so that a test can cut the power there (`MemDisk`
// keeps what a cut leaves).
//
// Threads: every call, the arming and the counting ones included, may be made from several
// threads at once (they share one lock); the disk it wraps must allow the same.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/disk.h"

namespace vask {

// The kinds of call a test can count and fail. `sync` is a file's fsync, `syncDir` a
// folder's; both are sync points.
enum class DiskCall {
  open,
  read,
  create,
  write,
  sync,
  syncDir,
  rename,
  link,
  unlink,
  makeDir,
  list,
  stat,
  space,
  lock,
  count_  // the number of kinds
};

class FaultDisk : public Disk {
 public:
  explicit FaultDisk(Disk& base) : base_(base) {}

  // Fails the n-th call (from 1) of the kind with the errno (EIO, ENOSPC, EROFS...), once.
  void FailAt(DiskCall kind, int n, int err);
  // After the n-th sync point (file or folder) every later call fails with EIO, as on a
  // machine that has lost power; n = 0 stops it before the first sync.
  void StopAfterSyncs(int n);
  bool Stopped() const;
  // Starts counting afresh with no fault armed, for a test that opens things through this disk
  // first and then fails one step of what follows.
  void Restart();
  // Calls of a kind made so far (failed ones included), and sync points passed.
  int Calls(DiskCall kind) const;
  int Syncs() const;
  // The paths synced, in order ("sync <path>" or "syncdir <path>").
  std::vector<std::string> Synced() const;

  Result<std::unique_ptr<DiskReader>> Open(const std::string& path) override;
  Result<std::unique_ptr<DiskReader>> OpenBeneath(const std::string& root,
                                                  const std::string& rel) override;
  Result<std::unique_ptr<DiskFolder>> OpenFolder(const std::string& root,
                                                 const std::string& rel) override;
  Result<std::unique_ptr<DiskWriter>> Create(const std::string& path) override;
  Status SyncDir(const std::string& path) override;
  Status SyncAll(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status RenameNoReplace(const std::string& from, const std::string& to) override;
  Status Link(const std::string& from, const std::string& to) override;
  Status Unlink(const std::string& path) override;
  Status MakeDir(const std::string& path) override;
  Status RemoveDir(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Result<SpaceInfo> Space(const std::string& path) override;
  Result<std::string> Resolve(const std::string& path) override;
  Result<std::string> CurrentFolder() override;
  Result<std::unique_ptr<DiskLock>> LockIfFree(const std::string& path) override;
  Result<std::unique_ptr<DiskLock>> Lock(const std::string& path,
                                         std::chrono::milliseconds wait) override;

  // Counts a call and gives the injected error for it, if any. For the wrappers of files.
  Status Enter(DiskCall kind, const std::string& what);
  // Records a sync point that succeeded.
  void Passed(const std::string& what);

 private:
  struct Fault {
    DiskCall kind;
    int n;
    int err;
  };
  Disk& base_;
  mutable std::mutex mu_;
  std::vector<Fault> fails_;
  std::array<int, static_cast<std::size_t>(DiskCall::count_)> calls_{};
  int syncs_ = 0;
  int stopAfter_ = -1;
  std::vector<std::string> synced_;
};

}  // namespace vask
