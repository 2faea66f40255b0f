// The walks of the library on every core: a folder brought in and a tree carried out, over a
// file system in memory that fails on cue. Whichever file fails and on whichever thread, the
// failure is told and nothing of the work is kept; a blob that does not verify never reaches
// its name at the destination.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/memdisk.h"
#include "content/content.h"
#include "content/tree.h"
#include "library/blobs.h"
#include "library/bring.h"
#include "library/carry.h"
#include "library/out.h"
#include "library/staging.h"

namespace vask::library {
namespace {

const std::string kRoot = "/lib/vask/" + std::string(64, 'b');
// More files than are flushed one by one, and more than the workers take at once, in folders
// nested two deep.
constexpr int kFiles = 40;

void put(Disk& d, const std::string& path, const std::string& text) {
  ASSERT_TRUE(MakeDirs(d, path.substr(0, path.rfind('/'))));
  auto w = d.Create(path);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(AsBytes(text)));
  ASSERT_TRUE((*w)->Close());
}

std::string fileText(int i) { return Sprintf("file %d ", i) + std::string(i * 37, 'x'); }

void start(MemDisk& d) {
  ASSERT_TRUE(MakeDirs(d, kRoot));
  for (int i = 0; i < kFiles; ++i) {
    put(d,
        Sprintf("/src/many/%s/f%02d",
                i % 3 == 0   ? "a"
                : i % 3 == 1 ? "b/c"
                             : "b",
                i),
        fileText(i));
  }
}

// Everything below the folder, as "path" for a file and "path/" for a folder.
std::vector<std::string> below(Disk& d, const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> all;
  auto names = d.List(dir);
  if (!names) return all;
  for (const std::string& n : *names) {
    std::string path = dir + "/" + n;
    std::string shown = rel.empty() ? n : rel + "/" + n;
    auto info = d.Lstat(path);
    if (info && info->kind == FileKind::folder) {
      all.push_back(shown + "/");
      for (auto& s : below(d, path, shown)) all.push_back(s);
    } else {
      all.push_back(shown);
    }
  }
  return all;
}

// A file that fails to be read, created or written anywhere in the folder fails the bringing
// with that file's error, on whichever worker it was, and leaves the library as it was: no
// blob, no blob folder, no staging folder. The same folder brought again gives the tree a
// bringing that never failed gives.
TEST(Walks, AFailingFileAnywhereInAFolderLeavesNothingInTheLibrary) {
  content::Descriptor clean;
  {
    MemDisk d;
    start(d);
    auto got = importFolder(d, kRoot, "/src/many");
    ASSERT_TRUE(got) << got.error().Text();
    clean = *got;
    auto tree = Bytes();
    auto c = readBlob(d, content::BlobPath(kRoot, clean), clean, [&](ByteView b) -> Status {
      tree.insert(tree.end(), b.begin(), b.end());
      return {};
    });
    ASSERT_TRUE(c && c->found == blobCheck::state::ok);
    auto decoded = content::DecodeTree(tree);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->Entries.size(), std::size_t{kFiles});
    // In the walk's order, each with its own bytes' hash, whichever thread stored it.
    for (const content::TreeEntry& e : decoded->Entries) {
      int i = std::stoi(e.Path.substr(e.Path.rfind('f') + 1));
      EXPECT_EQ(e.Size, fileText(i).size()) << e.Path;
    }
  }
  struct Case {
    DiskCall kind;
    int n;
    int err;
  } cases[] = {
      {DiskCall::read, 1, EIO},      {DiskCall::read, kFiles / 2, EIO},
      {DiskCall::read, kFiles, EIO}, {DiskCall::create, kFiles / 2, ENOSPC},
      {DiskCall::write, 3, EIO},     {DiskCall::write, kFiles - 1, ENOSPC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("call %d of kind %d", c.n, static_cast<int>(c.kind)));
    MemDisk d;
    start(d);
    FaultDisk f(d);
    f.FailAt(c.kind, c.n, c.err);
    auto got = importFolder(f, kRoot, "/src/many");
    ASSERT_FALSE(got) << "a failure answered as done";
    EXPECT_EQ(got.error().Errno(), c.err) << got.error().Text();
    EXPECT_EQ(below(d, kRoot), std::vector<std::string>{});
    auto again = importFolder(d, kRoot, "/src/many");
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(again->Hash, clean.Hash);
  }
}

// A blob damaged in the library (same size, other bytes) is left behind when its tree is
// carried out on every core: no file at its name, nothing staged left over, a note naming it;
// every other entry is put out whole.
TEST(Walks, ADamagedBlobNeverReachesItsNameWhenCarriedOut) {
  MemDisk d;
  start(d);
  auto brought = importFolder(d, kRoot, "/src/many");
  ASSERT_TRUE(brought) << brought.error().Text();
  Bytes doc;
  ASSERT_TRUE(readBlob(d, content::BlobPath(kRoot, *brought), *brought, [&](ByteView b) -> Status {
    doc.insert(doc.end(), b.begin(), b.end());
    return {};
  }));
  auto tree = content::DecodeTree(doc);
  ASSERT_TRUE(tree);
  // Two blobs, one of them the last, overwritten with bytes of the same size.
  std::vector<std::string> damaged;
  for (std::size_t i : {std::size_t{7}, tree->Entries.size() - 1}) {
    const content::TreeEntry& e = tree->Entries[i];
    std::string blob = content::BlobPath(
        kRoot, content::Descriptor{e.Hash, e.Size, std::string(content::kOctetStream)});
    ASSERT_TRUE(d.Unlink(blob));
    put(d, blob, std::string(e.Size, '?'));
    damaged.push_back(e.Path);
  }
  ASSERT_TRUE(MakeDirs(d, "/out"));
  auto out = outFolder::Open(d, "/out");
  ASSERT_TRUE(out) << out.error().Text();
  std::vector<std::string> notes;
  auto n = carryTree(d, kRoot, *out, *tree, [&](const std::string& t) { notes.push_back(t); });
  ASSERT_TRUE(n) << n.error().Text();
  ASSERT_TRUE(out->Commit());
  EXPECT_EQ(*n, tree->Entries.size() - damaged.size());
  // Told in the tree's order.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       Sprintf("(%s does not match its witness; left behind)\n", damaged[0]),
                       Sprintf("(%s does not match its witness; left behind)\n", damaged[1])}));
  for (const content::TreeEntry& e : tree->Entries) {
    auto b = d.ReadAll("/out/" + e.Path, 1 << 20);
    bool isDamaged = e.Path == damaged[0] || e.Path == damaged[1];
    if (isDamaged) {
      EXPECT_FALSE(b) << "a damaged blob reached " << e.Path;
      continue;
    }
    ASSERT_TRUE(b) << e.Path << ": " << b.error().Text();
    int i = std::stoi(e.Path.substr(e.Path.rfind('f') + 1));
    EXPECT_EQ(std::string(b->begin(), b->end()), fileText(i));
  }
  for (const std::string& p : below(d, "/out")) {
    EXPECT_FALSE(p.find(".vask-tmp-") != std::string::npos) << "left in the destination: " << p;
  }
}

// A failure while the tree is carried out on every core is told: a blob that cannot be read is
// noted and left behind, a destination that cannot be written fails the carrying. What fails
// never reaches a name, and nothing staged is left once the folder is committed.
TEST(Walks, AFailureWhileCarryingOutIsToldAndLeavesNoTemporaries) {
  struct Case {
    DiskCall kind;
    bool fails;  // else the entry is left behind with a note
  } cases[] = {{DiskCall::read, false}, {DiskCall::write, true}, {DiskCall::create, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    MemDisk d;
    start(d);
    auto brought = importFolder(d, kRoot, "/src/many");
    ASSERT_TRUE(brought) << brought.error().Text();
    Bytes doc;
    ASSERT_TRUE(
        readBlob(d, content::BlobPath(kRoot, *brought), *brought, [&](ByteView b) -> Status {
          doc.insert(doc.end(), b.begin(), b.end());
          return {};
        }));
    auto tree = content::DecodeTree(doc);
    ASSERT_TRUE(tree);
    ASSERT_TRUE(MakeDirs(d, "/out"));
    FaultDisk f(d);
    f.FailAt(c.kind, kFiles / 2, EIO);
    {
      auto out = outFolder::Open(f, "/out");
      ASSERT_TRUE(out) << out.error().Text();
      std::vector<std::string> notes;
      auto n = carryTree(f, kRoot, *out, *tree, [&](const std::string& t) { notes.push_back(t); });
      if (c.fails) {
        ASSERT_FALSE(n) << "a failure answered as done";
        EXPECT_EQ(n.error().Errno(), EIO) << n.error().Text();
        (void)out->Commit();
      } else {
        ASSERT_TRUE(n) << n.error().Text();
        EXPECT_EQ(*n, std::size_t{kFiles - 1});
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_TRUE(notes[0].ends_with(" from the tree is not in the library; left behind)\n"))
            << notes[0];
        ASSERT_TRUE(out->Commit());
        EXPECT_EQ(below(d, "/out").size(), std::size_t{kFiles - 1 + 3}) << "three folders";
      }
    }
    for (const std::string& p : below(d, "/out")) {
      EXPECT_FALSE(p.find(".vask-tmp-") != std::string::npos) << "left in the destination: " << p;
      if (p.ends_with("/")) continue;
      auto b = d.ReadAll("/out/" + p, 1 << 20);
      ASSERT_TRUE(b) << p;
      int i = std::stoi(p.substr(p.rfind('f') + 1));
      EXPECT_EQ(std::string(b->begin(), b->end()), fileText(i)) << "put out unwhole: " << p;
    }
  }
}

}  // namespace
}  // namespace vask::library
