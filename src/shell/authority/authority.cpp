#include "shell/authority/authority.h"

#include "base/format.h"

namespace vask::shell {

Result<std::string> doEntrustWrite(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}
Result<std::string> doEntrustRead(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}
Result<std::string> doTakeBack(session&, const request& r) { return Failf("unhandled op %q", r.op); }
Result<std::string> doSeeGrants(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}
Result<std::string> doCarryBundle(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}

}  // namespace vask::shell
