#include "tui/loop.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "tui/layout.h"
#include "tui/terminal.h"

namespace vask::tui {

namespace {

using clock = std::chrono::steady_clock;

// Writes all of s, retrying after a partial write or a signal.
Status writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(ErrnoError("writing the screen", n < 0 ? errno : EIO));
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Puts the terminal back on every way out of Run: the exit sequence first, then the settings.
struct giveBack {
  int out;
  std::function<void()> restore;
  bool entered = false;
  ~giveBack() {
    if (entered) (void)writeAll(out, kLeaveScreen);
    if (restore) restore();
  }
};

}  // namespace

Status Run(int in, int out, const sayFunc& say, const snapshotFunc& snapshot) {
  if (!isTerminal(in) || !isTerminal(out)) {
    return Failf("the screen surface needs a terminal on both stdin and stdout");
  }
  VASK_TRY(std::function<void()> restore, raw(in));
  giveBack back{out, std::move(restore)};
  back.entered = true;
  VASK_CHECK(writeAll(out, kEnterScreen));

  screenState state;
  Snapshot snap = snapshot();
  Detected d = detect(in, out);
  auto lastCheck = clock::now();
  bool due = true;
  std::string pending;
  auto arrived = clock::now();
  const auto escapeWait = std::chrono::milliseconds(kEscapeMillis);

  for (;;) {
    if (clock::now() - lastCheck > std::chrono::seconds(1)) {
      Detected again = detect(in, out);
      lastCheck = clock::now();
      if (again.columns != d.columns || again.rows != d.rows) {
        d = again;
        due = true;
      }
    }
    if (due) VASK_CHECK(writeAll(out, Frame(d.columns, d.rows, d.colour, state, snap)));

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
    while (!pending.empty()) {
      decoded k = decode(pending, clock::now() - arrived > escapeWait);
      if (k.used == 0) break;
      pending.erase(0, k.used);
      any = true;
      stepped st = step(std::move(state), k.key, say);
      state = std::move(st.state);
      if (st.quit) return {};
      if (st.ran) snap = snapshot();
    }
    if (any) {
      d = detect(in, out);
      lastCheck = clock::now();
    }
    due = any;
  }
}

}  // namespace vask::tui
