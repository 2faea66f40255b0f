#include "shell/content/library.h"

#include <cstring>
#include <filesystem>

#include "base/disk.h"
#include "base/files.h"
#include "base/format.h"
#include "shell/guard.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;  // for joining and comparing paths only; the disk is *s.disk

// A failed resolution as it has always been said: "<path>: <reason>".
Error unresolved(const std::string& path, const Error& e) {
  return e.Errno() != 0 ? Errorf("%s: %s", path, std::string(std::strerror(e.Errno())))
                        : Errorf("%s: %s", path, e.Text());
}

}  // namespace

Result<std::string> contentRoot(session& s, const frame::ID& anchor) {
  if (s.library.empty()) {
    return Failf("you have named no library; say where it is with --library");
  }
  // Links resolved, so that neither a link to the ledgers nor "ledgers2" beside "ledgers"
  // fools the comparison.
  auto lib = s.disk->Resolve(s.library);
  if (!lib) return Fail(unresolved(s.library, lib.error()));
  auto ledgers = s.disk->Resolve(ledgersDir(s));
  if (!ledgers) return Fail(unresolved(ledgersDir(s), ledgers.error()));
  if (within(fs::path(*lib), fs::path(*ledgers))) {
    return Failf("the library does not sit inside the ledgers");
  }
  for (fs::path dir = *lib;; dir = dir.parent_path()) {
    if (PathExists(*s.disk, (dir / "vask.json").string())) {
      return Failf("the library does not sit inside a carrier");
    }
    if (dir == dir.parent_path()) break;
  }
  std::string root = (fs::path(*lib) / "vask" / anchor.String()).string();
  VASK_CHECK(MakeDirs(*s.disk, root));
  return root;
}

}  // namespace vask::shell
