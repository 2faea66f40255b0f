// Keys from bytes, and each key applied to the screen's state.
#include "tui/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::tui {
namespace {

key K(int kind) { return key{kind, {}}; }
key R(std::string t) { return key{keyRune, std::move(t)}; }

TEST(Decode, Table) {
  struct Case {
    const char* what;
    std::string bytes;
    bool late;
    key want;
    std::size_t used;
  };
  const Case cases[] = {
      {"nothing waits", "", true, K(keyNone), 0},
      {"control-C", "\x03", false, K(keyInterrupt), 1},
      {"backspace 8", "\x08", false, K(keyBackspace), 1},
      {"backspace 127", "\x7f", false, K(keyBackspace), 1},
      {"tab", "\t", false, K(keyTab), 1},
      {"line feed", "\n", false, K(keyEnter), 1},
      {"carriage return", "\r", false, K(keyEnter), 1},
      {"a lone escape waits", "\x1b", false, K(keyNone), 0},
      {"a lone escape once late", "\x1b", true, K(keyEscape), 1},
      {"escape and a letter", "\x1bx", false, K(keyEscape), 1},
      {"up", "\x1b[A", false, K(keyUp), 3},
      {"down", "\x1b[B", false, K(keyDown), 3},
      {"right", "\x1b[C", false, K(keyRight), 3},
      {"left", "\x1b[D", false, K(keyLeft), 3},
      {"an arrow with parameters", "\x1b[1;5A", false, K(keyUp), 6},
      {"delete key", "\x1b[2~", false, K(keyNone), 4},
      {"an arrow and more", "\x1b[Axy", false, K(keyUp), 3},
      {"an unfinished sequence waits", "\x1b[1;", false, K(keyNone), 0},
      {"an unfinished sequence once late", "\x1b[1;", true, K(keyEscape), 1},
      {"another control byte", "\x01", false, K(keyNone), 1},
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
  for (const auto& c : cases) {
    decoded d = decode(c.bytes, c.late);
    EXPECT_EQ(d.key, c.want) << c.what;
    EXPECT_EQ(d.used, c.used) << c.what;
  }
}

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
  std::vector<std::string> heard;
  sayFunc fn() {
    return [this](const std::string& t) -> Result<said> {
      heard.push_back(t);
      if (t == "go") return said{"gone.", true};
      if (t == "fail") return Fail(Error::New("that went wrong"));
      if (t == "empty") return said{"", false};
      return said{"a\nb\n\n", false};
    };
  }
};

struct StepCase {
  const char* what;
  screenState before;
  key k;
  screenState after;
  bool quit = false;
  bool ran = false;
};

screenState prompt(std::string input, int view = 0) {
  screenState s;
  s.input = std::move(input);
  s.view = view;
  return s;
}
screenState finder(std::string query, int chosen = 0, int view = 0) {
  screenState s;
  s.finding = true;
  s.query = std::move(query);
  s.chosen = chosen;
  s.view = view;
  return s;
}
screenState withReply(screenState s, std::vector<std::string> reply, bool failed) {
  s.reply = std::move(reply);
  s.replyFailed = failed;
  return s;
}

bool same(const screenState& a, const screenState& b) {
  return a.view == b.view && a.finding == b.finding && a.chosen == b.chosen && a.query == b.query &&
         a.input == b.input && a.reply == b.reply && a.replyFailed == b.replyFailed;
}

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
      {"left with text does nothing", prompt("x", 1), K(keyLeft), prompt("x", 1)},
      {"up does nothing", prompt("x"), K(keyUp), prompt("x")},
      {"down does nothing", prompt("x"), K(keyDown), prompt("x")},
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
  for (const auto& c : cases) {
    Sayer say;
    stepped got = step(c.before, c.k, say.fn());
    EXPECT_TRUE(same(got.state, c.after)) << c.what;
    EXPECT_EQ(got.quit, c.quit) << c.what;
    EXPECT_EQ(got.ran, c.ran) << c.what;
    EXPECT_EQ(say.heard.size(), c.ran ? 1u : 0u) << c.what;
  }
}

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

TEST(SplitReply, Lines) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitReply("a\nb\n\n"), (V{"a", "b"}));
  EXPECT_EQ(splitReply(""), V{});
  EXPECT_EQ(splitReply("\n\n"), V{});
  EXPECT_EQ(splitReply("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(splitReply("one"), V{"one"});
}

TEST(Stem, UpToTheFirstBrace) {
  EXPECT_EQ(Stem("carry {address} to {path}"), "carry ");
  EXPECT_EQ(Stem("write"), "write");
  EXPECT_EQ(Stem("{name}"), "");
}

TEST(TrimRune, WholeCharacters) {
  EXPECT_EQ(trimRune(""), "");
  EXPECT_EQ(trimRune("ab"), "a");
  EXPECT_EQ(trimRune("a\xc3\xa9"), "a");
  EXPECT_EQ(trimRune("a\xf0\x9f\x99\x82"), "a");
  EXPECT_EQ(trimRune("a\xe2\x82\xac"), "a");
  EXPECT_EQ(trimRune("a\xff"), "a");          // an invalid byte alone
  EXPECT_EQ(trimRune("a\x82\x82"), "a\x82");  // stray continuation bytes one at a time
}

}  // namespace
}  // namespace vask::tui
