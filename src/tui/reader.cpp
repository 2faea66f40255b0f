/*
 * Pages through a list of text lines for reading. Each line is wrapped to the width, and a
 * position is a line plus a row within its wrapping. scrollRows, toTop, toEnd and searchFrom move
 * the readerState, pageAt gathers the rows from that position, and readerLines turns the page into
 * highlighted lines with a status line last. Positions are settled into range first, since another
 * width can change how many rows a line wraps into.
 */
#include "tui/reader.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "base/text.h"

namespace vask::tui {

namespace {

int rowsOf(const std::vector<std::string>& lines, int i, int width) {
  return static_cast<int>(wrapCells(lines[static_cast<std::size_t>(i)], width).size());
}

// One row down or up; false at the end or the start.
bool down(readerState& r, const std::vector<std::string>& lines, int width) {
  if (r.sub + 1 < rowsOf(lines, r.line, width)) {
    ++r.sub;
    return true;
  }
  if (r.line + 1 >= static_cast<int>(lines.size())) return false;
  ++r.line;
  r.sub = 0;
  return true;
}

bool up(readerState& r, const std::vector<std::string>& lines, int width) {
  if (r.sub > 0) {
    --r.sub;
    return true;
  }
  if (r.line == 0) return false;
  --r.line;
  // wrapCells gives at least one row even for an empty line, so sub never goes below zero here.
  r.sub = rowsOf(lines, r.line, width) - 1;
  return true;
}

// The position whose page ends with the last row.
readerState lastPage(const readerState& from, const std::vector<std::string>& lines, int width,
                     int rows) {
  readerState r = from;
  r.line = 0;
  r.sub = 0;
  if (lines.empty()) return r;
  r.line = static_cast<int>(lines.size()) - 1;
  r.sub = rowsOf(lines, r.line, width) - 1;
  for (int i = 1; i < rows && up(r, lines, width);) ++i;
  return r;
}

bool before(const readerState& a, const readerState& b) {
  return a.line < b.line || (a.line == b.line && a.sub < b.sub);
}

// Keeps the position within the lines: a wrap at another width may leave sub past its line.
void settle(readerState& r, const std::vector<std::string>& lines, int width) {
  if (lines.empty()) {
    r.line = r.sub = 0;
    return;
  }
  r.line = std::clamp(r.line, 0, static_cast<int>(lines.size()) - 1);
  r.sub = std::clamp(r.sub, 0, rowsOf(lines, r.line, width) - 1);
}

bool holds(std::string_view hay, std::string_view lowered) {
  return foldCase(hay).text.find(lowered) != std::string::npos;
}

}  // namespace

folded foldCase(std::string_view t) {
  // Lower case as the C.UTF-8 locale knows it, whatever locale the program runs in.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  folded out;
  out.text.reserve(t.size());
  out.from.reserve(t.size() + 1);
  for (std::size_t i = 0; i < t.size();) {
    std::size_t n = 0;
    char32_t r = DecodeRune(t, i, n);
    n = std::max<std::size_t>(n, 1);
    if (r < 0x80) {
      r = (r >= 'A' && r <= 'Z') ? r + 32 : r;
    } else if (utf8 != static_cast<locale_t>(0)) {
      r = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), utf8));
    }
    const std::size_t before = out.text.size();
    if (r < 0x80) {
      out.text += static_cast<char>(r);
    } else {
      AppendRune(out.text, r);
    }
    // from gets one entry per output byte, the input offset of the character that byte came from.
    // A final entry for the end lets a match's end map back too, even where lower case takes a
    // different number of bytes than the original.
    for (std::size_t k = before; k < out.text.size(); ++k) out.from.push_back(i);
    i += n;
  }
  out.from.push_back(t.size());
  return out;
}

std::vector<std::string> wrapCells(std::string_view raw, int width) {
  const std::string t = inlineText(raw);
  width = std::max(width, 1);
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t brk = std::string::npos;  // just after the last blank of the row
  int used = 0, usedAtBrk = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t n = 0;
    const char32_t r = DecodeRune(t, i, n);
    n = std::max<std::size_t>(n, 1);
    const int c = cells(r);
    // A blank that would overflow the row ends it and is dropped from both rows.
    if (used + c > width && r == U' ' && i > start) {
      // A blank where the row ends is the break itself.
      out.push_back(t.substr(start, i - start));
      start = i + n;
      i = start;
      used = 0;
      brk = std::string::npos;
      continue;
    }
    // The test i > start keeps at least one character on every row, so a character wider than the
    // width still gets a row of its own.
    if (used + c > width && i > start) {
      // Otherwise the row breaks just after its last blank, and the cells counted since that blank
      // carry over to the new row; with no blank in the row, the row is cut at this character. For
      // example, width 5 and "ab cdef": at e, "ab " is pushed, used drops from 5 to 2, and the
      // next row becomes "cdef".
      if (brk != std::string::npos && brk > start) {
        out.push_back(t.substr(start, brk - start));
        used -= usedAtBrk;
        start = brk;
      } else {
        out.push_back(t.substr(start, i - start));
        start = i;
        used = 0;
      }
      brk = std::string::npos;
      continue;  // the same character again, on the new row
    }
    used += c;
    i += n;
    if (r == U' ') {
      brk = i;
      usedAtBrk = used;
    }
  }
  out.push_back(t.substr(start));
  return out;
}

readerPage pageAt(const std::vector<std::string>& lines, const readerState& from, int width,
                  int rows) {
  readerPage p;
  if (lines.empty() || rows < 1) return p;
  readerState r = from;
  settle(r, lines, width);
  // first and last count lines from 1. last is the last line with any row on the page, even if
  // only part of it fits.
  p.first = r.line + 1;
  for (int i = r.line; i < static_cast<int>(lines.size()) && static_cast<int>(p.rows.size()) < rows;
       ++i) {
    std::vector<std::string> w = wrapCells(lines[static_cast<std::size_t>(i)], width);
    for (std::size_t j = i == r.line ? static_cast<std::size_t>(r.sub) : 0;
         j < w.size() && static_cast<int>(p.rows.size()) < rows; ++j) {
      p.rows.push_back(std::move(w[j]));
    }
    p.last = i + 1;
  }
  return p;
}

void scrollRows(readerState& r, const std::vector<std::string>& lines, int width, int rows, int n) {
  settle(r, lines, width);
  if (lines.empty()) return;
  rows = std::max(rows, 1);
  for (; n > 0 && down(r, lines, width); --n) {
  }
  for (; n < 0 && up(r, lines, width); ++n) {
  }
  // The position may not pass the top of the last full page, so once the last row is reached it
  // stays at the bottom.
  readerState last = lastPage(r, lines, width, rows);
  if (before(last, r)) {
    r.line = last.line;
    r.sub = last.sub;
  }
}

void toTop(readerState& r) {
  r.line = 0;
  r.sub = 0;
}

void toEnd(readerState& r, const std::vector<std::string>& lines, int width, int rows) {
  readerState last = lastPage(r, lines, width, std::max(rows, 1));
  r.line = last.line;
  r.sub = last.sub;
}

bool searchFrom(readerState& r, const std::vector<std::string>& lines, std::string_view query,
                bool forward) {
  r.note.clear();
  const std::string q = foldCase(query).text;
  if (q.empty() || lines.empty()) return false;
  const int n = static_cast<int>(lines.size());
  const int at = std::clamp(r.line, 0, n - 1);
  for (int k = 1; k <= n; ++k) {
    const int i = forward ? (at + k) % n : ((at - k) % n + n) % n;
    if (holds(lines[static_cast<std::size_t>(i)], q)) {
      // A match at or before the start line (after it, when going backward) means the search
      // wrapped round.
      if (forward ? i <= at : i >= at) r.note = "searched round past the end";
      r.line = i;
      r.sub = 0;
      return true;
    }
  }
  r.note = "nothing holds “" + inlineText(query) + "”";
  return false;
}

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three from the right, so 1234567 gives
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string readerStatus(const readerPage& p, std::size_t total) {
  if (total == 0) return "no lines";
  return "lines " + grouped(p.first) + "–" + grouped(p.last) + " of " +
         grouped(static_cast<long long>(total));
}

std::vector<line> readerLines(const std::vector<std::string>& lines, const readerState& r, int w,
                              int h) {
  // The text is wrapped one column narrower than w, and the page takes two rows fewer than h, with
  // the status line added after it. So h of 24 gives 22 rows of text and 23 lines in all, and any
  // h below 3 still gives one row.
  const int width = std::max(w - 1, 1);
  const int used = h > 1 ? h - 1 : 1;
  const int rows = std::max(used - 1, 1);
  readerPage p = pageAt(lines, r, width, rows);
  const Role role = r.failed ? roleCaution : rolePlain;
  const std::string q = foldCase(r.query).text;
  std::vector<line> out;
  for (const std::string& row : p.rows) {
    // The rows are already one-line and control-free; spans are made without escaping again.
    line l;
    const folded lower = q.empty() ? folded{} : foldCase(row);
    std::size_t at = q.empty() ? std::string::npos : lower.text.find(q);
    std::size_t from = 0;  // in the row's own bytes
    while (at != std::string::npos) {
      // Matches are found in the folded row and mapped back through from to the row's own bytes,
      // so the highlight covers the original characters. The next search starts after each match,
      // so matches never overlap.
      const std::size_t a = lower.from[at], b = lower.from[at + q.size()];
      if (a > from) l.spans.push_back(span{row.substr(from, a - from), role, false});
      l.spans.push_back(span{row.substr(a, b - a), roleMatch, true});
      from = b;
      at = lower.text.find(q, at + q.size());
    }
    if (from < row.size() || l.spans.empty())
      l.spans.push_back(span{row.substr(from), role, false});
    out.push_back(std::move(l));
  }
  if (used > 1) out = fit(std::move(out), rows);
  line status{{sb(r.title.empty() ? "READING" : r.title, roleAccent),
               s("  " + readerStatus(p, lines.size()), roleMuted)}};
  // While searching, the status line shows the typed query with a block cursor; otherwise any note
  // from the last search comes before the key help.
  if (r.searching) {
    status.spans.push_back(s("   /" + r.typed, roleWaiting));
    status.spans.push_back(sb("█", roleWaiting));
    status.spans.push_back(s("   enter finds · esc leaves the search", roleMuted));
  } else {
    if (!r.note.empty()) status.spans.push_back(s("   " + r.note, roleWaiting));
    status.spans.push_back(
        s("   ↑↓ j k line · space b page · g G ends · / search · n N next · q back", roleMuted));
  }
  out.push_back(std::move(status));
  for (line& l : out) l = l.truncate(width);
  return out;
}

}  // namespace vask::tui
