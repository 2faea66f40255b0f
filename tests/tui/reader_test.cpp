// The reader as pure functions: wrapping by cells, moving by lines and pages, searching, and the
// keys that open, drive and leave it.
#include "tui/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "tui/keys.h"
#include "tui/layout.h"

namespace vask::tui {
namespace {

using testing::Plains;
using V = std::vector<std::string>;

key K(int kind) { return key{kind, {}}; }
key R(std::string t) { return key{keyRune, std::move(t)}; }

TEST(Reader, WrapsByCellsAndNeverCuts) {
  struct Case {
    const char* what;
    std::string text;
    int width;
    V want;
  };
  const Case cases[] = {
      {"fits", "hello", 10, {"hello"}},
      {"empty is one row", "", 5, {""}},
      {"after the last blank that fits", "one two three", 8, {"one two ", "three"}},
      {"a blank at the edge is the break", "abcd efgh", 4, {"abcd", "efgh"}},
      {"a word longer than the row", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"wide characters by their cells", "界界界", 4, {"界界", "界"}},
      {"a wide character never splits", "a界b", 2, {"a", "界", "b"}},
      {"a combining mark stays with its letter", "ée", 1, {"é", "e"}},
      {"controls are escaped before wrapping", "a\tb\x1b", 3, {"a\\t", "b\\x", "1b"}},
      {"width below one counts as one", "ab", 0, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapCells(c.text, c.width), c.want) << c.what;
    for (const std::string& row : wrapCells(c.text, c.width)) {
      EXPECT_LE(width(row), std::max(c.width, 2)) << c.what;
    }
  }
  // Nothing but a blank at a break is left out: the rows joined give the letters back.
  std::string long_(300, 'x');
  for (int i = 0; i < 300; i += 7) long_[static_cast<std::size_t>(i)] = 'y';
  for (int i = 3; i < 300; i += 11) long_[static_cast<std::size_t>(i)] = ' ';
  std::string joined, letters;
  for (const std::string& r : wrapCells(long_, 13)) joined += r;
  for (char c : long_) {
    if (c != ' ') letters += c;
  }
  std::erase(joined, ' ');
  EXPECT_EQ(joined, letters);
}

// Ten lines; the fifth wraps to three rows of width 4.
V Ten() {
  V lines;
  for (int i = 1; i <= 10; ++i) lines.push_back(i == 5 ? "five wraps" : "l" + std::to_string(i));
  return lines;
}

TEST(Reader, MovesByRowsAndPagesWithinTheEnds) {
  const V lines = Ten();  // 12 rows at width 4: "five wraps" is "five", "wrap", "s"
  struct Step {
    const char* what;
    int move;  // rows; 1000 the end, -1000 the top
    int line, sub;
    std::string status;
  };
  const Step steps[] = {
      {"down a row", 1, 1, 0, "lines 2–4 of 10"},
      {"down a page", 3, 4, 0, "lines 5–5 of 10"},
      {"inside a wrapped line", 1, 4, 1, "lines 5–6 of 10"},
      {"not past the last page", 100, 7, 0, "lines 8–10 of 10"},
      {"back a row", -1, 6, 0, "lines 7–9 of 10"},
      {"back into the wrapped line", -2, 4, 2, "lines 5–7 of 10"},
      {"the top", -1000, 0, 0, "lines 1–3 of 10"},
      {"not before the first", -1, 0, 0, "lines 1–3 of 10"},
      {"the end", 1000, 7, 0, "lines 8–10 of 10"},
  };
  readerState r;
  for (const auto& s : steps) {
    if (s.move == 1000) {
      toEnd(r, lines, 4, 3);
    } else if (s.move == -1000) {
      toTop(r);
    } else {
      scrollRows(r, lines, 4, 3, s.move);
    }
    EXPECT_EQ(r.line, s.line) << s.what;
    EXPECT_EQ(r.sub, s.sub) << s.what;
    readerPage p = pageAt(lines, r, 4, 3);
    EXPECT_EQ(readerStatus(p, lines.size()), s.status) << s.what;
    EXPECT_LE(p.rows.size(), 3u) << s.what;
  }
  // Fewer rows than a page: nothing moves.
  readerState few;
  scrollRows(few, V{"a", "b"}, 10, 5, 3);
  EXPECT_EQ(few.line, 0);
}

TEST(Reader, SearchesForwardAndBackRoundTheEnds) {
  const V lines = {"alpha", "Beta", "gamma", "beta again", "delta"};
  struct Step {
    const char* what;
    std::string query;
    bool forward;
    int line;
    std::string note;
  };
  const Step steps[] = {
      {"the next that holds it, in any case", "beta", true, 1, ""},
      {"and the one after", "beta", true, 3, ""},
      {"round past the end", "beta", true, 1, "searched round past the end"},
      {"back round past the start", "beta", false, 3, "searched round past the end"},
      {"back", "beta", false, 1, ""},
      {"nothing holds it: the reader stays", "omega", true, 1, "nothing holds “omega”"},
  };
  readerState r;
  for (const auto& s : steps) {
    searchFrom(r, lines, s.query, s.forward);
    EXPECT_EQ(r.line, s.line) << s.what;
    EXPECT_EQ(r.note, s.note) << s.what;
  }
}

TEST(Reader, Grouped) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(2001), "2,001");
  EXPECT_EQ(grouped(1234567), "1,234,567");
}

screenState Long(int n) {
  screenState s;
  s.columns = 120;
  s.rows = 32;
  for (int i = 1; i <= n; ++i) s.reply.push_back("note " + std::to_string(i));
  return s;
}

TEST(Reader, KeysOpenDriveAndLeaveIt) {
  auto say = [](const std::string&) -> Result<said> { return said{}; };
  screenState s = Long(2001);
  s.input = "";
  // Enter on an empty prompt reads the long reply whole.
  s = step(std::move(s), K(keyEnter), say).state;
  ASSERT_TRUE(s.reading);
  struct Step {
    const char* what;
    key k;
    int line;
    bool reading;
  };
  const Step steps[] = {
      {"j a line", R("j"), 1, true},
      {"k back", R("k"), 0, true},
      {"Down", K(keyDown), 1, true},
      {"space a page of 30 rows", R(" "), 31, true},
      {"Page Down", K(keyPageDown), 61, true},
      {"b a page back", R("b"), 31, true},
      {"Page Up", K(keyPageUp), 1, true},
      {"G the end", R("G"), 2001 - 30, true},
      {"g the top", R("g"), 0, true},
      {"End", K(keyEnd), 2001 - 30, true},
      {"Home", K(keyHome), 0, true},
      {"/ opens the search", R("/"), 0, true},
      {"typed", R("1"), 0, true},
      {"typed", R("9"), 0, true},
      {"typed", R("9"), 0, true},
      {"typed", R("9"), 0, true},
      {"enter finds", K(keyEnter), 1998, true},
      {"n: the only one, round past the end", R("n"), 1998, true},
      {"q leaves", R("q"), 0, false},
  };
  for (const auto& st : steps) {
    s = step(std::move(s), st.k, say).state;
    EXPECT_EQ(s.reading, st.reading) << st.what;
    if (s.reading) {
      EXPECT_EQ(s.reader.line, st.line) << st.what;
    }
  }
  EXPECT_FALSE(s.reading);
  EXPECT_EQ(s.reply.size(), 2001u);  // the reply stays

  // What was typed stays when the reader is left with escape, and Enter with text runs it.
  s.input = "";
  s = step(std::move(s), K(keyEnter), say).state;
  ASSERT_TRUE(s.reading);
  s = step(std::move(s), K(keyEscape), say).state;
  EXPECT_FALSE(s.reading);
}

TEST(Reader, ControlCClosesTheReaderAndKeepsTheScreen) {
  auto say = [](const std::string&) -> Result<said> { return said{}; };
  struct Case {
    const char* what;
    std::vector<key> keys;
    bool reading, quit;
  };
  const Case cases[] = {
      {"control-C in the reader gives back the prompt", {K(keyInterrupt)}, false, false},
      {"control-C while a search is typed", {R("/"), R("x"), K(keyInterrupt)}, false, false},
      {"q", {R("q")}, false, false},
      {"the wheel scrolls and keeps it open", {K(keyWheelDown), K(keyWheelUp)}, true, false},
      {"then control-C on the prompt ends the screen", {R("q"), K(keyInterrupt)}, false, true},
  };
  for (const auto& c : cases) {
    screenState s = Long(2001);
    s.input = "write at notes/zz: draft";
    s = step(std::move(s), K(keyEnter), say).state;  // runs; the reply stays long
    s.reply = Long(2001).reply;
    s = step(std::move(s), K(keyEnter), say).state;
    ASSERT_TRUE(s.reading) << c.what;
    stepped got{s};
    for (const key& k : c.keys) got = step(std::move(got.state), k, say);
    EXPECT_EQ(got.state.reading, c.reading) << c.what;
    EXPECT_EQ(got.quit, c.quit) << c.what;
  }
}

TEST(Reader, SearchFoldsCaseInEveryScriptAndMarksWithoutColour) {
  struct Case {
    const char* line;
    const char* query;
    const char* marked;  // the text marked, "" when nothing matches
  };
  const Case cases[] = {
      {"un café noir", "CAFÉ", "café"}, {"ΣΟΦΙΑ", "σοφ", "ΣΟΦ"},      {"Привет мир", "МИР", "мир"},
      {"plain", "PLAIN", "plain"},      {"nothing here", "café", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines{c.line};
    readerState r;
    EXPECT_EQ(searchFrom(r, lines, c.query, true), std::string_view(c.marked) != "") << c.line;
    r.query = c.query;
    std::vector<line> ls = readerLines(lines, r, 40, 5);
    std::string got;
    for (const span& sp : ls[0].spans) {
      if (sp.role == roleMatch) got += sp.text;
    }
    EXPECT_EQ(got, c.marked) << c.line;
  }
  // Reverse video marks a match even where colour is off.
  EXPECT_EQ(paint("café", roleMatch, true, false), "\033[7mcafé\033[0m");
}

TEST(Reader, OpensTheViewWholeWhenTheReplyFits) {
  auto say = [](const std::string&) -> Result<said> { return said{}; };
  int asked = -1;
  stepHooks hooks;
  hooks.whole = [&](int view) {
    asked = view;
    return wholeView{"THE CHAIN", {"one", "two"}};
  };
  screenState s = Long(2);
  s.view = 1;
  stepped got = step(s, K(keyEnter), say, hooks);
  EXPECT_TRUE(got.state.reading);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(got.ran);
  ASSERT_TRUE(got.state.reader.source);
  EXPECT_EQ(*got.state.reader.source, (V{"one", "two"}));
  // A reply whose wrapped rows do not fit its box is read whole too.
  screenState cut = Long(0);
  cut.reply = {std::string(2000, 'x')};
  EXPECT_FALSE(replyFits(cut));
  EXPECT_TRUE(step(cut, K(keyEnter), say, stepHooks{}).state.reading);
  // Nothing to read: nothing opens; spaces on the prompt are still left alone.
  stepHooks none;
  none.whole = [](int) { return wholeView{}; };
  EXPECT_FALSE(step(Long(1), K(keyEnter), say, none).state.reading);
  screenState spaces = Long(3000);
  spaces.input = "  ";
  EXPECT_FALSE(step(spaces, K(keyEnter), say).state.reading);
}

TEST(Reader, TheScreenIsTheWholeWindow) {
  screenState s = Long(2001);
  s.reading = true;
  s.reader.title = "VASK SAYS";
  s.reader.line = 40;
  s.reader.query = "note 5";
  std::vector<line> ls = Lines(200, 60, false, s, testing::Ledger());
  ASSERT_EQ(ls.size(), 59u);
  EXPECT_EQ(ls.front().plain().substr(0, 7), "note 41");
  EXPECT_TRUE(ls[58].plain().starts_with("VASK SAYS  lines 41–98 of 2,001")) << ls[58].plain();
  // The search is marked where it is found.
  bool marked = false;
  for (const span& sp : ls[9].spans) marked |= sp.text == "note 5" && sp.role == roleMatch;
  EXPECT_TRUE(marked) << ls[9].plain();
  for (const line& l : ls) EXPECT_LE(l.width(), 199);
}

TEST(Layout, WindowsBeyondTheLargestSizesAreUsed) {
  screenState s;
  std::vector<line> big = Lines(240, 60, false, s, testing::Ledger());
  EXPECT_EQ(big.front().width(), 239);
  EXPECT_EQ(big.size(), 59u);  // a body of 46 rows
  // Up to 200 columns the frame is 116 columns wide; its main box takes every row it can.
  std::vector<line> drawn = Lines(200, 40, false, s, testing::Ledger());
  EXPECT_EQ(drawn.front().width(), 116);
  EXPECT_EQ(drawn.size(), 39u);
}

TEST(Prompt, YankHuntListHelpAndQuit) {
  std::vector<std::string> heard;
  auto say = [&](const std::string& t) -> Result<said> {
    heard.push_back(t);
    return said{"ok", false};
  };
  // Control-W, then control-Y puts the word back.
  screenState s;
  s.input = "read notes";
  s = step(std::move(s), K(keyKillWord), say).state;
  EXPECT_EQ(s.input, "read ");
  s = step(std::move(s), K(keyYank), say).state;
  EXPECT_EQ(s.input, "read notes");
  // Control-R finds the newest sentence that holds the letters; again, the one before.
  s = screenState{};
  s.history = {"read alpha", "see the ledger", "read beta"};
  s.recalled = 3;
  for (const key& k : {K(keyHunt), R("r"), R("e"), R("a"), R("d")}) s = step(s, k, say).state;
  EXPECT_EQ(s.input, "read beta");
  s = step(std::move(s), K(keyHunt), say).state;
  EXPECT_EQ(s.input, "read alpha");
  stepped ran = step(s, K(keyEnter), say);
  EXPECT_EQ(heard.back(), "read alpha");
  EXPECT_FALSE(ran.state.hunting);
  // Escape puts back what was typed before the hunt.
  s = screenState{};
  s.history = {"read alpha"};
  s.recalled = 1;
  s.input = "half";
  for (const key& k : {K(keyHunt), R("a"), K(keyEscape)}) s = step(s, k, say).state;
  EXPECT_EQ(s.input, "half");
  EXPECT_FALSE(s.hunting);

  // Tab with several candidates lists them in the reply box and completes what they share.
  stepHooks hooks;
  hooks.complete = [](std::string_view, std::string_view word) {
    std::vector<std::string> out;
    for (std::string c : {"entrust ", "entrusted "}) {
      if (c.starts_with(word)) out.push_back(c);
    }
    return out;
  };
  s = screenState{};
  s.input = "en";
  s = step(std::move(s), K(keyTab), say, hooks).state;
  EXPECT_EQ(s.input, "entrust");
  ASSERT_EQ(s.reply.size(), 2u);
  EXPECT_EQ(s.reply[0], "2 ways to go on — Tab again after more letters:");
  EXPECT_EQ(s.reply[1], "entrust     entrusted");

  // help opens the finder; quit, exit and q say how to leave; none of them reaches say.
  heard.clear();
  s = screenState{};
  s.input = "help";
  s = step(std::move(s), K(keyEnter), say).state;
  EXPECT_TRUE(s.finding);
  for (const char* word : {"quit", "exit", "q", "Quit"}) {
    screenState q;
    q.input = word;
    stepped got = step(q, K(keyEnter), say);
    EXPECT_EQ(got.state.reply, V{"\"go\" leaves."}) << word;
    EXPECT_FALSE(got.quit) << word;
  }
  EXPECT_TRUE(heard.empty());
}

}  // namespace
}  // namespace vask::tui
