/*
 * Replaces a file atomically through one sequence, writeAtomic, which two entry points drive with
 * step functions: by full path, or relative to a folder held open. It creates a temporary under a
 * fresh name, then writes, fsyncs, closes and renames it onto the target, and last flushes the
 * folder.
 */
#include "base/replace.h"

#include <functional>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/format.h"

namespace vask {
namespace {

// The steps of an atomic write, made by path or relative to a folder held open.
struct atomicSteps {
  std::function<Result<std::unique_ptr<DiskWriter>>(const std::string& tmpName)> create;
  std::function<Status(const std::string& tmpName)> rename;  // onto the target
  std::function<void(const std::string& tmpName)> unlink;
  std::function<Status()> syncDir;
};

Status writeAtomic(Disk& fs, const std::string& dir, ByteView data, const std::string& tmpPrefix,
                   const atomicSteps& steps) {
  std::string tmp;
  std::unique_ptr<DiskWriter> f;
  // Only a name clash (errFileExists) draws another name, for up to 100 tries; any other creation
  // error ends the write at once.
  for (int tries = 0; tries < 100 && f == nullptr; ++tries) {
    tmp = TempName(tmpPrefix);
    auto made = steps.create(tmp);
    if (made) {
      f = std::move(*made);
    } else if (!Is(made.error(), errFileExists)) {
      return Fail(made.error());
    }
  }
  if (f == nullptr) return Failf("create %s: no free temporary name", dir);
  // Each named stage first offers a test kill point, then a fail point whose error stops the write
  // there.
  auto step = [&](const char* name) -> Status {
    KillPointForTests(name);
    return FailPointForTests(name);
  };
  Status st = [&]() -> Status {
    VASK_CHECK(step("write"));
    VASK_CHECK(f->Write(data));
    VASK_CHECK(step("fsync"));
    VASK_CHECK(f->Sync());
    VASK_CHECK(f->Close());
    VASK_CHECK(step("rename"));
    return steps.rename(tmp);
  }();
  if (!st) {
    // The writer is closed before its temporary name is removed, and the unlink's own result is
    // dropped so the first error is what returns.
    f.reset();
    steps.unlink(tmp);
    return st;
  }
  // Past the rename the temporary name no longer exists, so a later failure removes nothing.
  KillPointForTests("synced");
  // The new name is in place but not yet durable: a failed flush fails the write.
  Status flushed = FailPointForTests("syncdir");
  if (flushed) flushed = steps.syncDir();
  return FolderFlushed(fs, dir, std::move(flushed));
}

}  // namespace

Status WriteFileAtomic(Disk& fs, const std::string& path, ByteView data,
                       const std::string& tmpPrefix) {
  std::string dir = FolderOf(path);
  VASK_CHECK(MakeDirs(fs, dir));
  return writeAtomic(fs, dir, data, tmpPrefix,
                     {[&](const std::string& t) { return fs.Create(dir + "/" + t); },
                      [&](const std::string& t) { return fs.Rename(dir + "/" + t, path); },
                      [&](const std::string& t) { (void)fs.Unlink(dir + "/" + t); },
                      [&] { return fs.SyncDir(dir); }});
}

Status WriteFileAtomicIn(Disk& fs, const DiskFolder& folder, const std::string& dir,
                         const std::string& name, ByteView data, const std::string& tmpPrefix) {
  return writeAtomic(
      fs, dir, data, tmpPrefix,
      {[&](const std::string& t) { return folder.Create(t); },
       [&](const std::string& t) { return folder.Rename(t, folder, name); },
       [&](const std::string& t) { (void)folder.Unlink(t); }, [&] { return folder.Sync(); }});
}

}  // namespace vask
