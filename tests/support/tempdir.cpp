/*
 * Makes a uniquely named folder under the system's temporary folder and removes the whole tree
 * when the object goes. file() writes files into that folder.
 */
#include "support/tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vask::support {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the six X's in tmpl's own buffer and creates the folder.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload never throws, so a failed removal cannot escape the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name, std::string_view content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  // Making the parents first lets a name like "a/b.txt" work.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(content.data(),
                                           static_cast<std::streamsize>(content.size()));
  return p.string();
}

}  // namespace vask::support
