// The line surface's editing: keys applied to a line and its history, the line as drawn, and
// labelled completion candidates.
#include "tui/lineedit.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vask::tui {
namespace {

// K makes a key with no text. typed makes one rune key per byte of t, which suits the ASCII text
// used here.
key K(int kind) { return key{kind, {}}; }
std::vector<key> typed(std::string_view t) {
  std::vector<key> out;
  for (char c : t) out.push_back(key{keyRune, std::string(1, c)});
  return out;
}

// Each case fills the history through remember, sets the starting text, and feeds the keys. It
// checks the final text and what the last key returned.
TEST(EditLine, KeysAndHistory) {
  struct Case {
    const char* what;
    std::vector<std::string> history;
    std::string start;
    std::vector<key> keys;
    std::string want;
    lineKey last;
  };
  // Appends b to a copy of a, to build key sequences such as typed text around a cursor move.
  auto join = [](std::vector<key> a, const std::vector<key>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Worked cases: "read nots", then Left, then "e" inserts before the final "s". Control-W on
  // "read notes/x" removes "notes/x", so a slash does not end a word. On "abc", Backspace leaves
  // "ab", and Home then Delete leave "b". Delete on an empty line ends rather than editing.
  const Case cases[] = {
      {"typed and mended in the middle",
       {},
       "",
       join(join(typed("read nots"), {K(keyLeft)}), typed("e")),
       "read notes",
       lineKey::editing},
      {"home, end, control-K and control-U",
       {},
       "see the ledger",
       {K(keyHome), K(keyWordRight), K(keyKillEnd)},
       "see",
       lineKey::editing},
      {"control-W the word before",
       {},
       "read notes/x",
       {K(keyKillWord)},
       "read ",
       lineKey::editing},
      {"backspace and delete",
       {},
       "abc",
       {K(keyBackspace), K(keyHome), K(keyDelete)},
       "b",
       lineKey::editing},
      {"up walks back, down comes forward to what was typed",
       {"see the ledger", "read a"},
       "half",
       {K(keyUp), K(keyUp), K(keyDown), K(keyDown)},
       "half",
       lineKey::editing},
      {"up twice: the older one",
       {"see the ledger", "read a"},
       "",
       {K(keyUp), K(keyUp)},
       "see the ledger",
       lineKey::editing},
      {"up at the oldest stays",
       {"go"},
       "",
       {K(keyUp), K(keyUp), K(keyUp)},
       "go",
       lineKey::editing},
      {"escape empties the line", {}, "write at a: b", {K(keyEscape)}, "", lineKey::editing},
      {"alt-enter breaks a note's text",
       {},
       "write at a: one",
       {K(keyNewline)},
       "write at a: one\n",
       lineKey::editing},
      {"alt-enter elsewhere does nothing",
       {},
       "read a",
       {K(keyNewline)},
       "read a",
       lineKey::editing},
      {"enter says the line", {}, "see the ledger", {K(keyEnter)}, "see the ledger", lineKey::done},
      {"control-C", {}, "x", {K(keyInterrupt)}, "x", lineKey::interrupted},
      {"control-D on an empty line ends", {}, "", {K(keyDelete)}, "", lineKey::ended},
      {"control-X control-E", {}, "write", {K(keyEditor)}, "write", lineKey::edit},
      {"tab", {}, "read no", {K(keyTab)}, "read no", lineKey::complete},
  };
  // A fresh lineState for each case. last starts as editing, so a case with no keys would report
  // editing.
  for (const auto& c : cases) {
    lineState s;
    for (const std::string& h : c.history) remember(s, h);
    s.answer.text = c.start;
    lineKey last = lineKey::editing;
    // Only the result of the final key is kept; earlier results are overwritten.
    for (const key& k : c.keys) last = editLine(s, k);
    EXPECT_EQ(s.answer.text, c.want) << c.what;
    EXPECT_EQ(last, c.last) << c.what;
  }
}

// A repeat of the newest entry is not stored again. Past kHistoryLimit the oldest entries drop
// first: "go" plus limit + 3 reads is limit + 4 entries, so four drop ("go", read 0 to 2) and
// "read 3" is oldest.
TEST(EditLine, HistoryKeepsNoRepeatAndAtMostTheLimit) {
  lineState s;
  remember(s, "go");
  remember(s, "go");
  EXPECT_EQ(s.history, std::vector<std::string>{"go"});
  for (std::size_t i = 0; i < kHistoryLimit + 3; ++i) remember(s, "read " + std::to_string(i));
  ASSERT_EQ(s.history.size(), kHistoryLimit);
  EXPECT_EQ(s.history.front(), "read 3");
}

// shownLine returns the visible text and the number of cells after the cursor; npos puts the
// cursor at the end. With "read notes" and the cursor at 4, six cells follow.
TEST(ShownLine, FitsAroundTheCursorAndShowsNoControl) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t cursor;
    int room;
    std::string want;
    int after;
  };
  const Case cases[] = {
      {"fits", "read notes", std::string::npos, 40, "read notes", 0},
      {"cursor inside", "read notes", 4, 40, "read notes", 6},
      {"a note's break", "write at a: one\ntwo", std::string::npos, 40, "write at a: one↵two", 0},
      {"controls escaped", "a\x1b[31mb", std::string::npos, 40, "a\\x1b[31mb", 0},
      {"too long: the end shows", "abcdefghij", std::string::npos, 5, "ghij", 0},
      {"too long, cursor at the start", "abcdefghij", 0, 5, "abcde", 5},
      {"wide characters", "日本語です", std::string::npos, 7, "語です", 0},
  };
  for (const auto& c : cases) {
    auto [text, after] = shownLine(c.text, c.cursor, c.room);
    EXPECT_EQ(text, c.want) << c.what;
    EXPECT_EQ(after, c.after) << c.what;
  }
}

// Each candidate is "word\tlabel": the listing shows labels, while typing inserts the word.
TEST(CompleteAt, LabelledCandidatesAreListedByLabelAndTypedByWord) {
  // a and b share only their first character, so an empty word can complete no further than "7".
  const std::string a = "7c8c5da3" + std::string(56, '0');
  const std::string b = "7d000000" + std::string(56, '1');
  completeFunc fn = [&](std::string_view, std::string_view word) {
    std::vector<std::string> out;
    for (const std::string& w : {a, b}) {
      if (w.starts_with(word)) out.push_back(w + "\t" + w.substr(0, 8) + "…  alice may note");
    }
    return out;
  };
  std::string input = "take back the grant ";
  std::size_t cursor = input.size();
  std::vector<std::string> listing;
  // Two matches: the shared prefix "7" is inserted, and the listing gets a header and one label
  // per candidate.
  ASSERT_TRUE(completeAt(input, cursor, 80, fn, listing));
  EXPECT_EQ(input, "take back the grant 7");
  EXPECT_EQ(listing,
            (std::vector<std::string>{"2 ways to go on — Tab again after more letters:",
                                      "7c8c5da3…  alice may note", "7d000000…  alice may note"}));
  input += "c";
  cursor = input.size();
  // With "7c" only a matches: the whole word goes in, the cursor moves to the end and the listing
  // is cleared.
  ASSERT_TRUE(completeAt(input, cursor, 80, fn, listing));
  EXPECT_EQ(input, "take back the grant " + a);
  EXPECT_EQ(cursor, input.size());
  EXPECT_TRUE(listing.empty());
  input = "take back the grant ff";
  cursor = input.size();
  // No candidate starts with "ff", so completeAt reports false.
  EXPECT_FALSE(completeAt(input, cursor, 80, fn, listing));
}

}  // namespace
}  // namespace vask::tui
