// The machine's own disk for tests that work on real files: one for the whole test program,
// handed to whatever is tested as the program hands its own down.
#pragma once

#include <memory>

#include "base/disk.h"

namespace vask {

inline Disk& TestDisk() {
  static const std::unique_ptr<Disk> disk = NewRealDisk();
  return *disk;
}

}  // namespace vask
