#include "tui/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
  paintTo(out, "y", roleMuted, false, true);
  EXPECT_EQ(out, "pre\033[2my\033[0m");
}

TEST(Paint, TableHoldsSixRoles) {
  EXPECT_EQ(roleColours.size(), 6u);
  EXPECT_FALSE(roleColours.contains(rolePlain));
  EXPECT_FALSE(roleColours.contains(roleMuted));
  for (Role r : {roleAccent, roleWaiting, roleSettled, roleCaution, roleAuthority, roleLineage}) {
    EXPECT_TRUE(roleColours.contains(r)) << r;
  }
}

TEST(Paint, ScreenSequences) {
  EXPECT_EQ(kEnterScreen.size(), 21u);
  EXPECT_EQ(kLeaveScreen.size(), 18u);
  EXPECT_EQ(kEnterScreen, "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J");
  EXPECT_EQ(kLeaveScreen, "\x1b[?25h\x1b[?1049l\x1b[0m");
}

// A pseudo-terminal pair, closed at the end of the test.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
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
  EXPECT_FALSE(isTerminal(-1));
  int f = open("/proc/self/exe", O_RDONLY);
  EXPECT_FALSE(isTerminal(f));
  close(f);
}

using Stty = EnvTest;

TEST_F(Stty, SizeFromStty) {
  FakeStty();
  Pty pty;
  struct Case {
    std::string out;
    std::string rc;
    std::optional<std::string> columns, lines;
    Size want;
  } cases[] = {
      {"24 80", "0", std::nullopt, std::nullopt, {80, 24, true}},
      {"  24   80  ", "0", "1", "1", {80, 24, true}},
      {"0 80", "0", "100", "30", {100, 30, true}},
      {"80", "0", "100", "30", {100, 30, true}},
      {"24 80 1", "0", "100", "30", {100, 30, true}},
      {"24 x80", "0", "100", "30", {100, 30, true}},
      {"24 80", "1", "100", "30", {100, 30, true}},
      {"", "0", "100", std::nullopt, {100, 0, false}},
      {"", "0", "0", "30", {0, 30, false}},
      {"", "0", "100", "abc", {100, 0, false}},
  };
  for (const Case& c : cases) {
    Set("FAKE_SIZE", c.out);
    Set("FAKE_SIZE_RC", c.rc);
    Set("COLUMNS", c.columns);
    Set("LINES", c.lines);
    Size got = size(pty.slave);
    EXPECT_EQ(got.ok, c.want.ok) << c.out;
    if (c.want.ok) {
      EXPECT_EQ(got.columns, c.want.columns) << c.out;
      EXPECT_EQ(got.rows, c.want.rows) << c.out;
    }
  }
}

TEST_F(Stty, DetectFallsBackTo80By26) {
  FakeStty();
  Set("FAKE_SIZE", "nonsense");
  Set("COLUMNS", "100");
  Set("LINES", std::nullopt);
  Pty pty;
  Detected d = detect(pty.slave, pty.slave);
  EXPECT_EQ(d.columns, 80);
  EXPECT_EQ(d.rows, 26);
  Set("FAKE_SIZE", "30 120");
  d = detect(pty.slave, pty.slave);
  EXPECT_EQ(d.columns, 120);
  EXPECT_EQ(d.rows, 30);
}

TEST_F(Stty, DetectColour) {
  Pty pty;
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  struct Case {
    std::optional<std::string> noColor, term;
    bool toTerminal;
    bool want;
  } cases[] = {
      {std::nullopt, "xterm", true, true},   {"", "xterm", true, true},
      {"1", "xterm", true, false},           {std::nullopt, "dumb", true, false},
      {std::nullopt, "dumber", true, true},  {std::nullopt, std::nullopt, true, true},
      {std::nullopt, "xterm", false, false},
  };
  for (const Case& c : cases) {
    Set("NO_COLOR", c.noColor);
    Set("TERM", c.term);
    Detected d = detect(pty.slave, c.toTerminal ? pty.slave : p[1]);
    EXPECT_EQ(d.colour, c.want) << c.noColor.value_or("(unset)") << " "
                                << c.term.value_or("(unset)");
  }
  close(p[0]);
  close(p[1]);
}

TEST_F(Stty, RawAndRestore) {
  FakeStty();
  Pty pty;
  auto restore = raw(pty.slave);
  ASSERT_TRUE(restore.has_value()) << restore.error().Text();
  (*restore)();
  // The saved settings go back as one single argument, white space and all.
  EXPECT_EQ(Log(), "[-g]\n[raw][-echo][min][0][time][1]\n[saved:settings x]\n");
}

TEST_F(Stty, RawFailures) {
  FakeStty();
  Pty pty;
  Set("FAKE_RAW_RC", "1");
  auto r = raw(pty.slave);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "could not put the terminal in raw mode: raw refused");
  Set("FAKE_RAW_RC", "0");
  Set("FAKE_G_RC", "3");
  r = raw(pty.slave);
  ASSERT_FALSE(r.has_value());
  // Nothing on standard error: the failure itself is the text.
  EXPECT_EQ(r.error().Text(), "could not read the terminal's settings: exit status 3");
}

TEST_F(Stty, MissingProgram) {
  fs::path empty = fs::temp_directory_path() / ("vask-tui-empty-" + std::to_string(getpid()));
  fs::create_directories(empty);
  Set("PATH", empty.string());
  Pty pty;
  auto got = stty(pty.slave, {"size"});
  fs::remove_all(empty);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("No such file"), std::string::npos) << got.error().Text();
}

// The real program on a pseudo-terminal: raw mode turns off echo and line editing, and the
// restore function puts them back.
TEST(TerminalReal, RawOnPty) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  auto before = stty(pty.slave, {"-g"});
  if (!before) GTEST_SKIP() << "no usable stty: " << before.error().Text();
  termios t{};
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  ASSERT_TRUE(t.c_lflag & ECHO);
  auto restore = raw(pty.slave);
  ASSERT_TRUE(restore.has_value()) << restore.error().Text();
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_FALSE(t.c_lflag & ECHO);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  (*restore)();
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  EXPECT_TRUE(t.c_lflag & ECHO);
  EXPECT_TRUE(t.c_lflag & ICANON);
  EXPECT_EQ(*stty(pty.slave, {"-g"}), *before);
}

}  // namespace
}  // namespace vask::tui
