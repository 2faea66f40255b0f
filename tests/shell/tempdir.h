// A temporary folder for a test, removed with everything in it (tests/support), with its path
// as a plain member, as the shell's tests use it.
#pragma once

#include <string>

#include "support/tempdir.h"

namespace vask::shell::testing {

struct TempDir : support::TempDir {
  TempDir() : support::TempDir("vask-shell"), path(support::TempDir::path()) {}
  std::string path;
  // Writes a file in the folder and returns its path.
  using support::TempDir::file;
};

}  // namespace vask::shell::testing
