/*
 * Tests a carrier: a descriptor file, vask.json, that holds KDF parameters, an anchor and a sealed
 * block, together with the .vask object and reference tree. A passphrase-derived PBKDF2 key opens
 * the sealed block with AES-GCM, using the anchor text as associated data. Create writes the
 * descriptor, Open reads it back and SetSecrets rewrites it. Each fixture test builds fresh FS
 * stores over one temporary directory, so every Open sees only what reached disk. All of them
 * share one FaultDisk, which the failure tests arm. CarrierTestPeer exposes the private keys so
 * tests can compare masters and check that Close wipes them.
 */
#include "carrier/carrier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/faultdisk.h"
#include "base/format.h"
#include "carrier/block.h"
#include "carrier/peer.h"
#include "carrier/tempdir.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/random.h"
#include "support/disk.h"

namespace vask::carrier {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;
using Peer = CarrierTestPeer;

// A low round count keeps each key derivation cheap in tests; RoundsFor falls back to 600000 when
// no usable count is given.
constexpr std::int64_t kRounds = 1000;
// The loop over refused descriptors checks that no error text ever contains this passphrase.
constexpr std::string_view kPass = "correct horse battery staple";

// Byte i of the anchor is 0xa0 + i (byte 0 is 0xa0, byte 1 is 0xa1), so the anchor text written
// into the descriptor is the same on every run and the layout test can spell it out.
ID TestAnchor() {
  ID id;
  for (std::size_t i = 0; i < id.b.size(); ++i) id.b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return id;
}

// The mix covers long keys, a short text value, an empty value and a non-ASCII name, so the layout
// test sees byte-order sorting and an empty Base64 string.
Secrets SomeSecrets() {
  Secrets s;
  s["root"] = crypto::Secret(Bytes(64, 0x11));
  s["key:alice"] = crypto::Secret(Bytes(64, 0x22));
  s["authority:alice"] = crypto::Secret(ToBytes("grant frame bytes"));
  s["z"] = crypto::Secret(Bytes{});
  s["\xc3\xa9"] = crypto::Secret(Bytes{1, 2, 3});  // sorts after "z" byte-wise
  return s;
}

// Absent renders as "<absent>" while an empty secret renders as "", so EXPECT_EQ on two optionals
// tells a missing secret from an empty one.
std::string SecretHex(const std::optional<crypto::Secret>& s) {
  return s ? Hex(s->View()) : "<absent>";
}

class CarrierTest : public ::testing::Test {
 protected:
  // The fixture's stores lie on `faulty`, which passes every call on until a test arms it.
  std::shared_ptr<FS> NewStore() { return std::make_shared<FS>(dir.path(), faulty); }
  // Every carrier made here uses kRounds and the fixture's directory; secrets default to
  // SomeSecrets.
  Carrier MakeCarrier(Secrets secrets = SomeSecrets()) {
    auto c = Carrier::Create(NewStore(), kPass, TestAnchor(), secrets, {kRounds});
    EXPECT_TRUE(c) << c.error().Text();
    return std::move(*c);
  }
  // The descriptor sits at the root of the store directory.
  std::string DescPath() const { return dir.path() + "/vask.json"; }
  std::string DescText() const { return AsString(ReadAll(DescPath())); }
  // ordered_json keeps the file's key order, so a read, edit and write cycle changes only the
  // edited field.
  nlohmann::ordered_json DescJSON() const { return nlohmann::ordered_json::parse(DescText()); }
  // Indentation of 1 matches the layout Create writes, so an unedited round trip leaves the file's
  // shape as Create wrote it.
  void PutDescJSON(const nlohmann::ordered_json& j) { WriteAll(DescPath(), AsBytes(j.dump(1))); }

  // The fault disk wraps the real test disk and does nothing until FailAt is called.
  FaultDisk faulty{TestDisk()};
  TempDir dir;
};

// A fresh store proves the anchor, the 32-byte master and every secret come from the file, not
// from the first carrier's memory.
TEST_F(CarrierTest, CreatedCarrierOpensAgainWithEverything) {
  Carrier made = MakeCarrier();
  Result<Carrier> opened = Carrier::Open(NewStore(), kPass);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Anchor(), TestAnchor());
  EXPECT_EQ(Hex(Peer::Master(*opened).View()), Hex(Peer::Master(made).View()));
  EXPECT_EQ(Peer::Master(*opened).size(), 32u);
  auto names = opened->SecretNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"authority:alice", "key:alice", "root", "z", "\xc3\xa9"}));
  for (const auto& n : names) EXPECT_EQ(SecretHex(opened->Secret(n)), SecretHex(made.Secret(n)));
  EXPECT_FALSE(opened->Secret("nobody"));

  // A wrong passphrase and an empty one both fail in the same way. Open does not say which part
  // failed.
  auto wrong = Carrier::Open(NewStore(), "another passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), errWrongPassphrase));
  EXPECT_EQ(wrong.error().Text(), "carrier: wrong passphrase or tampered descriptor");
  auto empty = Carrier::Open(NewStore(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), errWrongPassphrase));
}

// The descriptor must match this text byte for byte: one-space indentation, fields in fixed order,
// and a trailing newline after the closing brace.
TEST_F(CarrierTest, DescriptorFileLayout) {
  Carrier c = MakeCarrier();
  const Descriptor& d = c.Desc();
  // A 44-character salt is 11 Base64 groups of 4 with one '=' of padding, that is 32 bytes.
  EXPECT_EQ(d.KDF.Salt.size(), 44u);
  EXPECT_TRUE(ParseBase64(d.KDF.Salt));
  std::string want = "{\n \"vask\": 1,\n \"anchor\": \"" + TestAnchor().String() +
                     "\",\n \"kdf\": {\n  \"alg\": \"pbkdf2-hmac-sha256\",\n  \"salt\": \"" +
                     d.KDF.Salt + "\",\n  \"iter\": 1000\n },\n \"sealed\": \"" + d.Sealed +
                     "\",\n \"note\": \"Vask carrier. To remove Vask completely, delete this file "
                     "and the .vask directory; the hardware is untouched.\"\n}\n";
  EXPECT_EQ(DescText(), want);

  // The sealed block opens with the passphrase key and the anchor text, and is compact JSON
  // with the secrets in byte order.
  auto key = crypto::Pbkdf2Sha256(AsBytes(kPass), *ParseBase64(d.KDF.Salt), kRounds, 32);
  ASSERT_TRUE(key);
  auto block = crypto::OpenAesGcm(*key, *ParseBase64(d.Sealed), AsBytes(d.Anchor));
  ASSERT_TRUE(block);
  // Master comes first, then secrets in byte order, so "z" precedes the two-byte name. The empty
  // secret encodes as "" and bytes {1,2,3} as "AQID".
  std::string wantBlock =
      "{\"master\":\"" + Base64(Peer::Master(c).View()) + "\",\"secrets\":{\"authority:alice\":\"" +
      Base64(ToBytes("grant frame bytes")) + "\",\"key:alice\":\"" + Base64(Bytes(64, 0x22)) +
      "\",\"root\":\"" + Base64(Bytes(64, 0x11)) + "\",\"z\":\"\",\"\xc3\xa9\":\"AQID\"}}";
  EXPECT_EQ(AsString(*block), wantBlock);
}

// With no secrets, the block still holds an empty "secrets" object, and Open returns no names.
TEST_F(CarrierTest, NoSecretsGiveAnEmptyObject) {
  Carrier c = MakeCarrier(Secrets{});
  auto key = crypto::Pbkdf2Sha256(AsBytes(kPass), *ParseBase64(c.Desc().KDF.Salt), kRounds, 32);
  auto block = crypto::OpenAesGcm(*key, *ParseBase64(c.Desc().Sealed), AsBytes(c.Desc().Anchor));
  ASSERT_TRUE(block);
  EXPECT_EQ(AsString(*block),
            "{\"master\":\"" + Base64(Peer::Master(c).View()) + "\",\"secrets\":{}}");
  auto opened = Carrier::Open(NewStore(), kPass);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->SecretNames().empty());
}

// Exactly one positive value is used as given. An empty list, zero, a negative value or two values
// all give the default.
TEST(CarrierRounds, OnlyOneValueOfAtLeastOneIsUsed) {
  EXPECT_EQ(Carrier::RoundsFor({5}), 5);
  EXPECT_EQ(Carrier::RoundsFor({}), 600000);
  EXPECT_EQ(Carrier::RoundsFor({0}), 600000);
  EXPECT_EQ(Carrier::RoundsFor({-3}), 600000);
  EXPECT_EQ(Carrier::RoundsFor({5, 6}), 600000);
}

// A second Create on an existing descriptor is refused and leaves the file untouched. Each bad
// input in a fresh directory is refused before anything is written.
TEST_F(CarrierTest, CreateRefusals) {
  auto five = Carrier::Create(NewStore(), kPass, TestAnchor(), {}, {5});
  ASSERT_TRUE(five);
  EXPECT_EQ(DescJSON()["kdf"]["iter"], 5);
  std::string before = DescText();

  // The passphrase here is empty, yet the error is already-initialized. The existing descriptor is
  // detected before the passphrase is checked.
  auto again = Carrier::Create(NewStore(), "", TestAnchor(), {}, {5});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errAlreadyInitialized));
  EXPECT_EQ(again.error().Text(), "carrier: already initialized");
  EXPECT_EQ(DescText(), before);

  TempDir other;
  // This store uses the plain test disk, so none of these refusals can come from injected faults.
  auto store = std::make_shared<FS>(other.path(), TestDisk());
  auto empty = Carrier::Create(store, "", TestAnchor(), {}, {5});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "carrier: empty passphrase is not allowed");
  auto tooMany = Carrier::Create(store, kPass, TestAnchor(), {}, {10000001});
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().Text(), "carrier: bad kdf round count (10000001)");
  Secrets badName;
  badName["bad\xff"] = crypto::Secret(Bytes{1});
  auto bad = Carrier::Create(store, kPass, TestAnchor(), badName, {5});
  ASSERT_FALSE(bad);
  // The bad byte appears escaped as \xff in the error text.
  EXPECT_EQ(bad.error().Text(), "carrier: bad secret name \"bad\\xff\"");
  EXPECT_FALSE(fs::exists(other.path() + "/vask.json")) << "nothing written by a refused Create";
}

// A missing descriptor reads as not-a-carrier. Each case below edits a copy of a good descriptor
// and expects one exact error.
TEST_F(CarrierTest, OpenFailuresOfTheDescriptor) {
  auto missing = Carrier::Open(NewStore(), kPass);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errNotCarrier));
  EXPECT_EQ(missing.error().Text(), "carrier: not a Vask carrier");

  (void)MakeCarrier();
  const auto good = DescJSON();
  struct Case {
    const char* what;
    std::function<void(nlohmann::ordered_json&)> edit;
    // A null `is` means only the text is checked, not the error kind.
    std::string want;  // exact text, or a prefix when it ends in "*"
    const Error* is;
  } cases[] = {
      {"version", [](auto& j) { j["vask"] = 2; }, "carrier: unknown version (2)", nullptr},
      {"no version", [](auto& j) { j.erase("vask"); }, "carrier: unknown version (0)", nullptr},
      {"kdf", [](auto& j) { j["kdf"]["alg"] = "scrypt"; }, "carrier: unknown kdf (\"scrypt\")",
       nullptr},
      {"iter 0", [](auto& j) { j["kdf"]["iter"] = 0; }, "carrier: bad kdf round count (0)",
       nullptr},
      {"iter over", [](auto& j) { j["kdf"]["iter"] = 10000001; },
       "carrier: bad kdf round count (10000001)", nullptr},
      {"iter negative", [](auto& j) { j["kdf"]["iter"] = -1; }, "carrier: bad kdf round count (-1)",
       nullptr},
      // The largest count passes the range test: the next check (the sealed block) fails
      // before any derivation.
      {"iter max",
       [](auto& j) {
         // The range test accepts 1 through 10000000 inclusive: 0, -1 and 10000001 are refused
         // above.
         j["kdf"]["iter"] = 10000000;
         j["sealed"] = "!";
       },
       "carrier: bad sealed block: invalid Base64", nullptr},
      {"anchor", [](auto& j) { j["anchor"] = "abc"; }, "carrier: bad anchor: *", nullptr},
      {"salt", [](auto& j) { j["kdf"]["salt"] = "not base64"; },
       "carrier: bad salt: invalid Base64", nullptr},
      {"sealed", [](auto& j) { j["sealed"] = "QUJD="; },
       "carrier: bad sealed block: invalid Base64", nullptr},
      {"version as text", [](auto& j) { j["vask"] = "1"; }, "carrier: not a Vask carrier: *",
       &errNotCarrier},
      {"iter as float", [](auto& j) { j["kdf"]["iter"] = 1000.5; },
       "carrier: not a Vask carrier: *", &errNotCarrier},
      {"not an object", [](auto& j) { j = nlohmann::ordered_json::array(); },
       "carrier: not a Vask carrier: *", &errNotCarrier},
      // The sealed block is bound to the anchor text, the salt and round count to the key.
      {"anchor changed",
       [](auto& j) {
         // Character 10 toggles between '0' and '1', so the anchor still parses but its text
         // differs from what was sealed.
         std::string a = j["anchor"];
         a[10] = a[10] == '0' ? '1' : '0';
         j["anchor"] = a;
       },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
      {"anchor upper case",
       [](auto& j) {
         // Upper case still parses as an anchor; the final block of the next test shows it maps to
         // the same ID. The AEAD check fails because the associated text changed.
         std::string a = j["anchor"];
         for (auto& ch : a) ch = static_cast<char>(std::toupper(ch));
         j["anchor"] = a;
       },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
      {"salt changed", [](auto& j) { j["kdf"]["salt"] = Base64(Bytes(32, 9)); },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
      {"iter changed", [](auto& j) { j["kdf"]["iter"] = 1001; },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
      {"iter 1 passes the range test", [](auto& j) { j["kdf"]["iter"] = 1; },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
      {"sealed flipped",
       [](auto& j) {
         // Flipping bit 0x40 of the middle byte of the sealed bytes breaks authentication.
         Bytes s = *ParseBase64(j["sealed"].template get<std::string>());
         s[s.size() / 2] ^= 0x40;
         j["sealed"] = Base64(s);
       },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
      {"sealed too short", [](auto& j) { j["sealed"] = Base64(Bytes(5, 1)); },
       "carrier: wrong passphrase or tampered descriptor", &errWrongPassphrase},
  };
  // Each case writes its edited descriptor and opens it through a fresh store, so no earlier
  // case's state carries over.
  for (const auto& c : cases) {
    auto j = good;
    c.edit(j);
    PutDescJSON(j);
    auto got = Carrier::Open(NewStore(), kPass);
    ASSERT_FALSE(got) << c.what;
    const std::string& text = got.error().Text();
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.what;
    }
    if (c.is != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.is)) << c.what;
    }
    // Error texts must never echo the passphrase, whichever check failed.
    EXPECT_EQ(text.find(kPass), std::string::npos);
  }

  // Text that is not JSON at all is not-a-carrier, with the parser's detail after the colon.
  WriteAll(DescPath(), AsBytes("this is not json"));
  auto garbage = Carrier::Open(NewStore(), kPass);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(Is(garbage.error(), errNotCarrier));
  EXPECT_TRUE(garbage.error().Text().starts_with("carrier: not a Vask carrier: "));

  // Spaces are inserted before the final closing brace until the file is 65537 bytes. The JSON
  // stays valid, so only the size can cause the refusal.
  std::string big = good.dump(1);
  big.insert(big.size() - 1, std::string(65537 - big.size(), ' '));
  WriteAll(DescPath(), AsBytes(big));
  auto over = Carrier::Open(NewStore(), kPass);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), errOverLimit));
  EXPECT_FALSE(Is(over.error(), errNotCarrier));
  // Removing one space, the byte just before the brace, gives exactly 65536 bytes, which still
  // opens. This fixes the limit at 65536.
  big.erase(big.size() - 2, 1);  // exactly 65536 bytes is still read
  ASSERT_EQ(big.size(), 65536u);
  WriteAll(DescPath(), AsBytes(big));
  EXPECT_TRUE(Carrier::Open(NewStore(), kPass));
}

// The block is written as the JSON writer writes it, names escaped, and read back whole.
TEST(SealedBlock, WrittenAsJSONAndReadBack) {
  // The names include a quote, a non-ASCII character, a tab and a backslash, each needing escaping
  // or raw UTF-8. An empty value is added too.
  crypto::Secret master(Bytes(32, 9));
  Secrets secrets;
  for (std::string name : {"root", "key:qu\"ote", "key:caf\u00e9", "key:tab\there", "x\\y"}) {
    secrets.emplace(name, crypto::Secret(AsBytes("value of " + name)));
  }
  secrets.emplace("empty", crypto::Secret());
  auto text = EncodeBlock(master, secrets);
  ASSERT_TRUE(text);
  nlohmann::json want = {{"master", Base64(master.View())}, {"secrets", nlohmann::json::object()}};
  for (const auto& [name, value] : secrets) want["secrets"][name] = Base64(value.View());
  // The block must equal nlohmann's compact dump of the same map. Map iteration gives byte order,
  // matching the JSON object's sort.
  EXPECT_EQ(text->Text(), want.dump());
  std::map<std::string, std::size_t> sizes;
  for (const auto& [name, value] : secrets) sizes[name] = value.size();
  // BlockSize predicts the exact encoded length from the master size and each name's value size,
  // escapes included, without encoding anything.
  EXPECT_EQ(BlockSize(master.size(), sizes), text->size());
  EXPECT_EQ(BlockSize(32, {}), EncodeBlock(master, {})->size());
  auto back = DecodeBlock(text->View());
  ASSERT_TRUE(back);
  EXPECT_EQ(Hex(back->master.View()), Hex(master.View()));
  ASSERT_EQ(back->secrets.size(), secrets.size());
  for (const auto& [name, value] : secrets) {
    ASSERT_TRUE(back->secrets.contains(name)) << name;
    EXPECT_EQ(back->secrets.at(name).Text(), value.Text()) << name;
  }
  // Escaped names read as their text; so does a key written with escapes.
  auto escaped = DecodeBlock(
      AsBytes(R"({"master":"\u0041\u0041\u0041A","secrets":{"caf\u00e9 \ud83d\ude00":"\/w=="}})"));
  ASSERT_TRUE(escaped);
  EXPECT_EQ(Hex(escaped->master.View()), "000000");
  ASSERT_TRUE(escaped->secrets.contains("caf\u00e9 \U0001F600"));
  EXPECT_EQ(Hex(escaped->secrets.at("caf\u00e9 \U0001F600").View()), "ff");
}

// Descriptors whose sealed block opens but holds the wrong shape: each is refused as a
// wrong passphrase, never half-accepted.
TEST_F(CarrierTest, SealedBlockOfTheWrongShape) {
  (void)MakeCarrier();
  // Using the real key and anchor makes every candidate block authenticate, so only the parsing of
  // its contents decides the result.
  auto j = DescJSON();
  Bytes salt = *ParseBase64(j["kdf"]["salt"].get<std::string>());
  auto key = crypto::Pbkdf2Sha256(AsBytes(kPass), salt, kRounds, 32);
  ASSERT_TRUE(key);
  std::string m = Base64(Bytes(32, 5));
  ASSERT_EQ(m[4], 'B');
  struct Case {
    std::string block;
    bool opens;
  } cases[] = {
      {"{\"master\":\"" + m + "\",\"secrets\":{\"root\":\"AQID\"}}", true},
      {"{\"master\":\"" + m + "\"}", true},
      {"{\"secrets\":{},\"master\":\"" + m + "\"}", true},
      {"not json", false},
      {"[]", false},
      {"{\"master\":\"" + Base64(Bytes(31, 5)) + "\",\"secrets\":{}}", false},
      {"{\"master\":\"" + Base64(Bytes(33, 5)) + "\",\"secrets\":{}}", false},
      {"{\"master\":\"%%%\",\"secrets\":{}}", false},
      {"{\"master\":7,\"secrets\":{}}", false},
      {"{\"secrets\":{}}", false},
      {"{\"master\":\"" + m + "\",\"secrets\":{\"root\":\"A\"}}", false},
      {"{\"master\":\"" + m + "\",\"secrets\":{\"root\":1}}", false},
      {"{\"master\":\"" + m + "\",\"secrets\":[]}", false},
      // Read as any JSON reader reads it: blanks, other keys of any kind, escapes, null.
      {" {\n \"master\" : \"" + m + "\" ,\"secrets\" : { } }\n", true},
      {"{\"v\":[1,-2.5e3,true,null,{\"a\":[]}],\"master\":\"" + m + "\"}", true},
      {"{\"master\":\"" + m + "\",\"secrets\":null}", true},
      {"{\"master\":\"" + m.substr(0, 4) + "\\u0042" + m.substr(5) + "\"}", true},
      {"{\"master\":\"" + Base64(Bytes(32, 6)) + "\",\"master\":\"" + m + "\"}", true},
      {"{\"master\":\"" + m + "\",\"master\":null}", false},
      {"{\"master\":\"" + m + "\"} x", false},
      {"{\"master\":\"" + m + "\"", false},
      {"{\"master\":\"" + m + "\",}", false},
      {"{\"v\":01,\"master\":\"" + m + "\"}", false},
      {"{\"v\":\"\\x\",\"master\":\"" + m + "\"}", false},
      {"{\"v\":\"\xff\",\"master\":\"" + m + "\"}", false},
      {"{\"master\":\"" + m + "\",\"secrets\":{\"\\ud800\":\"AQID\"}}", false},
  };
  // Each candidate is sealed under a new nonce and written into the descriptor in place of the
  // real block.
  for (const auto& c : cases) {
    auto sealed =
        crypto::SealAesGcm(*key, AsBytes(c.block), AsBytes(j["anchor"].get<std::string>()));
    ASSERT_TRUE(sealed);
    j["sealed"] = Base64(*sealed);
    PutDescJSON(j);
    auto got = Carrier::Open(NewStore(), kPass);
    // Every accepted shape yields the master of 5s. Where master repeats, the last one is used: 6s
    // then 5s gives 5s, while a later null is refused.
    if (c.opens) {
      ASSERT_TRUE(got) << c.block << ": " << got.error().Text();
      EXPECT_EQ(Hex(Peer::Master(*got).View()), Hex(Bytes(32, 5)));
    } else {
      ASSERT_FALSE(got) << c.block;
      EXPECT_TRUE(Is(got.error(), errWrongPassphrase)) << c.block;
      EXPECT_EQ(got.error().Text(), "carrier: wrong passphrase or tampered descriptor");
    }
  }

  // An anchor in upper case opens only when that very text was sealed.
  std::string upper = j["anchor"];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  j["anchor"] = upper;
  auto sealed = crypto::SealAesGcm(*key, AsBytes(cases[0].block), AsBytes(upper));
  j["sealed"] = Base64(*sealed);
  PutDescJSON(j);
  auto got = Carrier::Open(NewStore(), kPass);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Anchor(), TestAnchor());
}

// SetSecrets merges into the existing set: root is replaced and key:bob added, giving 6 names.
// Salt, rounds and anchor stay; only the sealed block changes.
TEST_F(CarrierTest, SetSecretsRewritesUnderTheGivenPassphrase) {
  Carrier c = MakeCarrier();
  const Descriptor before = c.Desc();
  Secrets more;
  more["key:bob"] = crypto::Secret(Bytes(64, 0x33));
  more["root"] = crypto::Secret(Bytes(64, 0x44));
  ASSERT_TRUE(c.SetSecrets(more, "new passphrase"));
  auto j = DescJSON();
  EXPECT_EQ(j["kdf"]["salt"], before.KDF.Salt);
  EXPECT_EQ(j["kdf"]["iter"], kRounds);
  EXPECT_EQ(j["anchor"], before.Anchor);
  EXPECT_NE(j["sealed"], before.Sealed);
  EXPECT_EQ(c.Desc().Sealed, j["sealed"]);

  // The same salt with the new passphrase gives a new key, so the old passphrase no longer opens
  // the file.
  EXPECT_TRUE(Is(Carrier::Open(NewStore(), kPass).error(), errWrongPassphrase));
  auto opened = Carrier::Open(NewStore(), "new passphrase");
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(SecretHex(opened->Secret("root")), Hex(Bytes(64, 0x44)));
  EXPECT_EQ(SecretHex(opened->Secret("key:bob")), Hex(Bytes(64, 0x33)));
  EXPECT_EQ(SecretHex(opened->Secret("key:alice")), Hex(Bytes(64, 0x22)));
  EXPECT_EQ(opened->SecretNames().size(), 6u);
  EXPECT_EQ(Hex(Peer::Master(*opened).View()), Hex(Peer::Master(c).View()));

  // Nothing changes, yet every rewrite takes a new nonce.
  std::string sealed = c.Desc().Sealed;
  ASSERT_TRUE(c.SetSecrets({}, "new passphrase"));
  EXPECT_NE(c.Desc().Sealed, sealed);

  // An empty passphrase is refused on rewrite just as on Create.
  EXPECT_EQ(c.SetSecrets(more, "").error().Text(), "carrier: empty passphrase is not allowed");
}

// Two holders of one carrier add secrets one after the other, each from what it read at
// opening: the second rewrite keeps what the first added.
TEST_F(CarrierTest, RewritingTheDescriptorKeepsWhatAnotherHolderAdded) {
  // a and b each open before either writes. b's rewrite merges into the file as it is now, so anna
  // survives and b's memory gains her.
  auto store = NewStore();
  ASSERT_TRUE(Carrier::Create(store, kPass, TestAnchor(), SomeSecrets(), {kRounds}));
  auto a = Carrier::Open(NewStore(), kPass);
  auto b = Carrier::Open(NewStore(), kPass);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetSecrets({{"key:anna", crypto::Secret(Bytes(64, 0x0a))}}, kPass));
  ASSERT_TRUE(b->SetSecrets({{"key:bert", crypto::Secret(Bytes(64, 0x0b))}}, kPass));
  EXPECT_TRUE(b->Secret("key:anna")) << "memory follows the file";
  auto opened = Carrier::Open(NewStore(), kPass);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Secret("key:anna")->View()[0], 0x0a);
  EXPECT_EQ(opened->Secret("key:bert")->View()[0], 0x0b);
  // A holder whose passphrase no longer opens the rewritten descriptor writes nothing.
  ASSERT_TRUE(opened->SetSecrets({}, "another passphrase"));
  const std::string before = DescText();
  auto st = b->SetSecrets({{"key:carl", crypto::Secret(Bytes(64, 0x0c))}}, kPass);
  ASSERT_FALSE(st);
  EXPECT_EQ(DescText(), before);
  EXPECT_FALSE(b->Secret("key:carl"));
}

// Each of write, sync and rename is made to fail once with EIO. The error must carry that errno,
// and the file, memory and old passphrase must all stay as they were.
TEST_F(CarrierTest, FailedDescriptorWriteKeepsFileAndMemory) {
  auto store = NewStore();
  auto made = Carrier::Create(store, kPass, TestAnchor(), SomeSecrets(), {kRounds});
  ASSERT_TRUE(made);
  Carrier& c = *made;
  for (DiskCall failAt : {DiskCall::write, DiskCall::sync, DiskCall::rename}) {
    std::string before = DescText();
    // Restart before arming clears the earlier round; Restart after keeps the checking reads and
    // Open free of faults.
    faulty.Restart();
    faulty.FailAt(failAt, 1, EIO);
    Secrets more;
    more["key:carol"] = crypto::Secret(Bytes(64, 0x55));
    Status st = c.SetSecrets(more, "other");
    faulty.Restart();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), EIO);
    EXPECT_EQ(DescText(), before) << static_cast<int>(failAt);
    EXPECT_FALSE(c.Secret("key:carol")) << "memory follows the file";
    auto opened = Carrier::Open(NewStore(), kPass);
    ASSERT_TRUE(opened) << static_cast<int>(failAt);
    EXPECT_FALSE(opened->Secret("key:carol"));
  }
  // A Create whose descriptor write fails leaves no descriptor behind.
  TempDir other;
  {
    // If the rename of a new descriptor fails, no temporary or partial file is left in the
    // directory.
    FaultDisk failing(TestDisk());
    failing.FailAt(DiskCall::rename, 1, EIO);
    auto otherStore = std::make_shared<FS>(other.path(), failing);
    EXPECT_FALSE(Carrier::Create(otherStore, kPass, TestAnchor(), {}, {kRounds}));
  }
  EXPECT_TRUE(fs::is_empty(other.path()));
}

// The size worked out before a rewrite is the size written, and a descriptor that Open
// would refuse for its size is never written.
TEST_F(CarrierTest, ADescriptorIsNeverWrittenLargerThanOpenReads) {
  Carrier c = MakeCarrier();
  // Names hold a control character and a quote, so the size estimate must count escape bytes.
  // Values grow from empty to 20000 bytes.
  for (std::size_t n : {0u, 1u, 2u, 3u, 1000u, 20000u}) {
    Secrets more;
    more["key:\x01\"" + std::to_string(n)] = crypto::Secret(Bytes(n, 0x5a));
    auto size = c.DescriptorSizeWith(more);
    ASSERT_TRUE(size) << n;
    ASSERT_TRUE(c.SetSecrets(more, kPass)) << n;
    // The predicted size must equal the size of the file actually written.
    EXPECT_EQ(*size, fs::file_size(DescPath())) << n;
  }
  const std::string before = DescText();
  Secrets huge;
  // A value of kDescriptorLimit bytes grows further under Base64, so its descriptor must exceed
  // the limit.
  huge["too much"] = crypto::Secret(Bytes(kDescriptorLimit, 0x11));
  ASSERT_GT(*c.DescriptorSizeWith(huge), kDescriptorLimit);
  // A rewrite that would be too large is refused with errOverLimit, and file and memory stay
  // unchanged.
  auto st = c.SetSecrets(huge, kPass);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), errOverLimit)) << st.error().Text();
  EXPECT_EQ(DescText(), before);
  EXPECT_FALSE(c.Secret("too much"));
  TempDir other;
  // Create applies the same limit and leaves its directory empty.
  auto made = Carrier::Create(std::make_shared<FS>(other.path(), TestDisk()), kPass, TestAnchor(),
                              huge, {kRounds});
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), errOverLimit));
  EXPECT_TRUE(fs::is_empty(other.path()));
  EXPECT_TRUE(Carrier::Open(NewStore(), kPass));
}

// Close empties the master, object key, name key and secret set. Afterwards every operation is
// refused, and a second Close still succeeds.
TEST_F(CarrierTest, CloseWipesKeysAndSecrets) {
  Carrier c = MakeCarrier();
  auto id = c.Put(AsBytes("an object"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(c.SetRef("main", *id));
  ASSERT_TRUE(c.Close());
  EXPECT_TRUE(Peer::Master(c).empty());
  EXPECT_TRUE(Peer::ObjKey(c).empty());
  EXPECT_TRUE(Peer::NameKey(c).empty());
  EXPECT_TRUE(c.SecretNames().empty());
  EXPECT_FALSE(c.Secret("root"));
  // A closed carrier refuses work rather than running with empty keys.
  EXPECT_FALSE(c.Put(AsBytes("another")));
  EXPECT_FALSE(c.Get(frame::Hash(AsBytes("an object"))));
  EXPECT_FALSE(c.SetRef("main", ID{}));
  EXPECT_FALSE(c.SetSecrets({}, kPass));
  // Walking objects and references says the carrier is closed, not that the files are bad.
  auto each = c.Each([](const ID&, ByteView) -> Status { return {}; });
  ASSERT_FALSE(each);
  EXPECT_EQ(each.error().Text(), "carrier: closed");
  EXPECT_FALSE(Is(each.error(), errCorruptObject));
  auto refs = c.Refs();
  ASSERT_FALSE(refs);
  EXPECT_EQ(refs.error().Text(), "carrier: closed");
  EXPECT_TRUE(c.Close());
}

TEST_F(CarrierTest, FilesArePrivateWhateverTheUmask) {
  // Under a permissive umask, Put and SetRef must still create directories 0700 and files 0600.
  testing::PermissiveUmask umask;
  Carrier c = MakeCarrier();
  auto id = c.Put(AsBytes("frame"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(c.SetRef("main", *id));
  int files = 0, folders = 0;
  for (auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_directory()) {
      ++folders;
      EXPECT_EQ(Mode(e.path()), 0700u) << e.path();
    } else {
      ++files;
      EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_EQ(files, 3);    // descriptor, object, reference
  EXPECT_EQ(folders, 4);  // .vask, objects, objects/xx, refs
}

}  // namespace
}  // namespace vask::carrier
