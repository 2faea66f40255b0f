// Bringing into the content library over a file system in memory, handed to each step: a sync that
// fails is an error that leaves nothing named wrongly, and a power cut after any sync point keeps
// every blob whose store was answered as done, whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/memdisk.h"
#include "content/content.h"
#include "content/tree.h"
#include "crypto/hash.h"
#include "library/blobs.h"
#include "library/bring.h"
#include "support/powercut.h"

namespace vask::shell {
namespace {

const std::string kRoot = "/lib/vask/" + std::string(64, 'a');

void put(Disk& disk, const std::string& path, const std::string& text) {
  ASSERT_TRUE(MakeDirs(disk, FolderOf(path)));
  auto w = disk.Create(path);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(AsBytes(text)));
  ASSERT_TRUE((*w)->Close());
}

// A disk, all of it durable, with the library's root and what is brought from: "/src/one.txt"
// alone, and "/src/many" with more files than are flushed one by one, in two folders.
std::unique_ptr<MemDisk> start() {
  auto d = std::make_unique<MemDisk>();
  EXPECT_TRUE(MakeDirs(*d, kRoot));
  put(*d, "/src/one.txt", "one alone");
  for (std::size_t i = 0; i < library::kFlushEach + 3; ++i) {
    put(*d, Sprintf("/src/many/%sf%d", i % 2 == 0 ? "" : "in/", i), Sprintf("file %d", i));
  }
  EXPECT_TRUE(d->SyncAll("/"));
  return d;
}

// The sentences' ways into the library, each answered done or not.
struct step {
  std::string name;
  std::function<Result<content::Descriptor>(Disk&)> run;
};
const std::vector<step>& steps() {
  static const std::vector<step> all = {
      {"bring a file", [](Disk& d) { return library::importFile(d, kRoot, "/src/one.txt"); }},
      {"store bytes",
       [](Disk& d) {
         return library::putBlob(d, kRoot, AsBytes(std::string("fresh")), "text/plain");
       }},
      {"bring a file again", [](Disk& d) { return library::importFile(d, kRoot, "/src/one.txt"); }},
      {"bring a folder", [](Disk& d) { return library::importFolder(d, kRoot, "/src/many"); }},
  };
  return all;
}

// The blob is in the library and whole; a tree's files too.
void kept(Disk& disk, const content::Descriptor& d) {
  Bytes doc;
  auto c = library::readBlob(disk, content::BlobPath(kRoot, d), d, [&](ByteView b) -> Status {
    doc.insert(doc.end(), b.begin(), b.end());
    return {};
  });
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(c->found, library::blobCheck::state::ok) << d.Hash.String() << ": " << c->why.Text();
  if (d.MediaType != content::kTreeMediaType) return;
  auto tree = content::DecodeTree(doc);
  ASSERT_TRUE(tree);
  for (const auto& e : tree->Entries) {
    kept(disk, content::Descriptor{e.Hash, e.Size, std::string(content::kOctetStream)});
  }
}

// Every file in the library with a blob's name is that blob, whole; temporaries stay only where
// they may (after a cut, as after a kill, no reader takes them for blobs).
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

TEST(LibraryOnDisk, AFailedSyncIsAnErrorAndLeavesNothingNamedWrongly) {
  int cases = 0;
  // Each step over a library that the steps before it filled, so that bringing a file again
  // finds its blob there.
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
        kept(*d, *again);
        nothingNamedWrongly(*d, false);
      }
    }
  }
  EXPECT_GT(cases, 8);
}

TEST(LibraryOnDisk, APowerCutAfterAnySyncKeepsEveryAnsweredBlob) {
  int syncs = support::CutAtEverySync(
      start,
      [](FaultDisk& f, const support::CutPoint& at) {
        std::vector<content::Descriptor> answered;
        for (const step& s : steps()) {
          auto got = s.run(f);
          if (at.after < 0) {
            EXPECT_TRUE(got) << s.name;
          }
          if (!got) break;
          answered.push_back(*got);
        }
        if (at.after >= 0) {
          EXPECT_TRUE(f.Stopped());
          // Every step reads its blobs back after its last sync, so the one cut short is never
          // answered.
          EXPECT_LT(answered.size(), steps().size());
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
          kept(d, *got);
        }
      });
  EXPECT_GT(syncs, 10);
}

// The walk of a folder goes through the disk: links and special files are refused there, as
// on a real one.
TEST(LibraryOnDisk, BringingAFolderRefusesLinksAndSpecialFilesOnAnyDisk) {
  auto d = start();
  ASSERT_TRUE(d->Symlink("/src/one.txt", "/src/many/in/link"));
  auto linked = library::importFolder(*d, kRoot, "/src/many");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "a symbolic link at in/link; a tree must mean one thing");
  ASSERT_TRUE(d->Unlink("/src/many/in/link"));
  ASSERT_TRUE(d->MakeOther("/src/many/q"));
  auto special = library::importFolder(*d, kRoot, "/src/many");
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().Text(), "a special file at q; a tree takes only files");
  nothingNamedWrongly(*d, false);
}

}  // namespace
}  // namespace vask::shell
