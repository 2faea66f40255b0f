// Replication sentences: carrying a keyless copy of the ledger to a seat, bringing the
// returned copy back, and reconciling two heads with a merge.
#pragma once

#include <string>

#include "base/error.h"
#include "carrier/carrier.h"
#include "ledger/ledger.h"
#include "shell/grammar.h"
#include "shell/seats/seats.h"
#include "shell/session.h"

namespace vask::shell {

// "carry the ledger to {path}": a verified, keyless copy of every object and branch of the
// current ledger in a new folder, declared a berth of it.
Result<std::string> doCarryLedger(session& s, const request& r);
// "bring the returned ledger": finds the current ledger's berth among the seats and unites.
Result<std::string> doReunite(session& s, const request& r);
// Exchanges events both ways between the home ledger and its berth; each side verifies what
// it is offered and stores only what it accepts. Both sides' heads end up named by branches.
Result<std::string> unite(session& s, openLedger& home, const seat& berth);
// "reconcile": joins the heads the last reunion saw with one merge event, at home and, when
// it is still in its seat, on the berth.
Result<std::string> doReconcile(session& s, const request& r);

}  // namespace vask::shell
