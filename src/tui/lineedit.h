// The line surface's editing on a terminal that cannot draw the screen (TERM=dumb, or
// -plain): one sentence at a time, edited with the prompt's keys and walked through the
// session's history, drawn with carriage return, blanks and backspaces alone so that any
// terminal shows it. Escape sequences are decoded into keys and never shown raw.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/keys.h"

namespace vask::tui {

// A line being typed, the sentences said before it, and which of them is shown.
struct lineState {
  answerState answer;
  std::vector<std::string> history;
  std::size_t recalled = 0;  // history.size(): the line being typed, not a recalled one
  std::string stash;         // what was typed before Up walked into the history
};

enum class lineKey {
  editing,      // the line changed, or nothing happened
  done,         // Enter: the line is said
  interrupted,  // control-C
  ended,        // control-D on an empty line: the end of input
  edit,         // control-X control-E: the line goes to the editor
  complete,     // Tab: the word before the cursor is to be completed
};
// Applies one key: the editing keys of a prompt's answer, Up and Down through the history,
// Alt-Enter's line break inside the text of a note, and Escape, which empties the line.
lineKey editLine(lineState& s, const key& k);

// Adds a sentence to the history (not twice in a row; at most kHistoryLimit kept) and shows
// the empty line again.
void remember(lineState& s, const std::string& sentence);

// The line as shown within room cells: a line break inside a note as "↵", controls escaped;
// when it does not fit, the part around the cursor. Also how many cells of it stand after the
// cursor.
std::pair<std::string, int> shownLine(std::string_view text, std::size_t cursor, int room);

struct lineHooks {
  editFunc edit;          // control-X control-E; may be empty
  completeFunc complete;  // Tab's candidates; may be empty
};

// Reads lines from the terminal in, drawing on the terminal out. The terminal is raw only
// while a line is read; between lines (while a sentence runs) it neither echoes nor gathers
// lines, so that keys typed ahead wait, unshown, for the next line, and control-C still
// interrupts. Its settings are put back when the editor is gone, and before a terminating
// signal (SIGINT, SIGQUIT, SIGTERM, SIGHUP) ends the program.
class lineEditor {
 public:
  enum class got { line, end, interrupted, failed };

  lineEditor(int in, int out, std::size_t max, lineHooks hooks);
  ~lineEditor();
  lineEditor(const lineEditor&) = delete;
  lineEditor& operator=(const lineEditor&) = delete;

  // Shows prompt and reads one line into line.
  got read(std::string_view prompt, std::string& line);
  void remember(const std::string& sentence) { tui::remember(state_, sentence); }
  const std::vector<std::string>& history() const { return state_.history; }
  // The error of a failed read.
  const std::string& error() const { return error_; }

 private:
  got readRaw(std::string_view prompt, std::string& line);
  void draw(std::string_view prompt);
  void say(std::string_view text);
  void quiet();
  void giveBack();

  int in_, out_;
  std::size_t max_;
  lineHooks hooks_;
  lineState state_;
  std::string pending_;  // bytes typed ahead of the line that was read
  int drawn_ = 0;        // cells of the line drawn after the prompt last time
  std::string error_;
  bool armed_ = false;  // the settings were read, and the signal handlers installed
};

}  // namespace vask::tui
