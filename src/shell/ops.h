// Dispatch: one parsed sentence goes to the handler of its operation.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/grammar.h"
#include "shell/session.h"

namespace vask::shell {

// The reply of the operation's handler, or its error unchanged. A value that is no operation
// fails with "unhandled op %q" and its number.
Result<std::string> execute(session& s, const request& r);

}  // namespace vask::shell
