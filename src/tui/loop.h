// The full-screen surface: the terminal in raw mode, keys read and applied, sentences run
// through the shell's say function, and the screen repainted when something changed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/keys.h"
#include "tui/snapshot.h"

namespace vask::tui {

using snapshotFunc = std::function<Snapshot()>;

// What the shell gives the surface, and what the surface gives back while it runs.
struct screenHooks {
  sayFunc say;
  snapshotFunc snapshot;
  completeFunc complete;           // Tab's candidates; may be empty
  wholeFunc whole;                 // a view's whole list for the reader; may be empty
  editFunc edit;                   // control-X control-E; run with the terminal given back
  std::vector<std::string> first;  // a reply shown on the first screen; may be empty
  // Set by Run for as long as it runs: shows how far the running sentence's long work has
  // come (an empty text takes the line away). Calling it when empty does nothing.
  std::function<void(std::string_view)> progress;
};

// Bracketed paste: turned on after the entry sequence, off before the exit sequence.
inline constexpr std::string_view kPasteOn = "\033[?2004h";
inline constexpr std::string_view kPasteOff = "\033[?2004l";
// Mouse reports in the SGR form, turned on and off with bracketed paste: only the wheel acts;
// Shift with the mouse still selects text in the terminals that allow it.
inline constexpr std::string_view kMouseOn = "\033[?1000h\033[?1006h";
inline constexpr std::string_view kMouseOff = "\033[?1006l\033[?1000l";

// Runs the surface on the terminal files in and out until a sentence asks to quit, the
// interrupt key, or a read error (returned). On every way out the exit sequence is written and
// the terminal's settings are put back as they were; SIGTERM and SIGHUP do the same and then
// end the program as the signal would.
Status Run(int in, int out, screenHooks& hooks);
Status Run(int in, int out, const sayFunc& say, const snapshotFunc& snapshot);

}  // namespace vask::tui
