// The record of checked events: what is written reads back; a record that is missing, damaged,
// cut short, of another ledger, made under another key or forged without the key reads as
// none; and the file is never taken for an object or a branch.
#include "carrier/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "base/faultdisk.h"
#include "carrier/carrier.h"
#include "carrier/peer.h"
#include "carrier/tempdir.h"
#include "crypto/aead.h"
#include "crypto/mac.h"

namespace vask::carrier {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using Peer = CarrierTestPeer;

constexpr std::string_view kPass = "record passphrase";

std::vector<ID> someIDs(int n, int salt = 0) {
  std::vector<ID> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back(frame::Hash(AsBytes(std::to_string(salt) + ":" + std::to_string(i))));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

struct Made {
  TempDir dir;
  std::shared_ptr<FS> store = std::make_shared<FS>(dir.path());
  std::optional<Carrier> c;
  explicit Made(std::string_view genesis = "genesis", Secrets secrets = {}) {
    auto made = Carrier::Create(store, kPass, frame::Hash(AsBytes(genesis)), secrets, {1000});
    EXPECT_TRUE(made) << made.error().Text();
    c.emplace(std::move(*made));
  }
  std::string path() const { return dir.path() + "/" + std::string(kRecordName); }
  Carrier reopened() const {
    auto o = Carrier::Open(store, kPass);
    EXPECT_TRUE(o) << o.error().Text();
    return std::move(*o);
  }
};

TEST(CheckedRecord, WrittenReadsBackAndMakesItsKeyOnce) {
  Made m;
  EXPECT_TRUE(m.c->ReadChecked().ids.empty());  // none yet, and no key
  const std::vector<ID> ids = someIDs(50);
  ASSERT_TRUE(m.c->WriteChecked(ids, kPass));
  EXPECT_EQ(m.c->ReadChecked().ids, ids);
  // The key is kept in the descriptor: another opening reads the record, and writing again
  // keeps the same key.
  Carrier again = m.reopened();
  ASSERT_TRUE(again.Secret(std::string(kRecordSecret)));
  EXPECT_EQ(again.Secret(std::string(kRecordSecret))->size(), 32u);
  EXPECT_EQ(again.ReadChecked().ids, ids);
  const Bytes desc = ReadAll(m.dir.path() + "/vask.json");
  const std::vector<ID> more = someIDs(60);
  ASSERT_TRUE(again.WriteChecked(more, kPass));
  EXPECT_EQ(ReadAll(m.dir.path() + "/vask.json"), desc);
  EXPECT_EQ(m.c->ReadChecked().ids, more);
  // The IDs are sealed: none of them lies in the file in the clear.
  const Bytes file = ReadAll(m.path());
  EXPECT_EQ(std::search(file.begin(), file.end(), more[7].b.begin(), more[7].b.end()), file.end());
  // Not ascending: refused, and the record stays.
  std::vector<ID> unsorted = more;
  std::swap(unsorted[0], unsorted[1]);
  EXPECT_FALSE(again.WriteChecked(unsorted, kPass));
  EXPECT_EQ(m.c->ReadChecked().ids, more);
  EXPECT_TRUE(m.c->ReadChecked().Has(more[3]));
  EXPECT_FALSE(m.c->ReadChecked().Has(someIDs(1, 9)[0]));
}

// Every way a record can fail its proof makes it read as none.
TEST(CheckedRecord, WhatDoesNotProveItselfReadsAsNone) {
  const std::vector<ID> ids = someIDs(20);
  // The record's plain bytes as sealed in the file.
  auto plainOf = [](const Made& m) {
    auto p = crypto::OpenAesGcm(Peer::ObjKey(*m.c), ReadAll(m.path()), AsBytes(kRecordName));
    EXPECT_TRUE(p);
    return *p;
  };
  auto sealAgain = [](const Made& m, const Bytes& plain) {
    auto sealed = Peer::Seal(*m.c, plain, kRecordName);
    ASSERT_TRUE(sealed);
    WriteAll(m.path(), *sealed);
  };
  // The plain bytes with their proof made again under the right key: only the checks beside
  // the proof stand between them and being read.
  auto proved = [](const Made& m, Bytes plain) {
    plain.resize(plain.size() - 32);
    auto mac = crypto::HmacSha256(*m.c->Secret(std::string(kRecordSecret)), plain);
    EXPECT_TRUE(mac);
    plain.insert(plain.end(), mac->begin(), mac->end());
    return plain;
  };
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
      {"an added ID, sealed again without the key",
       [&](Made& m) {
         Bytes p = plainOf(m);
         ID extra = someIDs(1, 7)[0];
         p.insert(p.end() - 32, extra.b.begin(), extra.b.end());
         p[47] = static_cast<std::uint8_t>(p[47] + 1);  // the count
         sealAgain(m, p);
       }},
      {"another ledger's",
       [](Made& m) {
         Made other("another genesis");
         ASSERT_TRUE(other.c->WriteChecked(someIDs(20), kPass));
         WriteAll(m.path(), ReadAll(other.path()));
       }},
      {"made under another key",
       [&](Made& m) {
         // The same carrier whose descriptor keeps another record key.
         Carrier other = m.reopened();
         Secrets swap;
         swap.emplace(std::string(kRecordSecret), crypto::Secret(Bytes(32, 0x5a)));
         ASSERT_TRUE(other.SetSecrets(swap, kPass));
         ASSERT_TRUE(other.WriteChecked(ids, kPass));
         ASSERT_TRUE(m.c->ReadChecked().ids.empty());  // this carrier's key proves it not
         m.c.emplace(m.reopened());                    // and the descriptor's key now does
         ASSERT_EQ(m.c->ReadChecked().ids, ids);
         Secrets back;
         back.emplace(std::string(kRecordSecret), crypto::Secret(Bytes(32, 0xa5)));
         ASSERT_TRUE(m.c->SetSecrets(back, kPass));
       }},
      {"for another anchor, proved",
       [&](Made& m) {
         Bytes p = plainOf(m);
         p[8] ^= 1;
         sealAgain(m, proved(m, p));
       }},
      {"IDs out of order, proved",
       [&](Made& m) {
         Bytes p = plainOf(m);
         std::swap_ranges(p.begin() + 48, p.begin() + 80, p.begin() + 80);
         sealAgain(m, proved(m, p));
       }},
      {"a count that is not the IDs', proved",
       [&](Made& m) {
         Bytes p = plainOf(m);
         p[47] = static_cast<std::uint8_t>(p[47] - 1);
         sealAgain(m, proved(m, p));
       }},
  };
  for (const Case& k : cases) {
    Made m;
    ASSERT_TRUE(m.c->WriteChecked(ids, kPass)) << k.name;
    ASSERT_EQ(m.c->ReadChecked().ids, ids) << k.name;
    k.damage(m);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(m.c->ReadChecked().ids.empty()) << k.name;
    EXPECT_TRUE(m.reopened().ReadChecked().ids.empty()) << k.name;
    // A fresh record is written over it and reads back.
    ASSERT_TRUE(m.c->WriteChecked(ids, kPass)) << k.name;
    EXPECT_EQ(m.reopened().ReadChecked().ids, ids) << k.name;
  }
  // A carrier without the record key (a carried copy) reads a copied record as none.
  Made home, copy;
  ASSERT_TRUE(home.c->WriteChecked(ids, kPass));
  WriteAll(copy.path(), ReadAll(home.path()));
  EXPECT_TRUE(copy.c->ReadChecked().ids.empty());
}

// The record is written only while nobody holds the lock, and never over a refusal.
TEST(CheckedRecord, NotWrittenWhileLockedOrOnAFolderThatRefuses) {
  Made m;
  const std::vector<ID> ids = someIDs(5);
  ASSERT_TRUE(m.c->WriteChecked(ids, kPass));
  {
    Carrier other = m.reopened();
    auto held = other.Lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.c->WriteChecked(someIDs(6), kPass));
  }
  EXPECT_EQ(m.c->ReadChecked().ids, ids);
  // A medium that refuses: at the lock, at creating the file, at its sync or at the rename.
  for (auto [call, err] : {std::pair{DiskCall::lock, EROFS}, std::pair{DiskCall::create, EROFS},
                           std::pair{DiskCall::sync, EIO}, std::pair{DiskCall::rename, ENOSPC}}) {
    FaultDisk faulty(RealDisk());
    faulty.FailAt(call, 1, err);
    UsingDisk in(faulty);
    EXPECT_FALSE(m.c->WriteChecked(someIDs(6), kPass)) << static_cast<int>(call);
    EXPECT_EQ(m.c->ReadChecked().ids, ids) << static_cast<int>(call);
  }
  std::size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(m.dir.path() + "/.vask")) {
    if (e.path().filename().string().starts_with(kTmpPrefix)) ++left;
  }
  EXPECT_EQ(left, 0u);
}

// A reader that knows nothing of the record takes it for neither an object nor a branch.
TEST(CheckedRecord, NeitherAnObjectNorABranch) {
  Made m;
  ASSERT_TRUE(m.c->Put(AsBytes("one object")));
  auto id = m.c->Put(AsBytes("two object"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(m.c->SetRef("main", *id));
  ASSERT_TRUE(m.c->WriteChecked(someIDs(3), kPass));
  std::size_t n = 0;
  EXPECT_TRUE(m.c->Each([&](const ID&, ByteView) -> Status {
    ++n;
    return {};
  }));
  EXPECT_EQ(n, 2u);
  auto refs = m.c->Refs();
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->size(), 1u);
  auto all = m.c->ReadAll(2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->objects.size(), 2u);
  EXPECT_EQ(all->listed, 2u);
  auto look = m.c->Look();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->files.size(), 2u);
  EXPECT_TRUE(look->temporaries.empty());
  auto intact = m.c->Intact(2);
  ASSERT_TRUE(intact);
  EXPECT_EQ(intact->size(), 2u);
}

}  // namespace
}  // namespace vask::carrier
