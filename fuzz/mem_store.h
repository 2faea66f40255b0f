// A carrier store on a file system in memory, for the fuzz targets: no disk, so every run
// starts clean. The memory file system is the one in use while the store lives.
#pragma once

#include <memory>
#include <string>

#include "base/files.h"
#include "base/memdisk.h"
#include "carrier/store.h"

namespace vask::carrier {

class MemStore : public FS {
 public:
  MemStore() : FS("/c"), mem_(std::make_unique<MemDisk>()), using_(*mem_) {}

  // Puts exactly these bytes at a name, as anybody with access to the folder could.
  void Set(const std::string& name, ByteView b) {
    std::string path = Root + "/" + name;
    (void)mem_->Unlink(path);
    (void)MakeDirs(path.substr(0, path.rfind('/')));
    if (auto w = mem_->Create(path)) (void)(*w)->Write(b);
  }
  Bytes Get(const std::string& name) {
    auto b = mem_->ReadAll(Root + "/" + name, std::size_t{1} << 30);
    return b ? *b : Bytes{};
  }
  // Empties the file system.
  void Clear() {
    (void)RemoveAll(Root);
  }

 private:
  std::unique_ptr<MemDisk> mem_;
  UsingDisk using_;
};

}  // namespace vask::carrier
