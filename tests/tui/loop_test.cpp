// The key loop on a real pseudo-terminal: every way out gives the terminal back as it was and
// writes the exit sequence; sentences run through the say function; keys typed while a
// sentence runs are kept.
#include "tui/loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tui/terminal.h"

namespace vask::tui {
namespace {

// A pseudo-terminal whose master side is read all the time, so that the screen never blocks
// on a full terminal.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    ok_ = ::openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0;
    if (ok_) reader_ = std::thread([this] { drain(); });
  }
  ~Pty() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (ok_) {
      ::close(master_);
      ::close(slave_);
    }
  }
  bool ok() const { return ok_; }
  int master() const { return master_; }
  int slave() const { return slave_; }

  void type(std::string_view s) const {
    ASSERT_EQ(::write(master_, s.data(), s.size()), (ssize_t)s.size());
  }
  void resize(int cols, int rows) const {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }
  // Waits until the output so far holds want.
  bool waitFor(std::string_view want, int seconds = 30) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (seen().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void drain() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> l(mu_);
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int master_ = -1, slave_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::string seen_;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Runs the loop on the pty in a thread of its own.
struct Screen {
  const Pty& pty;
  int in;
  sayFunc say;
  int snapshots = 0;
  Status result;
  std::thread t;
  std::atomic<bool> done{false};

  Screen(const Pty& p, int inFd, sayFunc s) : pty(p), in(inFd), say(std::move(s)) {
    t = std::thread([this] {
      result = tui::Run(in, pty.slave(), say, [this] {
        ++snapshots;
        Snapshot snap;
        snap.Vault = "/v";
        return snap;
      });
      done = true;
    });
  }
  // Waits for Run to return; false when it does not within the time.
  bool finish(int seconds = 30) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) return false;
    t.join();
    return true;
  }
  ~Screen() {
    if (t.joinable()) {
      pty.type("\x03");
      t.join();
    }
  }
};

TEST(Loop, EveryWayOutGivesTheTerminalBack) {
  struct Case {
    const char* what;
    std::string keys;   // typed once the screen is up
    std::string shows;  // then awaited on the screen
    std::string then;   // and typed after it
    bool readError;     // the input side cannot be read
    std::string wantError;
    int sentences;
    int snapshots;  // besides the first: one after each sentence that did not end the screen
  };
  const Case cases[] = {
      {"go", "go\r", "", "", false, "", 1, 0},
      {"control-C", "\x03", "", "", false, "", 0, 0},
      {"a failing sentence, then control-C", "fail\r", "no — that went wrong", "\x03", false, "", 1,
       1},
      {"a resize in the middle of a sentence, then go", "resize\r", "ok", "go\r", false, "", 2, 1},
      {"a read error", "", "", "", true, "reading the terminal: Bad file descriptor", 0, 0},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
    int in = pty.slave();
    int writeOnly = -1;
    if (c.readError) {
      writeOnly = ::open(::ttyname(pty.slave()), O_WRONLY | O_NOCTTY);
      ASSERT_GE(writeOnly, 0);
      in = writeOnly;
    }
    std::vector<std::string> heard;
    Screen screen(pty, in, [&](const std::string& t) -> Result<said> {
      heard.push_back(t);
      if (t == "fail") return Fail(Error::New("that went wrong"));
      if (t == "resize") pty.resize(40, 15);
      return said{"ok", t == "go"};
    });
    ASSERT_TRUE(pty.waitFor(kEnterScreen)) << c.what;
    if (!c.keys.empty()) {
      ASSERT_TRUE(pty.waitFor("/v")) << c.what;
      pty.type(c.keys);
    }
    if (!c.shows.empty()) {
      ASSERT_TRUE(pty.waitFor(c.shows)) << c.what;
      pty.type(c.then);
    }
    ASSERT_TRUE(screen.finish()) << c.what;
    if (c.wantError.empty()) {
      EXPECT_TRUE(screen.result) << c.what << ": " << screen.result.error().Text();
    } else {
      ASSERT_FALSE(screen.result) << c.what;
      EXPECT_EQ(screen.result.error().Text(), c.wantError) << c.what;
    }
    EXPECT_EQ(static_cast<int>(heard.size()), c.sentences) << c.what;
    EXPECT_EQ(screen.snapshots, 1 + c.snapshots) << c.what;
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_TRUE(sameSettings(before, after)) << c.what;
    ASSERT_TRUE(pty.waitFor(kLeaveScreen, 5)) << c.what;
    std::string out = pty.seen();
    EXPECT_EQ(out.rfind(kLeaveScreen) + kLeaveScreen.size(), out.size()) << c.what;
    if (writeOnly >= 0) ::close(writeOnly);
  }
}

TEST(Loop, KeysTypedWhileASentenceRunsAreKept) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  std::vector<std::string> heard;
  Screen screen(pty, pty.slave(), [&](const std::string& t) -> Result<said> {
    heard.push_back(t);
    // The person types on while the sentence is still running.
    if (t == "slow") pty.type("see\rgo\r");
    return said{"ok", t == "go"};
  });
  ASSERT_TRUE(pty.waitFor("/v"));
  pty.type("slow\r");
  ASSERT_TRUE(screen.finish());
  EXPECT_EQ(heard, (std::vector<std::string>{"slow", "see", "go"}));
}

TEST(Loop, NeedsATerminalOnBothSides) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Status st = tui::Run(
      p[0], p[1], [](const std::string&) -> Result<said> { return said{}; },
      [] { return Snapshot{}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the screen surface needs a terminal on both stdin and stdout");
  ::close(p[1]);
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 0);  // nothing was written
  ::close(p[0]);
}

}  // namespace
}  // namespace vask::tui
