// The four arrangements of the screen, chosen by size, and the one string that repaints it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/render.h"
#include "tui/snapshot.h"
#include "tui/terminal.h"

namespace vask::tui {

// The widest screen used, in cells, up to the largest windows the layouts were drawn for;
// beyond those (more than kWideWindow columns, more than kTallWindow rows) the frame grows
// with the window.
inline constexpr int kMaxWidth = 116;
inline constexpr int kWideWindow = 200;
inline constexpr int kTallWindow = 40;
// The usable width on a window of w columns.
int usableWidth(int w);

// The whole repaint: cursor home, every line painted and erased to its end, then erase below.
std::string Frame(int w, int h, bool colour, const screenState& state, const Snapshot& snap);
std::string Frame(int w, int h, palette p, const screenState& state, const Snapshot& snap);
// The painted rows of the whole screen, one string per line, without line ends.
std::vector<std::string> Rows(int w, int h, palette p, const screenState& state,
                              const Snapshot& snap);
// What turns the rows `before` on the terminal into `after`: each row that differs is rewritten
// in place (cursor to its start, the row, erase to its end), and rows no longer used are
// erased. Empty when nothing differs.
std::string Changes(const std::vector<std::string>& before, const std::vector<std::string>& after);
// The lines of the screen for a terminal of w columns and h rows (colour is not used).
std::vector<line> Lines(int w, int h, bool colour, const screenState& state, const Snapshot& snap);

// How many rows the reply box has on a terminal of w columns and h rows (the page that Page Up
// and Page Down turn is one less).
int replyRows(int w, int h);

// Whether the reply shows whole in the reply box at the state's size: no more lines than the
// box has rows, and none wider than the box.
bool replyFits(const screenState& state);

// The layouts; W is the usable width.
std::vector<line> wide(const Snapshot& snap, const screenState& state, int W, int h);
std::vector<line> medium(const Snapshot& snap, const screenState& state, int W, int h);
std::vector<line> narrow(const Snapshot& snap, const screenState& state, int W, int h);
std::vector<line> tiny(const Snapshot& snap, const screenState& state, int W);

// The finder while it is open, otherwise the view in front; exactly k lines.
std::vector<line> mainBody(const Snapshot& snap, const screenState& state, int k);
// "SENTENCES · 8 VERBS" while finding, otherwise the front tab's name in upper case.
std::string mainTitle(const screenState& state);

}  // namespace vask::tui
