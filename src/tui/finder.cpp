/*
 * Builds the screen lines for the sentence finder, the reply box, the prompt line and the key
 * hints from a screenState. matching filters the Sentences table by the finder's query, and
 * menuBody passes its highlighted row through highlighted, the same clamp the Enter key uses, so
 * what is shown is what gets chosen. replyBody wraps reply lines into rows and, when they overflow
 * the limit, shows a page from the scroll position plus a closing note line. promptLine picks one
 * prompt form from the state's flags in a fixed order (finding, busy, hunting, typed input,
 * empty), and inputSpans keeps the cursor visible within the room it is given.
 */
#include "tui/finder.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "tui/reader.h"
#include "tui/sentences.h"

namespace vask::tui {

std::vector<int> matching(std::string_view query) {
  // The query is trimmed and lowered once; when it ends up empty the test is skipped and every row
  // matches.
  std::string q = AsciiLower(TrimSpace(query));
  std::vector<int> out;
  for (std::size_t i = 0; i < Sentences.size(); ++i) {
    if (!q.empty()) {
      std::string hay = AsciiLower(Sentences[i].Say);
      // The blank keeps Say and Does apart, though a query holding a space can still match across
      // the join.
      hay += " ";
      hay += AsciiLower(Sentences[i].Does);
      if (hay.find(q) == std::string::npos) continue;
    }
    out.push_back(static_cast<int>(i));
  }
  return out;
}

// With count 0 the upper bound becomes 0 rather than -1, so the result is 0.
int highlighted(int chosen, int count) { return std::clamp(chosen, 0, std::max(count - 1, 0)); }

std::vector<line> menuBody(const screenState& state, int h) {
  std::vector<int> m = matching(state.query);
  const int n = static_cast<int>(m.size());
  std::vector<line> out;
  out.push_back(
      line{{s("FIND  ", roleMuted),
            sb(state.query.empty() ? "type a verb to find a sentence" : state.query, roleWaiting),
            sb("█", roleWaiting)}});
  out.push_back(line{{sb(Sprintf("%d", n), roleLineage),
                      s(Sprintf(" of %d sentences  ·  8 verbs", Sentences.size()), roleMuted)}});
  if (m.empty()) {
    out.push_back(text(""));
    out.push_back(line{{sb("NO SENTENCE", roleCaution), s(" uses those words.", rolePlain)}});
    return fit(std::move(out), h);
  }
  const int d = highlighted(state.chosen, n);
  // Two lines are header and each sentence takes two lines (Say, then Does), so k sentences fit;
  // for example h = 12 gives k = 5.
  const int k = std::max((h - 2) / 2, 1);
  // The window scrolls so the highlighted row stays last once past k: d = 7, k = 5 gives first = 3
  // (rows 3 to 7); the next line pulls the window back so it never runs past n.
  int first = d < k ? 0 : d - k + 1;
  if (first + k > n) first = std::max(n - k, 0);
  for (int j = first; j < std::min(first + k, n); ++j) {
    const Sentence& r = Sentences[static_cast<std::size_t>(m[static_cast<std::size_t>(j)])];
    if (j == d) {
      out.push_back(strong("▸ " + std::string(r.Say), r.Role));
    } else {
      out.push_back(strong("  " + std::string(r.Say), roleMuted));
    }
    out.push_back(tint("  " + std::string(r.Does), roleMuted));
  }
  return fit(std::move(out), h);
}

Role replyRole(bool failed) { return failed ? roleCaution : roleSettled; }

std::vector<line> replyBody(const screenState& state, int limit) {
  return replyBody(state, limit, 0);
}

std::vector<line> replyBody(const screenState& state, int limit, int width) {
  std::vector<line> out;
  const int total = static_cast<int>(state.reply.size());
  const Role role = replyRole(state.replyFailed);
  // Nothing at all is returned here, not even the note line.
  if (limit < 1 || total == 0) return out;
  // The rows of a line: wrapped on words at the width, never cut; one row when not wrapping.
  auto rowsOf = [&](const std::string& l) {
    return width > 0 ? wrapCells(l, width) : std::vector<std::string>{inlineText(l)};
  };
  // The whole reply when its rows fit; the wrapping stops as soon as they do not.
  std::vector<std::string> rows;
  bool fits = true;
  for (const std::string& l : state.reply) {
    for (std::string& r : rowsOf(l)) rows.push_back(std::move(r));
    // Wrapping stops as soon as the limit is passed, so a long reply is not wrapped whole just to
    // learn it does not fit.
    if (static_cast<int>(rows.size()) > limit) {
      fits = false;
      break;
    }
  }
  if (fits) {
    for (std::string& r : rows) out.push_back(line{{span{std::move(r), role, false}}});
    return out;
  }
  // A page of rows from the line scrolled to, and one row that says how many lines are left
  // and which key reads them all.
  const int page = limit - 1;
  // scroll counts reply lines, not rows, and is clamped so at least page lines can follow it when
  // the reply has that many.
  const int first = std::clamp(state.scroll, 0, std::max(total - page, 0));
  int next = first;
  for (; next < total && static_cast<int>(out.size()) < page; ++next) {
    for (std::string& r : rowsOf(state.reply[static_cast<std::size_t>(next)])) {
      // A wrapped line cut at the page end still counts as shown, since next moves past it.
      if (static_cast<int>(out.size()) == page) break;
      out.push_back(line{{span{std::move(r), role, false}}});
    }
  }
  // For example total 10, first 2 and next 6 give "… 4 more lines, 2 lines above".
  const int below = total - next;
  std::string more;
  if (below > 0) {
    more = "… " + countOf(below, "more line");
    if (first > 0) more += ", " + countOf(first, "line") + " above";
  } else {
    more = "… " + countOf(first, "line") + " above";
  }
  more += kReadsAll;
  out.push_back(tint(more, roleMuted));
  return out;
}

namespace {

// The input's text around the cursor, kept within room cells: when it does not fit, the part
// of the line that holds the cursor is shown, with a muted "…" where text is left out.
void inputSpans(line& out, const screenState& state, int room) {
  const std::string& in = state.input;
  // A cursor past the end, such as npos, means the end; continuation bytes are stepped back over
  // so the split falls on a character boundary.
  std::size_t c = std::min(state.cursor, in.size());
  while (c > 0 && c < in.size() && (static_cast<std::uint8_t>(in[c]) & 0xC0) == 0x80) --c;
  std::string before = shownInput(std::string_view(in).substr(0, c));
  std::string after = shownInput(std::string_view(in).substr(c));
  const int wb = width(before), wa = width(after);
  // The extra cell is the block cursor.
  if (wb + 1 + wa <= room) {
    if (!before.empty()) out.spans.push_back(span{before, rolePlain, false});
    out.spans.push_back(sb("█", roleWaiting));
    if (!after.empty()) out.spans.push_back(span{after, rolePlain, false});
    return;
  }
  // The cursor's cell, and one cell for "…" on each side that is cut.
  int left = room - 1 - (wa > 0 ? 1 : 0);
  // Leading characters are dropped until the rest fits: room 10 and wa 5 give left 8, then 7 for
  // the "…", and characters go until w is at most 7.
  if (wb > left) {
    left -= 1;  // the "…" before
    std::size_t i = 0;
    int w = wb;
    while (i < before.size() && w > left) {
      std::size_t n = 0;
      w -= cells(DecodeRune(before, i, n));
      i += std::max<std::size_t>(n, 1);
    }
    out.spans.push_back(s("…", roleMuted));
    before.erase(0, i);
  }
  if (!before.empty()) out.spans.push_back(span{before, rolePlain, false});
  out.spans.push_back(sb("█", roleWaiting));
  // What remains after the cursor, the kept text and the leading "…" when one was shown.
  const int rest = room - 1 - width(before) - (wb > left ? 1 : 0);
  if (!after.empty() && rest > 0) {
    line tail{{span{after, rolePlain, false}}};
    for (span& sp : tail.truncate(rest).spans) out.spans.push_back(std::move(sp));
  }
}

}  // namespace

line promptLine(const screenState& state, int w) {
  line out{{sb("› ", roleAccent)}};
  if (state.finding) {
    out.spans.push_back(s("/" + state.query, roleWaiting));
    out.spans.push_back(sb("█", roleWaiting));
  } else if (state.busy) {
    out.spans.push_back(s(state.input, rolePlain));
    out.spans.push_back(
        s(state.progress.empty() ? "  … running" : "  … " + state.progress, roleWaiting));
  } else if (state.hunting) {
    // Control-R: the hunt, then the sentence of the history it found.
    std::string mark = "back through what was said: “" + state.hunt + "” ";
    out.spans.push_back(s(mark, roleWaiting));
    // The mark's width and the two cells of "› " are taken from w, leaving at least one cell.
    inputSpans(out, state, std::max(w - 2 - width(inlineText(mark)), 1));
  } else if (!state.input.empty()) {
    inputSpans(out, state, w - 2);
  } else {
    out.spans.push_back(s("say a sentence, or / for the list", roleMuted));
    out.spans.push_back(sb("█", roleWaiting));
  }
  // The busy and finding forms are not measured, so this cut keeps every form within w.
  return out.truncate(w);
}

line hints(const screenState& state, int w) {
  const bool wide = w >= 48;
  line out;
  if (state.finding) {
    out = wide ? line{{s("  type to find", roleMuted), s("   ↑↓ move", roleLineage),
                       s("   enter choose", roleSettled), s("   esc close", roleMuted)}}
               : line{{s("  type to find", roleMuted), s("  ↑↓", roleLineage),
                       s("  enter", roleSettled), s("  esc", roleMuted)}};
  } else if (!state.input.empty() && AsciiLower(state.input).starts_with("write at ")) {
    // Writing a note: the keys that put a line break in its text.
    out =
        wide
            ? line{{s("  alt-enter new line", roleWaiting), s("   ctrl-x ctrl-e editor", roleMuted),
                    s("   enter drafts", roleSettled), s("   esc clears", roleMuted)}}
            : line{{s("  alt-enter new line", roleWaiting), s("  enter drafts", roleSettled)}};
  } else {
    out = wide ? line{{s("  tab or ←→ view", roleMuted), s("   / sentences", roleAccent),
                       s("   enter reads all", roleSettled), s("   1–3 jump", roleMuted),
                       s("   \"go\" leaves", roleMuted)}}
               : line{{s("  tab view", roleMuted), s("  / sentences", roleAccent),
                       s("  go leaves", roleMuted)}};
  }
  return out.truncate(w);
}

}  // namespace vask::tui
