#include "tui/loop.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "tui/layout.h"
#include "tui/terminal.h"

namespace vask::tui {

namespace {

using clock = std::chrono::steady_clock;

// Writes all of s to the screen.
Status writeAll(int fd, std::string_view s) {
  if (int err = WriteAll(fd, s); err != 0) return Fail(ErrnoError("writing the screen", err));
  return {};
}

// What the signal handlers need: the terminal's files and its settings from before raw mode.
// Written before the handlers are installed and only read by them.
volatile sig_atomic_t sigIn = -1;
volatile sig_atomic_t sigOut = -1;
termios sigSaved{};
volatile sig_atomic_t resized = 0;

// SIGTERM and SIGHUP: give the terminal back, then end as the signal would have. Only
// async-signal-safe calls.
extern "C" void onLeave(int sig) {
  int out = sigOut, in = sigIn;
  if (out >= 0) {
    (void)WriteAll(out, kMouseOff);
    (void)WriteAll(out, kPasteOff);
    (void)WriteAll(out, kLeaveScreen);
  }
  if (in >= 0) (void)::tcsetattr(in, TCSANOW, &sigSaved);
  dieOfSignal(sig);
}

extern "C" void onResize(int) { resized = 1; }

// Installs the handlers for the life of Run and puts the old ones back after.
class signalGuard {
 public:
  signalGuard(int in, int out) {
    if (::tcgetattr(in, &sigSaved) != 0) return;
    sigIn = in;
    sigOut = out;
    resized = 0;
    struct sigaction leave {};
    leave.sa_handler = onLeave;
    sigemptyset(&leave.sa_mask);
    ::sigaction(SIGTERM, &leave, &oldTerm_);
    ::sigaction(SIGHUP, &leave, &oldHup_);
    struct sigaction winch {};
    winch.sa_handler = onResize;
    sigemptyset(&winch.sa_mask);  // no SA_RESTART: a read waiting for keys returns at once
    ::sigaction(SIGWINCH, &winch, &oldWinch_);
    armed_ = true;
  }
  ~signalGuard() {
    if (!armed_) return;
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    ::sigaction(SIGWINCH, &oldWinch_, nullptr);
    sigIn = -1;
    sigOut = -1;
  }
  signalGuard(const signalGuard&) = delete;
  signalGuard& operator=(const signalGuard&) = delete;

 private:
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
  struct sigaction oldWinch_ {};
  bool armed_ = false;
};

// Puts the terminal back on every way out of Run: the exit sequence first, then the settings.
struct giveBack {
  int out;
  std::function<void()> restore;
  bool entered = false;
  ~giveBack() {
    if (entered) {
      (void)writeAll(out, kMouseOff);
      (void)writeAll(out, kPasteOff);
      (void)writeAll(out, kLeaveScreen);
    }
    if (restore) restore();
  }
};

}  // namespace

Status Run(int in, int out, const sayFunc& say, const snapshotFunc& snapshot) {
  screenHooks hooks;
  hooks.say = say;
  hooks.snapshot = snapshot;
  return Run(in, out, hooks);
}

Status Run(int in, int out, screenHooks& hooks) {
  if (!isTerminal(in) || !isTerminal(out)) {
    return Failf("the screen surface needs a terminal on both stdin and stdout");
  }
  // The handlers keep the settings from before raw mode, to put them back.
  signalGuard signals(in, out);
  VASK_TRY(std::function<void()> restore, raw(in));
  giveBack back{out, std::move(restore)};
  back.entered = true;
  VASK_CHECK(writeAll(out, kEnterScreen));
  VASK_CHECK(writeAll(out, kPasteOn));
  VASK_CHECK(writeAll(out, kMouseOn));

  screenState state;
  state.reply = hooks.first;
  Snapshot snap = hooks.snapshot();
  Detected d = detect(in, out);
  state.replyRows = replyRows(d.columns, d.rows);
  state.columns = d.columns;
  state.rows = d.rows;
  auto lastCheck = clock::now();
  bool due = true;
  std::string pending;
  auto arrived = clock::now();
  const auto escapeWait = std::chrono::milliseconds(kEscapeMillis);

  // What the terminal shows, row by row. A repaint rewrites only the rows that changed; the
  // whole screen is written at the start, after a resize and after a sentence ran (it may
  // have written to the terminal itself).
  std::vector<std::string> shown;
  bool full = true;
  auto paint = [&](const screenState& st) -> Status {
    std::vector<std::string> rows = Rows(d.columns, d.rows, d.palette, st, snap);
    std::string bytes;
    if (full) {
      bytes = "\033[H";
      for (const std::string& row : rows) {
        bytes += row;
        bytes += "\033[K\r\n";
      }
      bytes += "\033[J";
      full = false;
    } else {
      bytes = Changes(shown, rows);
    }
    shown = std::move(rows);
    return bytes.empty() ? Status{} : writeAll(out, bytes);
  };

  // The busy mark: the screen as it stands, with the sentence shown running; long work
  // repaints it with its progress.
  screenState busy;
  bool running = false;
  stepHooks sh;
  sh.complete = hooks.complete;
  sh.whole = hooks.whole;
  if (hooks.edit) {
    // The editor gets the terminal as it was before the screen: the screen is left and the
    // settings put back, then both are taken again and the whole screen painted afresh.
    sh.edit = [&](const std::string& sentence) -> Result<std::string> {
      (void)writeAll(out, kMouseOff);
      (void)writeAll(out, kPasteOff);
      (void)writeAll(out, kLeaveScreen);
      if (back.restore) back.restore();
      back.restore = nullptr;
      Result<std::string> got = hooks.edit(sentence);
      auto again = raw(in);
      if (again) back.restore = std::move(*again);
      (void)writeAll(out, kEnterScreen);
      (void)writeAll(out, kPasteOn);
      (void)writeAll(out, kMouseOn);
      full = true;
      return got;
    };
  }
  sh.busy = [&](const screenState& st) {
    busy = st;
    running = true;
    (void)paint(busy);
  };
  hooks.progress = [&](std::string_view text) {
    if (!running) return;
    busy.progress = std::string(text);
    (void)paint(busy);
  };
  struct unhook {
    screenHooks& h;
    ~unhook() { h.progress = nullptr; }
  } unhooked{hooks};

  for (;;) {
    if (resized || clock::now() - lastCheck > std::chrono::seconds(1)) {
      resized = 0;
      Detected again = detect(in, out);
      lastCheck = clock::now();
      if (again.columns != d.columns || again.rows != d.rows) {
        d = again;
        state.replyRows = replyRows(d.columns, d.rows);
        state.columns = d.columns;
        state.rows = d.rows;
        due = true;
        full = true;
      }
    }
    if (due) VASK_CHECK(paint(state));

    char buf[64];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        due = false;
        continue;
      }
      return Fail(ErrnoError("reading the terminal", errno));
    }
    if (n > 0) {
      if (pending.empty()) arrived = clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
    }

    bool any = false;
    std::size_t used = 0;  // bytes decoded in this pass; a long paste is never moved per key
    while (used < pending.size()) {
      decoded k =
          decode(std::string_view(pending).substr(used), clock::now() - arrived > escapeWait);
      if (k.used == 0) break;
      used += k.used;
      any = true;
      stepped st = step(std::move(state), k.key, hooks.say, sh);
      running = false;
      state = std::move(st.state);
      if (st.quit) return {};
      if (st.ran) {
        snap = hooks.snapshot();
        full = true;
      }
    }
    pending.erase(0, used);
    if (any) {
      Detected again = detect(in, out);
      if (again.columns != d.columns || again.rows != d.rows) full = true;
      d = again;
      state.replyRows = replyRows(d.columns, d.rows);
      state.columns = d.columns;
      state.rows = d.rows;
      lastCheck = clock::now();
    }
    due = any;
  }
}

}  // namespace vask::tui
