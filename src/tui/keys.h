// Keys: the bytes a terminal sends turned into key presses, and each key applied to the
// screen's state.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/snapshot.h"

namespace vask::tui {

enum keyKind : int {
  keyNone = 0,
  keyRune = 1,
  keyEnter = 2,
  keyBackspace = 3,
  keyEscape = 4,
  keyTab = 5,
  keyUp = 6,
  keyDown = 7,
  keyLeft = 8,
  keyRight = 9,
  keyInterrupt = 10,
  // Beyond the first eleven: the editing keys of the prompt, in the conventions of readline.
  keyHome = 11,        // Home, control-A
  keyEnd = 12,         // End, control-E
  keyDelete = 13,      // Delete, control-D: the character at the cursor
  keyKillStart = 14,   // control-U: everything before the cursor
  keyKillEnd = 15,     // control-K: everything from the cursor on
  keyKillWord = 16,    // control-W, Alt-Backspace: the word before the cursor
  keyWordLeft = 17,    // Alt-B, control-left
  keyWordRight = 18,   // Alt-F, control-right
  keyPageUp = 19,      // the reply box, a page back
  keyPageDown = 20,    // the reply box, a page on
  keyPasteBegin = 21,  // bracketed paste: what follows is pasted text
  keyPasteEnd = 22,    // the end of the pasted text
  keyYank = 23,        // control-Y: what control-U, K or W took last, back at the cursor
  keyHunt = 24,        // control-R: search the history backwards
  keyNewline = 25,     // Alt-Enter: a line break inside the text of "write at"
  keyEditor = 26,      // control-X control-E: the sentence in $VISUAL or $EDITOR
  keyWheelUp = 27,     // the mouse wheel (SGR mouse reports): the reader or the reply back
  keyWheelDown = 28,   // and on
};

// One key press; text holds the character typed, for keyRune only.
struct key {
  int kind = keyNone;
  std::string text;

  bool operator==(const key&) const = default;
};

// How long a lone escape byte, or the start of a character, waits for the rest.
inline constexpr int kEscapeMillis = 120;

struct decoded {
  tui::key key;
  std::size_t used = 0;  // 0: more bytes are needed
};
// The first key in the pending bytes. late says that the escape time-out has passed since the
// first of them arrived: a lone escape, an unfinished sequence or an unfinished character is
// then taken as it stands.
decoded decode(std::string_view b, bool late);

// Candidates for completing a word: given the text before the word and the word so far, the
// whole words it may stand for. Tab completes the word when there is exactly one, completes
// what they share and lists them in the reply box when there are several. A candidate may
// carry a label after a tab ("7c8c…\t7c8c5da3…  alice may note at notes/shared"): the listing
// shows the label, one to a line, and only the word is typed.
using completeFunc =
    std::function<std::vector<std::string>(std::string_view before, std::string_view word)>;

// Tab on a line of input with the cursor at byte cursor: asks fn for the word before the
// cursor and completes it (input and cursor change); when several fit, listing gets the lines
// that list them (columns wide at most, side by side unless labelled). False when nothing fits.
bool completeAt(std::string& input, std::size_t& cursor, int columns, const completeFunc& fn,
                std::vector<std::string>& listing);
// The lines that list several candidates: a heading, then the words packed in columns, or the
// labels one to a line.
std::vector<std::string> listed(const std::vector<std::string>& all, int columns);

// What one sentence gave: the reply text, and whether the surface is to end.
struct said {
  std::string reply;
  bool quit = false;
};
using sayFunc = std::function<Result<said>(const std::string&)>;

struct stepped {
  screenState state;
  bool quit = false;
  bool ran = false;  // a sentence ran
};
// What step may call besides say: completion, and a function that shows the state once just
// before a sentence runs (the busy mark). Both may be empty.
// The whole of a view for the reader: a title and its lines; no lines, nothing to read.
struct wholeView {
  std::string title;
  std::vector<std::string> lines;
};
using wholeFunc = std::function<wholeView(int view)>;

// Edits a sentence outside the screen (control-X control-E): gives what the editor saved,
// or an error; the screen is painted afresh after it.
using editFunc = std::function<Result<std::string>(const std::string& sentence)>;

// Whether a line break at byte c of the input falls inside the text of "write at {address}:
// {text}", the one place where a sentence may hold one.
bool breakAllowed(std::string_view input, std::size_t c);

struct stepHooks {
  editFunc edit;
  completeFunc complete;
  std::function<void(const screenState&)> busy;
  wholeFunc whole;  // Enter on an empty prompt with no long reply reads the view in front whole
};

// The reader opened over the reply when it does not fit its box, otherwise over the whole of
// the view in front (when whole gives lines). False when there is nothing to open.
bool openReader(screenState& s, const wholeFunc& whole);

// The state after one key; a sentence entered at the prompt runs through say.
stepped step(screenState state, const key& k, const sayFunc& say);
stepped step(screenState state, const key& k, const sayFunc& say, const stepHooks& hooks);

// One answer to a question before the screen starts (the vault gate), edited with the prompt's
// keys: characters, Backspace and Delete, Home and End, the arrows and word moves, control-U,
// K, W and Y. Nothing else is typed into it, so no escape code ever lands in an answer.
struct answerState {
  std::string text;
  std::size_t cursor = std::string::npos;  // byte offset; npos: at the end
  std::string killed;
};
enum class answered { editing, done, interrupted, ended };
// Applies one key: Enter gives done, control-C interrupted, control-D on an empty answer ended.
answered editAnswer(answerState& a, const key& k);

// At most this many sentences are kept for Up and Down, in memory only.
inline constexpr std::size_t kHistoryLimit = 1000;

// The reply's lines: trailing line feeds dropped, inner empty lines kept; none for "".
std::vector<std::string> splitReply(std::string_view t);
// The sentence up to, not including, its first "{".
std::string Stem(std::string_view sentence);
// The text without its last character (a whole UTF-8 character; an invalid byte alone).
std::string trimRune(std::string_view t);

}  // namespace vask::tui
