/*
 * Tests the shell's sentence parser against a table of lines. Each line is paired either with the
 * operation name and fields that `parse` must fill, or with an empty op meaning `parse` must fail
 * with `errNotSentence`. Further tests check that `nameOf` gives one name per `Op` index in order,
 * that `foldFrame` and `is` fold ASCII letters only, and how `didYouMean` suggests a nearby
 * sentence using `editDistance`.
 */
#include "shell/grammar.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace vask::shell {
namespace {

using namespace std::string_literals;

// What parse should give for a line, the operation by its name; an empty op means the line
// is no sentence.
struct wanted {
  // Every field left unset is expected to be the empty string, so a case must name each field
  // `parse` fills.
  std::string op, name, address, text, path, who, id;
};
struct Case {
  std::string line;
  wanted want;
};

// Builds an expectation with only the op set, for sentences that carry no fields. `R("")` marks a
// line that is no sentence.
wanted R(std::string op) { return wanted{.op = std::move(op)}; }

// Lines written with the `s` suffix keep their embedded NUL byte. A plain literal would end at it,
// so `"go\0"s` really tests a trailing NUL.
const Case cases[] = {
    // The one-word sentences, in any case and with blanks around them.
    {"go", R("close")},
    {"GO", R("close")},
    {"Go", R("close")},
    {"  go  ", R("close")},
    {"\tgo \t", R("close")},
    {"go\r\n", R("close")},
    {"go \r\n", R("close")},
    {"go\n\r\n", R("close")},
    {"go on", R("")},
    {"go\r \n", R("")},  // the carriage return is no longer trailing once the blank is left
    {"go\v", R("")},     // only spaces and tabs are blanks
    {"go\0"s, R("")},
    {"write", R("write_close")},
    {"WRITE\n", R("write_close")},
    {"write more", R("")},
    {"reconcile", R("reconcile")},
    {"reconcile now", R("")},
    {"", R("")},
    {"   \t ", R("")},
    {"\r\n", R("")},
    {"?", R("")},
    {"help", R("")},

    // Opening.
    {"open a new ledger named alice", {.op = "open_new", .name = "alice"}},
    {"Open A New Ledger Named Alice", {.op = "open_new", .name = "Alice"}},
    {"open\ta new  ledger named\tx/y", {.op = "open_new", .name = "x/y"}},
    {"open a new ledger named", R("")},
    {"open a new ledger named a b", R("")},
    {"open the ledger home", {.op = "open", .name = "home"}},
    {"open the ledger دفتر", {.op = "open", .name = "دفتر"}},
    {"open the ledger", R("")},
    {"open the ledger a b", R("")},
    {"open ledger home", R("")},
    {"open the ledger: x", R("")},  // a colon outside "write at" is an ordinary byte

    // Writing: the colon form.
    {"write at notes/today: hello", {.op = "write", .address = "notes/today", .text = "hello"}},
    {"Write At Home: Hello there", {.op = "write", .address = "Home", .text = "Hello there"}},
    {"write at home:  two spaces", {.op = "write", .address = "home", .text = " two spaces"}},
    {"write at home:", {.op = "write", .address = "home", .text = ""}},
    {"write at home:x", {.op = "write", .address = "home", .text = "x"}},
    {"write at a:b: c", {.op = "write", .address = "a", .text = "b: c"}},
    {"write at home: x\r\n", {.op = "write", .address = "home", .text = "x"}},
    {"  write\tat home :\tx \t", {.op = "write", .address = "home", .text = "\tx"}},
    {"write at home: a\tb  c", {.op = "write", .address = "home", .text = "a\tb  c"}},
    {"write at my home: x", R("")},
    {"write at : x", R("")},
    {"write to home: x", R("")},
    {"write at home", R("")},
    {"write at home now", R("")},

    // Reading and seeing.
    {"read notes/today", {.op = "read", .address = "notes/today"}},
    {"read Ünï/ÄB", {.op = "read", .address = "Ünï/ÄB"}},
    {"read a:b", {.op = "read", .address = "a:b"}},
    {"read", R("")},
    {"read a b", R("")},
    {"see the ledger", R("see_ledger")},
    {"see the LEDGER", R("see_ledger")},
    {"See The Ledgers", R("see_ledgers")},
    {"see the grants", R("see_grants")},
    {"see the ledger now", R("")},
    {"see a ledger", R("")},
    {"see the", R("")},

    // Bringing.
    {"bring the returned ledger", R("reunite")},
    {"BRING THE RETURNED LEDGER", R("reunite")},
    {"bring the returned ledger to x",
     {.op = "import", .address = "x", .path = "the returned ledger"}},
    {"bring ~/My Files/report.pdf to docs",
     {.op = "import", .address = "docs", .path = "~/My Files/report.pdf"}},
    {"bring a to b to c", {.op = "import", .address = "c", .path = "a to b"}},
    {"bring  a\t to  b", {.op = "import", .address = "b", .path = "a"}},
    {"bring a \t b TO c", {.op = "import", .address = "c", .path = "a \t b"}},
    {"bring to docs", R("")},
    {"bring a to", R("")},
    {"bring a b c", R("")},
    {"bring a to b c", R("")},

    // Entrusting and taking back.
    {"entrust writing at notes to bob", {.op = "entrust_write", .address = "notes", .who = "bob"}},
    {"Entrust Writing At Notes To Bob", {.op = "entrust_write", .address = "Notes", .who = "Bob"}},
    {"entrust reading notes to bob", {.op = "entrust_read", .address = "notes", .who = "bob"}},
    {"entrust writing notes to bob", R("")},
    {"entrust reading at notes to bob", R("")},
    {"entrust writing at notes for bob", R("")},
    {"take back the grant 0123abcd", {.op = "take_back", .id = "0123abcd"}},
    {"take back grant 0123abcd", R("")},
    {"take back the grant", R("")},
    {"ta\xE2\x84\xAA"
     "e back the grant x",
     R("")},  // a non-ASCII capital (the Kelvin sign) does not fold to "k"

    // Carrying.
    {"carry the bundle for alice", {.op = "carry_bundle", .who = "alice"}},
    {"carry the bundle for alice bob", R("")},
    {"carry the ledger to /media/stick/My Copy",
     {.op = "carry_ledger", .path = "/media/stick/My Copy"}},
    {"carry the ledger to  a\tb \t", {.op = "carry_ledger", .path = "a\tb"}},
    {"carry the ledger to", R("")},
    {"carry notes to the ledger",
     {.op = "carry_address", .address = "notes", .path = "the ledger"}},
    {"carry the to x", {.op = "carry_address", .address = "the", .path = "x"}},
    {"carry notes TO  out/dir ", {.op = "carry_address", .address = "notes", .path = "out/dir"}},
    {"carry notes to", R("")},
    {"carry notes into x", R("")},

    // The first word decides the family.
    {"take the ledger to x", R("")},
    {"see notes to x", R("")},
};

TEST(Grammar, Sentences) {
  for (const Case& c : cases) {
    // Tags every failure in this iteration with the quoted line, so blanks and control bytes in it
    // are visible.
    SCOPED_TRACE(Quote(c.line));
    auto got = parse(c.line);
    if (c.want.op.empty()) {
      // The streamed message is only evaluated when the assertion fails, which is when `got` holds
      // a value, so dereferencing it there is sound.
      ASSERT_FALSE(got.has_value()) << "op " << nameOf(got->op);
      // A refusal for any other reason than "not a sentence" fails the case.
      EXPECT_TRUE(Is(got.error(), errNotSentence));
      continue;
    }
    // ASSERT stops this case before `got` is dereferenced, and prints the parser's error text.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const wanted& want = c.want;
    EXPECT_EQ(nameOf(got->op), want.op);
    // Both sides go through `Quote` so a difference in blanks or control bytes shows in the
    // failure message.
    EXPECT_EQ(Quote(got->name), Quote(want.name));
    EXPECT_EQ(Quote(got->address), Quote(want.address));
    EXPECT_EQ(Quote(got->text), Quote(want.text));
    EXPECT_EQ(Quote(got->path), Quote(want.path));
    EXPECT_EQ(Quote(got->who), Quote(want.who));
    EXPECT_EQ(Quote(got->id), Quote(want.id));
    // The line exactly as given, blanks and line breaks included.
    EXPECT_EQ(Quote(got->sentence), Quote(c.line));
  }
}

// The printed and matched name of each operation must be unique and fixed to its position in `Op`.
TEST(Grammar, EveryOperationHasItsOneName) {
  // The names as they are printed and matched, in the order of Op.
  const std::vector<std::string_view> names = {
      "open_new",      "open",         "write",      "write_close",  "read",
      "see_ledger",    "see_ledgers",  "see_grants", "import",       "reunite",
      "entrust_write", "entrust_read", "take_back",  "carry_ledger", "carry_address",
      "carry_bundle",  "reconcile",    "close"};
  // Adding an `Op` without adding its name here makes the sizes differ and fails the test.
  ASSERT_EQ(names.size(), opCount);
  for (std::size_t i = 0; i < opCount; ++i) EXPECT_EQ(nameOf(static_cast<Op>(i)), names[i]);
  // One past the last operation has no name: `nameOf` gives the empty string rather than a
  // neighbour's name.
  EXPECT_EQ(nameOf(static_cast<Op>(opCount)), "");
}

TEST(Grammar, FoldFrameLowersOnlyAsciiLetters) {
  // The bytes just outside `'A'`–`'Z'` and `'a'`–`'z'` (`'@'`, `'['`, `'`'`, `'{'`) and the digits
  // are left alone.
  EXPECT_EQ(foldFrame("AZaz@[`{09"), "azaz@[`{09");
  // Multi-byte letters, the Kelvin sign among them, pass through unchanged even where Unicode
  // would fold them to ASCII.
  EXPECT_EQ(foldFrame("ÄÖ\xE2\x84\xAAİ"), "ÄÖ\xE2\x84\xAAİ");
  // Folding carries on past an embedded NUL rather than stopping at it.
  EXPECT_EQ(foldFrame("Ledger\0X"s), "ledger\0x"s);
  // `is` compares case-insensitively in both directions.
  EXPECT_TRUE(is(word{"LeDgEr"}, "ledger"));
  EXPECT_TRUE(is(word{"ledger"}, "LEDGER"));
  // A word that only starts with the keyword does not match it.
  EXPECT_FALSE(is(word{"ledgers"}, "ledger"));
  // Non-ASCII letters are not folded, so "Ä" and "ä" differ.
  EXPECT_FALSE(is(word{"Ä"}, "ä"));
}

TEST(DidYouMean, NearSlipsAreNamedAndFarOnesAreNot) {
  struct Case {
    const char* typed;
    const char* meant;  // "" when nothing is near
  };
  // Each suggestion is the full sentence nearest the typed line. A missing part is shown as a
  // placeholder such as `{text}` or `{name}`, and an empty meant value means nothing is close
  // enough to suggest.
  const Case cases[] = {
      {"raed notes", "read notes"},
      {"see ledger", "see the ledger"},
      {"See Grants", "see the grants"},
      {"opn the ledger big", "open the ledger big"},
      {"write at notes/x", "write at notes/x: {text}"},
      {"write at notes/x hello there", "write at notes/x: hello there"},
      {"open the ledger", "open the ledger {name}"},
      {"entrust writing notes/shared to alice", "entrust writing at notes/shared to alice"},
      {"take back grant 7c8c", "take back the grant 7c8c"},
      {"reconcle", "reconcile"},
      {"go on", ""},
      {"hello", ""},
      {"x", ""},
      {"write hello", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Every typed line must itself be no sentence, so a suggestion is never made for a line that
    // already parses. The empty line is exempted from this check.
    EXPECT_FALSE(parse(c.typed).has_value() && std::string_view(c.typed) != "") << c.typed;
    // The suggestion is compared as text, placeholders included.
    EXPECT_EQ(didYouMean(c.typed), c.meant) << c.typed;
  }
  // "raed" to "read" swaps two adjacent letters and counts as one edit. Plain
  // insert/delete/substitute distance would give 2 here.
  EXPECT_EQ(editDistance("raed", "read"), 1u);
  // A single missing letter is one insertion.
  EXPECT_EQ(editDistance("nots", "notes"), 1u);
  // From the empty string, the distance is the other string's length: 3 insertions.
  EXPECT_EQ(editDistance("", "abc"), 3u);
}

}  // namespace
}  // namespace vask::shell
