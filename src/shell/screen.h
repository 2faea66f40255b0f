// The screen's shell side: what the full-screen surface shows of a session (its whole views,
// Tab's candidates) and the small helpers that fill its snapshot.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "shell/session.h"

namespace vask::shell {

// The screen's whole views, opened by a key: the chain newest first, three lines an event;
// the waiting sentence whole, with what it would become; the grants and openings in force,
// with their whole IDs (the ones "take back" wants).
tui::wholeView wholeChain(session& s);
tui::wholeView wholeDraft(session& s);
tui::wholeView wholeAuthority(session& s);

// Tab's candidates at the screen's prompt: the ledgers of the vault whose names begin with
// the word, after "open the ledger "; otherwise, for a word of hexadecimal digits, the whole
// IDs of the live grants and openings of the current ledger that begin with it.
std::vector<std::string> completions(session& s, std::string_view before, std::string_view word);

// The short form of a key: its first 4 bytes in hexadecimal and "…"; a key of 3 bytes or
// fewer whole.
std::string shortKey(ByteView k);

// The bytes held below dir in everything that is not a folder (links are not followed);
// what cannot be read adds nothing.
std::int64_t usedBy(Disk& disk, const std::string& dir);

}  // namespace vask::shell
