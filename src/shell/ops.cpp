#include "shell/ops.h"

#include <string_view>

#include "base/format.h"

namespace vask::shell {

namespace {

using handler = Result<std::string> (*)(session&, const request&);

Result<std::string> doClose(session& s, const request&) {
  VASK_CHECK(closeAll(s));
  return std::string("gone. The ledger is closed, everything where it was.");
}

// Every operation that has a handler, by its name.
struct route {
  std::string_view op;
  handler fn;
};
constexpr route routes[] = {
    {"close", doClose},
};

}  // namespace

Result<std::string> execute(session& s, const request& r) {
  for (const route& e : routes) {
    if (e.op == r.op) return e.fn(s, r);
  }
  return Failf("unhandled op %q", r.op);
}

}  // namespace vask::shell
