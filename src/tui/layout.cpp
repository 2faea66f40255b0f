/*
 * Turns a Snapshot and a screenState into the screen's lines. Lines picks the reader when it is
 * open, otherwise one of four layouts by window size: wide at 96×27 or more, medium at 58×22 or
 * more, tiny under 34 columns or 15 rows, narrow otherwise. It then cuts the result to h-1 rows
 * and the usable width. Rows paints each line's spans with a palette, Frame joins those rows into
 * a full repaint, and Changes rewrites only the rows that differ. replyRows and replyFits use the
 * same size thresholds as Lines, so the reply box they measure is the one the chosen layout draws.
 */
#include "tui/layout.h"

#include <algorithm>

#include "base/format.h"
#include "tui/finder.h"
#include "tui/reader.h"
#include "tui/sentences.h"
#include "tui/terminal.h"
#include "tui/views.h"

namespace vask::tui {

namespace {

// Moves each line of more onto the end of to, in order.
void append(std::vector<line>& to, std::vector<line> more) {
  for (line& l : more) to.push_back(std::move(l));
}

// The reply box and the empty line after it, when there is a reply.
void appendReply(std::vector<line>& out, const screenState& state, const std::vector<line>& reply,
                 int W) {
  // With no reply there is no box and no blank row; wide and medium give those rows to the main
  // box, which is why b uses h-14 instead of h-17-n.
  if (reply.empty()) return;
  append(out, frame("VASK SAYS", replyRole(state.replyFailed), reply, W));
  out.push_back(text(""));
}

void appendPrompt(std::vector<line>& out, const screenState& state, int W) {
  // The prompt line gets W-4 cells, the same inner width the reply lines get from replyBody in
  // wide and medium.
  append(out, frame("SAY ONE SENTENCE", roleAccent, {promptLine(state, W - 4)}, W));
  out.push_back(hints(state, W));
}

}  // namespace

std::string mainTitle(const screenState& state) {
  if (state.finding) return "SENTENCES · 8 VERBS";
  // The clamp maps a negative view to LEDGER and one above 2 to AUTHORITY.
  switch (std::clamp(state.view, 0, 2)) {
    case 1:
      return "SENTENCE";
    case 2:
      return "AUTHORITY";
    default:
      return "LEDGER";
  }
}

std::vector<line> mainBody(const Snapshot& snap, const screenState& state, int k) {
  if (state.finding) return menuBody(state, k);
  // No clamp here, so a view above 2 falls to the ledger; Lines clamps the view before any layout
  // calls this.
  switch (state.view) {
    case 1:
      return sentenceBody(snap, k);
    case 2:
      return authorityBody(snap, k);
    default:
      return ledgerBody(snap, k);
  }
}

std::vector<line> wide(const Snapshot& snap, const screenState& state, int W, int h) {
  // W+1 is at least 96 whenever wide is chosen, so replyRows answers from its wide branch.
  std::vector<line> reply = replyBody(state, replyRows(W + 1, h), W - 4);
  const int n = static_cast<int>(reply.size());
  // The main box takes every row the rest leaves.
  const int b = std::max(n == 0 ? h - 14 : h - 17 - n, 6);
  std::vector<line> out = header(snap, state, W);
  out.push_back(text(""));
  // The main box is W-32 cells and STANDING is 31; with the trailing 1 the widths come to W.
  append(out, beside(frame(mainTitle(state), roleAccent, mainBody(snap, state, b), W - 32), W - 32,
                     frame("STANDING", roleLineage, standingBody(snap, b), 31), 31, 1));
  out.push_back(text(""));
  appendReply(out, state, reply, W);
  appendPrompt(out, state, W);
  return out;
}

std::vector<line> medium(const Snapshot& snap, const screenState& state, int W, int h) {
  // Passing 58 keeps replyRows in its medium branch, clamp(h-19, 3, 6), whatever the real width.
  std::vector<line> reply = replyBody(state, replyRows(58, h), W - 4);
  const int n = static_cast<int>(reply.size());
  const int b = std::max(n == 0 ? h - 14 : h - 17 - n, 4);
  std::vector<line> out = header(snap, state, W);
  out.push_back(text(""));
  append(out, frame(mainTitle(state), roleAccent, mainBody(snap, state, b), W));
  out.push_back(text(""));
  appendReply(out, state, reply, W);
  appendPrompt(out, state, W);
  return out;
}

std::vector<line> narrow(const Snapshot& snap, const screenState& state, int W, int h) {
  std::vector<line> out;
  line top{{sb("◇ VASK", roleAccent)}};
  if (!snap.LedgerName.empty()) {
    top = std::move(top).with({s("  ledger ", roleMuted), sb(snap.LedgerName, roleAccent),
                               s("  ·  head ", roleMuted), sb(snap.Head, roleLineage)});
  } else {
    top = std::move(top).with({s("  no ledger open", roleWaiting)});
  }
  out.push_back(top.truncate(W));
  out.push_back(shortTally(snap).truncate(W));
  out.push_back(tabs(state).truncate(W));
  out.push_back(text(""));
  // Narrow has no reply frame, so the reply gets two rows at the full width W.
  std::vector<line> reply = replyBody(state, 2, W);
  const int n = static_cast<int>(reply.size());
  // e is the body's row count. Example: h=20 and a 2-line reply give 20-2-8 = 10, and never fewer
  // than 3.
  const int e = std::max(h - n - 8, 3);
  std::vector<line> body =
      !state.finding && state.view == 1 ? narrowSentenceBody(snap, e) : mainBody(snap, state, e);
  for (const line& l : body) {
    // Each body line is prefixed with a muted bar, and the line is cut to W-2 cells so the row
    // still fits in W.
    line row{{s("│ ", roleMuted)}};
    for (span& sp : l.truncate(std::max(W - 2, 0)).spans) row.spans.push_back(std::move(sp));
    out.push_back(std::move(row));
  }
  out.push_back(text(""));
  for (const line& l : reply) out.push_back(l.truncate(W));
  out.push_back(promptLine(state, W));
  out.push_back(hints(state, W));
  return out;
}

std::vector<line> tiny(const Snapshot& snap, const screenState& state, int W) {
  std::vector<line> out;
  // The finder shows only the highlighted sentence among the matches, or a "NO SENTENCE" notice
  // when nothing matches.
  if (state.finding) {
    std::vector<int> m = matching(state.query);
    if (!m.empty()) {
      const int d = highlighted(state.chosen, static_cast<int>(m.size()));
      const Sentence& r = Sentences[static_cast<std::size_t>(m[static_cast<std::size_t>(d)])];
      out.push_back(
          line{{sb("VASK", roleAccent), s(Sprintf(" · %d sentences", m.size()), roleMuted)}});
      out.push_back(strong("▸ " + std::string(r.Say), r.Role));
      out.push_back(tint(r.Does, roleMuted));
      out.push_back(tint("type to find · ↑↓ · enter", roleMuted));
    } else {
      out.push_back(line{{sb("VASK", roleAccent), s(" · sentences", roleMuted)}});
      out.push_back(strong("NO SENTENCE", roleCaution));
      out.push_back(tint("find: " + state.query, roleWaiting));
      out.push_back(tint("backspace · esc", roleMuted));
    }
  } else {
    line top{{sb("VASK", roleAccent)}};
    if (!snap.LedgerName.empty()) {
      top = std::move(top).with(
          {s(" · " + snap.LedgerName, roleAccent), s(" · " + snap.Head, roleLineage)});
    } else {
      top = std::move(top).with({s(" · no ledger open", roleWaiting)});
    }
    out.push_back(std::move(top));
    const std::size_t at = std::min(static_cast<std::size_t>(std::max(state.scroll, 0)),
                                    state.reply.empty() ? std::size_t{0} : state.reply.size() - 1);
    out.push_back(state.reply.empty() ? tally(snap)
                                      : tint(state.reply[at], replyRole(state.replyFailed)));
    out.push_back(promptLine(state, W));
    out.push_back(tint("/ sentences · go leaves", roleMuted));
  }
  for (line& l : out) l = l.truncate(W);
  return out;
}

// A width of 0 or less is taken as 80. Example: 150 gives 116, 250 gives 249, and 1 gives 1 (the
// clamp's floor).
int usableWidth(int w) {
  if (w < 1) w = 80;
  return w > kWideWindow ? w - 1 : std::clamp(w - 1, 1, kMaxWidth);
}

bool replyFits(const screenState& state) {
  int w = state.columns, h = state.rows;
  if (w < 1) w = 80;
  if (h < 1) h = 26;
  const int W = usableWidth(w);
  const int rows = replyRows(w, h);
  // Rows of 3 or more mean wide or medium, whose boxed reply lines are W-4 wide; narrow and tiny
  // use the full W.
  const int inner = rows >= 3 ? W - 4 : W;
  if (rows <= 1) {
    // The tiny layout shows one line, cut.
    return state.reply.size() <= 1 &&
           (state.reply.empty() || width(inlineText(state.reply.front())) <= inner);
  }
  // Wrapped on words in the box: it fits when its rows do.
  int used = 0;
  // Wrapped rows are added up line by line, and the loop stops as soon as they pass the box.
  for (const std::string& l : state.reply) {
    used += static_cast<int>(wrapCells(l, inner).size());
    if (used > rows) return false;
  }
  return true;
}

// Example: 100×30 gives clamp(7, 4, 8) = 7, 80×24 gives clamp(5, 3, 6) = 5, 40×20 gives 2, and
// 30×20 gives 1.
int replyRows(int w, int h) {
  if (w < 1) w = 80;
  if (h < 1) h = 26;
  // The box grows with a taller window, up to a bound, before it scrolls.
  if (w >= 96 && h >= 27) return std::clamp(h - 23, 4, 8);
  if (w >= 58 && h >= 22) return std::clamp(h - 19, 3, 6);
  if (w < 34 || h < 15) return 1;
  return 2;
}

std::vector<line> Lines(int w, int h, bool, const screenState& state, const Snapshot& snap) {
  if (w < 1) w = 80;
  if (h < 1) h = 26;
  // The reader shows reader.source when it is set, otherwise the reply, and skips the layouts and
  // the cuts below.
  if (state.reading) {
    const std::vector<std::string>& lines =
        state.reader.source ? *state.reader.source : state.reply;
    return readerLines(lines, state.reader, w, h);
  }
  const int W = usableWidth(w);
  // A copy, so clamping the view leaves the caller's state alone.
  screenState st = state;
  st.view = std::clamp(st.view, 0, 2);
  std::vector<line> out;
  if (w >= 96 && h >= 27) {
    out = wide(snap, st, W, h);
  } else if (w >= 58 && h >= 22) {
    out = medium(snap, st, W, h);
  } else if (w < 34 || h < 15) {
    out = tiny(snap, st, W);
  } else {
    out = narrow(snap, st, W, h);
  }
  // One row is left free: Frame ends every row with "\r\n", and h rows would scroll the screen up
  // by one. At h=1 nothing is cut.
  if (h > 1 && out.size() > static_cast<std::size_t>(h - 1)) {
    out.resize(static_cast<std::size_t>(h - 1));
  }
  for (line& l : out) l = l.truncate(W);
  return out;
}

std::string Frame(int w, int h, bool colour, const screenState& state, const Snapshot& snap) {
  // Colour maps to the rgb palette, and no colour to none.
  return Frame(w, h, colour ? palette::rgb : palette::none, state, snap);
}

std::vector<std::string> Rows(int w, int h, palette p, const screenState& state,
                              const Snapshot& snap) {
  std::vector<std::string> out;
  for (const line& l : Lines(w, h, p != palette::none, state, snap)) {
    std::string row;
    for (const span& sp : l.spans) paintTo(row, sp.text, sp.role, sp.bold, p);
    out.push_back(std::move(row));
  }
  return out;
}

std::string Frame(int w, int h, palette p, const screenState& state, const Snapshot& snap) {
  // "\033[H" puts the cursor home, "\033[K" erases the rest of each row, and the closing "\033[J"
  // erases everything below the last row.
  std::string out = "\033[H";
  for (const std::string& row : Rows(w, h, p, state, snap)) {
    out += row;
    out += "\033[K\r\n";
  }
  out += "\033[J";
  return out;
}

std::string Changes(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  std::string out;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < before.size() && before[i] == after[i]) continue;
    // Terminal rows count from 1. Example: i=0 moves to "\033[1;1H".
    out += Sprintf("\033[%d;1H", i + 1);
    out += after[i];
    out += "\033[K";
  }
  // Example: 10 rows before and 8 after move to row 9 and erase downward with "\033[9;1H\033[J".
  if (after.size() < before.size()) out += Sprintf("\033[%d;1H\033[J", after.size() + 1);
  return out;
}

}  // namespace vask::tui
