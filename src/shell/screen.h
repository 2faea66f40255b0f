// The screen's shell side: the full-screen surface run over a session, and the small helpers
// that fill its snapshot.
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

// Runs the full-screen surface on standard input and output until "go" or control-C. While
// it runs, the session's notes are kept and shown under each sentence's reply.
Status runScreen(session& s);

// The say function the screen runs sentences with: notes is emptied before each sentence, and
// what handlers wrote there, trimmed, follows the reply on a line of its own. A failed
// sentence shows its error alone. The session's notes must point at notes meanwhile.
// When parting is given, the remarks of the sentence that ends the screen are kept there, to be
// said after the screen is gone.
tui::sayFunc screenSay(session& s, std::ostringstream& notes, std::string* parting = nullptr);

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
