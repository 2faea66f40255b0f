// A carrier store on a file system in memory, for the fuzz targets: no disk, so every run
// starts clean. The store owns its memory file system and is made on it.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/memdisk.h"
#include "carrier/store.h"

namespace vask::carrier {

// Made before the store that lies on it.
struct memDiskHolder {
  std::unique_ptr<MemDisk> mem_ = std::make_unique<MemDisk>();
};

class MemStore : private memDiskHolder, public FS {
 public:
  MemStore() : FS("/c", *mem_) {}

  // Puts exactly these bytes at a name, as anybody with access to the folder could.
  void Set(const std::string& name, ByteView b) {
    std::string path = Root + "/" + name;
    (void)mem_->Unlink(path);
    (void)MakeDirs(*mem_, FolderOf(path));
    if (auto w = mem_->Create(path)) (void)(*w)->Write(b);
  }
  Bytes Get(const std::string& name) {
    auto b = mem_->ReadAll(Root + "/" + name, std::size_t{1} << 30);
    return b ? *b : Bytes{};
  }
  // Empties the file system.
  void Clear() { (void)RemoveAll(*mem_, Root); }
};

}  // namespace vask::carrier
