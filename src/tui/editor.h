// A sentence edited in the person's own editor ($VISUAL, else $EDITOR), as control-X
// control-E does in bash.
#pragma once

#include <string>

#include "base/error.h"

namespace vask::tui {

// The largest sentence read back from the editor.
inline constexpr std::size_t kMaxEdited = 1 << 20;

// Writes the sentence to a new temporary file (mode 0600) in the user's runtime folder
// ($XDG_RUNTIME_DIR, else $TMPDIR, else /tmp), runs the editor on it with the terminal as it
// is, reads back what was saved and removes the file. Line breaks at the end are dropped, and
// every break outside the text of "write at {address}: {text}" becomes a blank, so that the
// result is one sentence.
Result<std::string> editSentence(const std::string& sentence);

}  // namespace vask::tui
