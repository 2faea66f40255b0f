// Replication sentences: carrying a keyless copy of the ledger to a seat, bringing the
// returned copy back, and reconciling two heads with a merge.
#pragma once

#include <string>

#include "base/error.h"
#include "shell/grammar.h"
#include "shell/session.h"

namespace vask::shell {

Result<std::string> doCarryLedger(session& s, const request& r);
Result<std::string> doReunite(session& s, const request& r);
Result<std::string> doReconcile(session& s, const request& r);

}  // namespace vask::shell
