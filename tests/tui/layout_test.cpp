/*
 * Checks the screens that Lines and Frame build. It covers which of four layouts a terminal size
 * picks, how many rows each layout fills and how wide it runs, and the exact bytes of the tiny
 * screen with and without colour. Classify recognises a layout from the first line and row 6, and
 * BoxRows measures the main box from its top at row 6. Golden compares whole screens with files in
 * the testdata directory and rewrites them first when VASK_UPDATE_GOLDEN is non-empty. The Ledger
 * and NoLedger fixtures give snapshots with and without an open ledger.
 */
#include "tui/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tui/fixture.h"
#include "tui/views.h"

namespace vask::tui {
namespace {

using testing::Ledger;
using testing::NoLedger;
using testing::Plains;
using testing::Screen;

// unknown is what Classify gives for an empty screen or a first line that matches no layout.
enum class Kind { wide, medium, narrow, tiny, unknown };

// Tells layouts apart by the first line's prefix: bare "VASK" is tiny, "◇ VASK" is narrow, and "╭─
// VASK" is a boxed layout. A boxed layout counts as wide only when row 6 holds the standing box's
// top.
Kind Classify(const std::vector<line>& ls) {
  if (ls.empty()) return Kind::unknown;
  std::string first = ls[0].plain();
  if (first.rfind("VASK", 0) == 0) return Kind::tiny;
  if (first.rfind("◇ VASK", 0) == 0) return Kind::narrow;
  if (first.rfind("╭─ VASK", 0) != 0) return Kind::unknown;
  // The size check guards the index, so a boxed screen of seven lines or fewer counts as medium.
  if (ls.size() > 6 && ls[6].plain().find("╭─ STANDING") != std::string::npos) return Kind::wide;
  return Kind::medium;
}

// Turns a Kind into a name so that a failed expectation prints the layout's name rather than an
// enum value.
const char* Name(Kind k) {
  switch (k) {
    case Kind::wide:
      return "wide";
    case Kind::medium:
      return "medium";
    case Kind::narrow:
      return "narrow";
    case Kind::tiny:
      return "tiny";
    default:
      return "unknown";
  }
}

// Each pair of cases sits on one side of a threshold: wide needs 96 by 27, medium 58 by 22, and
// narrow 34 by 15. For example, 95x27 is one column short of wide and 96x26 one row short. Sizes
// of zero or below give medium, but 20x1 is tiny.
TEST(Layout, ChoiceBySize) {
  struct Case {
    int w, h;
    Kind want;
  } cases[] = {
      {96, 27, Kind::wide},   {200, 60, Kind::wide},  {95, 27, Kind::medium},
      {96, 26, Kind::medium}, {58, 22, Kind::medium}, {57, 22, Kind::narrow},
      {58, 21, Kind::narrow}, {34, 15, Kind::narrow}, {33, 15, Kind::tiny},
      {33, 80, Kind::tiny},   {200, 14, Kind::tiny},  {34, 14, Kind::tiny},
      {0, 0, Kind::medium},   {-3, 30, Kind::medium}, {120, -1, Kind::medium},
      {20, 1, Kind::tiny},
  };
  // Each size is tried with an open ledger and with none, so the choice must depend on the size
  // alone.
  for (Snapshot snap : {Ledger(), NoLedger()}) {
    for (const Case& c : cases) {
      Kind got = Classify(Lines(c.w, c.h, false, screenState{}, snap));
      EXPECT_EQ(Name(got), std::string(Name(c.want))) << c.w << "x" << c.h;
    }
  }
}

// Rows of the main box (its top to its bottom line) starting at row 6.
int BoxRows(const std::vector<line>& ls) {
  // Starts at 7 because row 6 is the box top. A bottom border found at row i gives i - 6 + 1 rows,
  // both borders included; for example, a bottom at row 20 gives 15 rows, a body of 13. It returns
  // -1 when no row starts with "╰".
  for (std::size_t i = 7; i < ls.size(); ++i) {
    if (ls[i].plain().rfind("╰", 0) == 0) return static_cast<int>(i - 6 + 1);
  }
  return -1;
}

TEST(Layout, HeightsAndBodies) {
  screenState none;
  screenState four;
  four.reply = {"one", "two", "three", "four"};
  screenState two;
  two.reply = {"one", "two"};
  // A reply eats body rows: at 96x27 the body is 13 rows, and four reply lines bring it down to 6.
  // At 33x1 and 30x12 the tiny screen still has four lines.
  struct Case {
    int w, h;
    const screenState* state;
    int rows, body;  // body is -1 where there is no box to count
  } cases[] = {
      // The main box takes every row the rest leaves: the screen is h - 1 rows.
      {96, 27, &none, 26, 13},  {96, 27, &four, 26, 6},  {120, 40, &none, 39, 26},
      {120, 40, &four, 39, 19}, {60, 22, &none, 21, 8},  {80, 24, &two, 23, 5},
      {80, 40, &none, 39, 26},  {40, 20, &none, 19, -1}, {40, 15, &two, 14, -1},
      {40, 40, &none, 39, -1},  {30, 12, &none, 4, -1},  {33, 1, &none, 4, -1},
  };
  for (const Case& c : cases) {
    auto ls = Lines(c.w, c.h, false, *c.state, Ledger());
    EXPECT_EQ(ls.size(), static_cast<std::size_t>(c.rows)) << c.w << "x" << c.h;
    if (c.body >= 0) {
      // BoxRows counts both borders, hence body + 2.
      EXPECT_EQ(BoxRows(ls), c.body + 2) << c.w << "x" << c.h;
    }
    // No screen is taller than h - 1 rows, except the tiny four-line screen, which keeps its four
    // lines even at height 1.
    EXPECT_LE(ls.size(), static_cast<std::size_t>(std::max(c.h - 1, 4))) << c.w << "x" << c.h;
    // Every line stays one column short of the terminal and never wider than kMaxWidth.
    int W = std::min(c.w - 1, kMaxWidth);
    for (const line& l : ls) EXPECT_LE(l.width(), W) << c.w << "x" << c.h << ": " << l.plain();
  }
  // The hints are the last row at 96 by 27 without a reply.
  auto ls = Lines(96, 27, false, none, Ledger());
  // rfind at position 0 equal to 0 is a prefix test, used for each "starts with" check in these
  // tests.
  EXPECT_EQ(ls.back().plain().rfind("  tab or ←→ view", 0), 0u);
  // Narrow bodies count their rows by the "│ " that starts them.
  auto count = [](const std::vector<line>& l) {
    int n = 0;
    for (std::size_t i = 4; i < l.size(); ++i) n += l[i].plain().rfind("│ ", 0) == 0;
    return n;
  };
  // At width 40, three fewer rows (20 down to 17) mean three fewer body rows (12 down to 9).
  EXPECT_EQ(count(Lines(40, 20, false, none, Ledger())), 12);
  EXPECT_EQ(count(Lines(40, 15, false, two, Ledger())), 5);
  EXPECT_EQ(count(Lines(40, 9 + 8, false, none, Ledger())), 9);
  EXPECT_EQ(count(Lines(40, 15, false, four, Ledger())), 5);  // two reply lines at most
}

// At 200 columns the frame still stays 116 wide: a main box of 84, a gap of 1 and a standing box
// of 31.
TEST(Layout, TwoHundredColumns) {
  auto ls = Lines(200, 40, false, screenState{}, Ledger());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(ls[i].width(), 116) << i;
  std::string top = ls[6].plain();
  EXPECT_EQ(ls[6].width(), 116);
  // The main box is 84 columns, one space, then the standing box of 31.
  auto boxes = beside(frame("LEDGER", roleAccent, {}, 84), 84,
                      frame("STANDING", roleLineage, {}, 31), 31, 1);
  // The top of the wide layout must be exactly the two frames' top rows set side by side.
  EXPECT_EQ(top, boxes[0].plain());
  EXPECT_EQ(ls.back().width() <= 116, true);
}

TEST(Layout, MediumPromptRowsWhenShort) {
  // At the smallest medium size a three-line reply pushes the box bottom and the hints
  // below the last usable row; the prompt line itself stays.
  screenState st;
  st.reply = {"a", "b", "c"};
  auto ls = Lines(60, 22, false, st, Ledger());
  // The 21 rows are h - 1, so the reply pushes rows off the bottom rather than growing the screen.
  ASSERT_EQ(ls.size(), 21u);
  EXPECT_EQ(ls.back().plain().rfind("│ › say a sentence", 0), 0u);
}

// An out-of-range view is held to the ends: 5 shows the last tab (authority, labelled "3") and -2
// the first (ledger). view is 0-based while the tab labels count from 1.
TEST(Layout, ViewIsClamped) {
  screenState st;
  st.view = 5;
  auto ls = Plains(Lines(100, 30, false, st, Ledger()));
  EXPECT_NE(ls[3].find("▸ 3 authority"), std::string::npos) << ls[3];
  EXPECT_EQ(ls[6].rfind("╭─ AUTHORITY", 0), 0u);
  EXPECT_EQ(ls[7].rfind("│ WRITING", 0), 0u);
  st.view = -2;
  ls = Plains(Lines(100, 30, false, st, Ledger()));
  EXPECT_NE(ls[3].find("▸ 1 ledger"), std::string::npos) << ls[3];
  EXPECT_EQ(mainTitle(st), "LEDGER");
  st.view = 9;
  EXPECT_EQ(mainTitle(st), "AUTHORITY");
  st.finding = true;
  // While finding, the title is the sentence finder's, whatever the view.
  EXPECT_EQ(mainTitle(st), "SENTENCES · 8 VERBS");
}

TEST(Layout, MainBody) {
  Snapshot snap = Ledger();
  screenState st;
  st.view = 1;
  // mainBody at a given height must equal the matching view's own body at that height.
  EXPECT_EQ(mainBody(snap, st, 6), sentenceBody(snap, 6));
  st.view = 2;
  EXPECT_EQ(mainBody(snap, st, 6), authorityBody(snap, 6));
  st.view = 7;
  EXPECT_EQ(mainBody(snap, st, 6), ledgerBody(snap, 6));
  st.finding = true;
  // With finding set, the first body row is the find prompt, ending in a block cursor.
  EXPECT_EQ(mainBody(snap, st, 6)[0].plain(), "FIND  type a verb to find a sentence█");
}

TEST(Layout, NarrowSentenceTab) {
  screenState st;
  st.view = 1;
  auto ls = Plains(Lines(50, 20, false, st, Ledger()));
  EXPECT_EQ(ls[4], "│ A SENTENCE IS WAITING");
  EXPECT_EQ(ls[5], "│ ADDRESS    notes/tomorrow");  // the short form: no quoted sentence
}

// Each tiny line is cut with "…" to 29 cells, one less than the width of 30.
TEST(Layout, Tiny) {
  screenState st;
  EXPECT_EQ(Plains(Lines(30, 12, false, st, NoLedger())),
            (std::vector<std::string>{"VASK · no ledger open", "0 accepted events  ·  0 pend…",
                                      "› say a sentence, or / for t…", "/ sentences · go leaves"}));
  st.reply = {"written. abc", "more"};
  st.replyFailed = true;
  auto ls = Lines(30, 12, false, st, Ledger());
  // A failed reply takes the second line, only its first line shows, and it is tinted with the
  // caution role.
  EXPECT_EQ(ls[1], tint("written. abc", roleCaution));
  st = screenState{};
  st.finding = true;
  st.query = "carry";
  st.chosen = 9;
  EXPECT_EQ(
      Plains(Lines(33, 40, false, st, Ledger())),
      (std::vector<std::string>{"VASK · 3 sentences", "▸ carry the bundle for {who}",
                                "prepares only what one live dis…", "type to find · ↑↓ · enter"}));
  // A query that matches nothing gives the NO SENTENCE screen and names the query.
  st.query = "nothing at all";
  EXPECT_EQ(Plains(Lines(33, 40, false, st, Ledger())),
            (std::vector<std::string>{"VASK · sentences", "NO SENTENCE", "find: nothing at all",
                                      "backspace · esc"}));
}

// Frame homes the cursor with ESC[H and ends each line with erase-to-end (ESC[K) and CRLF. It
// clears the rest of the screen with ESC[J. With colour on, each span is wrapped in a truecolour
// SGR sequence and a reset.
TEST(Layout, FrameBytes) {
  screenState st;
  std::string got = Frame(30, 12, false, st, NoLedger());
  EXPECT_EQ(got,
            "\033[HVASK · no ledger open\033[K\r\n"
            "0 accepted events  ·  0 pend…\033[K\r\n"
            "› say a sentence, or / for t…\033[K\r\n"
            "/ sentences · go leaves\033[K\r\n"
            "\033[J");
  std::string coloured = Frame(30, 12, true, st, NoLedger());
  EXPECT_EQ(coloured.rfind("\033[H\033[1;38;2;46;90;172mVASK\033[0m\033[38;2;217;152;0m · no "
                           "ledger open\033[0m\033[K\r\n",
                           0),
            0u);
}

// Golden screens: each is compared with a file under testdata; VASK_UPDATE_GOLDEN=1 rewrites
// them (look at the result before checking it in).
void Golden(const std::string& name, const std::string& got) {
  std::string path = std::string(VASK_TESTDATA) + "/" + name;
  // Writing before reading means an updating run compares got with itself and passes, so the
  // rewritten file must be looked at by hand.
  if (const char* u = std::getenv("VASK_UPDATE_GOLDEN"); u != nullptr && *u != '\0') {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read below.
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  // The ASSERT returns from Golden only, but it still fails the calling test when the file is
  // missing.
  ASSERT_TRUE(in.good()) << "missing " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

// Fills both the prompt and a two-line reply for the wide golden screen.
screenState Typed() {
  screenState st;
  st.input = "see the ledger";
  st.reply = {
      "I put it in working state: at notes/tomorrow, 9 bytes, under the authority of the "
      "ledger's own owner — nothing is recorded yet.",
      "\"write\" closes it."};
  return st;
}

TEST(Golden, Wide) { Golden("wide_120x30.txt", Screen(Lines(120, 30, false, Typed(), Ledger()))); }

TEST(Golden, Medium) {
  screenState st;
  st.view = 1;
  Golden("medium_80x24.txt", Screen(Lines(80, 24, false, st, Ledger())));
}

TEST(Golden, NarrowFinder) {
  screenState st;
  st.finding = true;
  st.query = "carry";
  st.chosen = 1;
  Golden("narrow_50x20_finder.txt", Screen(Lines(50, 20, false, st, Ledger())));
}

TEST(Golden, Tiny) {
  screenState st;
  st.input = "read notes";
  Golden("tiny_30x12.txt", Screen(Lines(30, 12, false, st, Ledger())));
}

TEST(Golden, NoLedger) {
  screenState st;
  st.reply = {"no — there is no ledger; first \"open a new ledger named <name>\""};
  st.replyFailed = true;
  Golden("noledger_100x28.txt", Screen(Lines(100, 28, false, st, NoLedger())));
}

TEST(Golden, MediumColour) {
  screenState st;
  st.reply = {"written. b7e41d09c3a5f6e7d8c9b0a1f2e3d4c5b6a7f8e9d0c1b2a3f4e5d6c7b8a9f0e1"};
  // This golden screen holds Frame's bytes, escape sequences included, rather than plain lines.
  Golden("medium_80x24_colour.ans", Frame(80, 24, true, st, Ledger()));
}

}  // namespace
}  // namespace vask::tui
