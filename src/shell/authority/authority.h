// Authority sentences: entrusting writing and reading, taking a grant back, seeing the
// grants, and carrying a reader's disclosure bundle.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/grammar.h"
#include "shell/session.h"

namespace vask::shell {

Result<std::string> doEntrustWrite(session& s, const request& r);
Result<std::string> doEntrustRead(session& s, const request& r);
Result<std::string> doTakeBack(session& s, const request& r);
Result<std::string> doSeeGrants(session& s, const request& r);
Result<std::string> doCarryBundle(session& s, const request& r);

}  // namespace vask::shell
