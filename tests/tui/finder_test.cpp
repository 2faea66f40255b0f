/*
 * Tests the finder's screen functions against the 18 entries of Sentences. matching filters the
 * table by a query. menuBody lays the matches out two lines each under a header, and replyBody
 * shows a reply with a more-lines marker. promptLine keeps the cursor in view within a row, and
 * hints picks the key help that fits a width. Each test builds a screenState by hand and compares
 * either plain text or whole lines with their spans and roles.
 */
#include "tui/finder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/fixture.h"
#include "tui/sentences.h"

namespace vask::tui {
namespace {

using testing::Plains;

TEST(Finder, Matching) {
  // Every table position from 0 to 17: an empty or blank query matches the whole table in order.
  std::vector<int> all(18);
  for (int i = 0; i < 18; ++i) all[i] = i;
  struct Case {
    std::string query;
    std::vector<int> want;
  } cases[] = {
      {"", all},
      {"   ", all},
      {"carry", {13, 14, 15}},
      {"  CaRRy ", {13, 14, 15}},
      {"nothing", {2, 11}},
      {"zzz", {}},
      {"write", {2, 3, 10}},  // "write there" matches; "writing" does not
      {"{id}", {12}},
      {"go closes", {17}},  // Say and Does are joined by one space
  };
  // want lists table positions in order. The "  CaRRy " row shows the query is trimmed and
  // compared without regard to case.
  for (const Case& c : cases) EXPECT_EQ(matching(c.query), c.want) << "\"" << c.query << "\"";
}

// A state with the finder open, the given query and the given highlighted position.
screenState Finding(std::string query, int chosen) {
  screenState st;
  st.finding = true;
  st.query = std::move(query);
  st.chosen = chosen;
  return st;
}

// The Say texts shown in a finder body, "▸ " marking the highlighted one.
std::vector<std::string> Shown(const std::vector<line>& body) {
  std::vector<std::string> out;
  // Rows start at body[2], after the header and count lines. Each row takes two lines, its Say and
  // then its Does, so each even index from 2 holds a Say. An empty one marks where the matches
  // end, and i + 1 < size requires the Does line to be present.
  for (std::size_t i = 2; i + 1 < body.size(); i += 2) {
    if (body[i].plain().empty()) break;
    out.push_back(body[i].plain());
  }
  return out;
}

std::string Row(int i, bool chosen) {
  return (chosen ? "▸ " : "  ") + std::string(Sentences[i].Say);
}

TEST(Finder, MenuWindow) {
  struct Case {
    const char* name;
    int chosen, h;
    int first, count, highlight;  // table positions shown and the one highlighted
  } cases[] = {
      {"scrolled: highlight is the last shown", 6, 10, 3, 4, 6},
      {"beyond the end: the last four", 40, 10, 14, 4, 17},
      {"below zero: the first", -3, 10, 0, 4, 0},
      {"at the top", 2, 10, 0, 4, 2},
      {"the last window before scrolling", 3, 10, 0, 4, 3},
      {"odd height drops the remainder", 5, 11, 2, 4, 5},
      {"tall enough for all", 17, 40, 0, 18, 17},
      {"h of 3 shows one", 9, 3, 9, 1, 9},
  };
  // With h lines, (h - 2) / 2 rows fit: 10 or 11 give 4, and 40 gives 19, more than 18. The chosen
  // position is held to 0..17, and the window scrolls so the highlight is its last row: chosen 6
  // shows 3 to 6.
  for (const Case& c : cases) {
    auto body = menuBody(Finding("", c.chosen), c.h);
    // The body always has exactly h lines.
    ASSERT_EQ(body.size(), static_cast<std::size_t>(c.h)) << c.name;
    std::vector<std::string> want;
    for (int i = c.first; i < c.first + c.count; ++i) want.push_back(Row(i, i == c.highlight));
    if (c.h < 4) {
      // Too short for two lines per row: one sentence, cut by fit.
      EXPECT_EQ(body[2].plain(), want[0]) << c.name;
      continue;
    }
    EXPECT_EQ(Shown(body), want) << c.name;
  }
  // A body of one line keeps only the header, which shows the empty query's placeholder.
  auto tiny = menuBody(Finding("", 0), 1);
  EXPECT_EQ(Plains(tiny), (std::vector<std::string>{"FIND  type a verb to find a sentence█"}));
}

TEST(Finder, MenuLines) {
  // "carry" matches positions 13, 14 and 15, so chosen 1 highlights 14. Its Say takes that
  // sentence's own role, while the others stay muted.
  auto body = menuBody(Finding("carry", 1), 8);
  EXPECT_EQ(body[0],
            (line{{s("FIND  ", roleMuted), sb("carry", roleWaiting), sb("█", roleWaiting)}}));
  EXPECT_EQ(body[1], (line{{sb("3", roleLineage), s(" of 18 sentences  ·  8 verbs", roleMuted)}}));
  EXPECT_EQ(body[2], strong("  carry the ledger to {path}", roleMuted));
  EXPECT_EQ(body[3], tint("  makes a verified keyless copy with the same anchor", roleMuted));
  EXPECT_EQ(body[4], strong("▸ carry {address} to {path}", Sentences[14].Role));
  // body[7] is the Does line of the third row, whose Say is at body[6].
  EXPECT_EQ(body[7], tint("  prepares only what one live disclosure permits", roleMuted));
  EXPECT_EQ(menuBody(Finding("", 0), 4)[0].plain(), "FIND  type a verb to find a sentence█");
}

TEST(Finder, MenuWithoutMatch) {
  // With no match, the body still has its 6 lines; the message sits on body[3].
  auto body = menuBody(Finding("xyzzy", 3), 6);
  ASSERT_EQ(body.size(), 6u);
  EXPECT_EQ(body[1].plain(), "0 of 18 sentences  ·  8 verbs");
  EXPECT_EQ(body[2], text(""));
  EXPECT_EQ(body[3], (line{{sb("NO SENTENCE", roleCaution), s(" uses those words.", rolePlain)}}));
  EXPECT_EQ(body[5], text(""));
}

TEST(Finder, ReplyBody) {
  using V = std::vector<std::string>;
  auto reply = [](int lines, int limit, int scroll = 0) {
    screenState st;
    for (int i = 0; i < lines; ++i) st.reply.push_back("r" + std::to_string(i + 1));
    st.scroll = scroll;
    return Plains(replyBody(st, limit));
  };
  // A reply longer than the limit gives up its last visible line to the marker: 6 lines in 4 show
  // r1 to r3, with 3 more.
  EXPECT_EQ(reply(6, 4), (V{"r1", "r2", "r3", "… 3 more lines · Enter reads all"}));
  EXPECT_EQ(reply(4, 4), (V{"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(reply(4, 4, 2), (V{"r1", "r2", "r3", "r4"}));  // nothing to scroll
  EXPECT_EQ(reply(5, 4), (V{"r1", "r2", "r3", "… 2 more lines · Enter reads all"}));
  // With a limit of 1, only the marker is shown.
  EXPECT_EQ(reply(2, 1), (V{"… 2 more lines · Enter reads all"}));
  // Scrolled: the marker counts what is left on both sides.
  EXPECT_EQ(reply(10, 4, 3),
            (V{"r4", "r5", "r6", "… 4 more lines, 3 lines above · Enter reads all"}));
  // With 10 lines and 3 shown, 7 is the furthest start. So 99 gives the same as 7, and a negative
  // scroll the same as 0.
  EXPECT_EQ(reply(10, 4, 7), (V{"r8", "r9", "r10", "… 7 lines above · Enter reads all"}));
  EXPECT_EQ(reply(10, 4, 99), (V{"r8", "r9", "r10", "… 7 lines above · Enter reads all"}));
  EXPECT_EQ(reply(10, 4, -5), reply(10, 4));
  // The marker uses the singular for a count of one.
  EXPECT_EQ(reply(3, 2, 1), (V{"r2", "… 1 more line, 1 line above · Enter reads all"}));
  EXPECT_EQ(reply(1, 1), (std::vector<std::string>{"r1"}));
  EXPECT_TRUE(reply(0, 4).empty());
  EXPECT_TRUE(reply(3, 0).empty());

  screenState st;
  st.reply = {"no — it failed", "a", "b"};
  // replyFailed tints the reply's text lines with caution, otherwise with settled, as replyRole
  // gives. The marker stays muted either way.
  st.replyFailed = true;
  auto got = replyBody(st, 2);
  EXPECT_EQ(got[0], tint("no — it failed", roleCaution));
  EXPECT_EQ(got[1], tint("… 2 more lines · Enter reads all", roleMuted));
  st.replyFailed = false;
  EXPECT_EQ(replyBody(st, 3)[2], tint("b", roleSettled));
  EXPECT_EQ(replyRole(true), roleCaution);
  EXPECT_EQ(replyRole(false), roleSettled);
}

TEST(Finder, PromptLine) {
  screenState st;
  EXPECT_EQ(promptLine(st, 80),
            (line{{sb("› ", roleAccent), s("say a sentence, or / for the list", roleMuted),
                   sb("█", roleWaiting)}}));
  // The tab is shown escaped as \t.
  st.input = "write at notes: hi\tthere";
  EXPECT_EQ(promptLine(st, 80),
            (line{{sb("› ", roleAccent), s("write at notes: hi\\tthere", rolePlain),
                   sb("█", roleWaiting)}}));
  // Longer than the row: the part that holds the cursor is shown.
  EXPECT_EQ(promptLine(st, 10).plain(), "› …tthere█");
  // A cut prompt fills the row exactly, while a short one is not padded.
  EXPECT_EQ(promptLine(st, 10).width(), 10);
  st.input = "go";
  EXPECT_EQ(promptLine(st, 10).plain(), "› go█");  // cut, never filled
  st.busy = true;
  st.input = "see the ledger";
  // While busy, the cursor gives way to "… running", or to the progress text once one is set.
  EXPECT_EQ(promptLine(st, 80).plain(), "› see the ledger  … running");
  st.progress = "opening home: 40 of 90 objects";
  EXPECT_EQ(promptLine(st, 80).plain(), "› see the ledger  … opening home: 40 of 90 objects");
  st.busy = false;
  st.finding = true;
  // While finding, the prompt shows "/" followed by the query.
  st.query = "car";
  EXPECT_EQ(promptLine(st, 80),
            (line{{sb("› ", roleAccent), s("/car", roleWaiting), sb("█", roleWaiting)}}));
}

TEST(Finder, PromptLineKeepsTheCursorInView) {
  struct Case {
    const char* what;
    std::string input;
    std::size_t cursor;
    int w;
    std::string want;
  };
  const std::string abc = "abcdefghijklmnopqrstuvwxyz";  // 26 cells
  // cursor is a byte offset into the input, with npos meaning the end, and an ellipsis marks each
  // side that was cut. In the last case each 界 is three bytes and two cells, so offset 6 falls
  // after the second one, and the total is 2 + 4 + 1 + 2 + 1 = 10 cells.
  const Case cases[] = {
      {"fits, cursor inside", "abcdef", 2, 20, "› ab█cdef"},
      {"fits exactly", "abcdefghijklmnopq", std::string::npos, 20, "› abcdefghijklmnopq█"},
      {"at the start of a long line", abc, 0, 12, "› █abcdefgh…"},
      {"in the middle", abc, 13, 12, "› …ghijklm█…"},
      {"at the end", abc, std::string::npos, 12, "› …stuvwxyz█"},
      {"one before the end", abc, 25, 12, "› …stuvwxy█z"},
      {"wide characters", "界界界界界界界界", 6, 10, "› 界界█界…"},
  };
  for (const auto& c : cases) {
    screenState st;
    st.input = c.input;
    st.cursor = c.cursor;
    line got = promptLine(st, c.w);
    EXPECT_EQ(got.plain(), c.want) << c.what;
    // However the input is cut, the line never exceeds w cells.
    EXPECT_LE(got.width(), c.w) << c.what;
  }
}

TEST(Finder, Hints) {
  screenState st;
  // At 47 columns the short labels with single spacing are used; at 100, the full ones.
  EXPECT_EQ(hints(st, 47).plain(), "  tab view  / sentences  go leaves");
  EXPECT_EQ(hints(st, 100).plain(),
            "  tab or ←→ view   / sentences   enter reads all   1–3 jump   \"go\" leaves");
  EXPECT_EQ(hints(st, 48).spans[1], s("   / sentences", roleAccent));
  // While a note is typed, the keys for its line breaks.
  st.input = "write at notes/a: one";
  EXPECT_EQ(hints(st, 100).plain(),
            "  alt-enter new line   ctrl-x ctrl-e editor   enter drafts   esc clears");
  EXPECT_EQ(hints(st, 47).plain(), "  alt-enter new line  enter drafts");
  st.input.clear();
  st.finding = true;
  EXPECT_EQ(hints(st, 47).plain(), "  type to find  ↑↓  enter  esc");
  EXPECT_EQ(hints(st, 100).plain(), "  type to find   ↑↓ move   enter choose   esc close");
  EXPECT_EQ(hints(st, 48).spans[2], s("   enter choose", roleSettled));
  // At 48 the full hints are cut with an ellipsis rather than switched to the short form, which
  // first appears at 47.
  EXPECT_EQ(hints(st, 48).plain(), "  type to find   ↑↓ move   enter choose   esc c…");
  // At 20, even the short form is cut.
  EXPECT_EQ(hints(st, 20).plain(), "  type to find  ↑↓ …");
  // No hint span is bold, whatever the mode or width.
  for (const line& l : {hints(st, 48), hints(screenState{}, 100)}) {
    for (const span& sp : l.spans) EXPECT_FALSE(sp.bold) << sp.text;
  }
}

}  // namespace
}  // namespace vask::tui
