#include "tui/keys.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "tui/finder.h"
#include "tui/layout.h"
#include "tui/reader.h"
#include "tui/sentences.h"

namespace vask::tui {

namespace {

constexpr std::uint8_t kEsc = 27;

key of(int kind) { return key{kind, {}}; }

// The length of the UTF-8 sequence a lead byte begins, 0 for a byte that begins none.
std::size_t seqLen(std::uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether the byte may follow lead c as the second byte of a sequence (no overlong forms,
// no surrogates, nothing above U+10FFFF).
bool goodSecond(std::uint8_t c, std::uint8_t b) {
  if (c == 0xE0) return b >= 0xA0 && b <= 0xBF;
  if (c == 0xED) return b >= 0x80 && b <= 0x9F;
  if (c == 0xF0) return b >= 0x90 && b <= 0xBF;
  if (c == 0xF4) return b >= 0x80 && b <= 0x8F;
  return (b & 0xC0) == 0x80;
}

decoded utf8(std::string_view b, bool late) {
  auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  std::uint8_t c = at(0);
  std::size_t n = seqLen(c);
  if (n == 0) return {of(keyNone), 1};
  std::size_t have = std::min(n, b.size());
  for (std::size_t i = 1; i < have; ++i) {
    bool ok = i == 1 ? goodSecond(c, at(1)) : (at(i) & 0xC0) == 0x80;
    if (!ok) return {of(keyNone), 1};
  }
  if (have < n) return late ? decoded{of(keyNone), 1} : decoded{of(keyNone), 0};
  return {key{keyRune, std::string(b.substr(0, n))}, n};
}

// A key from the numeric parameter of "ESC [ n ~" (xterm, tmux, the Linux console).
int tildeKey(std::string_view params) {
  std::string_view n = params.substr(0, params.find(';'));
  if (n == "1" || n == "7") return keyHome;
  if (n == "4" || n == "8") return keyEnd;
  if (n == "3") return keyDelete;
  if (n == "5") return keyPageUp;
  if (n == "6") return keyPageDown;
  if (n == "200") return keyPasteBegin;
  if (n == "201") return keyPasteEnd;
  return keyNone;
}

// The modifier of "ESC [ 1 ; m X": 3 is Alt, 5 control (with or without shift).
bool wordModifier(std::string_view params) {
  std::size_t semi = params.find(';');
  if (semi == std::string_view::npos) return false;
  std::string_view m = params.substr(semi + 1);
  return m == "3" || m == "5" || m == "6" || m == "7";
}

// A control sequence: "ESC [", parameter and intermediate bytes, one final byte. The whole
// sequence is used even when it means nothing here, so that none of it is typed.
decoded csi(std::string_view b, bool late) {
  // The Linux console's function keys: "ESC [ [" and one letter.
  if (b.size() >= 3 && b[2] == '[') {
    if (b.size() >= 4) return {of(keyNone), 4};
    return late ? decoded{of(keyNone), b.size()} : decoded{of(keyNone), 0};
  }
  for (std::size_t i = 2; i < b.size(); ++i) {
    auto c = static_cast<std::uint8_t>(b[i]);
    if (c >= 0x20 && c <= 0x3F) continue;               // parameters and intermediates
    if (c < 0x40 || c > 0x7E) return {of(keyNone), i};  // broken off: drop what came before
    std::string_view params = b.substr(2, i - 2);
    // A mouse report ("ESC [ < button ; column ; row M"): the wheel scrolls; a click or a
    // release means nothing here.
    if (params.starts_with("<")) {
      std::string_view button = params.substr(1, params.find(';') - 1);
      if (c == 'M' && button == "64") return {of(keyWheelUp), i + 1};
      if (c == 'M' && button == "65") return {of(keyWheelDown), i + 1};
      return {of(keyNone), i + 1};
    }
    bool word = wordModifier(params);
    switch (c) {
      case 'A':
        return {of(keyUp), i + 1};
      case 'B':
        return {of(keyDown), i + 1};
      case 'C':
        return {of(word ? keyWordRight : keyRight), i + 1};
      case 'D':
        return {of(word ? keyWordLeft : keyLeft), i + 1};
      case 'H':
        return {of(keyHome), i + 1};
      case 'F':
        return {of(keyEnd), i + 1};
      case '~':
        return {of(tildeKey(params)), i + 1};
      default:
        return {of(keyNone), i + 1};
    }
  }
  return late ? decoded{of(keyNone), b.size()} : decoded{of(keyNone), 0};
}

// "ESC O" and one byte (SS3): the arrows, Home and End of terminals in application mode,
// and F1 to F4.
decoded ss3(std::string_view b, bool late) {
  if (b.size() < 3) return late ? decoded{of(keyNone), b.size()} : decoded{of(keyNone), 0};
  switch (b[2]) {
    case 'A':
      return {of(keyUp), 3};
    case 'B':
      return {of(keyDown), 3};
    case 'C':
      return {of(keyRight), 3};
    case 'D':
      return {of(keyLeft), 3};
    case 'H':
      return {of(keyHome), 3};
    case 'F':
      return {of(keyEnd), 3};
    default:
      return {of(keyNone), 3};
  }
}

// A string sequence ("ESC ]", "ESC P", "ESC _", "ESC ^", "ESC X"), ended by BEL or "ESC \";
// nothing of it is typed.
decoded stringSeq(std::string_view b, bool late) {
  for (std::size_t i = 2; i < b.size(); ++i) {
    if (b[i] == '\a') return {of(keyNone), i + 1};
    if (b[i] == '\x1b' && i + 1 < b.size() && b[i + 1] == '\\') return {of(keyNone), i + 2};
  }
  return late ? decoded{of(keyNone), b.size()} : decoded{of(keyNone), 0};
}

decoded escape(std::string_view b, bool late) {
  if (b.size() == 1) return late ? decoded{of(keyEscape), 1} : decoded{of(keyNone), 0};
  auto c = static_cast<std::uint8_t>(b[1]);
  switch (c) {
    case '[':
      return csi(b, late);
    case 'O':
      return ss3(b, late);
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      return stringSeq(b, late);
    case 'b':
    case 'B':
      return {of(keyWordLeft), 2};
    case 'f':
    case 'F':
      return {of(keyWordRight), 2};
    case 127:
    case 8:
      return {of(keyKillWord), 2};
    case '\r':
    case '\n':
      return {of(keyNewline), 2};
    case 27: {
      // Alt with a key that sends a sequence (rxvt): the sequence is ignored whole.
      if (b.size() == 2) return late ? decoded{of(keyEscape), 1} : decoded{of(keyNone), 0};
      if (b[2] != '[' && b[2] != 'O') return {of(keyEscape), 1};
      decoded inner = escape(b.substr(1), late);
      if (inner.used == 0) return inner;
      return {of(keyNone), inner.used + 1};
    }
    default:
      break;
  }
  // Alt with any other printable key means nothing here, and is not typed; with a key beyond
  // ASCII the escape alone is dropped.
  if (c >= 32 && c < 127) return {of(keyNone), 2};
  if (c >= 128) return {of(keyNone), 1};
  return {of(keyEscape), 1};
}

// The cursor as a byte offset at a character boundary of the input.
std::size_t cursorOf(const screenState& s) {
  std::size_t c = std::min(s.cursor, s.input.size());
  while (c > 0 && c < s.input.size() && (static_cast<std::uint8_t>(s.input[c]) & 0xC0) == 0x80) {
    --c;
  }
  return c;
}

void setCursor(screenState& s, std::size_t c) {
  s.cursor = c >= s.input.size() ? std::string::npos : c;
}

// The start of the character before byte c, and the end of the character at c.
std::size_t prevChar(std::string_view t, std::size_t c) {
  return c == 0 ? 0 : trimRune(t.substr(0, c)).size();
}
std::size_t nextChar(std::string_view t, std::size_t c) {
  if (c >= t.size()) return t.size();
  std::size_t n = 0;
  DecodeRune(t, c, n);
  return c + std::max<std::size_t>(n, 1);
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// readline's word moves: back over blanks, then over the word; forward the same way.
std::size_t wordBefore(std::string_view t, std::size_t c) {
  while (c > 0 && blank(t[c - 1])) --c;
  while (c > 0 && !blank(t[c - 1])) --c;
  return c;
}
std::size_t wordAfter(std::string_view t, std::size_t c) {
  while (c < t.size() && blank(t[c])) ++c;
  while (c < t.size() && !blank(t[c])) ++c;
  return c;
}

void insert(screenState& s, std::string_view text) {
  std::size_t c = cursorOf(s);
  s.input.insert(c, text);
  setCursor(s, c + text.size());
}

// Cuts the bytes from a to b out of the input and leaves the cursor at a.
void cut(screenState& s, std::size_t a, std::size_t b) {
  s.input.erase(a, b - a);
  setCursor(s, a);
}

// Shows history entry i (history.size(): what was being typed before).
// The editing keys the sentence line and a prompt's answer share: deleting, cutting into and
// yanking from the kill buffer, and moving by line ends and words. Whether `k` was one of them.
bool edited(screenState& s, const key& k) {
  const std::size_t c = cursorOf(s);
  switch (k.kind) {
    case keyBackspace:
      cut(s, prevChar(s.input, c), c);
      return true;
    case keyDelete:
      cut(s, c, nextChar(s.input, c));
      return true;
    case keyKillStart:
      if (c > 0) s.killed = s.input.substr(0, c);
      cut(s, 0, c);
      return true;
    case keyKillEnd:
      if (c < s.input.size()) s.killed = s.input.substr(c);
      cut(s, c, s.input.size());
      return true;
    case keyKillWord: {
      const std::size_t from = wordBefore(s.input, c);
      if (from < c) s.killed = s.input.substr(from, c - from);
      cut(s, from, c);
      return true;
    }
    case keyYank:
      insert(s, s.killed);
      return true;
    case keyHome:
      setCursor(s, 0);
      return true;
    case keyEnd:
      setCursor(s, s.input.size());
      return true;
    case keyWordLeft:
      setCursor(s, wordBefore(s.input, c));
      return true;
    case keyWordRight:
      setCursor(s, wordAfter(s.input, c));
      return true;
    default:
      return false;
  }
}

void recall(screenState& s, std::size_t i) {
  if (s.recalled >= s.history.size()) s.stash = s.input;
  s.recalled = i;
  s.input = i < s.history.size() ? s.history[i] : s.stash;
  if (i >= s.history.size()) s.stash.clear();
  s.cursor = std::string::npos;
}

void remember(screenState& s, const std::string& sentence) {
  if (s.history.empty() || s.history.back() != sentence) s.history.push_back(sentence);
  if (s.history.size() > kHistoryLimit) s.history.erase(s.history.begin());
  s.recalled = s.history.size();
  s.stash.clear();
}

// The longest beginning that all the texts share, cut at a character boundary.
std::string shared(const std::vector<std::string>& all) {
  if (all.empty()) return {};
  std::string out = all.front();
  for (const std::string& w : all) {
    std::size_t n = 0;
    while (n < out.size() && n < w.size() && out[n] == w[n]) ++n;
    out.resize(n);
  }
  while (!out.empty() && (static_cast<std::uint8_t>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<std::uint8_t>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// A candidate's word, without the label that may follow it after a tab.
std::string_view wordOf(std::string_view candidate) {
  return candidate.substr(0, candidate.find('\t'));
}

// Tab at the prompt: the word before the cursor completed when exactly one candidate fits;
// with several, completed as far as they agree and listed in the reply box; with none,
// nothing changes.
void complete(screenState& s, const completeFunc& fn) {
  std::size_t c = cursorOf(s);
  std::vector<std::string> listing;
  if (!completeAt(s.input, c, s.columns, fn, listing)) return;
  if (!listing.empty()) {
    s.reply = std::move(listing);
    s.replyFailed = false;
    s.scroll = 0;
  }
  setCursor(s, c);
}

// Control-R: the newest sentence of the history, older than the one shown, that holds the hunt.
void huntBack(screenState& s, bool older) {
  std::size_t from = std::min(s.recalled, s.history.size());
  if (!older && from < s.history.size()) ++from;  // the one shown may still hold it
  for (std::size_t i = from; i > 0; --i) {
    if (s.history[i - 1].find(s.hunt) != std::string::npos) {
      if (s.recalled >= s.history.size()) s.stash = s.input;
      s.recalled = i - 1;
      s.input = s.history[i - 1];
      s.cursor = std::string::npos;
      return;
    }
  }
}

// Keys while control-R hunts: letters narrow the hunt, control-R looks further back, escape
// puts back what was typed; any other key takes the sentence found and then acts as usual.
// True when the key was used up here.
bool hunting(screenState& s, const key& k) {
  switch (k.kind) {
    case keyRune:
      s.hunt += k.text;
      huntBack(s, false);
      return true;
    case keyBackspace:
      s.hunt = trimRune(s.hunt);
      return true;
    case keyHunt:
      huntBack(s, true);
      return true;
    case keyEscape:
      s.hunting = false;
      s.hunt.clear();
      if (s.recalled < s.history.size()) {
        s.input = s.stash;
        s.stash.clear();
        s.recalled = s.history.size();
      }
      s.cursor = std::string::npos;
      return true;
    default:
      s.hunting = false;
      s.hunt.clear();
      return false;
  }
}

// The reader's keys.
void reading(screenState& s, const key& k) {
  readerState& r = s.reader;
  const std::vector<std::string>& lines = r.source ? *r.source : s.reply;
  const int w = s.columns > 0 ? s.columns : 80;
  const int h = s.rows > 0 ? s.rows : 26;
  const int width = std::max(w - 1, 1);
  const int rows = std::max(h - 2, 1);
  if (r.searching) {
    switch (k.kind) {
      case keyRune:
        r.typed += k.text;
        break;
      case keyBackspace:
        if (r.typed.empty()) r.searching = false;
        r.typed = trimRune(r.typed);
        break;
      case keyEnter:
        r.searching = false;
        if (!r.typed.empty()) r.query = r.typed;
        r.typed.clear();
        if (!r.query.empty()) searchFrom(r, lines, r.query, true);
        break;
      case keyEscape:
        r.searching = false;
        r.typed.clear();
        break;
      default:
        break;
    }
    return;
  }
  r.note.clear();
  int move = 0;
  switch (k.kind) {
    case keyUp:
      move = -1;
      break;
    case keyDown:
    case keyEnter:
      move = 1;
      break;
    case keyPageUp:
      move = -rows;
      break;
    case keyPageDown:
      move = rows;
      break;
    case keyHome:
      toTop(r);
      return;
    case keyEnd:
      toEnd(r, lines, width, rows);
      return;
    case keyEscape:
      s.reading = false;
      s.reader = readerState{};
      return;
    case keyRune:
      if (k.text == "j") move = 1;
      if (k.text == "k") move = -1;
      if (k.text == " " || k.text == "f") move = rows;
      if (k.text == "b") move = -rows;
      if (k.text == "g" || k.text == "<") toTop(r);
      if (k.text == "G" || k.text == ">") toEnd(r, lines, width, rows);
      if (k.text == "/") {
        r.searching = true;
        r.typed.clear();
      }
      if ((k.text == "n" || k.text == "N") && !r.query.empty()) {
        searchFrom(r, lines, r.query, k.text == "n");
      }
      if (k.text == "q" || k.text == "Q") {
        s.reading = false;
        s.reader = readerState{};
        return;
      }
      break;
    default:
      break;
  }
  if (move != 0) scrollRows(r, lines, width, rows, move);
}

// Keys while a paste comes in: text lands at the cursor, a line break or tab as a space, and
// nothing else acts.
void pasted(screenState& s, const key& k) {
  switch (k.kind) {
    case keyRune:
      insert(s, k.text);
      break;
    case keyEnter:
      // A line break of the paste stays one inside the text of a note, and is a blank elsewhere.
      insert(s, breakAllowed(s.input, cursorOf(s)) ? "\n" : " ");
      break;
    case keyTab:
      insert(s, " ");
      break;
    case keyPasteEnd:
      s.pasting = false;
      break;
    default:
      break;
  }
}

void pageReply(screenState& s, int direction) {
  const int total = static_cast<int>(s.reply.size());
  const int page = std::max(s.replyRows - 1, 1);
  if (total <= s.replyRows) {
    s.scroll = 0;
    return;
  }
  s.scroll = std::clamp(s.scroll + direction * page, 0, std::max(total - page, 0));
}

void closeFinder(screenState& s) {
  s.finding = false;
  s.query.clear();
  s.chosen = 0;
}

void finding(screenState& s, const key& k) {
  switch (k.kind) {
    case keyRune:
      s.query += k.text;
      s.chosen = 0;
      break;
    case keyBackspace:
      s.query = trimRune(s.query);
      s.chosen = 0;
      break;
    case keyUp:
    case keyDown: {
      int n = static_cast<int>(matching(s.query).size());
      if (n > 0) s.chosen = (s.chosen + (k.kind == keyUp ? n - 1 : 1)) % n;
      break;
    }
    case keyEnter: {
      std::vector<int> m = matching(s.query);
      if (!m.empty()) {
        const Sentence& r = Sentences[m[highlighted(s.chosen, static_cast<int>(m.size()))]];
        s.view = r.View;
        s.input = Stem(r.Say);
        s.cursor = std::string::npos;
      }
      closeFinder(s);
      break;
    }
    case keyEscape:
      closeFinder(s);
      break;
    default:
      break;
  }
}

}  // namespace

decoded decode(std::string_view b, bool late) {
  if (b.empty()) return {of(keyNone), 0};
  auto c = static_cast<std::uint8_t>(b[0]);
  switch (c) {
    case 1:
      return {of(keyHome), 1};
    case 3:
      return {of(keyInterrupt), 1};
    case 4:
      return {of(keyDelete), 1};
    case 5:
      return {of(keyEnd), 1};
    case 11:
      return {of(keyKillEnd), 1};
    case 14:
      return {of(keyDown), 1};
    case 16:
      return {of(keyUp), 1};
    case 21:
      return {of(keyKillStart), 1};
    case 23:
      return {of(keyKillWord), 1};
    case 25:
      return {of(keyYank), 1};
    case 18:
      return {of(keyHunt), 1};
    case 24:
      // Control-X waits for its second key; control-E after it opens the editor.
      if (b.size() < 2) return late ? decoded{of(keyNone), 1} : decoded{of(keyNone), 0};
      if (b[1] == 5) return {of(keyEditor), 2};
      return {of(keyNone), 1};
    case 8:
    case 127:
      return {of(keyBackspace), 1};
    case 9:
      return {of(keyTab), 1};
    case 10:
    case 13:
      return {of(keyEnter), 1};
    case kEsc:
      return escape(b, late);
    default:
      break;
  }
  if (c < 32) return {of(keyNone), 1};
  if (c < 128) return {key{keyRune, std::string(1, static_cast<char>(c))}, 1};
  return utf8(b, late);
}

stepped step(screenState state, const key& k, const sayFunc& say) {
  return step(std::move(state), k, say, stepHooks{});
}

stepped step(screenState state, const key& k, const sayFunc& say, const stepHooks& hooks) {
  stepped out;
  if (k.kind == keyNone) {
    out.state = std::move(state);
    return out;
  }
  screenState& s = state;
  // Control-C in the reader closes the reader, as q does; on the prompt it ends the screen.
  if (k.kind == keyInterrupt && s.reading && !s.pasting) {
    s.reading = false;
    s.reader = readerState{};
    out.state = std::move(state);
    return out;
  }
  if (k.kind == keyInterrupt) {
    out.state = std::move(state);
    out.quit = true;
    return out;
  }
  if (k.kind == keyPasteBegin) {
    s.pasting = true;
    out.state = std::move(state);
    return out;
  }
  if (s.pasting) {
    if (s.finding) {
      // A paste into the finder joins the query on one line.
      if (k.kind == keyRune) s.query += k.text;
      if (k.kind == keyEnter || k.kind == keyTab) s.query += ' ';
      if (k.kind == keyPasteEnd) s.pasting = false;
      s.chosen = 0;
    } else {
      pasted(s, k);
    }
    out.state = std::move(state);
    return out;
  }
  if (k.kind == keyWheelUp || k.kind == keyWheelDown) {
    const int by = k.kind == keyWheelUp ? -1 : 1;
    if (s.reading) {
      // Three rows a notch, as terminals scroll.
      const std::vector<std::string>& lines = s.reader.source ? *s.reader.source : s.reply;
      const int w = s.columns > 0 ? s.columns : 80, h = s.rows > 0 ? s.rows : 26;
      scrollRows(s.reader, lines, std::max(w - 1, 1), std::max(h - 2, 1), 3 * by);
    } else if (!s.finding && static_cast<int>(s.reply.size()) > s.replyRows) {
      const int page = std::max(s.replyRows - 1, 1);
      s.scroll = std::clamp(s.scroll + by, 0, std::max(static_cast<int>(s.reply.size()) - page, 0));
    }
    out.state = std::move(state);
    return out;
  }
  if (s.reading) {
    reading(s, k);
    out.state = std::move(state);
    return out;
  }
  if (s.hunting && !s.finding && hunting(s, k)) {
    out.state = std::move(state);
    return out;
  }
  if (k.kind == keyPageUp || k.kind == keyPageDown) {
    pageReply(s, k.kind == keyPageUp ? -1 : 1);
    out.state = std::move(state);
    return out;
  }
  if (s.finding) {
    finding(s, k);
    out.state = std::move(state);
    return out;
  }
  if (edited(s, k)) {
    out.state = std::move(state);
    return out;
  }
  const std::size_t c = cursorOf(s);
  switch (k.kind) {
    case keyRune:
      if (s.input.empty() && (k.text == "1" || k.text == "2" || k.text == "3")) {
        s.view = k.text[0] - '1';
      } else if (s.input.empty() && (k.text == "/" || k.text == "?")) {
        s.finding = true;
        s.query.clear();
        s.chosen = 0;
      } else {
        insert(s, k.text);
      }
      break;
    case keyHunt:
      s.hunting = true;
      s.hunt.clear();
      break;
    case keyNewline:
      if (breakAllowed(s.input, c)) insert(s, "\n");
      break;
    case keyEditor: {
      if (!hooks.edit) break;
      Result<std::string> edited = hooks.edit(s.input);
      if (!edited) {
        s.reply = {"no — " + edited.error().Text()};
        s.replyFailed = true;
        s.scroll = 0;
        break;
      }
      s.input = std::move(*edited);
      s.cursor = std::string::npos;
      break;
    }
    case keyEscape:
      s.input.clear();
      s.cursor = std::string::npos;
      s.reply.clear();
      s.replyFailed = false;
      s.scroll = 0;
      s.recalled = s.history.size();
      s.stash.clear();
      break;
    case keyTab:
      if (s.input.empty()) {
        s.view = (s.view + 1) % 3;
      } else {
        complete(s, hooks.complete);
      }
      break;
    case keyRight:
      if (s.input.empty()) {
        s.view = (s.view + 1) % 3;
      } else {
        setCursor(s, nextChar(s.input, c));
      }
      break;
    case keyLeft:
      if (s.input.empty()) {
        s.view = (s.view + 2) % 3;
      } else {
        setCursor(s, prevChar(s.input, c));
      }
      break;
    case keyUp:
      if (s.recalled > s.history.size()) s.recalled = s.history.size();
      if (s.recalled > 0) recall(s, s.recalled - 1);
      break;
    case keyDown:
      if (s.recalled < s.history.size()) recall(s, s.recalled + 1);
      break;
    case keyEnter: {
      std::string t(TrimSpace(s.input));
      if (s.input.empty()) {
        openReader(s, hooks.whole);
        break;
      }
      if (t.empty()) break;
      const std::string lower = AsciiLower(t);
      if (lower == "help") {
        // As "?" does: the finder over the sentences.
        remember(s, t);
        s.input.clear();
        s.cursor = std::string::npos;
        s.finding = true;
        s.query.clear();
        s.chosen = 0;
        break;
      }
      if (lower == "quit" || lower == "exit" || lower == "q") {
        remember(s, t);
        s.input.clear();
        s.cursor = std::string::npos;
        s.reply = {"\"go\" leaves."};
        s.replyFailed = false;
        s.scroll = 0;
        break;
      }
      remember(s, t);
      if (hooks.busy) {
        screenState shown = s;
        shown.busy = true;
        hooks.busy(shown);
      }
      Result<said> r = say(t);
      s.input.clear();
      s.cursor = std::string::npos;
      s.scroll = 0;
      out.ran = true;
      if (!r) {
        s.reply = {"no — " + r.error().Text()};
        s.replyFailed = true;
      } else {
        s.reply = splitReply(r->reply);
        s.replyFailed = false;
        out.quit = r->quit;
      }
      break;
    }
    default:
      break;
  }
  out.state = std::move(state);
  return out;
}

answered editAnswer(answerState& a, const key& k) {
  // The prompt's own editing, on a state that holds only the answer.
  screenState s;
  s.input = std::move(a.text);
  s.cursor = a.cursor;
  s.killed = std::move(a.killed);
  answered out = answered::editing;
  // Delete on an empty answer ends it, as the end of input would.
  if (k.kind == keyDelete && s.input.empty()) out = answered::ended;
  if (!edited(s, k)) {
    const std::size_t c = cursorOf(s);
    switch (k.kind) {
      case keyRune:
        insert(s, k.text);
        break;
      case keyLeft:
        setCursor(s, prevChar(s.input, c));
        break;
      case keyRight:
        setCursor(s, nextChar(s.input, c));
        break;
      case keyEnter:
        out = answered::done;
        break;
      case keyInterrupt:
        out = answered::interrupted;
        break;
      default:
        break;
    }
  }
  a.text = std::move(s.input);
  a.cursor = s.cursor;
  a.killed = std::move(s.killed);
  return out;
}

bool openReader(screenState& s, const wholeFunc& whole) {
  if (!s.reply.empty() && !replyFits(s)) {
    s.reader = readerState{};
    s.reader.title = "VASK SAYS";
    s.reader.failed = s.replyFailed;
    s.reading = true;
    return true;
  }
  if (!whole) return false;
  wholeView v = whole(std::clamp(s.view, 0, 2));
  if (v.lines.empty()) return false;
  s.reader = readerState{};
  s.reader.title = std::move(v.title);
  s.reader.source = std::make_shared<const std::vector<std::string>>(std::move(v.lines));
  s.reading = true;
  return true;
}

std::vector<std::string> listed(const std::vector<std::string>& all, int columns) {
  std::vector<std::string> out{countOf(static_cast<long long>(all.size()), "way") +
                               " to go on — Tab again after more letters:"};
  // Labelled candidates are listed one to a line, each by its label.
  if (std::any_of(all.begin(), all.end(),
                  [](const std::string& w) { return w.find('\t') != std::string::npos; })) {
    for (const std::string& w : all) {
      const std::size_t tab = w.find('\t');
      out.push_back(inlineText(tab == std::string::npos ? w : w.substr(tab + 1)));
    }
    return out;
  }
  int widest = 1;
  for (const std::string& w : all) widest = std::max(widest, width(TrimSpace(w)));
  const int room = std::max((columns > 0 ? columns : 80) - 8, widest);
  const int per = std::max(room / (widest + 3), 1);
  std::string row;
  int in = 0;
  for (const std::string& w : all) {
    std::string_view t = TrimSpace(w);
    if (in > 0) row += "   ";
    row += t;
    if (in + 1 < per) row += std::string(static_cast<std::size_t>(widest - width(t)), ' ');
    if (++in == per) {
      out.push_back(std::string(TrimSpace(row)));
      row.clear();
      in = 0;
    }
  }
  if (!row.empty()) out.push_back(std::string(TrimSpace(row)));
  return out;
}

bool completeAt(std::string& input, std::size_t& cursor, int columns, const completeFunc& fn,
                std::vector<std::string>& listing) {
  listing.clear();
  if (!fn) return false;
  const std::size_t c = std::min(cursor, input.size());
  std::size_t w = c;
  while (w > 0 && !blank(input[w - 1])) --w;
  std::string_view word = std::string_view(input).substr(w, c - w);
  std::vector<std::string> found = fn(std::string_view(input).substr(0, w), word);
  if (found.empty()) return false;
  std::vector<std::string> words;
  for (const std::string& f : found) words.emplace_back(wordOf(f));
  std::string whole = words.size() == 1 ? std::move(words.front()) : shared(words);
  if (found.size() > 1) {
    listing = listed(found, columns);
    if (whole.size() <= word.size()) return true;
  }
  std::size_t end = c;
  while (end < input.size() && !blank(input[end])) ++end;
  input.replace(w, end - w, whole);
  cursor = w + whole.size();
  return true;
}

bool breakAllowed(std::string_view input, std::size_t c) {
  const std::size_t colon = input.find(':');
  if (colon == std::string_view::npos || c <= colon) return false;
  std::string head = AsciiLower(input.substr(0, colon));
  std::size_t i = 0;
  auto next = [&]() {
    while (i < head.size() && blank(head[i])) ++i;
    std::size_t j = i;
    while (j < head.size() && !blank(head[j])) ++j;
    std::string w = head.substr(i, j - i);
    i = j;
    return w;
  };
  if (next() != "write" || next() != "at" || next().empty()) return false;
  return next().empty();
}

std::vector<std::string> splitReply(std::string_view t) {
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::vector<std::string> out;
  if (t.empty()) return out;
  for (;;) {
    std::size_t nl = t.find('\n');
    out.emplace_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

std::string Stem(std::string_view sentence) {
  return std::string(sentence.substr(0, sentence.find('{')));
}

std::string trimRune(std::string_view t) {
  if (t.empty()) return {};
  std::size_t i = t.size() - 1;
  while (i > 0 && t.size() - i < 4 && (static_cast<std::uint8_t>(t[i]) & 0xC0) == 0x80) --i;
  std::size_t n = 0;
  DecodeRune(t, i, n);
  if (i + n != t.size()) i = t.size() - 1;  // not one whole character: drop one byte
  return std::string(t.substr(0, i));
}

}  // namespace vask::tui
