// Reading and seeing: what was written at an address and beneath it, the current ledger's
// verification, and a survey of every ledger and seat of the vault.
#pragma once

#include <string>

#include "base/error.h"
#include "event/event.h"
#include "frame/frame.h"
#include "shell/grammar.h"
#include "shell/session.h"

namespace vask::shell {

// The accepted events at the address or beneath it, one line each in ledger order, and
// their count; "there is nothing at %s." when none.
Result<std::string> doRead(session& s, const request& r);

// One event as a line of a listing: "— address (short id): " and its payload's description.
std::string renderEvent(session& s, const openLedger& l, const frame::ID& id,
                        const event::Signed& e);

// The current ledger counted: accepted events and heads; fails when any event is rejected.
Result<std::string> doSeeLedger(session& s);

// Every ledger of the vault opened afresh and counted, then every seat; failures are lines
// of the reply, never an error.
Result<std::string> doSeeLedgers(session& s);

}  // namespace vask::shell
