/*
 * Checks the text-layout helpers against fixed tables. It covers rune cell counts, string widths,
 * escaping of control and invalid bytes, and the line operations truncate, pad, fit, frame and
 * beside. A line is a list of spans, each holding text, a role and a bold flag. Most cases compare
 * whole lines, so the role and bold flag each piece keeps are checked along with its text.
 */
#include "tui/render.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vask::tui {
namespace {

// Control characters, combining marks and zero-width or bidi format characters take no cell, and
// wide and fullwidth ranges take two. Each neighbouring pair, such as 0x115F/0x1160 or
// 0xD7A3/0xD7A4, pins one edge of a range.
TEST(Render, Cells) {
  struct Case {
    char32_t r;
    int want;
  } cases[] = {
      {U'a', 1},    {U' ', 1},   {0x0000, 0},  {0x0001, 0},  {0x001B, 0},  {0x007F, 0},
      {0x0085, 0},  {0x009F, 0}, {0x00A0, 1},  {0x00E9, 1},  {0x0301, 0},  {0x20DD, 0},
      {0x200B, 0},  {0xFEFF, 0}, {0x202E, 0},  {0x754C, 2},  {0x1F600, 2}, {0x303F, 1},
      {0x303E, 2},  {0x3040, 2}, {0x1100, 2},  {0x115F, 2},  {0x1160, 1},  {0x2329, 2},
      {0x232A, 2},  {0x232B, 1}, {0xAC00, 2},  {0xD7A3, 2},  {0xD7A4, 1},  {0xFF01, 2},
      {0xFF61, 1},  {0xFFE6, 2}, {0x1F2FF, 1}, {0x1FAFF, 2}, {0x20000, 2}, {0x3FFFD, 2},
      {0x3FFFE, 1}, {0xFFFD, 1}, {0x2E80, 2},  {0xA4CF, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(cells(c.r), c.want) << std::hex << "U+" << uint32_t(c.r);
}

TEST(Render, Width) {
  EXPECT_EQ(width(""), 0);
  EXPECT_EQ(width("abc"), 3);
  // A wide rune plus an ASCII letter is 2 + 1 = 3 cells; in the next case the combining acute adds
  // nothing.
  EXPECT_EQ(width("界a"), 3);
  EXPECT_EQ(width("e\u0301"), 1);
  EXPECT_EQ(width("\xff\xfe"), 2);  // invalid bytes count as U+FFFD, one cell each
  EXPECT_EQ(width("╭─ ◇ …"), 6);
  line l{{span{"ab", rolePlain, false}, span{"界", roleAccent, true}}};
  EXPECT_EQ(l.width(), 4);
}

TEST(Render, RepeatAndCountOf) {
  EXPECT_EQ(repeat("─", 3), "───");
  EXPECT_EQ(repeat("ab", 0), "");
  EXPECT_EQ(repeat("ab", -2), "");
  // countOf adds "s" for every count except exactly 1, including 0 and negatives, and pluralises
  // only the last word of a multi-word noun.
  EXPECT_EQ(countOf(1, "head"), "1 head");
  EXPECT_EQ(countOf(0, "head"), "0 heads");
  EXPECT_EQ(countOf(2, "more line"), "2 more lines");
  EXPECT_EQ(countOf(-1, "byte"), "-1 bytes");
  EXPECT_EQ(countOf(1000000, "byte"), "1000000 bytes");
}

TEST(Render, InlineText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb\tc\x1b[31m", "a\\nb\\tc\\x1b[31m"},
      {"cr\r", "cr\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"\u202Eevil", "\\u202eevil"},
      {"\u2066\u2069\u202A", "\\u2066\\u2069\\u202a"},
      {"c1\u0085\u009b", "c1\\u0085\\u009b"},
      {"bad\xff", "bad\uFFFD"},
      {"\xe2\x82", "\uFFFD\uFFFD"},  // a cut sequence: each byte on its own
      {"\uFFFD", "\uFFFD"},
      {"back\\slash", "back\\slash"},
      {"界 é \u200B 😀", "界 é \u200B 😀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inlineText(c.in), c.want) << c.in;
    // A second pass must change nothing; backslashes are left alone and every escape written is
    // made of printable characters.
    EXPECT_EQ(inlineText(inlineText(c.in)), inlineText(c.in)) << "not stable: " << c.in;
  }
}

TEST(Render, ConstructorsEscape) {
  // The span and line constructors run their text through the same escaping, so a newline becomes
  // a backslash and an n.
  EXPECT_EQ(s("a\nb", roleAccent), (span{"a\\nb", roleAccent, false}));
  EXPECT_EQ(sb("x\ty", roleCaution), (span{"x\\ty", roleCaution, true}));
  EXPECT_EQ(text("t\r"), (line{{span{"t\\r", rolePlain, false}}}));
  EXPECT_EQ(tint("t", roleMuted), (line{{span{"t", roleMuted, false}}}));
  EXPECT_EQ(strong("t", roleLineage), (line{{span{"t", roleLineage, true}}}));
  line l = text("a").with({s("b", roleAccent), sb("c", roleWaiting)});
  EXPECT_EQ(l, (line{{span{"a", rolePlain, false}, span{"b", roleAccent, false},
                      span{"c", roleWaiting, true}}}));
  const line base = text("a");
  EXPECT_EQ(base.with({s("b", rolePlain)}).spans.size(), 2u);
  EXPECT_EQ(base.spans.size(), 1u);  // the const form leaves the line alone
}

// The ellipsis is muted and not bold, even when it follows a bold span.
const span kEll{"…", roleMuted, false};

// The ellipsis takes one of the n cells. At n=9, "abcde" plus "fgh" fill 8 cells and the ellipsis
// makes 9. At n=6 the cut falls on the span boundary and leaves no empty span. With spans "ab",
// "界" and "c" at n=4, the 3-cell budget skips the wide rune but still takes "c". A rune that does
// not fit inside a span drops the rest of that span.
TEST(Render, Truncate) {
  const line ten{{span{"abcde", roleAccent, true}, span{"fghij", roleSettled, false}}};
  struct Case {
    const char* name;
    line in;
    int n;
    line want;
  } cases[] = {
      {"exact width keeps the line", ten, 10, ten},
      {"wider keeps the line", ten, 40, ten},
      {"one short", ten, 9,
       line{{span{"abcde", roleAccent, true}, span{"fgh", roleSettled, false}, kEll}}},
      {"cut in the first span", ten, 4, line{{span{"abc", roleAccent, true}, kEll}}},
      {"cut at a span boundary", ten, 6, line{{span{"abcde", roleAccent, true}, kEll}}},
      {"one cell", ten, 1, line{{kEll}}},
      {"zero", ten, 0, line{}},
      {"negative", ten, -3, line{}},
      {"wide rune skipped, later span still fits",
       line{{span{"ab", rolePlain, false}, span{"界", roleAccent, false},
             span{"c", roleCaution, true}}},
       4, line{{span{"ab", rolePlain, false}, span{"c", roleCaution, true}, kEll}}},
      {"wide rune ends its span",
       line{{span{"ab", rolePlain, false}, span{"界c", roleAccent, false}}}, 4,
       line{{span{"ab", rolePlain, false}, kEll}}},
      {"combining marks stay with their letter",
       line{{span{"e\u0301e\u0301e\u0301", rolePlain, false}}}, 2,
       line{{span{"e\u0301", rolePlain, false}, kEll}}},
      {"ellipsis is muted even after a bold span", line{{span{"WARNING", roleCaution, true}}}, 5,
       line{{span{"WARN", roleCaution, true}, kEll}}},
  };
  for (const Case& c : cases) {
    line got = c.in.truncate(c.n);
    EXPECT_EQ(got, c.want) << c.name << ": got \"" << got.plain() << "\"";
    // Zero or negative n gives an empty line.
    EXPECT_LE(got.width(), std::max(c.n, 0)) << c.name;
  }
}

TEST(Render, Pad) {
  line p = line{}.pad(5);
  EXPECT_EQ(p.plain(), "     ");
  EXPECT_EQ(p.width(), 5);
  line five = text("abcde");
  line q = five.pad(5);
  ASSERT_EQ(q.spans.size(), 2u);
  EXPECT_EQ(q.spans[1], (span{"", rolePlain, false}));  // the filler is there even when empty
  // pad truncates first, then fills. "界界界" at 4 keeps one wide rune and the ellipsis (3 cells,
  // since a second rune would need 4 before the ellipsis), then one filler space.
  EXPECT_EQ(text("abcdefgh").pad(5).plain(), "abcd…");
  EXPECT_EQ(text("界界界").pad(4).plain(), "界… ");  // a wide rune that does not fit leaves a gap
  EXPECT_EQ(text("ab").pad(0).width(), 0);
  EXPECT_EQ(text("ab").pad(-1).width(), 0);
}

TEST(Render, Fit) {
  std::vector<line> three{text("a"), text("b"), text("c")};
  // fit cuts the list to n lines or appends empty text lines up to n.
  EXPECT_EQ(fit(three, 2), (std::vector<line>{text("a"), text("b")}));
  EXPECT_EQ(fit(three, 3), three);
  auto five = fit(three, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_EQ(five[4], text(""));
  EXPECT_TRUE(fit(three, 0).empty());
  EXPECT_TRUE(fit(three, -4).empty());
}

// Reduces each line to its plain text so whole screens compare as strings.
std::vector<std::string> plains(const std::vector<line>& ls) {
  std::vector<std::string> out;
  for (const line& l : ls) out.push_back(l.plain());
  return out;
}

// Body lines get w-4 cells, so at 9 "界界界" becomes "界界…". At w=31 the top is "╭─ " (3) + title (8)
// + " " + 18 dashes + "╮". At w=8 the title gets 8-3-2 = 3 cells, hence "ST…". At w=3 each line is
// simply cut to three cells.
TEST(Render, Frame) {
  struct Case {
    const char* name;
    std::string title;
    std::vector<line> body;
    int w;
    std::vector<std::string> want;
  } cases[] = {
      {"standing at 31",
       "STANDING",
       {text("x")},
       31,
       {"╭─ STANDING ──────────────────╮", "│ x                           │",
        "╰─────────────────────────────╯"}},
      {"title cut at 8", "STANDING", {}, 8, {"╭─ ST… ╮", "╰──────╯"}},
      {"title exactly fits", "ABC", {text("toolong")}, 8, {"╭─ ABC ╮", "│ too… │", "╰──────╯"}},
      {"title escaped", "a\nb", {}, 12, {"╭─ a\\nb ───╮", "╰──────────╯"}},
      {"tiny width", "VASK", {text("x")}, 3, {"╭─…", "│ …", "╰─╯"}},
      {"wide runes in the body", "T", {text("界界界")}, 9, {"╭─ T ───╮", "│ 界界… │", "╰───────╯"}},
  };
  for (const Case& c : cases) {
    auto got = frame(c.title, roleLineage, c.body, c.w);
    EXPECT_EQ(plains(got), c.want) << c.name;
    for (const line& l : got) EXPECT_EQ(l.width(), std::max(c.w, 0)) << c.name << ": " << l.plain();
  }
  // Styles of the top line: muted corners, the title bold in the given role.
  auto top = frame("STANDING", roleLineage, {}, 31)[0];
  ASSERT_GE(top.spans.size(), 3u);
  EXPECT_EQ(top.spans[0], (span{"╭─ ", roleMuted, false}));
  EXPECT_EQ(top.spans[1], (span{"STANDING", roleLineage, true}));
  EXPECT_EQ(top.spans[2].role, roleMuted);
  EXPECT_EQ(top.spans[2].text, " ──────────────────╮");  // 18 dashes
  auto cut = frame("STANDING", roleLineage, {}, 8)[0];
  EXPECT_EQ(cut.spans[1], (span{"ST…", roleLineage, true}));
}

TEST(Render, Beside) {
  std::vector<line> left{text("L1"), text("L2")};
  std::vector<line> right{text("r1"), text("r2"), text("r3"), text("r4"), text("r5")};
  // Each block is padded to its own width and joined by the gap. "L1" to 4, one space and "r1" to
  // 3 give "L1   r1 ". The shorter side gets blank rows up to the taller side's height.
  auto got = beside(left, 4, right, 3, 1);
  EXPECT_EQ(plains(got),
            (std::vector<std::string>{"L1   r1 ", "L2   r2 ", "     r3 ", "     r4 ", "     r5 "}));
  auto rightShort = beside(right, 3, left, 2, 0);
  EXPECT_EQ(plains(rightShort),
            (std::vector<std::string>{"r1 L1", "r2 L2", "r3   ", "r4   ", "r5   "}));
  // A negative gap acts as none: "too…" (4) plus an empty side padded to 2 gives 6 cells.
  EXPECT_EQ(plains(beside(std::vector<line>{text("toolong")}, 4, {}, 2, -1)),
            (std::vector<std::string>{"too…  "}));
  EXPECT_TRUE(beside({}, 3, {}, 3, 1).empty());
}

}  // namespace
}  // namespace vask::tui
