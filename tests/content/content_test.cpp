// Content descriptors, extensions and blob paths; tree paths and tree documents.
#include "content/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "content/tree.h"
#include "crypto/hash.h"

namespace vask::content {
namespace {

// Builds the expected ID straight from SHA-256, without the code under test.
frame::ID hashOf(std::string_view s) {
  frame::ID id;
  id.b = crypto::Sha256(AsBytes(s));
  return id;
}

TEST(Descriptor, NewEncodeDecode) {
  // The hash of no bytes is the well-known SHA-256 of the empty input.
  auto d = New({}, "text/plain");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Hash.String(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(d->Size, 0u);
  auto enc = d->Encode();
  ASSERT_TRUE(enc.has_value());
  auto fields = frame::DecodeFields(*enc);
  ASSERT_TRUE(fields.has_value());
  // Encode writes three fields, and the size field is 8 bytes wide even when the size is zero.
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[1].tag, kTagSize);
  EXPECT_EQ((*fields)[1].value, Bytes(8, 0));

  auto big = New(AsBytes("hello"), "image/png");
  ASSERT_TRUE(big.has_value());
  // Every byte of this size differs, so bytes written in the wrong order in the 8-byte field would
  // not decode to the same value. Decode does not check the size against any content.
  big->Size = 0x0102030405060708ull;
  auto back = Decode(*big->Encode());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Hash, big->Hash);
  EXPECT_EQ(back->Size, 0x0102030405060708ull);
  EXPECT_EQ(back->MediaType, "image/png");
}

// The media type must be 1 to 64 bytes of printable ASCII with no space. Input that is not UTF-8
// gets its own message, while valid UTF-8 outside ASCII fails as not printable.
TEST(Descriptor, Checks) {
  struct Case {
    std::string media;
    std::string text;  // empty: accepted
  } cases[] = {
      {"text/plain", ""},
      {std::string(64, 'a'), ""},
      {"", "content: bad descriptor: media type length (0)"},
      {std::string(65, 'a'), "content: bad descriptor: media type length (65)"},
      {"text/plain; charset=utf-8", "content: bad descriptor: media type must be printable ASCII"},
      {"text/pl\xc3\xa4in", "content: bad descriptor: media type must be printable ASCII"},
      {"text/\xff", "content: bad descriptor: media type is not valid UTF-8"},
      {"a\x7f", "content: bad descriptor: media type must be printable ASCII"},
  };
  for (const Case& c : cases) {
    auto d = New(AsBytes("x"), c.media);
    if (c.text.empty()) {
      EXPECT_TRUE(d.has_value()) << c.media;
      continue;
    }
    ASSERT_FALSE(d.has_value()) << c.media;
    EXPECT_TRUE(Is(d.error(), errBadDescriptor));
    EXPECT_EQ(d.error().Text(), c.text);
  }
  // A hash of all zero bytes counts as no hash, and Encode refuses it.
  Descriptor zero{frame::ID{}, 1, "text/plain"};
  auto e = zero.Encode();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Text(), "content: bad descriptor: no hash");
}

TEST(Descriptor, DecodeRefuses) {
  frame::ID h = hashOf("x");
  Bytes hash(h.b.begin(), h.b.end());
  struct Case {
    frame::Fields fields;
    std::string text;
  } cases[] = {
      {{{1, hash}, {2, Bytes(8, 0)}}, "content: bad descriptor: a required field is missing"},
      {{{1, hash}, {2, Bytes(7, 0)}, {3, ToBytes("a/b")}},
       "content: bad descriptor: size field must be 8 bytes"},
      {{{1, Bytes(31, 1)}, {2, Bytes(8, 0)}, {3, ToBytes("a/b")}},
       "content: bad descriptor: hash size"},
      {{{1, hash}, {2, Bytes(8, 0)}, {3, ToBytes("a/b")}, {4, ToBytes("x")}},
       "content: bad descriptor: unknown field (tag=4)"},
      {{{1, Bytes(32, 0)}, {2, Bytes(8, 0)}, {3, ToBytes("a/b")}},
       "content: bad descriptor: no hash"},
      {{{1, hash}, {2, Bytes(8, 0)}, {3, ToBytes("a b")}},
       "content: bad descriptor: media type must be printable ASCII"},
  };
  for (const Case& c : cases) {
    auto raw = frame::EncodeFields(c.fields);
    ASSERT_TRUE(raw.has_value());
    auto d = Decode(*raw);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_TRUE(Is(d.error(), errBadDescriptor));
    EXPECT_EQ(d.error().Text(), c.text);
  }
  // Errors of the field list pass through unchanged.
  auto d = Decode(AsBytes("\x01"));
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(Is(d.error(), errBadDescriptor));
}

TEST(Descriptor, Verify) {
  auto d = New(AsBytes("0123456789a"), "text/plain");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->Verify(AsBytes("0123456789a")).has_value());
  // The size is reported first, even though the hash differs too.
  auto v = d->Verify(AsBytes("0123456789"));
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), errBadDescriptor));
  EXPECT_EQ(v.error().Text(), "content: bad descriptor: size 10, want 11");
  v = d->Verify(AsBytes("0123456789b"));
  ASSERT_FALSE(v.has_value());
  // A hash mismatch is reported using the Short forms of both hashes.
  EXPECT_EQ(v.error().Text(), Sprintf("content: bad descriptor: hash %s, want %s",
                                      hashOf("0123456789b").Short(), d->Hash.Short()));
}

// Known types map to fixed extensions. Any other type takes the text after its '+' if it has one,
// or else its subtype, with a dot in front: "a/b+" gives "." and "x/.." gives "...". A missing or
// empty subtype, or a suffix holding "/", gives ".bin".
TEST(Descriptor, ExtensionAndBlobPath) {
  struct Case {
    std::string media, ext;
  } cases[] = {
      {"text/plain", ".txt"},
      {"text/markdown", ".md"},
      {"application/json", ".json"},
      {"image/png", ".png"},
      {"application/octet-stream", ".octet-stream"},
      {"image/svg+xml", ".xml"},
      {"application/vnd.vask.tree+json", ".json"},
      {"text/", ".bin"},
      {"plain", ".bin"},
      {"a/b+", "."},
      {"x/..", "..."},
      // A suffix holding "/" could never be one file name.
      {"x/y/../../../../etc/z", ".bin"},
      {"x/a+b/c", ".bin"},
      {"x//", ".bin"},
  };
  for (const Case& c : cases) {
    Descriptor d{hashOf("x"), 1, c.media};
    EXPECT_EQ(d.Extension(), c.ext) << c.media;
  }
  // BlobPath puts the blob in the folder named after the hash's first byte ("ab"), then uses the
  // other 62 hex digits plus the extension as the file name.
  Descriptor d{{}, 3, "text/markdown"};
  d.Hash.b[0] = 0xab;
  d.Hash.b[1] = 0xcd;
  std::string hex = d.Hash.String();
  EXPECT_EQ(BlobPath("/lib/root", d), "/lib/root/ab/" + hex.substr(2) + ".md");
  EXPECT_EQ(hex.substr(2, 2), "cd");
  EXPECT_EQ(hex.size() - 2, 62u);
}

TEST(Tree, Paths) {
  // A path may be up to 4096 bytes. Segments such as "..a" or "b.." are allowed; only exact "."
  // and ".." are refused.
  for (std::string ok :
       std::vector<std::string>{"a", "a/b", "a/b.txt", "é/..a/b..", std::string(4096, 'x')}) {
    EXPECT_TRUE(ValidTreePath(ok).has_value()) << ok;
  }
  struct Case {
    std::string path, text;
  } cases[] = {
      {"", "content: bad descriptor: tree path length"},
      {std::string(4097, 'x'), "content: bad descriptor: tree path length"},
      {"a\xff", "content: bad descriptor: tree path is not valid UTF-8"},
      {"/a", "content: bad descriptor: tree path must be relative with \"/\" (\"/a\")"},
      {"a\\b", "content: bad descriptor: tree path must be relative with \"/\" (\"a\\\\b\")"},
      {"a//b", "content: bad descriptor: tree path segment \"\""},
      {"a/", "content: bad descriptor: tree path segment \"\""},
      {"./a", "content: bad descriptor: tree path segment \".\""},
      {"a/..", "content: bad descriptor: tree path segment \"..\""},
      {"..", "content: bad descriptor: tree path segment \"..\""},
  };
  for (const Case& c : cases) {
    auto st = ValidTreePath(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_TRUE(Is(st.error(), errBadDescriptor));
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

// Builds an entry whose size and hash come from the given content, leaving the last field empty.
TreeEntry entry(std::string path, std::string content) {
  return TreeEntry{std::move(path), content.size(), hashOf(content), ""};
}

TEST(Tree, EncodeIsCanonicalAndSorted) {
  // The entries are given out of order, and one path holds a quote that the JSON output must
  // escape.
  std::vector<TreeEntry> entries{entry("b", "bee"), entry("a/c\"d", ""), entry("a.txt", "x")};
  auto doc = EncodeTree(entries);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // The caller's list keeps its order.
  EXPECT_EQ(entries[0].Path, "b");
  // The output is keyed in sorted order with no whitespace. Entries are sorted by path bytes, and
  // "a.txt" comes before "a/c\"d" because '.' sorts before '/'.
  std::string want = "{\"entries\":[{\"hash\":\"" + hashOf("x").String() +
                     "\",\"path\":\"a.txt\",\"size\":1},{\"hash\":\"" + hashOf("").String() +
                     "\",\"path\":\"a/c\\\"d\",\"size\":0},{\"hash\":\"" + hashOf("bee").String() +
                     "\",\"path\":\"b\",\"size\":3}],\"vask_tree\":1}";
  EXPECT_EQ(AsString(*doc), want);

  auto tree = DecodeTree(*doc);
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_EQ(tree->Version, 1);
  ASSERT_EQ(tree->Entries.size(), 3u);
  EXPECT_EQ(tree->Entries[1].Path, "a/c\"d");
  EXPECT_EQ(tree->Entries[2].Hash, hashOf("bee"));
  EXPECT_EQ(tree->Entries[2].Size, 3u);

  auto empty = EncodeTree({});
  ASSERT_TRUE(empty.has_value());
  // An empty list is written as null, and decoding that null gives no entries.
  EXPECT_EQ(AsString(*empty), R"({"entries":null,"vask_tree":1})");
  auto none = DecodeTree(*empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Entries.empty());
}

TEST(Tree, EncodeRefuses) {
  auto dup = EncodeTree({entry("a", "1"), entry("a", "2")});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Text(), "content: bad descriptor: duplicate tree path \"a\"");
  auto bad = EncodeTree({entry("ok", "1"), entry("a/../b", "2")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "content: bad descriptor: tree path segment \"..\"");
  // The 100001 default entries all have empty paths, yet the count error is the one reported, so
  // the limit is checked before any path.
  std::vector<TreeEntry> many(kMaxTreeEntries + 1);
  auto over = EncodeTree(many);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "content: bad descriptor: 100001 entries, limit 100000");
}

TEST(Tree, DecodeRefusesAndTolerates) {
  const std::string h = hashOf("x").String();
  auto doc = [&](std::string entries, std::string version = "1") {
    return "{\"entries\":" + entries + ",\"vask_tree\":" + version + "}";
  };
  // The entry's keys are written out of canonical order on purpose; decoding must not depend on
  // key order.
  auto one = [&](std::string path, std::string hash = "") {
    return "{\"path\":\"" + path + "\",\"size\":1,\"hash\":\"" + (hash.empty() ? h : hash) + "\"}";
  };
  struct Case {
    std::string doc;
    // Errors are matched only on their prefix, since the JSON parser adds detail after it.
    std::string text;  // a prefix of the error; empty: accepted
  } cases[] = {
      // Not canonical, with keys it does not know and a repeated key: still a tree.
      {" {\"vask_tree\":1, \"note\":{\"deep\":[1,2,{\"x\":null}]},\n \"entries\":[" + one("a") +
           "," + one("b") + "]} ",
       ""},
      {doc("[" + one("a") + "]", "2"), "content: bad descriptor: unknown tree version 2"},
      {"{\"entries\":null}", "content: bad descriptor: unknown tree version 0"},
      {doc("[" + one("b") + "," + one("a") + "]"),
       "content: bad descriptor: tree entries not sorted and unique"},
      {doc("[" + one("a") + "," + one("a") + "]"),
       "content: bad descriptor: tree entries not sorted and unique"},
      {doc("[" + one("a", "abcd0123") + "]"),
       "content: bad descriptor: entry hash: id: bad length (8, want 64)"},
      {doc("[" + one("../x") + "]"), "content: bad descriptor: tree path segment \"..\""},
      {doc("[" + one("/etc/x") + "]"), "content: bad descriptor: tree path must be relative"},
      {doc("[{\"size\":1,\"hash\":\"" + h + "\"}]"), "content: bad descriptor: tree path length"},
      {doc("[{\"path\":\"a\",\"size\":-1,\"hash\":\"" + h + "\"}]"),
       "content: bad descriptor: \"size\" must be"},
      {doc("[{\"path\":\"a\",\"size\":1.5,\"hash\":\"" + h + "\"}]"),
       "content: bad descriptor: \"size\" must be"},
      {doc("[{\"path\":[\"a\"],\"size\":1,\"hash\":\"" + h + "\"}]"),
       "content: bad descriptor: cannot read an array as \"path\""},
      {doc("{}"), "content: bad descriptor: cannot read an object as \"entries\""},
      {doc("[[]]"), "content: bad descriptor: cannot read an array as a tree entry"},
      {"[]", "content: bad descriptor: cannot read an array as a tree"},
      {doc("[" + one("a") + "]") + "x", "content: bad descriptor: [json.exception.parse_error"},
      {doc("[" + one("a\xff") + "]"), "content: bad descriptor: [json.exception.parse_error"},
      {doc("[" + one("\\ud800") + "]"), "content: bad descriptor: [json.exception.parse_error"},
      {"", "content: bad descriptor: [json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    auto t = DecodeTree(AsBytes(c.doc));
    if (c.text.empty()) {
      ASSERT_TRUE(t.has_value()) << c.doc << ": " << t.error().Text();
      // The one accepted document carries two entries.
      EXPECT_EQ(t->Entries.size(), 2u);
      continue;
    }
    ASSERT_FALSE(t.has_value()) << c.doc;
    EXPECT_TRUE(Is(t.error(), errBadDescriptor)) << t.error().Text();
    EXPECT_EQ(t.error().Text().substr(0, c.text.size()), c.text) << c.doc;
  }
}

// A name cannot be a file and a folder at once: a tree that says so could never be carried
// out, so neither side of the tree document lets one through. The pair may lie apart in byte
// order ("a", "a-x", "a/b"), since several bytes sort before "/".
TEST(Tree, NoPathIsAlsoAFolder) {
  struct Case {
    // Listed in byte order, so each document also passes the sorting check and reaches the
    // file-and-folder check.
    std::vector<std::string> paths;  // in byte order
    std::string text;                // the error; empty: accepted
  } cases[] = {
      {{"a", "a/b"},
       R"(content: bad descriptor: tree path "a" is a file and also the folder of "a/b")"},
      {{"a", "a-x", "a.y", "a/b"},
       R"(content: bad descriptor: tree path "a" is a file and also the folder of "a/b")"},
      {{"a/b", "a/b c", "a/b/c/d"},
       R"(content: bad descriptor: tree path "a/b" is a file and also the folder of "a/b/c/d")"},
      {{"x", "y/z", "y/z/\\u0001"},
       R"(content: bad descriptor: tree path "y/z" is a file and also the folder of "y/z/\x01")"},
      {{"a-", "a.b/c", "a/b", "ab/c"}, ""},
      {{"a/b", "a/bc", "a/c/b"}, ""},
  };
  for (const Case& c : cases) {
    std::string doc = "{\"entries\":[";
    std::vector<TreeEntry> entries;
    for (const std::string& p : c.paths) {
      if (!entries.empty()) doc += ',';
      doc += "{\"hash\":\"" + hashOf(p).String() + "\",\"path\":\"" + p + "\",\"size\":1}";
      std::string plain = p == "y/z/\\u0001" ? std::string("y/z/\x01") : p;
      entries.push_back(entry(plain, "x"));
    }
    doc += "],\"vask_tree\":1}";
    auto t = DecodeTree(AsBytes(doc));
    auto e = EncodeTree(entries);
    if (c.text.empty()) {
      EXPECT_TRUE(t.has_value()) << doc << ": " << t.error().Text();
      EXPECT_TRUE(e.has_value()) << doc << ": " << e.error().Text();
      continue;
    }
    ASSERT_FALSE(t.has_value()) << doc;
    EXPECT_TRUE(Is(t.error(), errBadDescriptor));
    EXPECT_EQ(t.error().Text(), c.text);
    ASSERT_FALSE(e.has_value()) << doc;
    EXPECT_EQ(e.error().Text(), c.text);
  }
}

TEST(Tree, DecodeCountsEveryEntryButKeepsFewer) {
  std::string d = "{\"vask_tree\":1,\"entries\":[";
  // The array holds 100001 nulls. None of them is a valid entry, yet the error is "too many
  // entries", so the whole array is counted before any element is read.
  for (std::size_t i = 0; i <= kMaxTreeEntries; ++i) d += i == 0 ? "null" : ",null";
  d += "]}";
  auto t = DecodeTree(AsBytes(d));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "content: bad descriptor: too many entries");
}

}  // namespace
}  // namespace vask::content
