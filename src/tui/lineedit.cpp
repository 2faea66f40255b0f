/*
 * Reads one sentence on a plain terminal line. For each read, lineEditor puts the terminal in raw
 * mode and decodes the incoming bytes into keys. Each key goes to editLine, which handles history,
 * line breaks, Escape, the outside editor and completion itself and hands the rest to editAnswer.
 * draw repaints the line on one row, using shownLine to keep the cursor in view. Between reads,
 * quiet keeps echo and canonical input off. The settings saved at construction are put back by
 * giveBack, by the destructor and by the handler for SIGINT, SIGQUIT, SIGTERM and SIGHUP, all
 * through the file-level sigIn and sigSaved. Undecoded bytes stay in pending_ from one read to the
 * next.
 */
#include "tui/lineedit.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "base/text.h"
#include "tui/render.h"
#include "tui/terminal.h"

namespace vask::tui {

namespace {

// Leaving the live line (recalled equal to the history's size) stashes it first, and returning to
// that index restores the stash. Example: history {a, b} while typing "c": Up stashes "c" and
// shows "b", and Down past "b" brings "c" back.
void recall(lineState& s, std::size_t i) {
  if (s.recalled >= s.history.size()) s.stash = s.answer.text;
  s.recalled = i;
  s.answer.text = i < s.history.size() ? s.history[i] : s.stash;
  if (i >= s.history.size()) s.stash.clear();
  s.answer.cursor = std::string::npos;
}

// At least one byte is erased, so an invalid byte, or n of 0, still shortens the text.
void dropFirstRune(std::string& t) {
  std::size_t n = 0;
  DecodeRune(t, 0, n);
  t.erase(0, std::max<std::size_t>(n, 1));
}

void dropLastRune(std::string& t) { t = trimRune(t); }

// Retries on EINTR and gives up on any other error or on a write of zero bytes.
bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The terminal's settings before the editor, put back by a terminating signal. Only
// async-signal-safe calls in the handler.
int sigIn = -1;
termios sigSaved{};
constexpr int kLeaving[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// The handlers replaced by the constructor, at the same indexes as kLeaving; the destructor
// reinstates them.
struct sigaction oldLeaving[4];

// Puts back the saved terminal settings, then hands the signal to dieOfSignal.
extern "C" void onLeaveLines(int sig) {
  if (sigIn >= 0) (void)::tcsetattr(sigIn, TCSANOW, &sigSaved);
  dieOfSignal(sig);
}

}  // namespace

lineKey editLine(lineState& s, const key& k) {
  switch (k.kind) {
    case keyUp:
      // The index is brought back into range first, so Up from past the end starts at the newest
      // sentence.
      if (s.recalled > s.history.size()) s.recalled = s.history.size();
      if (s.recalled > 0) recall(s, s.recalled - 1);
      return lineKey::editing;
    case keyDown:
      if (s.recalled < s.history.size()) recall(s, s.recalled + 1);
      return lineKey::editing;
    case keyNewline: {
      // A cursor of npos means the end of the text; min turns it into a byte offset.
      const std::size_t c = std::min(s.answer.cursor, s.answer.text.size());
      if (breakAllowed(s.answer.text, c)) {
        s.answer.text.insert(c, "\n");
        s.answer.cursor = c + 1;
      }
      return lineKey::editing;
    }
    // Escape empties the line and leaves history browsing, dropping any stashed text.
    case keyEscape:
      s.answer.text.clear();
      s.answer.cursor = std::string::npos;
      s.recalled = s.history.size();
      s.stash.clear();
      return lineKey::editing;
    case keyEditor:
      return lineKey::edit;
    case keyTab:
      return lineKey::complete;
    default:
      break;
  }
  // Every other key goes to the answer editor, and its outcome maps one to one onto lineKey.
  switch (editAnswer(s.answer, k)) {
    case answered::done:
      return lineKey::done;
    case answered::interrupted:
      return lineKey::interrupted;
    case answered::ended:
      return lineKey::ended;
    case answered::editing:
      break;
  }
  return lineKey::editing;
}

void remember(lineState& s, const std::string& sentence) {
  // Empty sentences and repeats of the newest one are not stored.
  if (!sentence.empty() && (s.history.empty() || s.history.back() != sentence)) {
    s.history.push_back(sentence);
  }
  // At most one sentence is added per call, so dropping the oldest one keeps the limit.
  if (s.history.size() > kHistoryLimit) s.history.erase(s.history.begin());
  s.recalled = s.history.size();
  s.stash.clear();
}

// Returns the visible text and the cells after the cursor, which draw turns into backspaces.
// Example: room 10 with 15 cells before the cursor keeps their last 9, which leaves 1 cell for
// what follows.
std::pair<std::string, int> shownLine(std::string_view text, std::size_t cursor, int room) {
  const std::size_t c = std::min(cursor, text.size());
  std::string before = shownInput(text.substr(0, c));
  std::string after = shownInput(text.substr(c));
  room = std::max(room, 2);
  // The cursor stays on screen: what is before it is cut from the left, what follows it from
  // the right.
  while (!before.empty() && width(before) > room - 1) dropFirstRune(before);
  const int left = room - width(before);
  while (!after.empty() && width(after) > left) dropLastRune(after);
  return {before + after, width(after)};
}

lineEditor::lineEditor(int in, int out, std::size_t max, lineHooks hooks)
    : in_(in), out_(out), max_(max), hooks_(std::move(hooks)) {
  // If the terminal's settings cannot be read, armed_ stays false: no handlers are set, and
  // giveBack and quiet do nothing.
  if (::tcgetattr(in, &sigSaved) != 0) return;
  sigIn = in;
  struct sigaction leave {};
  leave.sa_handler = onLeaveLines;
  sigemptyset(&leave.sa_mask);
  for (std::size_t i = 0; i < std::size(kLeaving); ++i) {
    ::sigaction(kLeaving[i], &leave, &oldLeaving[i]);
  }
  armed_ = true;
  quiet();
}

lineEditor::~lineEditor() {
  if (!armed_) return;
  giveBack();
  for (std::size_t i = 0; i < std::size(kLeaving); ++i) {
    ::sigaction(kLeaving[i], &oldLeaving[i], nullptr);
  }
  sigIn = -1;
}

void lineEditor::giveBack() {
  if (armed_) (void)::tcsetattr(in_, TCSANOW, &sigSaved);
}

void lineEditor::quiet() {
  if (!armed_) return;
  termios t = sigSaved;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
  // VMIN 1 and VTIME 0 make a read wait for at least one byte, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  (void)::tcsetattr(in_, TCSANOW, &t);
}

void lineEditor::say(std::string_view text) { (void)writeAll(out_, text); }

void lineEditor::draw(std::string_view prompt) {
  Size sz = size(out_);
  const int columns = sz.ok ? sz.columns : 80;
  const std::string p = inlineText(prompt);
  // Room is the columns left after the prompt, less one, so the line stays off the last column.
  auto [text, back] = shownLine(state_.answer.text, state_.answer.cursor, columns - 1 - width(p));
  const int cells = width(text);
  // Carriage return, the line, blanks over what is left of the last one, and backspaces to
  // the cursor: nothing any terminal would not understand.
  const int clear = std::max(drawn_ - cells, 0);
  std::string o = "\r" + p + text;
  o.append(static_cast<std::size_t>(clear), ' ');
  o.append(static_cast<std::size_t>(clear + back), '\b');
  drawn_ = cells;
  say(o);
}

lineEditor::got lineEditor::read(std::string_view prompt, std::string& line) {
  // The guard in readRaw puts back the settings from before raw mode; quiet then turns echo and
  // canonical input off again.
  got g = readRaw(prompt, line);
  quiet();
  return g;
}

lineEditor::got lineEditor::readRaw(std::string_view prompt, std::string& line) {
  // raw gives the function that undoes raw mode, or nothing when it fails.
  auto setRaw = [&]() -> std::function<void()> {
    auto r = raw(in_);
    return r ? std::move(*r) : std::function<void()>();
  };
  // Undoes raw mode on every return from readRaw.
  struct putBack {
    std::function<void()> fn;
    ~putBack() {
      if (fn) fn();
    }
  } back{setRaw()};
  if (!back.fn) {
    error_ = "could not put the terminal in raw mode";
    return got::failed;
  }
  // Each read starts with an empty answer at the live end of history, which is kept across reads.
  state_.answer = answerState{};
  state_.recalled = state_.history.size();
  state_.stash.clear();
  drawn_ = 0;
  draw(prompt);
  using clock = std::chrono::steady_clock;
  // When the first pending byte came; once kEscapeMillis have passed, decode takes unfinished
  // input as it stands.
  auto arrived = clock::now();
  for (;;) {
    bool changed = false;
    while (!pending_.empty()) {
      const bool late = clock::now() - arrived > std::chrono::milliseconds(kEscapeMillis);
      decoded k = decode(pending_, late);
      if (k.used == 0) break;
      pending_.erase(0, k.used);
      if (k.key.kind == keyNone) continue;
      // The line never grows past the longest the surface reads.
      if (k.key.kind == keyRune && state_.answer.text.size() + k.key.text.size() > max_) continue;
      changed = true;
      switch (editLine(state_, k.key)) {
        case lineKey::editing:
          break;
        case lineKey::done:
          // The line as said stays on the terminal, even when it came typed ahead.
          draw(prompt);
          say("\r\n");
          line = std::move(state_.answer.text);
          state_.answer = answerState{};
          return got::line;
        case lineKey::interrupted:
          say("^C\r\n");
          return got::interrupted;
        case lineKey::ended:
          say("\r\n");
          return got::end;
        case lineKey::edit: {
          if (!hooks_.edit) break;
          // The editor gets the terminal as it was, on a line of its own.
          say("\r\n");
          // Raw mode is undone and the saved settings are put back, so the editor gets the
          // terminal as it was.
          back.fn();
          giveBack();
          Result<std::string> edited = hooks_.edit(state_.answer.text);
          back.fn = setRaw();
          if (!back.fn) {
            error_ = "could not put the terminal in raw mode";
            return got::failed;
          }
          if (!edited) {
            say("no — " + inlineText(edited.error().Text()) + "\r\n");
          } else if (edited->size() <= max_) {
            state_.answer.text = std::move(*edited);
            state_.answer.cursor = std::string::npos;
          }
          drawn_ = 0;
          break;
        }
        case lineKey::complete: {
          std::size_t c = std::min(state_.answer.cursor, state_.answer.text.size());
          std::vector<std::string> listing;
          Size sz = size(out_);
          // When nothing fits, the line and cursor stay as they were.
          if (!completeAt(state_.answer.text, c, sz.ok ? sz.columns : 80, hooks_.complete,
                          listing)) {
            break;
          }
          state_.answer.cursor = c;
          // The listing is printed below the line, and drawn_ resets because the prompt is redrawn
          // on a fresh row.
          if (!listing.empty()) {
            std::string o = "\r\n";
            for (const std::string& l : listing) o += inlineText(l) + "\r\n";
            say(o);
            drawn_ = 0;
          }
          break;
        }
      }
    }
    // The line is repainted once per batch of keys, not once per key.
    if (changed) draw(prompt);
    char buf[256];
    ssize_t n = ::read(in_, buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      error_ = std::strerror(errno);
      say("\r\n");
      return got::failed;
    }
    if (n > 0) {
      // The clock restarts only when nothing was pending, so the time-out counts from the first
      // byte of an unfinished sequence.
      if (pending_.empty()) arrived = clock::now();
      pending_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 && pending_.empty() && !::isatty(in_)) {
      return got::end;
    }
  }
}

}  // namespace vask::tui
