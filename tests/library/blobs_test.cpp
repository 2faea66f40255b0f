// The blob stage on the disk it is given: a file system in memory, one that fails a sync, one
// that loses power. The process's own disk is never touched.
#include "library/blobs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/memdisk.h"
#include "base/temporaries.h"
#include "content/content.h"
#include "crypto/hash.h"
#include "library/staging.h"
#include "support/disk.h"
#include "support/powercut.h"
#include "support/tempdir.h"

namespace vask::library {
namespace {

const std::string kRoot = "/vask-library-test/vask/" + std::string(64, 'a');

// A source that gives the bytes of the text.
chunkSource bytesOf(std::string text) {
  return [text = std::move(text),
          at = std::size_t{0}](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), text.size() - at);
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, buf.begin());
    at += n;
    return n;
  };
}

// A disk, all of it durable, with the library's root made.
std::unique_ptr<MemDisk> start() {
  auto d = std::make_unique<MemDisk>();
  EXPECT_TRUE(MakeDirs(*d, kRoot));
  EXPECT_TRUE(d->SyncAll("/"));
  return d;
}

// The ways blobs go into the library, each answered with the descriptors stored or an error:
// one blob, the same blob again (found in place), and more blobs than are flushed one by one.
struct step {
  std::string name;
  std::function<Result<std::vector<content::Descriptor>>(Disk&)> run;
};
const std::vector<step>& steps() {
  static const std::vector<step> all = {
      {"store one",
       [](Disk& disk) -> Result<std::vector<content::Descriptor>> {
         VASK_TRY(auto d, storeBlob(disk, kRoot, bytesOf("one alone"), "text/plain"));
         return std::vector{d};
       }},
      {"store it again",
       [](Disk& disk) -> Result<std::vector<content::Descriptor>> {
         VASK_TRY(auto d, storeBlob(disk, kRoot, bytesOf("one alone"), "text/plain"));
         return std::vector{d};
       }},
      {"stage many",
       [](Disk& disk) -> Result<std::vector<content::Descriptor>> {
         blobStage stage(disk, kRoot);
         std::vector<content::Descriptor> all;
         for (std::size_t i = 0; i < kFlushEach + 3; ++i) {
           VASK_TRY(auto d, stage.Add(bytesOf(Sprintf("file %d", i)), content::kOctetStream));
           all.push_back(d);
         }
         VASK_CHECK(stage.Place());
         return all;
       }},
  };
  return all;
}

// The blob is in the library on the disk and whole.
void kept(Disk& disk, const content::Descriptor& d) {
  auto c = readBlob(disk, content::BlobPath(kRoot, d), d, nullptr);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->found, blobCheck::state::ok) << d.Hash.String() << ": " << c->why.Text();
}

// Every file in the library with a blob's name is that blob, whole; temporaries stay only where
// they may (after a cut, no reader takes them for blobs).
void nothingNamedWrongly(Disk& disk, bool tempsMayStay) {
  auto top = disk.List(kRoot);
  ASSERT_TRUE(top) << top.error().Text();
  for (const std::string& name : *top) {
    std::string path = kRoot + "/" + name;
    auto info = disk.Lstat(path);
    ASSERT_TRUE(info);
    // A staging folder or temporary file, swept at the next bring or opening.
    if (name.starts_with(".vask-tmp-")) {
      EXPECT_TRUE(tempsMayStay) << "left in the library: " << name;
      continue;
    }
    ASSERT_NE(info->kind, FileKind::file) << "left in the library: " << name;
    ASSERT_EQ(info->kind, FileKind::folder) << path;
    auto blobs = disk.List(path);
    ASSERT_TRUE(blobs);
    for (const std::string& blob : *blobs) {
      auto bytes = disk.ReadAll(path + "/" + blob, 1 << 20);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(name + blob.substr(0, blob.find('.')), Hex(crypto::Sha256(*bytes)))
          << "a blob's name on other bytes: " << path + "/" + blob;
    }
  }
}

TEST(Blobs, StageWritesAndReadsOnTheDiskItIsGiven) {
  ASSERT_FALSE(TestDisk().Lstat("/vask-library-test").has_value());
  MemDisk mem;
  ASSERT_TRUE(MakeDirs(mem, kRoot));
  auto d = storeBlob(mem, kRoot, bytesOf("only in memory"), "text/plain");
  ASSERT_TRUE(d) << d.error().Text();
  std::string got;
  auto c = readBlob(mem, content::BlobPath(kRoot, *d), *d, [&](ByteView b) -> Status {
    got.append(b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->found, blobCheck::state::ok) << c->why.Text();
  EXPECT_EQ(got, "only in memory");
  // The machine's disk saw none of it.
  auto real = TestDisk().Lstat("/vask-library-test");
  ASSERT_FALSE(real);
  EXPECT_TRUE(Is(real.error(), errFileNotFound)) << real.error().Text();
  // And what is read is read from the disk given: the real disk has no such blob.
  auto elsewhere = readBlob(TestDisk(), content::BlobPath(kRoot, *d), *d, nullptr);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->found, blobCheck::state::missing);
}

TEST(Blobs, AFailedSyncIsAnErrorAndLeavesNothingNamedWrongly) {
  int cases = 0;
  // Each step over a library that the steps before it filled, so that storing again finds
  // its blob there.
  auto before = [](std::size_t i) {
    auto d = start();
    for (std::size_t j = 0; j < i; ++j) EXPECT_TRUE(steps()[j].run(*d));
    return d;
  };
  for (std::size_t i = 0; i < steps().size(); ++i) {
    const step& s = steps()[i];
    SCOPED_TRACE(s.name);
    auto clean = before(i);
    FaultDisk count(*clean);
    ASSERT_TRUE(s.run(count));
    for (DiskCall kind : {DiskCall::sync, DiskCall::syncDir}) {
      for (int n = 1; n <= count.Calls(kind); ++n) {
        SCOPED_TRACE(Sprintf("%s %d of %d", kind == DiskCall::sync ? "file sync" : "folder sync", n,
                             count.Calls(kind)));
        ++cases;
        auto d = before(i);
        FaultDisk f(*d);
        f.FailAt(kind, n, EIO);
        auto got = s.run(f);
        ASSERT_FALSE(got) << "a failed sync answered as done";
        EXPECT_EQ(got.error().Errno(), EIO) << got.error().Text();
        nothingNamedWrongly(*d, false);
        // Nothing the failure left stands in the way of the next try, nor of a power cut.
        auto again = s.run(*d);
        ASSERT_TRUE(again) << again.error().Text();
        d->PowerCut();
        for (const auto& a : *again) kept(*d, a);
        nothingNamedWrongly(*d, false);
      }
    }
  }
  EXPECT_GT(cases, 5);
}

TEST(Blobs, APowerCutAfterAnySyncKeepsEveryAnsweredBlob) {
  int syncs = support::CutAtEverySync(
      start,
      [](FaultDisk& f, const support::CutPoint& at) {
        std::vector<content::Descriptor> answered;
        std::size_t done = 0;
        for (const step& s : steps()) {
          auto got = s.run(f);
          if (at.after < 0) {
            EXPECT_TRUE(got) << s.name;
          }
          if (!got) break;
          answered.insert(answered.end(), got->begin(), got->end());
          ++done;
        }
        if (at.after >= 0) {
          EXPECT_TRUE(f.Stopped());
          // Every step reads its blobs back after its last sync, so the one cut short is never
          // answered.
          EXPECT_LT(done, steps().size());
        }
        return answered;
      },
      [](MemDisk& d, const support::CutPoint&, const std::vector<content::Descriptor>& answered) {
        for (const auto& a : answered) kept(d, a);
        nothingNamedWrongly(d, true);
        // What survived takes the same content again.
        for (const step& s : steps()) {
          auto got = s.run(d);
          ASSERT_TRUE(got) << s.name << ": " << got.error().Text();
          for (const auto& a : *got) kept(d, a);
        }
      });
  EXPECT_GT(syncs, 5);
}

TEST(Blobs, StaysUnder) {
  struct Case {
    std::string root, path;
    bool under;
  } cases[] = {
      {"/l", "/l/ab/cd.md", true}, {"/l", "/l/a", true},     {"/l", "/l", false},
      {"/l", "/l/", false},        {"/l", "/l2/a", false},   {"/l", "/l/../a", false},
      {"/l", "/l/a/./b", false},   {"/l", "/l/a//b", false}, {"/l", "/l/a/..", false},
      {"/l", "/la", false},        {"", "/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(staysUnder(c.root, c.path), c.under) << c.path;
}

// What a killed session left in a folder on the real disk: a staging folder whose lock is free,
// with a file in it, and a bare temporary file whose writer is gone.
void leaveDeadStaging(const std::string& dir) {
  const std::string dead = dir + "/.vask-tmp-deadstage000";
  ASSERT_TRUE(MakeDirs(TestDisk(), dead + "/.vask"));
  for (const std::string& f : {dead + "/" + std::string(kStageLock), dead + "/.vask-tmp-half",
                               dir + "/.vask-tmp-deadfile000"}) {
    auto w = TestDisk().Create(f);
    ASSERT_TRUE(w) << w.error().Text();
    ASSERT_TRUE((*w)->Close());
  }
}

// Another session's sweep, run while a stage holds more files than stay open, takes what a
// killed session left and nothing of the live stage, which then places every blob.
TEST(Blobs, AnotherSessionsSweepLeavesALiveStageWhole) {
  support::TempDir tmp("vask-library-test");
  const std::string root = tmp / "vask/anchor";
  ASSERT_TRUE(MakeDirs(TestDisk(), root));
  leaveDeadStaging(root);
  blobStage stage(TestDisk(), root);
  std::vector<content::Descriptor> all;
  for (std::size_t i = 0; i < kFlushEach + 3; ++i) {
    auto d = stage.Add(bytesOf(Sprintf("file %d", i)), content::kOctetStream);
    ASSERT_TRUE(d) << d.error().Text();
    all.push_back(*d);
  }
  EXPECT_EQ(SweepTemporaries(TestDisk(), root, std::string(kStageLock), std::chrono::seconds(0)),
            2u);
  auto placed = stage.Place();
  ASSERT_TRUE(placed) << placed.error().Text();
  for (const auto& d : all) {
    auto c = readBlob(TestDisk(), content::BlobPath(root, d), d, nullptr);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(c->found, blobCheck::state::ok) << c->why.Text();
  }
  // Nothing temporary is left behind.
  const std::vector<std::string> names = TestDisk().List(root).value();
  for (const std::string& name : names) {
    EXPECT_FALSE(IsTemporaryName(name)) << name;
  }
}

}  // namespace
}  // namespace vask::library
