// The reader: whatever does not fit the screen's boxes (a long reply, a view's whole list),
// shown in the whole window, wrapped at its width and never cut, with keys to move a line or a
// page, to jump to either end and to search, as a pager does. Pure functions of the lines, a
// position and a size.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/render.h"

namespace vask::tui {

// Where the reader stands and what it is doing.
struct readerState {
  std::string title;  // what is read, on the status line
  // The lines read; none: the reply of the screen's state.
  std::shared_ptr<const std::vector<std::string>> source;
  bool failed = false;     // the lines are a failed reply
  int line = 0;            // the first line shown
  int sub = 0;             // its first row shown, when it wraps to several
  bool searching = false;  // a search is being typed
  std::string typed;       // the search as typed so far
  std::string query;       // the last search, for n and N
  std::string note;        // a word on the status line, such as a search that found nothing
};

// A line made one-line and control-free, then wrapped at width cells: broken after the last
// blank that fits (a blank that would begin the next row is the break itself), or inside a
// word longer than the width; no other character is dropped. At least one row.
std::vector<std::string> wrapCells(std::string_view t, int width);

// The rows of the page that starts at the reader's position: at most rows of them.
struct readerPage {
  std::vector<std::string> rows;
  int first = 0;  // the first line shown, counted from 1
  int last = 0;   // the last line shown, even in part, counted from 1
};
readerPage pageAt(const std::vector<std::string>& lines, const readerState& r, int width, int rows);

// Moves by n rows (back when n is negative), never before the first row nor so far that the
// last page would not be full.
void scrollRows(readerState& r, const std::vector<std::string>& lines, int width, int rows, int n);
// The first row, and the page that ends with the last row.
void toTop(readerState& r);
void toEnd(readerState& r, const std::vector<std::string>& lines, int width, int rows);
// The next line after the first shown (or the one before it, back) that holds the query,
// letters in any case, searching round past the end; the reader stands at it. A query found
// nowhere leaves the position and says so in the note.
bool searchFrom(readerState& r, const std::vector<std::string>& lines, std::string_view query,
                bool forward);

// A text in lower case for every script that has one (Unicode's simple mapping, as the C.UTF-8
// locale gives it), and for each byte of it the offset of the byte of t it came from, one more
// entry at the end for t's size. An invalid byte becomes U+FFFD.
struct folded {
  std::string text;
  std::vector<std::size_t> from;
};
folded foldCase(std::string_view t);

// "2,001": a count with its thousands grouped by commas.
std::string grouped(long long n);
// "lines 41–72 of 2,001".
std::string readerStatus(const readerPage& p, std::size_t total);

// The reader's screen: h − 1 lines of w − 1 cells, the last one its status line.
std::vector<line> readerLines(const std::vector<std::string>& lines, const readerState& r, int w,
                              int h);

}  // namespace vask::tui
