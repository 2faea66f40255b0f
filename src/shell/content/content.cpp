#include "shell/content/content.h"

#include "base/format.h"

namespace vask::shell {

Result<std::string> doImport(session&, const request& r) { return Failf("unhandled op %q", r.op); }
Result<std::string> doCarryAddress(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}

}  // namespace vask::shell
