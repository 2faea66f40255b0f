// A file system in memory, for tests and fuzzing. It keeps what a real disk would keep
// through a power cut apart from what it merely shows: a file's bytes as of its last fsync,
// and a folder's names as of its last folder sync. `PowerCut` drops everything else, the way
// a machine that loses power drops its page cache.
//
// Threads: every call, PowerCut and Clone included, may be made from several threads at once,
// and so may the calls of its folders, writers and locks (one lock guards the whole tree).
// `space` and `cwd` are set before the disk is shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/disk.h"

namespace vask {

class MemDisk : public Disk {
 public:
  MemDisk();
  // A copy of the whole state, durable record included; later changes to either stay apart.
  std::unique_ptr<MemDisk> Clone() const;
  // Drops every byte not fsynced and every name made, renamed or removed in a folder since
  // that folder was last synced. Locks are let go (their process is gone).
  void PowerCut();
  // A power cut in which each change not yet synced survives or not at random, drawn from
  // the seed: a name made, renamed or removed in a folder may stay or go whatever its
  // neighbours do, and a file's unsynced bytes may stay, go, or stay cut short.
  void PowerCut(std::uint64_t seed);
  // A symbolic link, for tests of refusing links (made durable at once).
  Status Symlink(const std::string& target, const std::string& path);
  // A FIFO or device stand-in: a name that is neither file, folder nor link.
  Status MakeOther(const std::string& path);
  // What `Space` reports.
  SpaceInfo space{std::uint64_t{1} << 40, std::uint64_t{1} << 41, 4096};
  // The current folder that relative paths start from.
  std::string cwd = "/";

  Result<std::unique_ptr<DiskReader>> Open(const std::string& path) override;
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
  Result<std::unique_ptr<DiskLock>> Lock(const std::string& path,
                                         std::chrono::milliseconds wait) override;

  struct Node {
    FileKind kind = FileKind::file;
    std::uint64_t number = NextNumber();                   // its inode number, never given twice
    std::uint64_t writes = 0;                              // writes to its bytes so far: its times
    Bytes data, synced;                                    // a file's bytes, now and durable
    std::string target;                                    // a link's target
    std::map<std::string, std::shared_ptr<Node>> entries;  // a folder's names now
    std::map<std::string, std::shared_ptr<Node>> durable;  // ... and as of its last sync
  };

 private:
  struct Place {
    std::shared_ptr<Node> dir;   // the folder holding the last element
    std::string name;            // the last element
    std::shared_ptr<Node> node;  // what is there, or null
  };
  static std::uint64_t NextNumber();
  Result<Place> Find(const std::string& path, bool followFinal, int depth = 0) const;
  Result<std::shared_ptr<Node>> Folder(const std::string& path) const;
  // The path with every link in its existing part followed.
  std::string Real(const std::string& path, int depth = 0) const;

  std::shared_ptr<Node> root_;
  // Every call and every open folder, writer and lock take it: threads may share the disk.
  std::shared_ptr<std::recursive_mutex> mu_ = std::make_shared<std::recursive_mutex>();
  std::shared_ptr<std::set<std::string>> locks_ = std::make_shared<std::set<std::string>>();
};

}  // namespace vask
