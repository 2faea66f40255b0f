// The record of checked events: what is written reads back from the user's cache folder and
// changes nothing in the carrier; a record that is missing, damaged, cut short, of another
// ledger, of another carrier of the same ledger or forged without the key reads as none; and a
// medium that refuses leaves the record as it was.
#include "carrier/record.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "base/faultdisk.h"
#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "carrier/peer.h"
#include "carrier/tempdir.h"
#include "crypto/aead.h"
#include "support/disk.h"

namespace vask::carrier {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr std::string_view kPass = "record passphrase";

std::vector<ID> someIDs(int n, int salt = 0) {
  std::vector<ID> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(frame::Hash(AsBytes(std::to_string(salt) + ":" + std::to_string(i))));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The cache folder of the test: XDG_CACHE_HOME for its scope.
struct Cache {
  TempDir dir;
  std::optional<std::string> old;
  Cache() {
    if (const char* v = std::getenv("XDG_CACHE_HOME")) old = v;
    ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  }
  ~Cache() {
    if (old) {
      ::setenv("XDG_CACHE_HOME", old->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }
};

struct Made {
  TempDir dir;
  // Its carrier lies on `faulty`, which passes every call on until a test arms it.
  FaultDisk faulty{TestDisk()};
  std::shared_ptr<FS> store = std::make_shared<FS>(dir.path(), faulty);
  std::optional<Carrier> c;
  explicit Made(std::string_view genesis = "genesis", Secrets secrets = {}) {
    auto made = Carrier::Create(store, kPass, frame::Hash(AsBytes(genesis)), secrets, {1000});
    EXPECT_TRUE(made) << made.error().Text();
    c.emplace(std::move(*made));
  }
  std::string path() const { return c->RecordPath(); }
  Carrier reopened() const {
    auto o = Carrier::Open(store, kPass);
    EXPECT_TRUE(o) << o.error().Text();
    return std::move(*o);
  }
};

// Every file of a folder with its bytes.
std::map<std::string, Bytes> filesOf(const std::string& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().string()] = ReadAll(e.path().string());
  }
  return out;
}

TEST(CheckedRecord, WrittenReadsBackFromTheCacheAndChangesNothingInTheCarrier) {
  Cache cache;
  Made m;
  EXPECT_TRUE(m.c->ReadChecked().ids.empty());  // none yet
  EXPECT_EQ(m.path(), cache.dir.path() + "/vask-shell/checked/" + m.c->Anchor().String());
  const auto before = filesOf(m.dir.path());
  const std::vector<ID> ids = someIDs(50);
  ASSERT_TRUE(m.c->WriteChecked(ids));
  EXPECT_EQ(m.c->ReadChecked().ids, ids);
  EXPECT_EQ(filesOf(m.dir.path()), before);  // no key stored, no file in the vault
  // Another opening reads it: the key is derived from the master key.
  Carrier again = m.reopened();
  EXPECT_EQ(again.ReadChecked().ids, ids);
  const std::vector<ID> more = someIDs(60);
  ASSERT_TRUE(again.WriteChecked(more));
  EXPECT_EQ(m.c->ReadChecked().ids, more);
  EXPECT_EQ(filesOf(m.dir.path()), before);
  // The IDs are sealed: none of them lies in the file in the clear.
  const Bytes file = ReadAll(m.path());
  EXPECT_EQ(std::search(file.begin(), file.end(), more[7].b.begin(), more[7].b.end()), file.end());
  // Not ascending: refused, and the record stays.
  std::vector<ID> unsorted = more;
  std::swap(unsorted[0], unsorted[1]);
  EXPECT_FALSE(again.WriteChecked(unsorted));
  EXPECT_EQ(m.c->ReadChecked().ids, more);
  EXPECT_TRUE(m.c->ReadChecked().Has(more[3]));
  EXPECT_FALSE(m.c->ReadChecked().Has(someIDs(1, 9)[0]));
  // Without a cache folder there is no record, and writing one fails.
  ::unsetenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  std::string keep = home ? home : "";
  ::unsetenv("HOME");
  EXPECT_TRUE(m.c->ReadChecked().ids.empty());
  EXPECT_FALSE(m.c->WriteChecked(ids));
  if (home) ::setenv("HOME", keep.c_str(), 1);
}

// Every way a record can fail makes it read as none.
TEST(CheckedRecord, WhatDoesNotProveItselfReadsAsNone) {
  Cache cache;
  const std::vector<ID> ids = someIDs(20);
  struct Case {
    std::string name;
    std::function<void(Made&)> damage;
  };
  const Case cases[] = {
      {"missing", [](Made& m) { std::filesystem::remove(m.path()); }},
      {"a flipped byte",
       [](Made& m) {
         Bytes b = ReadAll(m.path());
         b[b.size() / 2] ^= 1;
         WriteAll(m.path(), b);
       }},
      {"cut short",
       [](Made& m) {
         Bytes b = ReadAll(m.path());
         b.resize(b.size() / 2);
         WriteAll(m.path(), b);
       }},
      {"empty", [](Made& m) { WriteAll(m.path(), Bytes{}); }},
      {"another ledger's",
       [](Made& m) {
         Made other("another genesis");
         ASSERT_TRUE(other.c->WriteChecked(someIDs(20)));
         WriteAll(m.path(), ReadAll(other.path()));
       }},
      {"another carrier's of the same ledger (another master key)",
       [&](Made& m) {
         TempDir d;
         auto made = Carrier::Create(std::make_shared<FS>(d.path(), TestDisk()), kPass,
                                     m.c->Anchor(), {}, {1000});
         ASSERT_TRUE(made);
         ASSERT_TRUE(made->WriteChecked(someIDs(30, 3)));
       }},
      {"forged under a key guessed without the master key",
       [&](Made& m) {
         Bytes plain = ToBytes("vaskchk2");
         const ID anchor = m.c->Anchor();
         plain.insert(plain.end(), anchor.b.begin(), anchor.b.end());
         plain.insert(plain.end(), {0, 0, 0, 0, 0, 0, 0, 1});
         ID extra = someIDs(1, 7)[0];
         plain.insert(plain.end(), extra.b.begin(), extra.b.end());
         auto sealed = crypto::SealAesGcm(crypto::Secret(Bytes(32, 0x5a)), plain,
                                          AsBytes("vaskchk2" + m.c->Anchor().String()));
         ASSERT_TRUE(sealed);
         WriteAll(m.path(), *sealed);
       }},
  };
  for (const Case& k : cases) {
    Made m;
    ASSERT_TRUE(m.c->WriteChecked(ids)) << k.name;
    ASSERT_EQ(m.c->ReadChecked().ids, ids) << k.name;
    k.damage(m);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(m.c->ReadChecked().ids.empty()) << k.name;
    EXPECT_TRUE(m.reopened().ReadChecked().ids.empty()) << k.name;
    // A fresh record is written over it and reads back.
    ASSERT_TRUE(m.c->WriteChecked(ids)) << k.name;
    EXPECT_EQ(m.reopened().ReadChecked().ids, ids) << k.name;
  }
}

// A medium that refuses leaves the record as it was, and nothing temporary behind.
TEST(CheckedRecord, NotWrittenOnAFolderThatRefuses) {
  Cache cache;
  Made m;
  const std::vector<ID> ids = someIDs(5);
  ASSERT_TRUE(m.c->WriteChecked(ids));
  for (auto [call, err] : {std::pair{DiskCall::create, EROFS}, std::pair{DiskCall::sync, EIO},
                           std::pair{DiskCall::rename, ENOSPC}}) {
    m.faulty.Restart();
    m.faulty.FailAt(call, 1, err);
    EXPECT_FALSE(m.c->WriteChecked(someIDs(6))) << static_cast<int>(call);
    m.faulty.Restart();
    EXPECT_EQ(m.c->ReadChecked().ids, ids) << static_cast<int>(call);
  }
  std::size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cache.dir.path())) {
    if (e.path().filename().string().starts_with(kTmpPrefix)) ++left;
  }
  EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace vask::carrier
