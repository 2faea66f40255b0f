// Canonical JSON: the one byte form of a value, the errors of what has none, and Marshal's
// refusal of text that an ordinary encoder would quietly mend.
#include "canon/canon.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vask::canon {
namespace {

std::string canon(std::string_view in) {
  auto out = Canon(AsBytes(in));
  if (!out) return "error: " + out.error().Text();
  return AsString(*out);
}

TEST(Canon, Rewrites) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"{ \"b\" : 1,\n \"a\" : [ true , null ] }", R"({"a":[true,null],"b":1})"},
      // Byte order of the keys: B (0x42), a (0x61), é (0xc3 0xa9).
      {R"({"é":1,"a":2,"B":3})", R"({"B":3,"a":2,"é":1})"},
      // Tab, quote, U+0001 escaped; é and the other non-ASCII characters raw; "/" raw.
      {"\"\\t\\\"\\u0001\\u00e9\"", "\"\\t\\\"\\u0001\xc3\xa9\""},
      {R"("\/<>&\u2028\u2029")", "\"/<>&\xe2\x80\xa8\xe2\x80\xa9\""},
      {R"("\b\f\n\r\u001f\u007f\\")", R"("\b\f\n\r\u001f)"
                                      "\x7f"
                                      R"(\\")"},
      // A surrogate pair becomes the four raw bytes of its character.
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      // Integers keep their text, whatever their size or sign.
      {"12345678901234567890123", "12345678901234567890123"},
      {"[-0,0,-12]", "[-0,0,-12]"},
      // The last of a repeated key is kept, in the place its key sorts to.
      {R"({"k":1,"a":0,"k":2})", R"({"a":0,"k":2})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {" \"x\" \n\t\r ", R"("x")"},
      {R"({"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(canon(c.in), c.want) << c.in;
  EXPECT_EQ(canon("{\"b\":1,\"a\":[true,null]}").size(), 23u);
}

TEST(Canon, Refuses) {
  struct Case {
    std::string in;
    const Error* is;  // nullptr: a reading error
    std::string text;
  } cases[] = {
      {"1.0", &errFloat, "canon: a float has no agreed spelling; use an integer: 1.0"},
      {"1e3", &errFloat, "canon: a float has no agreed spelling; use an integer: 1e3"},
      {"[1,1E3]", &errFloat, "canon: a float has no agreed spelling; use an integer: 1E3"},
      {"[1]]", &errTrailing, "canon: trailing bytes after the value"},
      {"{} }", &errTrailing, "canon: trailing bytes after the value"},
      {"1 2", &errTrailing, "canon: trailing bytes after the value"},
      {"\"\xff\"", &errNotUTF8, "canon: a string must be valid UTF-8"},
      {"\"\xed\xa0\x80\"", &errNotUTF8, "canon: a string must be valid UTF-8"},
      {"\"\xc0\xaf\"", &errNotUTF8, "canon: a string must be valid UTF-8"},
      // Lone surrogates written as escapes are not characters either.
      {R"("\ud800")", &errNotUTF8, "canon: a string must be valid UTF-8"},
      {R"("\udc00x")", &errNotUTF8, "canon: a string must be valid UTF-8"},
      {R"({"\ud800\u0041":1})", &errNotUTF8, "canon: a string must be valid UTF-8"},
      {"", nullptr, ""},
      {"   ", nullptr, ""},
      {"[1,]", nullptr, ""},
      // A number ends at its first digit when that is 0; the rest is not part of it.
      {"01", &errTrailing, "canon: trailing bytes after the value"},
      {"+1", nullptr, ""},
      {"-", nullptr, ""},
      {"1.", nullptr, ""},
      {"\"a\tb\"", nullptr, ""},
      {R"("\x")", nullptr, ""},
      {R"("\u12")", nullptr, ""},
      {"{\"a\" 1}", nullptr, ""},
      {"{1:2}", nullptr, ""},
      {"nul", nullptr, ""},
      {"[", nullptr, ""},
      {"\"abc", nullptr, ""},
  };
  for (const Case& c : cases) {
    auto out = Canon(AsBytes(c.in));
    ASSERT_FALSE(out.has_value()) << c.in;
    if (c.is == nullptr) {
      EXPECT_TRUE(Is(out.error(), errSyntax)) << c.in << ": " << out.error().Text();
    } else {
      EXPECT_TRUE(Is(out.error(), *c.is)) << c.in << ": " << out.error().Text();
      EXPECT_EQ(out.error().Text(), c.text) << c.in;
    }
  }
}

TEST(Canon, NestingIsBounded) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_EQ(canon(ok), ok);
  std::string deep(200000, '[');
  auto out = Canon(AsBytes(deep));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), errSyntax));
}

TEST(Canon, IsAFixedPoint) {
  for (std::string in :
       {R"({"z":[1,{"y":"\u0000\"","x":null}],"a":false})", R"([{"é":"é","e":"\n"},-0,"\/"])"}) {
    std::string once = canon(in);
    EXPECT_EQ(canon(once), once);
  }
}

struct Record {
  std::string name;
  std::uint64_t count = 0;
  double ratio = 0;
  std::vector<std::string> tags;
};
void to_json(nlohmann::json& j, const Record& r) {
  j = nlohmann::json{{"name", r.name}, {"count", r.count}, {"ratio", r.ratio}, {"tags", r.tags}};
}

TEST(Marshal, Records) {
  Record r{"é\t", 18446744073709551615ull, 3, {"b", "a"}};
  auto out = Marshal(r);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(
      AsString(*out),
      "{\"count\":18446744073709551615,\"name\":\"é\\t\",\"ratio\":3,\"tags\":[\"b\",\"a\"]}");

  // A text field with a bad byte is refused rather than mended, wherever it sits.
  for (Record bad : {Record{"\xff"}, Record{"ok", 0, 0, {"x", "\xc3"}}}) {
    auto o = Marshal(bad);
    ASSERT_FALSE(o.has_value());
    EXPECT_TRUE(Is(o.error(), errNotUTF8));
  }
  nlohmann::json badKey = {{"\xfe", 1}};
  auto o = Marshal(badKey);
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(Is(o.error(), errNotUTF8));

  // Floats pass only when the encoder would write them without fraction or exponent.
  struct Case {
    double d;
    std::string want;  // empty: the float error
  } cases[] = {{3, "3"},  {-0.0, "-0"}, {1e20, "100000000000000000000"},
               {1.5, ""}, {1e21, ""},   {1e-7, ""}};
  for (const Case& c : cases) {
    auto m = Marshal(nlohmann::json(c.d));
    if (c.want.empty()) {
      ASSERT_FALSE(m.has_value()) << c.d;
      EXPECT_TRUE(Is(m.error(), errFloat)) << m.error().Text();
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_EQ(AsString(*m), c.want);
    }
  }
  auto f = Marshal(nlohmann::json(1.5));
  EXPECT_EQ(f.error().Text(), "canon: a float has no agreed spelling; use an integer: 1.5");
  f = Marshal(nlohmann::json(1e21));
  EXPECT_EQ(f.error().Text(), "canon: a float has no agreed spelling; use an integer: 1e+21");
}

}  // namespace
}  // namespace vask::canon
