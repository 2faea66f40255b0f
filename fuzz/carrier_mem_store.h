// An in-memory carrier store for the fuzz targets: no disk, so every run starts clean.
#pragma once

#include <map>
#include <string>

#include "base/format.h"
#include "carrier/store.h"

namespace vask::carrier {

// Keeps each file's bytes in `files` under its cleaned name; every method cleans names through
// FS::Clean first and returns its error.
class MemStore : public Store {
 public:
  std::map<std::string, Bytes> files;

  Result<bool> Exists(const std::string& name) const override {
    VASK_TRY(auto n, FS::Clean(name));
    if (files.count(n)) return true;
    // A name also exists as a folder when a stored name starts with it plus "/"; lower_bound lands
    // on the first such key in sorted order, so "a/" finds "a/b" ahead of "a0".
    auto it = files.lower_bound(n + "/");
    return it != files.end() && it->first.starts_with(n + "/");
  }
  Result<std::vector<std::string>> List(const std::string& prefix) const override {
    VASK_TRY(auto p, FS::Clean(prefix));
    std::vector<std::string> out;
    for (const auto& [n, b] : files) {
      // Lists the prefix itself or names below it as a folder, so "a" gives "a/b" but not "ab".
      if (n == p || n.starts_with(p + "/")) out.push_back(n);
    }
    return out;
  }
  Result<Bytes> Read(const std::string& name, std::size_t limit) const override {
    VASK_TRY(auto n, FS::Clean(name));
    auto it = files.find(n);
    if (it == files.end()) return Failf("%w: %s", errNotFound, name);
    // Files larger than limit fail rather than being cut; a size equal to limit passes.
    if (it->second.size() > limit) {
      return Failf("%w: %s (%d > %d)", errOverLimit, name, it->second.size(), limit);
    }
    return it->second;
  }
  Status Write(const std::string& name, ByteView data) override {
    VASK_TRY(auto n, FS::Clean(name));
    files[n] = Bytes(data.begin(), data.end());
    return {};
  }
};

}  // namespace vask::carrier
