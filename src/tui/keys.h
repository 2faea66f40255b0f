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
// The state after one key; a sentence entered at the prompt runs through say.
stepped step(screenState state, const key& k, const sayFunc& say);

// The reply's lines: trailing line feeds dropped, inner empty lines kept; none for "".
std::vector<std::string> splitReply(std::string_view t);
// The sentence up to, not including, its first "{".
std::string Stem(std::string_view sentence);
// The text without its last character (a whole UTF-8 character; an invalid byte alone).
std::string trimRune(std::string_view t);

}  // namespace vask::tui
