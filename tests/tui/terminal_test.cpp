/*
 * Checks the terminal layer. paint turns a role and bold flag into SGR escape codes for a palette,
 * while size, detect, isTerminal and raw probe real descriptors. A Pty gives a real terminal,
 * while pipes and files give descriptors that are not one. EnvTest sets COLUMNS, LINES, TERM,
 * COLORTERM or NO_COLOR for one test and restores them in TearDown. The raw-mode tests read the
 * termios settings back to check both the change and its undo.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vask::tui {
namespace {

namespace fs = std::filesystem;

// Bold is SGR 1 and muted is SGR 2, joined by ";" before any 24-bit "38;2;R;G;B" colour. A role
// with no table entry, like 9 or -1, gets no colour but keeps bold. With colour off the text comes
// back bare, even when bold.
TEST(Paint, Codes) {
  struct Case {
    const char* name;
    Role role;
    bool bold, colour;
    std::string want;
  } cases[] = {
      {"settled", roleSettled, false, true, "\033[38;2;0;155;149mx\033[0m"},
      {"muted bold", roleMuted, true, true, "\033[1;2mx\033[0m"},
      {"plain bold", rolePlain, true, true, "\033[1mx\033[0m"},
      {"plain", rolePlain, false, true, "x"},
      {"no entry", static_cast<Role>(9), false, true, "x"},
      {"no entry bold", static_cast<Role>(9), true, true, "\033[1mx\033[0m"},
      {"negative role", static_cast<Role>(-1), false, true, "x"},
      {"accent bold", roleAccent, true, true, "\033[1;38;2;46;90;172mx\033[0m"},
      {"waiting", roleWaiting, false, true, "\033[38;2;217;152;0mx\033[0m"},
      {"caution", roleCaution, false, true, "\033[38;2;196;70;45mx\033[0m"},
      {"authority", roleAuthority, false, true, "\033[38;2;91;127;44mx\033[0m"},
      {"lineage", roleLineage, false, true, "\033[38;2;139;88;184mx\033[0m"},
      {"colour off", roleCaution, true, false, "x"},
      {"colour off muted", roleMuted, false, false, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(paint("x", c.role, c.bold, c.colour), c.want) << c.name;
  std::string out = "pre";
  // paintTo appends to the string it is given rather than replacing it.
  paintTo(out, "y", roleMuted, false, true);
  EXPECT_EQ(out, "pre\033[2my\033[0m");
}

TEST(Paint, TableHoldsSixRoles) {
  EXPECT_EQ(roleColours.size(), 6u);
  // Plain and muted have no colour entry; muted is drawn with the dim code alone.
  EXPECT_FALSE(roleColours.contains(rolePlain));
  EXPECT_FALSE(roleColours.contains(roleMuted));
  for (Role r : {roleAccent, roleWaiting, roleSettled, roleCaution, roleAuthority, roleLineage}) {
    EXPECT_TRUE(roleColours.contains(r)) << r;
  }
}

TEST(Paint, ScreenSequences) {
  // Lengths count bytes: 8 + 6 + 3 + 4 = 21 to enter, and 6 + 8 + 4 = 18 to leave.
  EXPECT_EQ(kEnterScreen.size(), 21u);
  EXPECT_EQ(kLeaveScreen.size(), 18u);
  EXPECT_EQ(kEnterScreen, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
  EXPECT_EQ(kLeaveScreen, "\x1b[?25h\x1b[?1049l\x1b[0m");
}

// A pseudo-terminal pair, closed at the end of the test.
struct Pty {
  // Both stay -1 if any step fails; the tests catch this by asserting on slave.
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // grantpt and unlockpt must succeed before the slave named by ptsname can be opened.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
  }
};

// Sets environment variables for one test and puts them back afterwards.
class EnvTest : public ::testing::Test {
 protected:
  // The value from before the test is saved only on the first Set of a name, so repeated calls in
  // a loop still restore the original. An empty optional unsets the variable.
  void Set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Puts a fake "stty" first on the search path; it answers from FAKE_* variables and logs
  // each argument on its own line.
  void FakeStty() {
    // The process id in the name keeps parallel test processes apart; TearDown removes the
    // directory.
    dir_ = fs::temp_directory_path() / ("vask-tui-stty-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::path script = dir_ / "stty";
    std::ofstream(script)
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$FAKE_LOG\"; done\n"
           "echo >> \"$FAKE_LOG\"\n"
           "case \"$1\" in\n"
           "  size) printf '%s\\n' \"$FAKE_SIZE\"; exit \"${FAKE_SIZE_RC:-0}\";;\n"
           "  -g) echo 'saved:settings x'; exit \"${FAKE_G_RC:-0}\";;\n"
           "  raw) echo '  raw refused  ' >&2; exit \"${FAKE_RAW_RC:-0}\";;\n"
           "esac\n";
    fs::permissions(script, fs::perms::owner_all);
    log_ = dir_ / "log";
    Set("FAKE_LOG", log_.string());
    // The fake comes ahead of the existing search path; Set saved the old PATH, so TearDown
    // restores it.
    Set("PATH", dir_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_, log_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Terminal, IsTerminal) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  EXPECT_TRUE(isTerminal(pty.slave));
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(isTerminal(p[0]));
  close(p[0]);
  close(p[1]);
  // An invalid descriptor and a regular file are rejected just like a pipe.
  EXPECT_FALSE(isTerminal(-1));
  int f = open("/proc/self/exe", O_RDONLY);
  EXPECT_FALSE(isTerminal(f));
  close(f);
}

using TerminalEnv = EnvTest;

TEST_F(TerminalEnv, SizeFromTheTerminalElseTheEnvironment) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  Set("COLUMNS", "1");
  Set("LINES", "1");
  // The size set by ioctl wins even though COLUMNS and LINES both say 1.
  Size got = size(pty.slave);
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.columns, 80);
  EXPECT_EQ(got.rows, 24);
  // A window of no size, or a file that is no terminal, falls back to COLUMNS and LINES.
  ws.ws_col = 0;
  ASSERT_EQ(ioctl(pty.slave, TIOCSWINSZ, &ws), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Case {
    int fd;
    std::optional<std::string> columns, lines;
    Size want;
  } cases[] = {
      {pty.slave, "100", "30", {100, 30, true}},    {p[0], "100", "30", {100, 30, true}},
      {p[0], "100", std::nullopt, {100, 0, false}}, {p[0], "0", "30", {0, 30, false}},
      {p[0], "100", "abc", {100, 0, false}},
  };
  // The fallback needs both variables as positive numbers. A missing, zero or non-numeric one
  // gives ok false, and then columns and rows are not compared.
  for (const Case& c : cases) {
    Set("COLUMNS", c.columns);
    Set("LINES", c.lines);
    Size got = size(c.fd);
    EXPECT_EQ(got.ok, c.want.ok) << c.columns.value_or("-") << " " << c.lines.value_or("-");
    if (c.want.ok) {
      EXPECT_EQ(got.columns, c.want.columns);
      EXPECT_EQ(got.rows, c.want.rows);
    }
  }
  close(p[0]);
  close(p[1]);
}

TEST_F(TerminalEnv, DetectFallsBackTo80By26) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Set("COLUMNS", "100");
  Set("LINES", std::nullopt);
  Detected d = detect(p[0], p[1]);
  EXPECT_EQ(d.columns, 80);
  EXPECT_EQ(d.rows, 26);
  close(p[0]);
  close(p[1]);
}

TEST_F(TerminalEnv, DetectColour) {
  Pty pty;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Case {
    std::optional<std::string> noColor, term, colorterm;
    bool toTerminal;
    palette want;
  } cases[] = {
      {std::nullopt, "xterm", std::nullopt, true, palette::basic},
      {std::nullopt, "xterm-256color", std::nullopt, true, palette::indexed},
      {std::nullopt, "screen-256color", "yes", true, palette::indexed},
      {std::nullopt, "xterm", "truecolor", true, palette::rgb},
      {std::nullopt, "xterm", "24bit", true, palette::rgb},
      {std::nullopt, "xterm", "yes", true, palette::basic},
      {"", "xterm", "truecolor", true, palette::rgb},
      {"1", "xterm", "truecolor", true, palette::none},
      {std::nullopt, "dumb", std::nullopt, true, palette::none},
      {std::nullopt, "dumber", std::nullopt, true, palette::basic},
      {std::nullopt, std::nullopt, std::nullopt, true, palette::basic},
      {std::nullopt, "xterm", "truecolor", false, palette::none},
  };
  // Non-terminal output or a non-empty NO_COLOR gives none, whatever else is set, while an empty
  // NO_COLOR is ignored. TERM exactly "dumb" gives none, but "dumber" does not. COLORTERM
  // "truecolor" or "24bit" gives rgb, and a TERM containing 256color gives indexed. Everything
  // else gives basic.
  for (const Case& c : cases) {
    Set("NO_COLOR", c.noColor);
    Set("TERM", c.term);
    Set("COLORTERM", c.colorterm);
    // The second descriptor decides whether output counts as a terminal.
    Detected d = detect(pty.slave, c.toTerminal ? pty.slave : p[1]);
    EXPECT_EQ(d.palette, c.want) << c.noColor.value_or("(unset)") << " "
                                 << c.term.value_or("(unset)") << " "
                                 << c.colorterm.value_or("(unset)");
    EXPECT_EQ(d.colour, c.want != palette::none);
  }
  close(p[0]);
  close(p[1]);
}

// Indices follow the xterm 256-colour layout, with 16–231 a 6×6×6 cube and 232–255 a grey ramp.
// Black maps to 16, white to 231, and (128,128,128) to grey step 12, index 244.
TEST(Paint, TheNearestOf256Colours) {
  struct Case {
    RGB c;
    int want;
  } cases[] = {
      {{0, 0, 0}, 16},        {{255, 255, 255}, 231}, {{46, 90, 172}, 25}, {{217, 152, 0}, 172},
      {{0, 155, 149}, 30},    {{196, 70, 45}, 166},   {{91, 127, 44}, 64}, {{139, 88, 184}, 97},
      {{128, 128, 128}, 244}, {{8, 8, 8}, 232},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest256(c.c), c.want) << int(c.c.R) << "," << int(c.c.G) << "," << int(c.c.B);
  }
  // Indexed uses "38;5;N" and basic uses one of the 30–37 foreground codes. rgb matches the
  // boolean form, and palette none stays bare even when bold.
  EXPECT_EQ(paint("x", roleSettled, true, palette::indexed), "\033[1;38;5;30mx\033[0m");
  EXPECT_EQ(paint("x", roleMuted, false, palette::indexed), "\033[2mx\033[0m");
  EXPECT_EQ(paint("x", roleSettled, true, palette::basic), "\033[1;36mx\033[0m");
  EXPECT_EQ(paint("x", roleCaution, false, palette::basic), "\033[31mx\033[0m");
  EXPECT_EQ(paint("x", roleSettled, false, palette::rgb), paint("x", roleSettled, false, true));
  EXPECT_EQ(paint("x", roleSettled, true, palette::none), "x");
}

// Raw mode through termios on a pseudo-terminal: echo, line editing and signal keys go, reads
// wait a tenth of a second at most, and the restore function puts back every setting.
TEST(TerminalReal, RawOnPty) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  // ECHO must start on, or seeing it off after raw would prove nothing.
  ASSERT_TRUE(before.c_lflag & ECHO);
  auto restore = raw(pty.slave);
  ASSERT_TRUE(restore.has_value()) << restore.error().Text();
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_FALSE(t.c_lflag & ISIG);
  EXPECT_FALSE(t.c_iflag & ICRNL);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  (*restore)();
  termios after{};
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_TRUE(std::equal(after.c_cc, after.c_cc + NCCS, before.c_cc));
}

TEST(TerminalReal, RawNeedsATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto r = raw(p[0]);
  ASSERT_FALSE(r.has_value());
  // The message joins a fixed prefix with the system text for ENOTTY, which tcgetattr reports on a
  // pipe.
  EXPECT_EQ(r.error().Text(),
            "could not read the terminal's settings: Inappropriate ioctl for device");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace vask::tui
