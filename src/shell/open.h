// Opening and making ledgers: a name becomes an open ledger (from the vault's ledgers folder,
// or a mirror from the seats folder), a new ledger is made with the sentence that made it as
// its genesis, and a carrier is replayed into an event graph.
#pragma once

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "carrier/carrier.h"
#include "durable/book.h"
#include "durable/replay.h"
#include "frame/frame.h"
#include "ledger/ledger.h"
#include "shell/session.h"
#include "tui/progress.h"

namespace vask::shell {

// Makes the named ledger current, opening its carrier unless it is open already. An own
// ledger of the name wins over a seat of the same name; a seat opens only as a mirror. A
// failed opening leaves the session as it was.
Status openByName(session& s, const std::string& name);

// Makes a new ledger in the ledgers folder: a fresh root key, a genesis whose payload is the
// sentence exactly as given, and a carrier sealed under the session's passphrase. The new
// ledger is open and current.
Result<std::shared_ptr<openLedger>> initLedger(session& s, const std::string& name,
                                               const std::string& sentence);

// Whether the text can name a ledger folder: not empty, not "." or "..", no "/" or "\".
bool goodLedgerName(std::string_view name);

// Whether the text is valid UTF-8 without control characters (C0, DEL, C1): a name that can be
// printed and typed again.
bool plainName(std::string_view name);

}  // namespace vask::shell
