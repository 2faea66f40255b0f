// A temporary folder for one test, removed with everything in it afterwards, and file helpers
// for the carrier's tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/text.h"
#include "support/tempdir.h"

namespace vask::carrier::testing {

// A fresh folder for one test (tests/support).
using TempDir = support::TempDir;

inline Bytes ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::string& path, ByteView data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline unsigned Mode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets a permissive umask for the scope, so that modes come from the code, not the umask.
struct PermissiveUmask {
  mode_t old = ::umask(0);
  ~PermissiveUmask() { ::umask(old); }
};

}  // namespace vask::carrier::testing
