#include "library/staging.h"

#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace vask::library {

Result<std::pair<std::string, std::unique_ptr<DiskWriter>>> makeTemp(Disk& disk,
                                                                     const std::string& where) {
  for (int tries = 0; tries < 16; ++tries) {
    std::string name = TempName();
    auto made = disk.Create(where + "/" + name);
    if (made) return std::make_pair(std::move(name), std::move(*made));
    if (Is(made.error(), errFileExists)) continue;
    // A folder that is not there, or is no folder, is said as such.
    auto at = disk.Stat(where);
    if (!at) return Fail(said(at.error(), "open " + where));
    if (at->kind != FileKind::folder) return Fail(ErrnoError("open " + where, ENOTDIR));
    return Fail(said(made.error(), "create a temporary file in " + where));
  }
  return Failf("create a temporary file in %s: no free name", where);
}

}  // namespace vask::library
