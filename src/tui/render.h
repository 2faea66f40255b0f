// Styled text for the screen and the pure layout primitives built on it: spans and lines,
// one-line escaping, cell widths, cutting and filling, boxes and columns.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tui/role.h"

namespace vask::tui {

// One piece of styled text. Built by s/sb and the line constructors, text has passed
// through inlineText, so it holds no line breaks or terminal controls.
struct span {
  std::string text;
  Role role = rolePlain;
  bool bold = false;

  bool operator==(const span&) const = default;
};

// A screen line: spans painted left to right with nothing between them.
struct line {
  std::vector<span> spans;

  // The number of terminal cells the line occupies.
  int width() const;
  // The line with further spans appended.
  line with(std::initializer_list<span> more) const&;
  line with(std::initializer_list<span> more) &&;
  // A line of at most n cells; a cut line ends in a muted "…".
  line truncate(int n) const;
  // A line of exactly n cells: cut, then filled with one plain span of spaces (always appended).
  line pad(int n) const;
  // The texts of the spans joined, without styles.
  std::string plain() const;

  bool operator==(const line&) const = default;
};

// Span and line constructors; each passes its text through inlineText.
span s(std::string_view t, Role role);
span sb(std::string_view t, Role role);
line text(std::string_view t);
line tint(std::string_view t, Role role);
line strong(std::string_view t, Role role);

// The cells a rune occupies on a terminal: 0, 1 or 2.
int cells(char32_t r);
// The cells a text occupies; invalid bytes count as U+FFFD (1 cell).
int width(std::string_view t);
// t repeated count times; empty when count is 0 or less.
std::string repeat(std::string_view t, int count);
// "1 head", "0 heads", "2 more lines": the count, a space, the noun, and "s" unless it is 1.
std::string countOf(long long count, std::string_view noun);
// The one-line, control-free form of a text: line feed, carriage return and tab as \n \r \t,
// other C0 controls and DEL as \xNN, C1 controls and bidirectional embeddings, overrides and
// isolates as \uNNNN, invalid bytes as U+FFFD. Applying it twice changes nothing more.
std::string inlineText(std::string_view t);
// Typed input as a prompt shows it: a line break inside a note's text as "↵", everything else
// as inlineText gives it.
std::string shownInput(std::string_view t);

// Exactly n lines: the first n, or filled with empty lines.
std::vector<line> fit(std::vector<line> ls, int n);
// A box with arc corners around body, every line exactly w cells; the title is cut to fit.
std::vector<line> frame(std::string_view title, Role role, const std::vector<line>& body, int w);
// Two columns side by side: each left line padded to lw, gap spaces, each right line padded to rw.
std::vector<line> beside(const std::vector<line>& left, int lw, const std::vector<line>& right,
                         int rw, int gap);

}  // namespace vask::tui
