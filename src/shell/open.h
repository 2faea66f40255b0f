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
#include "frame/frame.h"
#include "ledger/ledger.h"
#include "shell/progress.h"
#include "shell/session.h"

namespace vask::shell {

// The carrier secrets of a ledger: its own root key, and a delegated key and the grant that
// empowers it, each under "key:" and "authority:" followed by the key's name.
inline constexpr std::string_view kRoot = "root";
inline constexpr std::string_view kKeyPrefix = "key:";
inline constexpr std::string_view kAuthorityPrefix = "authority:";

// Makes the named ledger current, opening its carrier unless it is open already. An own
// ledger of the name wins over a seat of the same name; a seat opens only as a mirror. A
// failed opening leaves the session as it was.
Status openByName(session& s, const std::string& name);

// Makes a new ledger in the ledgers folder: a fresh root key, a genesis whose payload is the
// sentence exactly as given, and a carrier sealed under the session's passphrase. The new
// ledger is open and current.
Result<std::shared_ptr<openLedger>> initLedger(session& s, const std::string& name,
                                               const std::string& sentence);

// The ledger rebuilt from the carrier's objects, from its anchor and its branch heads. The
// objects are read, opened and hashed ahead on `threads` threads (0: ledger::VerifyThreads()),
// and the signatures checked on as many; the walk, the verdicts and the first error in walk
// order are the same for any number. The task, when given, is told how many objects have been
// read. What `ahead` read of the carrier's objects, when given, is read no more; `seen`, when
// given, is told what the listing of the objects held. An event that `checked` holds (the
// carrier's own proved record, for an own ledger) is not verified again.
struct objectsSeen {
  bool known = false;        // the objects were listed
  std::size_t listed = 0;    // object files, temporary files left out
  bool temporaries = false;  // temporary files lay among them
};
Result<ledger::Ledger> replay(const carrier::Carrier& c, progressTask* task = nullptr,
                              unsigned threads = 0, carrier::Prefetch* ahead = nullptr,
                              objectsSeen* seen = nullptr,
                              const carrier::Checked* checked = nullptr);

// The carrier's record of checked events brought up to the events the session holds accepted
// (`accepted`, ascending), when it lacks some of them; never for a mirror. A record that cannot
// be written (a medium that refuses, a lock held) is left as it is: it is no error.
void recordChecked(const session& s, const openLedger& l, std::span<const frame::ID> accepted);

// The IDs of every branch reference, ascending (an ID named twice is listed twice).
Result<std::vector<frame::ID>> carrierHeads(const carrier::Carrier& c);

// The carrier's write lock of the ledger, waiting at most `wait`; a failure is told in words
// that name the ledger: another session held it for longer, the medium is read-only, or the
// lock file may not be made.
Result<FileLock> lockLedger(const openLedger& l,
                            std::chrono::milliseconds wait = carrier::kLockWait);
// The first "main-%d", from "main-2" up, that no branch is named yet.
std::string freeBranch(const std::map<std::string, frame::ID>& refs);
// Gives every head of the session's ledger that no branch of its carrier names a free
// "main-%d", so that all it holds stays reachable. Call it under the ledger's lock.
Status nameHeads(openLedger& l);

// Whether the text can name a ledger folder: not empty, not "." or "..", no "/" or "\".
bool goodLedgerName(std::string_view name);

// Whether the text is valid UTF-8 without control characters (C0, DEL, C1): a name that can be
// printed and typed again.
bool plainName(std::string_view name);

}  // namespace vask::shell
