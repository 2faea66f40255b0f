/*
 * Defines the carry, reunite and reconcile sentences so that each one fails, naming the request's
 * op as unhandled.
 */
#include "shell/seats/replicate.h"

#include "base/format.h"

namespace vask::shell {

Result<std::string> doCarryLedger(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}
Result<std::string> doReunite(session&, const request& r) { return Failf("unhandled op %q", r.op); }
Result<std::string> doReconcile(session&, const request& r) {
  return Failf("unhandled op %q", r.op);
}

}  // namespace vask::shell
