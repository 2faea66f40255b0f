// The progress line: silent for short work, rate-limited, cleared at the end and before notes,
// control-free, and cut to the terminal's width.
#include "tui/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace vask::tui {
namespace {

using namespace std::chrono_literals;
using unit = progress::unit;

class Progress : public ::testing::Test {
 protected:
  // A clock the test moves by hand.
  progress::clock::time_point t{};
  std::ostringstream out;
  progress p{out, 80, [this] { return t; }};
};

TEST_F(Progress, ShortWorkPrintsNothing) {
  {
    progressTask task(&p, "bringing a", unit::bytes);
    for (int i = 1; i <= 100; ++i) {
      t += 4ms;  // 400 ms in all: under the delay
      task.step(static_cast<std::uint64_t>(i) * 1024, 100 * 1024);
    }
  }
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(p.shown());
}

TEST_F(Progress, RepaintsAtMostTenTimesASecondAndClearsAtTheEnd) {
  {
    progressTask task(&p, "opening home", unit::objects);
    t += 500ms;
    task.step(1);
    EXPECT_EQ(out.str(), "\ropening home: 1 object\x1b[K");
    EXPECT_TRUE(p.shown());
    for (int i = 2; i <= 100; ++i) {  // one second more, a step every 10 ms
      t += 10ms;
      task.step(static_cast<std::uint64_t>(i));
    }
  }
  const std::string s = out.str();
  std::size_t paints = 0;
  for (std::size_t at = s.find("\ropening"); at != std::string::npos;
       at = s.find("\ropening", at + 1)) {
    ++paints;
  }
  EXPECT_EQ(paints, 10u) << s;  // at 0.5 s, then every 100 ms up to 1.4 s
  EXPECT_NE(s.find("\ropening home: 91 objects\x1b[K"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("\x1b[K\r\x1b[K")) << s;
  EXPECT_FALSE(p.shown());
}

TEST_F(Progress, NotesClearTheLineFirstAndTheWorkRepaintsLater) {
  progressTask task(&p, "carrying the ledger", unit::objects);
  t += 1s;
  task.step(5, 10);
  p.notes() << "(a note)\n";
  p.notes().flush();
  EXPECT_EQ(out.str(), "\rcarrying the ledger: 5 of 10 objects\x1b[K\r\x1b[K(a note)\n");
  t += 100ms;
  task.step(6, 10);
  EXPECT_TRUE(out.str().ends_with("(a note)\n\rcarrying the ledger: 6 of 10 objects\x1b[K"));
  task.done();
  EXPECT_TRUE(out.str().ends_with("\r\x1b[K"));
  // Notes with no line shown pass through untouched.
  p.notes() << "plain";
  EXPECT_TRUE(out.str().ends_with("\r\x1b[Kplain"));
}

TEST_F(Progress, LabelsAreControlFreeAndCutToTheWidth) {
  {
    progressTask task(&p, "bringing evil\x1b]0;x\a\rname\n", unit::files);
    t += 1s;
    task.step(3);
  }
  EXPECT_EQ(out.str(), "\rbringing evil\\x1b]0;x\\x07\\rname\\n: 3 files\x1b[K\r\x1b[K");

  // Wide runes count two cells; one cell is left free.
  std::ostringstream narrow;
  progress q{narrow, 12, [this] { return t; }};
  q.begin("日本語の名前", unit::bytes);
  t += 1s;
  q.step(2 * 1024 * 1024 + 512 * 1024, 10 * 1024 * 1024);
  EXPECT_EQ(narrow.str(), "\r日本語の名\x1b[K");
  EXPECT_EQ(progress::cut("abc日", 4), "abc");
  EXPECT_EQ(progress::cut("abc日", 5), "abc日");
}

TEST(ProgressText, Units) {
  struct tc {
    unit u;
    std::uint64_t done, total;
    std::string want;
  } cases[] = {
      {unit::bytes, 512 * 1024, 0, "x: 512 KiB"},
      {unit::bytes, 2 * 1024 * 1024 + 512 * 1024, 10 * 1024 * 1024, "x: 2.5 MiB of 10.0 MiB"},
      {unit::files, 1, 0, "x: 1 file"},
      {unit::objects, 7, 0, "x: 7 objects"},
      {unit::objects, 7, 9, "x: 7 of 9 objects"},
  };
  for (const tc& c : cases) EXPECT_EQ(progress::text("x", c.u, c.done, c.total), c.want);
}

TEST(ProgressTask, WithoutALineDoesNothing) {
  progressTask task(nullptr, "x", unit::files);
  task.step(1);
  task.done();
  EXPECT_FALSE(task);
}

}  // namespace
}  // namespace vask::tui
