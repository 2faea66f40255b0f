// Keys from bytes, and each key applied to the screen's state.
#include "tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "tui/finder.h"

namespace vask::tui {
namespace {

// Builds a key of the given kind with empty text, the form decode and step use for every key that
// is not a typed character.
key K(int kind) { return key{kind, {}}; }
// Builds a typed-character key carrying its UTF-8 bytes, so a multi-byte character such as é is a
// single key.
key R(std::string t) { return key{keyRune, std::move(t)}; }

// Each row gives the bytes waiting to be read and whether the read is late; decode must return one
// key and how many bytes it took.
TEST(Decode, Table) {
  struct Case {
    const char* what;
    std::string bytes;
    // False lets decode take nothing and wait for more bytes when a sequence could still go on;
    // true makes it settle what it has, so a lone escape becomes keyEscape and an unfinished
    // sequence is dropped whole.
    bool late;
    key want;
    // Bytes consumed from the front; 0 means nothing is taken and the caller keeps the bytes until
    // more arrive, e.g. the wheel report "\x1b[<64;10;5M" is ESC, [, <, 6, 4, ;, 1, 0, ;, 5, M, so
    // 11.
    std::size_t used;
  };
  // Some rows pin edge cases: "\xe0\x80" takes one byte at once, because no valid character can
  // start that way, so there is nothing to wait for; "\x1b\xc3\xa9" takes only the escape, leaving
  // é for the next call.
  const Case cases[] = {
      {"nothing waits", "", true, K(keyNone), 0},
      {"control-C", "\x03", false, K(keyInterrupt), 1},
      {"alt-enter", "\x1b\r", false, K(keyNewline), 2},
      {"wheel up", "\x1b[<64;10;5M", false, K(keyWheelUp), 11},
      {"wheel down", "\x1b[<65;10;5M", false, K(keyWheelDown), 11},
      {"a click means nothing", "\x1b[<0;10;5M", false, K(keyNone), 10},
      {"its release neither", "\x1b[<0;10;5m", false, K(keyNone), 10},
      {"alt-enter as a line feed", "\x1b\n", false, K(keyNewline), 2},
      {"control-X control-E", "\x18\x05", false, K(keyEditor), 2},
      {"control-X waits for its second key", "\x18", false, K(keyNone), 0},
      {"control-X alone, late", "\x18", true, K(keyNone), 1},
      {"backspace 8", "\x08", false, K(keyBackspace), 1},
      {"backspace 127", "\x7f", false, K(keyBackspace), 1},
      {"tab", "\t", false, K(keyTab), 1},
      {"line feed", "\n", false, K(keyEnter), 1},
      {"carriage return", "\r", false, K(keyEnter), 1},
      {"a lone escape waits", "\x1b", false, K(keyNone), 0},
      {"a lone escape once late", "\x1b", true, K(keyEscape), 1},
      {"Alt and a letter is ignored whole", "\x1bx", false, K(keyNone), 2},
      {"escape, escape waits", "\x1b\x1b", false, K(keyNone), 0},
      {"escape, escape once late", "\x1b\x1b", true, K(keyEscape), 1},
      {"escape, escape, a letter", "\x1b\x1bx", false, K(keyEscape), 1},
      {"Alt-up as rxvt sends it", "\x1b\x1b[A", false, K(keyNone), 4},
      {"Alt-up waits for the whole", "\x1b\x1b[", false, K(keyNone), 0},
      {"escape before a character beyond ASCII", "\x1b\xc3\xa9", false, K(keyNone), 1},
      {"up", "\x1b[A", false, K(keyUp), 3},
      {"down", "\x1b[B", false, K(keyDown), 3},
      {"right", "\x1b[C", false, K(keyRight), 3},
      {"left", "\x1b[D", false, K(keyLeft), 3},
      {"an arrow with parameters", "\x1b[1;5A", false, K(keyUp), 6},
      {"delete key", "\x1b[2~", false, K(keyNone), 4},
      {"an arrow and more", "\x1b[Axy", false, K(keyUp), 3},
      {"an unfinished sequence waits", "\x1b[1;", false, K(keyNone), 0},
      {"an unfinished sequence once late is dropped whole", "\x1b[1;", true, K(keyNone), 4},
      {"escape [ once late", "\x1b[", true, K(keyNone), 2},
      {"a sequence broken by a control byte", "\x1b[1\r", false, K(keyNone), 3},
      // The editing keys, in the forms of xterm, tmux, rxvt and the Linux console.
      {"home CSI", "\x1b[H", false, K(keyHome), 3},
      {"end CSI", "\x1b[F", false, K(keyEnd), 3},
      {"home 1~", "\x1b[1~", false, K(keyHome), 4},
      {"end 4~", "\x1b[4~", false, K(keyEnd), 4},
      {"home 7~", "\x1b[7~", false, K(keyHome), 4},
      {"end 8~", "\x1b[8~", false, K(keyEnd), 4},
      {"delete 3~", "\x1b[3~", false, K(keyDelete), 4},
      {"page up", "\x1b[5~", false, K(keyPageUp), 4},
      {"page down", "\x1b[6~", false, K(keyPageDown), 4},
      {"shift-delete", "\x1b[3;2~", false, K(keyDelete), 6},
      {"F5", "\x1b[15~", false, K(keyNone), 5},
      {"paste begins", "\x1b[200~", false, K(keyPasteBegin), 6},
      {"paste ends", "\x1b[201~", false, K(keyPasteEnd), 6},
      {"control-right", "\x1b[1;5C", false, K(keyWordRight), 6},
      {"control-left", "\x1b[1;5D", false, K(keyWordLeft), 6},
      {"Alt-left", "\x1b[1;3D", false, K(keyWordLeft), 6},
      {"shift-right", "\x1b[1;2C", false, K(keyRight), 6},
      {"SS3 up", "\x1bOA", false, K(keyUp), 3},
      {"SS3 down", "\x1bOB", false, K(keyDown), 3},
      {"SS3 right", "\x1bOC", false, K(keyRight), 3},
      {"SS3 left", "\x1bOD", false, K(keyLeft), 3},
      {"SS3 home", "\x1bOH", false, K(keyHome), 3},
      {"SS3 end", "\x1bOF", false, K(keyEnd), 3},
      {"F1 is ignored whole", "\x1bOP", false, K(keyNone), 3},
      {"SS3 waits", "\x1bO", false, K(keyNone), 0},
      {"SS3 once late", "\x1bO", true, K(keyNone), 2},
      {"Linux console F1", "\x1b[[A", false, K(keyNone), 4},
      {"Linux console F-key waits", "\x1b[[", false, K(keyNone), 0},
      {"Alt-b",
       "\x1b"
       "b",
       false, K(keyWordLeft), 2},
      {"Alt-f",
       "\x1b"
       "f",
       false, K(keyWordRight), 2},
      {"Alt-backspace", "\x1b\x7f", false, K(keyKillWord), 2},
      {"a title report", "\x1b]0;t\x07x", false, K(keyNone), 6},
      {"a string ended by ST", "\x1b]0;t\x1b\\x", false, K(keyNone), 7},
      {"a string waits", "\x1b]0;t", false, K(keyNone), 0},
      {"control-A", "\x01", false, K(keyHome), 1},
      {"control-E", "\x05", false, K(keyEnd), 1},
      {"control-D", "\x04", false, K(keyDelete), 1},
      {"control-K", "\x0b", false, K(keyKillEnd), 1},
      {"control-U", "\x15", false, K(keyKillStart), 1},
      {"control-W", "\x17", false, K(keyKillWord), 1},
      {"control-P", "\x10", false, K(keyUp), 1},
      {"control-N", "\x0e", false, K(keyDown), 1},
      {"another control byte", "\x02", false, K(keyNone), 1},
      {"NUL", std::string(1, '\0'), false, K(keyNone), 1},
      {"a space", " ", false, R(" "), 1},
      {"a tilde", "~", false, R("~"), 1},
      {"a letter of several", "ab", false, R("a"), 1},
      {"e acute whole", "\xc3\xa9", false, R("\xc3\xa9"), 2},
      {"e acute half waits", "\xc3", false, K(keyNone), 0},
      {"e acute half once late", "\xc3", true, K(keyNone), 1},
      {"three bytes", "\xe2\x82\xac", false, R("\xe2\x82\xac"), 3},
      {"three bytes, two here", "\xe2\x82", false, K(keyNone), 0},
      {"four bytes", "\xf0\x9f\x99\x82", false, R("\xf0\x9f\x99\x82"), 4},
      {"the byte 255", "\xff", false, K(keyNone), 1},
      {"a lone continuation byte", "\x80", false, K(keyNone), 1},
      {"an overlong form", "\xc0\xaf", false, K(keyNone), 1},
      {"a surrogate", "\xed\xa0\x80", false, K(keyNone), 1},
      {"a bad second byte", "\xc3(", false, K(keyNone), 1},
      {"an overlong three-byte start waits not", "\xe0\x80", false, K(keyNone), 1},
  };
  // Each failure is tagged with the row's description, so a broken row can be found in the table.
  for (const auto& c : cases) {
    decoded d = decode(c.bytes, c.late);
    EXPECT_EQ(d.key, c.want) << c.what;
    EXPECT_EQ(d.used, c.used) << c.what;
  }
}

// The caller keeps undecoded bytes between reads; a character cut across two reads must give used
// 0 first, then decode whole once its second byte is appended.
TEST(Decode, UTF8SplitAcrossReads) {
  std::string pending = "\xc3";
  EXPECT_EQ(decode(pending, false).used, 0u);  // wait for the rest
  pending += "\xa9";
  decoded d = decode(pending, false);
  EXPECT_EQ(d.key, R("\xc3\xa9"));
  EXPECT_EQ(d.used, 2u);
}

// A say function that records what it was given and answers from a table.
struct Sayer {
  // Every sentence passed to say, in order; tests check its size to tell whether step called say
  // at all.
  std::vector<std::string> heard;
  // The returned function captures this, so the Sayer must outlive every step call given that
  // function.
  sayFunc fn() {
    return [this](const std::string& t) -> Result<said> {
      heard.push_back(t);
      // The second field true is what step reports as quit, as the "go quits" row shows.
      if (t == "go") return said{"gone.", true};
      if (t == "fail") return Fail(Error::New("that went wrong"));
      // An empty answer is how the "an empty reply clears the box" row gets a reply of no lines.
      if (t == "empty") return said{"", false};
      // The default answer has trailing blank lines; the rows expect {"a", "b"}, so those are
      // dropped before the reply is stored.
      return said{"a\nb\n\n", false};
    };
  }
};

// One step from before to after under key k; quit and ran default to false, so most rows leave
// them out.
struct StepCase {
  const char* what;
  screenState before;
  key k;
  screenState after;
  bool quit = false;
  bool ran = false;
};

// A state with the finder closed; view is the tab index, which the rows keep in 0..2.
screenState prompt(std::string input, int view = 0) {
  screenState s;
  s.input = std::move(input);
  s.view = view;
  return s;
}
// A state with the finder open, its query and highlighted index; the typed input stays empty.
screenState finder(std::string query, int chosen = 0, int view = 0) {
  screenState s;
  s.finding = true;
  s.query = std::move(query);
  s.chosen = chosen;
  s.view = view;
  return s;
}
// Sets the reply lines and whether they report a failure, the two fields Enter and Escape change
// together.
screenState withReply(screenState s, std::vector<std::string> reply, bool failed) {
  s.reply = std::move(reply);
  s.replyFailed = failed;
  return s;
}

// Compares only these fields, so table rows can ignore cursor, history, scroll, busy and pasting.
bool same(const screenState& a, const screenState& b) {
  return a.view == b.view && a.finding == b.finding && a.chosen == b.chosen && a.query == b.query &&
         a.input == b.input && a.reply == b.reply && a.replyFailed == b.replyFailed;
}

// With the finder closed, the digits 1 to 3, "/" and "?" act as keys only on an empty prompt; once
// text is typed they are plain characters.
TEST(Step, FinderClosed) {
  const StepCase cases[] = {
      {"none changes nothing", prompt("x", 1), K(keyNone), prompt("x", 1)},
      {"interrupt quits", prompt("x", 1), K(keyInterrupt), prompt("x", 1), true},
      {"a letter is typed", prompt("wr"), R("i"), prompt("wri")},
      {"2 on an empty prompt turns the tab", prompt(""), R("2"), prompt("", 1)},
      {"3 on an empty prompt", prompt("", 0), R("3"), prompt("", 2)},
      {"1 on an empty prompt", prompt("", 2), R("1"), prompt("", 0)},
      {"2 after text is typed", prompt("write at "), R("2"), prompt("write at 2")},
      {"/ on an empty prompt opens the finder", prompt("", 2), R("/"), finder("", 0, 2)},
      {"? on an empty prompt opens the finder", prompt(""), R("?"), finder("")},
      {"/ after text is typed", prompt("write at "), R("/"), prompt("write at /")},
      {"backspace takes one character", prompt("caf\xc3\xa9"), K(keyBackspace), prompt("caf")},
      {"backspace on nothing", prompt(""), K(keyBackspace), prompt("")},
      {"escape clears prompt and reply", withReply(prompt("x", 1), {"no — x"}, true), K(keyEscape),
       prompt("", 1)},
      {"tab turns the tab", prompt("", 2), K(keyTab), prompt("", 0)},
      {"right turns the tab", prompt("", 0), K(keyRight), prompt("", 1)},
      {"left turns it back", prompt("", 0), K(keyLeft), prompt("", 2)},
      {"tab with text does nothing", prompt("x", 0), K(keyTab), prompt("x", 0)},
      {"left with text keeps the tab", prompt("x", 1), K(keyLeft), prompt("x", 1)},
      {"up without history", prompt("x"), K(keyUp), prompt("x")},
      {"down without history", prompt("x"), K(keyDown), prompt("x")},
      {"enter on nothing", prompt(""), K(keyEnter), prompt("")},
      {"enter on blanks keeps them", prompt("   "), K(keyEnter), prompt("   ")},
      {"enter runs the trimmed sentence", prompt("  see  ", 1), K(keyEnter),
       withReply(prompt("", 1), {"a", "b"}, false), false, true},
      {"a failed sentence", withReply(prompt("fail", 2), {"old"}, false), K(keyEnter),
       withReply(prompt("", 2), {"no — that went wrong"}, true), false, true},
      {"an empty reply clears the box", withReply(prompt("empty"), {"old"}, true), K(keyEnter),
       prompt(""), false, true},
      {"go quits", prompt("go"), K(keyEnter), withReply(prompt(""), {"gone."}, false), true, true},
  };
  // A fresh Sayer per row keeps heard to this one step, so exactly one call is expected when the
  // row says the sentence ran.
  for (const auto& c : cases) {
    Sayer say;
    stepped got = step(c.before, c.k, say.fn());
    EXPECT_TRUE(same(got.state, c.after)) << c.what;
    EXPECT_EQ(got.quit, c.quit) << c.what;
    EXPECT_EQ(got.ran, c.ran) << c.what;
    EXPECT_EQ(say.heard.size(), c.ran ? 1u : 0u) << c.what;
  }
}

// The chosen index resets to 0 whenever the query changes, wraps at both ends of the match list,
// and is clamped on Enter: 7 takes the last of three matches, -3 the first; picking sets the input
// to the sentence's stem and the view to that sentence's tab.
TEST(Step, FinderOpen) {
  // "carry" matches three sentences: the ledger, an address, the bundle.
  const StepCase cases[] = {
      {"a letter joins the query", finder("car", 2), R("r"), finder("carr", 0)},
      {"backspace", finder("carr", 1), K(keyBackspace), finder("car", 0)},
      {"down", finder("carry", 0), K(keyDown), finder("carry", 1)},
      {"down on the last wraps", finder("carry", 2), K(keyDown), finder("carry", 0)},
      {"up on the first wraps", finder("carry", 0), K(keyUp), finder("carry", 2)},
      {"up", finder("carry", 2), K(keyUp), finder("carry", 1)},
      {"up with no match", finder("zzz", 0), K(keyUp), finder("zzz", 0)},
      {"enter picks the highlighted", finder("carry", 1, 2), K(keyEnter), prompt("carry ", 0)},
      {"enter picks a sentence view", finder("write at", 0, 0), K(keyEnter),
       prompt("write at ", 1)},
      {"enter on a whole sentence", finder("reconcile", 0, 2), K(keyEnter), prompt("reconcile", 0)},
      {"enter beyond the end takes the last", finder("carry", 7, 0), K(keyEnter),
       prompt("carry the bundle for ", 2)},
      {"enter below zero takes the first", finder("carry", -3, 1), K(keyEnter),
       prompt("carry the ledger to ", 0)},
      {"enter with no match only closes", finder("zzz", 0, 2), K(keyEnter), prompt("", 2)},
      {"escape closes", finder("carry", 2, 1), K(keyEscape), prompt("", 1)},
      {"tab does nothing", finder("carry", 1), K(keyTab), finder("carry", 1)},
      {"left does nothing", finder("carry", 1), K(keyLeft), finder("carry", 1)},
      {"interrupt quits", finder("carry", 1), K(keyInterrupt), finder("carry", 1), true},
  };
  // The extra output shows what was picked, since the expected stems and views come from the
  // sentence list rather than from this table.
  for (const auto& c : cases) {
    Sayer say;
    stepped got = step(c.before, c.k, say.fn());
    EXPECT_TRUE(same(got.state, c.after)) << c.what << ": input " << got.state.input << " view "
                                          << got.state.view << " chosen " << got.state.chosen;
    EXPECT_EQ(got.quit, c.quit) << c.what;
    EXPECT_FALSE(got.ran) << c.what;
    EXPECT_TRUE(say.heard.empty()) << c.what;
  }
}

// Escape, or Enter with no match, keeps the typed input and reply; only picking a sentence
// replaces the input.
TEST(Step, FinderLeavesTheTypedTextUnlessASentenceIsPicked) {
  Sayer say;
  screenState s = finder("carry", 0);
  s.input = "typed";
  s.reply = {"kept"};
  EXPECT_EQ(step(s, K(keyEscape), say.fn()).state.input, "typed");
  EXPECT_EQ(step(s, K(keyEnter), say.fn()).state.input, "carry the ledger to ");
  s.query = "zzz";
  stepped none = step(s, K(keyEnter), say.fn());
  EXPECT_EQ(none.state.input, "typed");
  EXPECT_EQ(none.state.reply, std::vector<std::string>{"kept"});
}

// Editing at the prompt: the text and the cursor (npos: at the end) after one key.
TEST(Step, Editing) {
  // npos as a cursor means at the end; the rows show a cursor that reaches the end is reported as
  // npos, not as the text's size.
  constexpr std::size_t end = std::string::npos;
  struct Case {
    const char* what;
    std::string input;
    std::size_t cursor;
    key k;
    std::string wantInput;
    std::size_t wantCursor;
  };
  // Cursors are byte offsets moved a whole character at a time: from the end of "caf\xc3\xa9",
  // Left lands on 3, before the two-byte é; a cursor of 1 inside é counts as 0, so typing x puts
  // it first and leaves the cursor at 1.
  const Case cases[] = {
      {"left over a whole character", "caf\xc3\xa9", end, K(keyLeft), "caf\xc3\xa9", 3},
      {"left at the start stays", "ab", 0, K(keyLeft), "ab", 0},
      {"right", "ab", 0, K(keyRight), "ab", 1},
      {"right to the end", "ab", 1, K(keyRight), "ab", end},
      {"right at the end stays", "ab", end, K(keyRight), "ab", end},
      {"home", "abc", end, K(keyHome), "abc", 0},
      {"end", "abc", 0, K(keyEnd), "abc", end},
      {"typed in the middle", "wrte", 2, R("i"), "write", 3},
      {"a digit in the middle is typed", "ab", 1, R("2"), "a2b", 2},
      {"backspace in the middle", "wriite", 3, K(keyBackspace), "write", 2},
      {"backspace at the start", "ab", 0, K(keyBackspace), "ab", 0},
      {"delete at the cursor", "writte", 3, K(keyDelete), "write", 3},
      {"delete a whole character", "\xc3\xa9!", 0, K(keyDelete), "!", 0},
      {"delete at the end", "ab", end, K(keyDelete), "ab", end},
      {"delete the last character", "ab", 1, K(keyDelete), "a", end},
      {"kill to the start", "see the ledger", 4, K(keyKillStart), "the ledger", 0},
      {"kill to the end", "see the ledger", 3, K(keyKillEnd), "see", end},
      {"kill the word before", "write at notes", end, K(keyKillWord), "write at ", end},
      {"kill the word and the blanks after it", "write at   ", end, K(keyKillWord), "write ", end},
      {"kill the word in the middle", "read notes/a", 4, K(keyKillWord), " notes/a", 0},
      {"word left", "see the ledger", end, K(keyWordLeft), "see the ledger", 8},
      {"word right", "see the ledger", 0, K(keyWordRight), "see the ledger", 3},
      {"escape clears", "abc", 1, K(keyEscape), "", end},
      {"a cursor beyond the text counts as the end", "ab", 9, R("c"), "abc", end},
      {"a cursor inside a character counts as its start", "\xc3\xa9", 1, R("x"), "x\xc3\xa9", 1},
  };
  // Each row starts on tab 0 and checks that editing neither turns the tab nor runs a sentence.
  for (const auto& c : cases) {
    Sayer say;
    screenState st = prompt(c.input);
    st.cursor = c.cursor;
    stepped got = step(st, c.k, say.fn());
    EXPECT_EQ(got.state.input, c.wantInput) << c.what;
    EXPECT_EQ(got.state.cursor, c.wantCursor) << c.what;
    EXPECT_EQ(got.state.view, 0) << c.what;
    EXPECT_FALSE(got.ran) << c.what;
  }
}

// Each byte becomes its own character key, so only ASCII text types correctly this way.
screenState typeAll(screenState s, std::string_view text, const sayFunc& say) {
  for (char c : text) s = step(std::move(s), R(std::string(1, c)), say).state;
  return s;
}

// Four sentences are said; the failing one twice in a row, to show a repeat is stored once and a
// failure is still kept.
TEST(Step, HistoryWalksTheSentencesSaid) {
  Sayer say;
  screenState s;
  for (std::string t : {"see the ledger", "fail", "fail", "read notes"}) {
    s = typeAll(std::move(s), t, say.fn());
    s = step(std::move(s), K(keyEnter), say.fn()).state;
  }
  // A sentence said twice in a row is kept once; a failed one is kept.
  EXPECT_EQ(s.history, (std::vector<std::string>{"see the ledger", "fail", "read notes"}));
  // An unsent draft that walking down past the newest entry must bring back.
  s = typeAll(std::move(s), "dra", say.fn());
  std::vector<std::string> seen;
  // Up walks from newest to oldest and stops there, so the third and fourth Up both show "see the
  // ledger"; Down walks back and past the newest restores "dra", staying there.
  for (int kind : {keyUp, keyUp, keyUp, keyUp, keyDown, keyDown, keyDown, keyDown}) {
    s = step(std::move(s), K(kind), say.fn()).state;
    seen.push_back(s.input);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"read notes", "fail", "see the ledger",
                                            "see the ledger", "fail", "read notes", "dra", "dra"}));
  // A recalled sentence can be edited and said again; it is then the newest.
  s = step(std::move(s), K(keyUp), say.fn()).state;
  // Home, then Delete removes the lowercase r under the cursor so typing R makes the edited
  // recall.
  s = step(std::move(s), K(keyHome), say.fn()).state;
  s = step(std::move(s), K(keyDelete), say.fn()).state;
  s = typeAll(std::move(s), "R", say.fn());
  EXPECT_EQ(s.input, "Read notes");
  stepped ran = step(std::move(s), K(keyEnter), say.fn());
  EXPECT_TRUE(ran.ran);
  EXPECT_EQ(say.heard.back(), "Read notes");
  // The edited sentence was just said, so a single Up recalls it as the newest entry.
  s = step(std::move(ran.state), K(keyUp), say.fn()).state;
  EXPECT_EQ(s.input, "Read notes");
  // The finder's Up moves its highlight, never the history.
  s = step(std::move(s), K(keyEscape), say.fn()).state;
  // "/" on the prompt emptied by Escape opens the finder with an empty query.
  s = step(std::move(s), R("/"), say.fn()).state;
  s = step(std::move(s), K(keyUp), say.fn()).state;
  EXPECT_TRUE(s.finding);
  // Up from index 0 wraps to the last match, so 17 is the last index of what an empty query lists,
  // and the history was not touched.
  EXPECT_EQ(s.chosen, 17);
  EXPECT_TRUE(s.input.empty());
}

// Sentences beyond kHistoryLimit push out the oldest: with five more than the limit, "see 0" to
// "see 4" are gone and "see 5" is first.
TEST(Step, HistoryKeepsAtMostItsLimit) {
  Sayer say;
  screenState s;
  for (std::size_t i = 0; i < kHistoryLimit + 5; ++i) {
    // Setting input directly skips typing; each sentence differs, so none is merged as a repeat.
    s.input = "see " + std::to_string(i);
    s = step(std::move(s), K(keyEnter), say.fn()).state;
  }
  ASSERT_EQ(s.history.size(), kHistoryLimit);
  EXPECT_EQ(s.history.front(), "see 5");
}

// Tab asks hooks.complete for candidates, passing the text before the word and the word at the
// cursor, and replaces the whole word with what every candidate begins with.
TEST(Step, TabCompletesTheWordAtTheCursor) {
  std::vector<std::pair<std::string, std::string>> asked;
  stepHooks hooks;
  // Offers the candidates that begin with the word; records each call for the checks after the
  // table.
  hooks.complete = [&](std::string_view before, std::string_view word) {
    asked.emplace_back(before, word);
    std::vector<std::string> out;
    for (std::string c :
         {"ca84ae69" + std::string(56, '0'), std::string("cb000000"), std::string("cb111111")}) {
      if (c.starts_with(word)) out.push_back(c);
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string input;
    std::size_t cursor;
    std::string want;
  };
  const std::string whole = "ca84ae69" + std::string(56, '0');
  // At cursor 22 the cursor sits inside "ca84", which starts at byte 20, yet the whole word is
  // replaced and " x" kept; "cb" stays unchanged because "cb000000" and "cb111111" share only
  // "cb".
  const Case cases[] = {
      {"one candidate", "take back the grant ca84", std::string::npos,
       "take back the grant " + whole},
      {"the cursor inside the word", "take back the grant ca84 x", 22,
       "take back the grant " + whole + " x"},
      {"two candidates", "take back the grant cb", std::string::npos, "take back the grant cb"},
      {"none", "take back the grant ff", std::string::npos, "take back the grant ff"},
      // An empty slot asks for every candidate, and completes what they all begin with.
      {"an empty slot", "take back ", std::string::npos, "take back c"},
  };
  for (const auto& c : cases) {
    Sayer say;
    screenState s = prompt(c.input);
    s.cursor = c.cursor;
    stepped got = step(s, K(keyTab), say.fn(), hooks);
    EXPECT_EQ(got.state.input, c.want) << c.what;
    EXPECT_EQ(got.state.view, 0) << c.what;
  }
  EXPECT_EQ(asked.front(), (std::pair<std::string, std::string>{"take back the grant ", "ca84"}));
  // One call per row, and the first call received the split around "ca84".
  EXPECT_EQ(asked.size(), 5u);
  // With nothing typed, Tab still turns the tab.
  Sayer say;
  // An empty prompt is not completed; Tab keeps its tab-turning role there.
  EXPECT_EQ(step(prompt(""), K(keyTab), say.fn(), hooks).state.view, 1);
}

// Between paste begin and end, keys are text: Enter and Tab each become a space, Escape and Up do
// nothing, and no sentence runs.
TEST(Step, APasteLandsAtTheCursorAndRunsNothing) {
  Sayer say;
  screenState s = prompt("read [] ");
  // "read [] " has eight bytes, so the cursor sits at 6, on "]", and the paste lands inside the
  // brackets.
  s.cursor = s.input.size() - 2;
  for (const key& k : {K(keyPasteBegin), R("1"), R("/"), K(keyEnter), R("b"), K(keyTab), R("c"),
                       K(keyEscape), K(keyUp), K(keyEnter), K(keyPasteEnd)}) {
    stepped got = step(std::move(s), k, say.fn());
    EXPECT_FALSE(got.ran);
    EXPECT_FALSE(got.quit);
    s = std::move(got.state);
  }
  // The pasted "1", "/", Enter, "b", Tab, "c" and the closing Enter give "1/ b c ", since "read"
  // is not a note and keeps no line breaks.
  EXPECT_EQ(s.input, "read [1/ b c ] ");
  EXPECT_FALSE(s.pasting);
  EXPECT_FALSE(s.finding);
  EXPECT_TRUE(say.heard.empty());
  // Into an empty prompt, a pasted digit or "/" is text, not a key for the tabs or the finder.
  s = step(prompt(""), K(keyPasteBegin), say.fn()).state;
  s = step(std::move(s), R("2"), say.fn()).state;
  EXPECT_EQ(s.input, "2");
  EXPECT_EQ(s.view, 0);
  // After the paste Enter runs the sentence again.
  s = step(std::move(s), K(keyPasteEnd), say.fn()).state;
  EXPECT_TRUE(step(std::move(s), K(keyEnter), say.fn()).ran);
  // A paste into the finder joins its query.
  s = step(finder("ca"), K(keyPasteBegin), say.fn()).state;
  s = step(std::move(s), R("r"), say.fn()).state;
  s = step(std::move(s), K(keyEnter), say.fn()).state;
  EXPECT_TRUE(s.finding);
  EXPECT_EQ(s.query, "car ");
}

// Page keys move the reply's scroll by one page and clamp at both ends.
TEST(Step, PagesTurnTheReply) {
  Sayer say;
  screenState s;
  for (int i = 0; i < 10; ++i) s.reply.push_back(std::string(1, 'r') += std::to_string(i));
  // Four rows give pages of three lines; ten lines allow a scroll of at most 10 - 3 = 7, hence 3,
  // 6, 7, 7 going down and 4, 1, 0, 0 going back up.
  s.replyRows = 4;  // pages of 3 lines
  std::vector<int> seen;
  for (int kind : {keyPageDown, keyPageDown, keyPageDown, keyPageDown, keyPageUp, keyPageUp,
                   keyPageUp, keyPageUp}) {
    s = step(std::move(s), K(kind), say.fn()).state;
    seen.push_back(s.scroll);
  }
  EXPECT_EQ(seen, (std::vector<int>{3, 6, 7, 7, 4, 1, 0, 0}));
  // The keys work with the finder open too, and a new reply starts at its top.
  s.finding = true;
  // PageDown still works with the finder open, moving from 0 to 3.
  s = step(std::move(s), K(keyPageDown), say.fn()).state;
  EXPECT_EQ(s.scroll, 3);
  s.finding = false;
  s.input = "see";
  // Running a sentence replaces the reply and puts its scroll back at 0.
  s = step(std::move(s), K(keyEnter), say.fn()).state;
  EXPECT_EQ(s.scroll, 0);
  // A reply that fits does not scroll.
  s.reply = {"a", "b"};
  // Two lines fit within three rows, so there is nothing to scroll.
  EXPECT_EQ(step(s, K(keyPageDown), say.fn()).state.scroll, 0);
}

// hooks.busy receives the state with busy set before say is called, so the screen can show the
// mark while the sentence runs.
TEST(Step, TheBusyMarkIsShownBeforeTheSentenceRuns) {
  Sayer say;
  std::vector<screenState> shown;
  // A sentinel that fails the check below if busy is never called.
  std::size_t heardWhenShown = 99;
  stepHooks hooks;
  hooks.busy = [&](const screenState& st) {
    shown.push_back(st);
    heardWhenShown = say.heard.size();
  };
  // The shown state keeps the untrimmed input and the tab; the returned state has busy cleared
  // again.
  stepped got = step(prompt(" see the ledger ", 2), K(keyEnter), say.fn(), hooks);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(heardWhenShown, 0u);
  EXPECT_TRUE(shown[0].busy);
  EXPECT_EQ(shown[0].input, " see the ledger ");
  EXPECT_EQ(shown[0].view, 2);
  EXPECT_FALSE(got.state.busy);
  // Nothing is shown when nothing runs.
  step(prompt("  "), K(keyEnter), say.fn(), hooks);
  EXPECT_EQ(shown.size(), 1u);
}

// A line break enters the input only in a note, after the colon of "write at ...:"; elsewhere
// Alt-Enter does nothing and a pasted Enter becomes a space.
TEST(Step, ANoteOfSeveralLines) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<key> keys;
    std::string want;
  };
  const Case cases[] = {
      {"alt-enter breaks the text of a note",
       "write at a: one",
       {K(keyNewline), R("t")},
       "write at a: one\nt"},
      {"alt-enter before the colon does nothing", "write at a", {K(keyNewline)}, "write at a"},
      {"alt-enter in another sentence does nothing", "read a", {K(keyNewline)}, "read a"},
      {"a paste keeps its breaks in a note",
       "write at a: ",
       {K(keyPasteBegin), R("x"), K(keyEnter), R("y"), K(keyPasteEnd)},
       "write at a: x\ny"},
      {"a paste elsewhere joins its lines",
       "read ",
       {K(keyPasteBegin), R("x"), K(keyEnter), R("y"), K(keyPasteEnd)},
       "read x y"},
  };
  for (const auto& c : cases) {
    Sayer say;
    screenState s;
    s.input = c.input;
    for (const key& k : c.keys) s = step(std::move(s), k, say.fn()).state;
    EXPECT_EQ(s.input, c.want) << c.what;
  }
  // The editor's text becomes the sentence; its failure is the reply and the input stays.
  Sayer say;
  stepHooks hooks;
  // The edit hook receives the current input and its result replaces the input whole.
  hooks.edit = [](const std::string& t) -> Result<std::string> { return t + ": two\nlines"; };
  screenState s;
  s.input = "write at a";
  s = step(std::move(s), K(keyEditor), say.fn(), hooks).state;
  EXPECT_EQ(s.input, "write at a: two\nlines");
  // On failure the input is kept and the reply becomes the error after "no — ", as for a failed
  // sentence.
  hooks.edit = [](const std::string&) -> Result<std::string> { return Failf("no editor"); };
  s = step(std::move(s), K(keyEditor), say.fn(), hooks).state;
  EXPECT_EQ(s.input, "write at a: two\nlines");
  EXPECT_EQ(s.reply, std::vector<std::string>{"no — no editor"});
  // The prompt shows a break as ↵.
  EXPECT_EQ(promptLine(s, 60).plain(), "› write at a: two↵lines█");
}

// Trailing empty lines are dropped while inner ones are kept, so "a\n\nb" keeps its blank middle
// line and "\n\n" gives no lines.
TEST(SplitReply, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitReply("a\nb\n\n"), (V{"a", "b"}));
  EXPECT_EQ(splitReply(""), V{});
  EXPECT_EQ(splitReply("\n\n"), V{});
  EXPECT_EQ(splitReply("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(splitReply("one"), V{"one"});
}

// The stem is the text before the first "{", or the whole sentence when there is none; the finder
// puts it in the input.
TEST(Stem, UpToTheFirstBrace) {
  EXPECT_EQ(Stem("carry {address} to {path}"), "carry ");
  EXPECT_EQ(Stem("write"), "write");
  EXPECT_EQ(Stem("{name}"), "");
}

// Removes the last whole UTF-8 character; a lone invalid byte goes by itself, and stray
// continuation bytes go one per call.
TEST(TrimRune, WholeCharacters) {
  EXPECT_EQ(trimRune(""), "");
  EXPECT_EQ(trimRune("ab"), "a");
  EXPECT_EQ(trimRune("a\xc3\xa9"), "a");
  EXPECT_EQ(trimRune("a\xf0\x9f\x99\x82"), "a");
  EXPECT_EQ(trimRune("a\xe2\x82\xac"), "a");
  EXPECT_EQ(trimRune("a\xff"), "a");          // an invalid byte alone
  EXPECT_EQ(trimRune("a\x82\x82"), "a\x82");  // stray continuation bytes one at a time
}

// A prompt's answer is edited with the sentence line's keys; what ends it is its own.
TEST(EditAnswer, Table) {
  // Replays each key list into a fresh answer and checks the final text and the result of the last
  // key.
  struct Case {
    const char* what;
    std::vector<key> keys;
    std::string text;
    answered last;
  };
  // Kill word puts "two" in a buffer that Yank inserts at the cursor, so after Home the text
  // becomes "twoone "; Control-D ends the answer only when it is empty.
  const Case cases[] = {
      {"typing", {R("a"), R("b"), R("c")}, "abc", answered::editing},
      {"backspace after a move left",
       {R("a"), R("b"), R("c"), K(keyLeft), K(keyBackspace)},
       "ac",
       answered::editing},
      {"delete under the cursor",
       {R("a"), R("b"), K(keyHome), K(keyDelete)},
       "b",
       answered::editing},
      {"a word cut, then yanked at the start",
       {R("o"), R("n"), R("e"), R(" "), R("t"), R("w"), R("o"), K(keyKillWord), K(keyHome),
        K(keyYank)},
       "twoone ",
       answered::editing},
      {"cut to the end, from a word back",
       {R("a"), R(" "), R("b"), K(keyWordLeft), K(keyKillEnd)},
       "a ",
       answered::editing},
      {"cut to the start, then moved right and typed",
       {R("a"), R("b"), K(keyLeft), K(keyKillStart), K(keyEnd), R("c")},
       "bc",
       answered::editing},
      {"enter", {R("p"), R("w"), K(keyEnter)}, "pw", answered::done},
      {"control-C", {R("p"), K(keyInterrupt)}, "p", answered::interrupted},
      {"control-D on an empty answer", {K(keyDelete)}, "", answered::ended},
      {"control-D at the end of an answer", {R("p"), K(keyDelete)}, "p", answered::editing},
      {"keys of the screen alone do nothing",
       {R("p"), K(keyTab), K(keyUp), K(keyHunt)},
       "p",
       answered::editing},
  };
  for (const Case& c : cases) {
    // A fresh answerState per row; got keeps only the last key's result, the one each row checks.
    answerState a;
    answered got = answered::editing;
    for (const key& k : c.keys) got = editAnswer(a, k);
    EXPECT_EQ(a.text, c.text) << c.what;
    EXPECT_EQ(got, c.last) << c.what;
  }
}

}  // namespace
}  // namespace vask::tui
