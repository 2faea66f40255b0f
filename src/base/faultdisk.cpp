/*
 * Wraps a Disk so that every call first goes through Enter, which counts it by kind under one lock
 * and may return an injected errno before the wrapped disk is touched. Readers, writers and
 * folders opened through it are wrapped in the same way, so calls made on them feed the same
 * counters and faults. A sync that succeeds calls Passed, which counts a sync point and records
 * its path. Once the StopAfterSyncs limit is reached, Enter fails every call with EIO. The
 * wrappers keep a reference to the FaultDisk, so it must outlive everything opened through it.
 */
#include "base/faultdisk.h"

#include <cerrno>

#include "base/format.h"

namespace vask {
namespace {

// Counts and may fail each Read. Size goes straight to the wrapped reader and is not counted.
class FaultReader : public DiskReader {
 public:
  FaultReader(FaultDisk& d, std::unique_ptr<DiskReader> r, std::string path)
      : d_(d), r_(std::move(r)), path_(std::move(path)) {}
  std::uint64_t Size() const override { return r_->Size(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    // The check comes first, so an injected fault leaves the wrapped reader untouched and `buf`
    // unfilled.
    VASK_CHECK(d_.Enter(DiskCall::read, "read " + path_));
    return r_->Read(buf);
  }

 private:
  FaultDisk& d_;
  std::unique_ptr<DiskReader> r_;
  std::string path_;
};

class FaultWriter : public DiskWriter {
 public:
  FaultWriter(FaultDisk& d, std::unique_ptr<DiskWriter> w, std::string path)
      : d_(d), w_(std::move(w)), path_(std::move(path)) {}
  Status Write(ByteView data) override {
    VASK_CHECK(d_.Enter(DiskCall::write, "write " + path_));
    return w_->Write(data);
  }
  // Passed runs only after both the check and the real fsync succeed, so a failed sync is counted
  // as a call but never as a sync point. With StopAfterSyncs(1), the first good sync sets the sync
  // count to 1, and every later call fails.
  Status Sync() override {
    VASK_CHECK(d_.Enter(DiskCall::sync, "fsync " + path_));
    VASK_CHECK(w_->Sync());
    d_.Passed("sync " + path_);
    return {};
  }
  // Close is neither counted nor failable, so a test can always release the file.
  Status Close() override { return w_->Close(); }

 private:
  FaultDisk& d_;
  std::unique_ptr<DiskWriter> w_;
  std::string path_;
};

class FaultFolder : public DiskFolder {
 public:
  FaultFolder(FaultDisk& d, std::unique_ptr<DiskFolder> f, std::string path)
      : d_(d), f_(std::move(f)), path_(std::move(path)) {}
  Result<std::vector<DiskEntry>> Entries() const override {
    VASK_CHECK(d_.Enter(DiskCall::list, "list " + path_));
    return f_->Entries();
  }
  Result<std::unique_ptr<DiskFolder>> Folder(const std::string& name) const override {
    VASK_CHECK(d_.Enter(DiskCall::open, "open " + path_ + "/" + name));
    VASK_TRY(auto f, f_->Folder(name));
    // The child's path is built from this folder's path, so errors from deeper calls name the full
    // path.
    return std::unique_ptr<DiskFolder>(new FaultFolder(d_, std::move(f), path_ + "/" + name));
  }
  Result<std::unique_ptr<DiskReader>> Open(const std::string& name) const override {
    VASK_CHECK(d_.Enter(DiskCall::open, "open " + path_ + "/" + name));
    VASK_TRY(auto r, f_->Open(name));
    return std::unique_ptr<DiskReader>(new FaultReader(d_, std::move(r), path_ + "/" + name));
  }
  Result<FileInfo> Lstat(const std::string& name) const override {
    VASK_CHECK(d_.Enter(DiskCall::stat, "stat " + path_ + "/" + name));
    return f_->Lstat(name);
  }
  Status Sync() const override {
    VASK_CHECK(d_.Enter(DiskCall::syncDir, "fsync " + path_));
    VASK_CHECK(f_->Sync());
    d_.Passed("syncdir " + path_);
    return {};
  }
  Status MakeDir(const std::string& name) const override {
    VASK_CHECK(d_.Enter(DiskCall::makeDir, "mkdir " + path_ + "/" + name));
    return f_->MakeDir(name);
  }
  Result<std::unique_ptr<DiskWriter>> Create(const std::string& name) const override {
    // Built once, so the create's error text and the writer's later error texts name the same
    // path.
    const std::string path = path_ + "/" + name;
    VASK_CHECK(d_.Enter(DiskCall::create, "create " + path));
    VASK_TRY(auto w, f_->Create(name));
    return std::unique_ptr<DiskWriter>(new FaultWriter(d_, std::move(w), path));
  }
  Status Unlink(const std::string& name) const override {
    VASK_CHECK(d_.Enter(DiskCall::unlink, "remove " + path_ + "/" + name));
    return f_->Unlink(name);
  }
  Status Rename(const std::string& from, const DiskFolder& into,
                const std::string& to) const override {
    // The wrapped disk needs the inner folder of the destination, which only a FaultFolder holds.
    // A folder from anywhere else is refused with EXDEV before Enter, so that refusal is not
    // counted as a rename.
    const auto* dst = dynamic_cast<const FaultFolder*>(&into);
    if (dst == nullptr) return Fail(ErrnoError("rename " + path_ + "/" + from, EXDEV));
    VASK_CHECK(d_.Enter(DiskCall::rename, "rename " + dst->path_ + "/" + to));
    return f_->Rename(from, *dst->f_, to);
  }

 private:
  FaultDisk& d_;
  std::unique_ptr<DiskFolder> f_;
  std::string path_;
};

}  // namespace

// Faults accumulate and are never removed on firing. Each one fires once because a kind's counter
// only rises until Restart.
void FaultDisk::FailAt(DiskCall kind, int n, int err) {
  std::lock_guard<std::mutex> g(mu_);
  fails_.push_back({kind, n, err});
}

void FaultDisk::StopAfterSyncs(int n) {
  std::lock_guard<std::mutex> g(mu_);
  stopAfter_ = n;
}

// Resets the counters, sync points, stop limit and faults together. A fault armed before a Restart
// is therefore lost, so arming must come after it.
void FaultDisk::Restart() {
  std::lock_guard<std::mutex> g(mu_);
  fails_.clear();
  calls_ = {};
  syncs_ = 0;
  stopAfter_ = -1;
  synced_.clear();
}

bool FaultDisk::Stopped() const {
  std::lock_guard<std::mutex> g(mu_);
  // The same test that Enter applies. With n = 0 it is true at once, before any sync.
  return stopAfter_ >= 0 && syncs_ >= stopAfter_;
}

int FaultDisk::Calls(DiskCall kind) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_[static_cast<std::size_t>(kind)];
}

int FaultDisk::Syncs() const {
  std::lock_guard<std::mutex> g(mu_);
  return syncs_;
}

std::vector<std::string> FaultDisk::Synced() const {
  std::lock_guard<std::mutex> g(mu_);
  return synced_;
}

Status FaultDisk::Enter(DiskCall kind, const std::string& what) {
  std::lock_guard<std::mutex> g(mu_);
  // The counter rises before either check, so calls refused by the stop or by a fault still count.
  // Example: FailAt(write, 2, ENOSPC) lets write 1 pass, fails write 2, and lets write 3 pass.
  int n = ++calls_[static_cast<std::size_t>(kind)];
  // The stop takes precedence over armed faults, and every kind fails alike, reads included.
  if (stopAfter_ >= 0 && syncs_ >= stopAfter_) return Fail(ErrnoError(what, EIO));
  for (const auto& f : fails_) {
    if (f.kind == kind && f.n == n) return Fail(ErrnoError(what, f.err));
  }
  return {};
}

void FaultDisk::Passed(const std::string& what) {
  std::lock_guard<std::mutex> g(mu_);
  ++syncs_;
  synced_.push_back(what);
}

Result<std::unique_ptr<DiskReader>> FaultDisk::Open(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::open, "open " + path));
  VASK_TRY(auto r, base_.Open(path));
  return std::unique_ptr<DiskReader>(new FaultReader(*this, std::move(r), path));
}

Result<std::unique_ptr<DiskReader>> FaultDisk::OpenBeneath(const std::string& root,
                                                           const std::string& rel) {
  std::string path = root + "/" + rel;
  VASK_CHECK(Enter(DiskCall::open, "open " + path));
  VASK_TRY(auto r, base_.OpenBeneath(root, rel));
  return std::unique_ptr<DiskReader>(new FaultReader(*this, std::move(r), path));
}

Result<std::unique_ptr<DiskFolder>> FaultDisk::OpenFolder(const std::string& root,
                                                          const std::string& rel) {
  // An empty `rel` means the root itself. The path is then just `root`, with no trailing "/", and
  // folders opened below it build on that.
  std::string path = rel.empty() ? root : root + "/" + rel;
  VASK_CHECK(Enter(DiskCall::open, "open " + path));
  VASK_TRY(auto f, base_.OpenFolder(root, rel));
  return std::unique_ptr<DiskFolder>(new FaultFolder(*this, std::move(f), path));
}

Result<std::unique_ptr<DiskWriter>> FaultDisk::Create(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::create, "create " + path));
  VASK_TRY(auto w, base_.Create(path));
  return std::unique_ptr<DiskWriter>(new FaultWriter(*this, std::move(w), path));
}

Status FaultDisk::SyncDir(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::syncDir, "fsync " + path));
  VASK_CHECK(base_.SyncDir(path));
  Passed("syncdir " + path);
  return {};
}

Status FaultDisk::SyncAll(const std::string& path) {
  // A whole-disk sync is counted and failed as a syncDir and recorded as a sync point, so
  // FailAt(syncDir, n, ...) counts it among the folder flushes.
  VASK_CHECK(Enter(DiskCall::syncDir, "sync " + path));
  VASK_CHECK(base_.SyncAll(path));
  Passed("syncall " + path);
  return {};
}

Status FaultDisk::RenameNoReplace(const std::string& from, const std::string& to) {
  VASK_CHECK(Enter(DiskCall::rename, "rename " + to));
  return base_.RenameNoReplace(from, to);
}

Status FaultDisk::RemoveDir(const std::string& path) {
  // Removing a folder counts as an unlink.
  VASK_CHECK(Enter(DiskCall::unlink, "rmdir " + path));
  return base_.RemoveDir(path);
}

Result<std::string> FaultDisk::Resolve(const std::string& path) {
  // Resolving a path and reading the current folder are counted and failed as stat calls.
  VASK_CHECK(Enter(DiskCall::stat, "resolve " + path));
  return base_.Resolve(path);
}

Result<std::string> FaultDisk::CurrentFolder() {
  VASK_CHECK(Enter(DiskCall::stat, "getcwd"));
  return base_.CurrentFolder();
}

Status FaultDisk::Rename(const std::string& from, const std::string& to) {
  VASK_CHECK(Enter(DiskCall::rename, "rename " + to));
  return base_.Rename(from, to);
}

Status FaultDisk::Link(const std::string& from, const std::string& to) {
  VASK_CHECK(Enter(DiskCall::link, "link " + to));
  return base_.Link(from, to);
}

Status FaultDisk::Unlink(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::unlink, "remove " + path));
  return base_.Unlink(path);
}

Status FaultDisk::MakeDir(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::makeDir, "mkdir " + path));
  return base_.MakeDir(path);
}

Result<std::vector<std::string>> FaultDisk::List(const std::string& path) {
  // Counted as a list, although its error text says "open".
  VASK_CHECK(Enter(DiskCall::list, "open " + path));
  return base_.List(path);
}

Result<FileInfo> FaultDisk::Stat(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::stat, "stat " + path));
  return base_.Stat(path);
}

Result<FileInfo> FaultDisk::Lstat(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::stat, "stat " + path));
  return base_.Lstat(path);
}

Result<SpaceInfo> FaultDisk::Space(const std::string& path) {
  VASK_CHECK(Enter(DiskCall::space, "statvfs " + path));
  return base_.Space(path);
}

Result<std::unique_ptr<DiskLock>> FaultDisk::LockIfFree(const std::string& path) {
  // Neither counted nor failable, so trying a lock still works after a stop.
  return base_.LockIfFree(path);
}

Result<std::unique_ptr<DiskLock>> FaultDisk::Lock(const std::string& path,
                                                  std::chrono::milliseconds wait) {
  VASK_CHECK(Enter(DiskCall::lock, "lock " + path));
  return base_.Lock(path, wait);
}

}  // namespace vask
