// The full-screen surface run over a session: the screen's loop given the session's sentences,
// snapshots, completions and whole views.
#pragma once

#include <sstream>
#include <string>

#include "base/error.h"
#include "shell/session.h"
#include "tui/keys.h"

namespace vask::app {

// Runs the full-screen surface on standard input and output until "go" or control-C. While
// it runs, the session's notes are kept and shown under each sentence's reply.
Status runScreen(shell::session& s);

// The say function the screen runs sentences with: notes is emptied before each sentence, and
// what handlers wrote there, trimmed, follows the reply on a line of its own. A failed
// sentence shows its error alone. The session's notes must point at notes meanwhile.
// When parting is given, the remarks of the sentence that ends the screen are kept there, to be
// said after the screen is gone.
tui::sayFunc screenSay(shell::session& s, std::ostringstream& notes,
                       std::string* parting = nullptr);

}  // namespace vask::app
