// A fresh folder under the system's temporary folder for one test, removed with everything in
// it when the test is done.
#pragma once

#include <string>
#include <string_view>

namespace vask::support {

class TempDir {
 public:
  // The folder's name begins with `prefix` and ends with six random characters.
  explicit TempDir(std::string_view prefix = "vask-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file in the folder (its parent folders made) and returns its path.
  std::string file(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace vask::support
