// The full-screen surface: the terminal in raw mode, keys read and applied, sentences run
// through the shell's say function, and the screen repainted when something changed.
#pragma once

#include <functional>

#include "base/error.h"
#include "tui/keys.h"
#include "tui/snapshot.h"

namespace vask::tui {

using snapshotFunc = std::function<Snapshot()>;

// Runs the surface on the terminal files in and out until a sentence asks to quit, the
// interrupt key, or a read error (returned). On every way out the exit sequence is written and
// the terminal's settings are put back as they were.
Status Run(int in, int out, const sayFunc& say, const snapshotFunc& snapshot);

}  // namespace vask::tui
