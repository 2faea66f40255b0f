/*
 * Builds styled screen lines and lays them out by terminal cells. Text is escaped to one line by
 * inlineText before it enters a span, and widths are summed rune by rune from cells. truncate, pad
 * and fit cut or fill lines and lists of lines to exact sizes. frame and beside build boxes and
 * columns out of padded lines, so every row they return is exactly the asked width. All of it is
 * pure; the only shared data are the ellipsis text and the wide-rune table.
 */
#include "tui/render.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"

namespace vask::tui {

namespace {

constexpr std::string_view kEllipsis = "…";

span ellipsis() { return span{std::string(kEllipsis), roleMuted, false}; }

// Wide (two-cell) ranges, both ends included.
struct Range {
  char32_t lo, hi;
};
// cells scans these ranges in order. A rune in none of them takes one cell unless it is
// zero-width.
constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x2329, 0x2329},   {0x232A, 0x232A},   {0x2E80, 0x303E}, {0x3040, 0xA4CF},
    {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD},
};

}  // namespace

span s(std::string_view t, Role role) { return span{inlineText(t), role, false}; }
span sb(std::string_view t, Role role) { return span{inlineText(t), role, true}; }
line text(std::string_view t) { return line{{s(t, rolePlain)}}; }
line tint(std::string_view t, Role role) { return line{{s(t, role)}}; }
line strong(std::string_view t, Role role) { return line{{sb(t, role)}}; }

// Rune 0, the C0 and C1 controls, and any rune IsZeroWidthCategory accepts take no cell; these are
// checked before the wide table.
int cells(char32_t r) {
  if (r == 0) return 0;
  if (r <= 0xFF && (r < 0x20 || (r >= 0x7F && r <= 0x9F))) return 0;
  if (IsZeroWidthCategory(r)) return 0;
  for (const Range& w : kWide) {
    if (r >= w.lo && r <= w.hi) return 2;
  }
  return 1;
}

int width(std::string_view t) {
  int n = 0;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t size = 0;
    n += cells(DecodeRune(t, i, size));
    i += size;
  }
  return n;
}

std::string repeat(std::string_view t, int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(t.size() * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out += t;
  return out;
}

std::string countOf(long long count, std::string_view noun) {
  if (count == 1) return Sprintf("1 %s", noun);
  return Sprintf("%d %ss", count, noun);
}

std::string shownInput(std::string_view t) {
  std::string out;
  for (std::size_t nl = t.find('\n'); nl != std::string_view::npos; nl = t.find('\n')) {
    out += inlineText(t.substr(0, nl));
    out += "↵";
    t.remove_prefix(nl + 1);
  }
  out += inlineText(t);
  return out;
}

// Printable runes are copied as their source bytes. Every escape written here is printable ASCII,
// so a second pass copies it unchanged.
std::string inlineText(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(t, i, size);
    if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
               (r >= 0x2066 && r <= 0x2069)) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else if (r == kRuneError) {
      // Writing the error rune's own encoding, rather than the source bytes it came from, keeps
      // invalid UTF-8 out of the result.
      AppendRune(out, kRuneError);
    } else {
      out.append(t.substr(i, size));
    }
    i += size;
  }
  return out;
}

int line::width() const {
  int n = 0;
  for (const span& sp : spans) n += tui::width(sp.text);
  return n;
}

line line::with(std::initializer_list<span> more) const& {
  line out = *this;
  out.spans.insert(out.spans.end(), more.begin(), more.end());
  return out;
}

line line::with(std::initializer_list<span> more) && {
  spans.insert(spans.end(), more.begin(), more.end());
  return std::move(*this);
}

// Runes are kept while they fit in n − 1 cells, which leaves one cell for the ellipsis. A wide
// rune that would cross that limit is dropped, so the result can be one cell short. For example, n
// = 4 over "日本語" keeps "日" (2 cells), stops at "本" because 2 + 2 > 3, and gives "日…", 3 cells
// wide; pad fills the gap.
line line::truncate(int n) const {
  if (n < 1) return line{};
  if (n >= width()) return *this;
  if (n == 1) return line{{ellipsis()}};
  line out;
  int used = 0;
  for (const span& sp : spans) {
    std::size_t taken = 0;
    for (std::size_t i = 0; i < sp.text.size();) {
      std::size_t size = 0;
      int c = cells(DecodeRune(sp.text, i, size));
      if (used + c > n - 1) break;
      used += c;
      i += size;
      taken = i;
    }
    if (taken > 0) out.spans.push_back(span{sp.text.substr(0, taken), sp.role, sp.bold});
    // Once the budget is used up, later spans are skipped. A span that contributed no bytes adds
    // no empty span.
    if (used >= n - 1) break;
  }
  out.spans.push_back(ellipsis());
  return out;
}

// When n is below 1, or the line already fits, fill is zero or negative, repeat gives "", and that
// empty span is still appended.
line line::pad(int n) const {
  line out = truncate(n);
  int fill = n - out.width();
  out.spans.push_back(span{repeat(" ", fill), rolePlain, false});
  return out;
}

std::string line::plain() const {
  std::string out;
  for (const span& sp : spans) out += sp.text;
  return out;
}

std::vector<line> fit(std::vector<line> ls, int n) {
  n = std::max(n, 0);
  if (static_cast<std::size_t>(n) < ls.size()) {
    ls.resize(static_cast<std::size_t>(n));
    return ls;
  }
  while (ls.size() < static_cast<std::size_t>(n)) ls.push_back(text(""));
  return ls;
}

// Every row adds up to w cells. The top row is "╭─ " (3 cells), the title, a space, dashes and
// "╮", so title and dashes share w − 5. Body rows are "│ ", the line padded to w − 4, then " │".
// The bottom row puts corners around w − 2 dashes.
std::vector<line> frame(std::string_view title, Role role, const std::vector<line>& body, int w) {
  std::string t = inlineText(title);
  // The title is cut to at least one cell. It has already been inlined, so it goes into a span
  // directly instead of through s.
  if (w - 5 < width(t)) t = line{{span{t, rolePlain, false}}}.truncate(std::max(w - 5, 1)).plain();
  std::vector<line> out;
  out.reserve(body.size() + 2);
  std::string rule = " ";
  rule += repeat("─", w - 5 - width(t));
  rule += "╮";
  out.push_back(line{
      {span{"╭─ ", roleMuted, false}, span{t, role, true}, span{std::move(rule), roleMuted, false}}}
                    .pad(w));
  for (const line& b : body) {
    line l{{span{"│ ", roleMuted, false}}};
    for (span& sp : b.pad(std::max(w - 4, 0)).spans) l.spans.push_back(std::move(sp));
    l.spans.push_back(span{" │", roleMuted, false});
    out.push_back(l.pad(w));
  }
  std::string bottom = "╰";
  bottom += repeat("─", w - 2);
  bottom += "╯";
  out.push_back(line{{span{std::move(bottom), roleMuted, false}}}.pad(w));
  return out;
}

// Rows run to the longer of the two lists. A side that has run out gives one empty span, which is
// padded to spaces so the right column keeps its place.
std::vector<line> beside(const std::vector<line>& left, int lw, const std::vector<line>& right,
                         int rw, int gap) {
  std::size_t n = std::max(left.size(), right.size());
  std::vector<line> out;
  out.reserve(n);
  const line empty{{span{}}};
  for (std::size_t j = 0; j < n; ++j) {
    line l = (j < left.size() ? left[j] : empty).pad(lw);
    l.spans.push_back(span{repeat(" ", gap), rolePlain, false});
    for (span& sp : (j < right.size() ? right[j] : empty).pad(rw).spans) {
      l.spans.push_back(std::move(sp));
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace vask::tui
