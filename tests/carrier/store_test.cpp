/*
 * Tests FS, a store rooted at one folder that reaches the disk through a Disk interface. Every
 * name goes through Clean first, so nothing lands outside the root. Writes go to a temporary file
 * named with the ".vask-tmp-" prefix, which is then renamed over the target, and both the file and
 * its folders are flushed. List, Look and ListForReading walk the tree without following links.
 * FaultDisk wraps TestDisk and fails one chosen call once armed; Restart clears it, so only calls
 * made after arming are counted.
 */
#include "carrier/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/faultdisk.h"
#include "base/format.h"
#include "carrier/tempdir.h"
#include "support/disk.h"

namespace vask::carrier {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
namespace fs = std::filesystem;

// Gathers every path under root whose file name starts with ".vask-tmp-", the prefix the store
// gives its temporaries; an empty result shows a write left nothing half-done. ".vask-tmpx" lacks
// the hyphen and is not gathered.
std::vector<std::string> TmpFiles(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".vask-tmp-")) out.push_back(e.path());
  }
  return out;
}

// Clean drops leading "/" and any ".." that would climb above the root, and folds "." and empty
// segments. A name that reduces to nothing, or that holds a backslash, is refused: "a/b/../c"
// becomes "a/c", while "a/.." becomes empty and is refused.
TEST(FSNames, CleanStaysInsideTheRoot) {
  struct Case {
    std::string name;
    // An empty want marks a name that must be refused, since no valid clean name is empty.
    std::string want;  // empty: refused
  } cases[] = {
      {"vask.json", "vask.json"},
      {"../../etc/x", "etc/x"},
      {"/x", "x"},
      {"a//b/./c", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"./x/", "x"},
      {"..", ""},
      {"", ""},
      {".", ""},
      {"/", ""},
      {"a/..", ""},
      {"a\\b", ""},
      {"\\", ""},
  };
  for (const auto& c : cases) {
    auto got = FS::Clean(c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      // The error quotes the name as given, not its cleaned form.
      EXPECT_EQ(got.error().Text(), "carrier: bad name " + Quote(c.name));
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Exists, List, Read and Write each run Clean first, so each refuses the same names with the same
// text.
TEST(FSNames, EveryOperationRefusesBadNamesAndStaysInside) {
  TempDir t;
  std::string root = t.path() + "/root";
  FS store(root, TestDisk());
  for (std::string bad : {"", ".", "/", "a\\b"}) {
    std::string want = Sprintf("carrier: bad name %q", bad);
    auto e = store.Exists(bad);
    auto l = store.List(bad);
    auto r = store.Read(bad, 10);
    auto w = store.Write(bad, AsBytes("x"));
    ASSERT_FALSE(e);
    ASSERT_FALSE(l);
    ASSERT_FALSE(r);
    ASSERT_FALSE(w);
    EXPECT_EQ(e.error().Text(), want);
    EXPECT_EQ(l.error().Text(), want);
    EXPECT_EQ(r.error().Text(), want);
    EXPECT_EQ(w.error().Text(), want);
  }
  // "../../etc/x" cleans to "etc/x", so the file lands under the root and nothing is made beside
  // it.
  ASSERT_TRUE(store.Write("../../etc/x", AsBytes("inside")));
  EXPECT_EQ(ReadAll(root + "/etc/x"), ToBytes("inside"));
  EXPECT_FALSE(fs::exists(t.path() + "/etc"));
  // "/etc/x" cleans to the same "etc/x", so it reads back what the previous write stored.
  auto back = store.Read("/etc/x", 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ToBytes("inside"));
}

// The umask is 0 for this test, so 0700 folders and 0600 files can only come from modes the store
// sets itself.
TEST(FSWrite, MakesFoldersAndFilesPrivateWhateverTheUmask) {
  testing::PermissiveUmask umask;
  TempDir t;
  FS store(t.path() + "/root", TestDisk());
  ASSERT_TRUE(store.Write("a/b/c", AsBytes("hello")));
  EXPECT_EQ(Mode(store.Root), 0700u);
  EXPECT_EQ(Mode(store.Root + "/a"), 0700u);
  EXPECT_EQ(Mode(store.Root + "/a/b"), 0700u);
  EXPECT_EQ(Mode(store.Root + "/a/b/c"), 0600u);
  EXPECT_EQ(ReadAll(store.Root + "/a/b/c"), ToBytes("hello"));
  EXPECT_TRUE(TmpFiles(store.Root).empty());
  // Replacing keeps the mode and leaves no temporary file.
  ASSERT_TRUE(store.Write("a/b/c", AsBytes("again")));
  EXPECT_EQ(Mode(store.Root + "/a/b/c"), 0600u);
  EXPECT_EQ(ReadAll(store.Root + "/a/b/c"), ToBytes("again"));
  EXPECT_TRUE(TmpFiles(store.Root).empty());
}

// A folder flush that fails, for a new folder on the way or for the folder the file was
// renamed into, fails the write: a name that may not survive a power cut is not a success.
TEST(FSWrite, AFailedFolderFlushFailsTheWrite) {
  // "new/f" must make the folder "new" and flush it on the way. "f" lands in the existing root, so
  // the flush that fails is the one after the rename.
  for (const char* name : {"new/f", "f"}) {
    TempDir t;
    FaultDisk faulty(TestDisk());
    FS store(t.path(), faulty);
    // The setup write runs before the disk is armed; Restart then starts the count afresh for the
    // write under test.
    ASSERT_TRUE(store.Write("old", AsBytes("x")));
    faulty.Restart();
    faulty.FailAt(DiskCall::syncDir, 1, EIO);
    auto st = store.Write(name, AsBytes("y"));
    ASSERT_FALSE(st) << name;
    // The disk's errno is carried through in the returned error.
    EXPECT_EQ(st.error().Errno(), EIO) << name;
  }
}

// One walk finds the files and the temporaries that interrupted writes left, at the root
// and under the folder, following no link; Remove takes one away.
TEST(FSLook, FilesAndTemporaries) {
  TempDir t;
  FS store(t.path(), TestDisk());
  ASSERT_TRUE(store.Write("top", AsBytes("x")));
  ASSERT_TRUE(store.Write("in/a/b", AsBytes("x")));
  // Three temporaries lie at the root or under "in". The fourth lies in "elsewhere", which is
  // reachable only through the link made below.
  for (const char* tmp :
       {"/.vask-tmp-1", "/in/.vask-tmp-2", "/in/a/.vask-tmp-3", "/elsewhere/.vask-tmp-4"}) {
    fs::create_directories(fs::path(t.path() + tmp).parent_path());
    std::ofstream(t.path() + tmp) << "half";
  }
  // A link to a folder is an entry like any file: what lies behind it is not looked at.
  fs::create_directory_symlink(t.path() + "/elsewhere", t.path() + "/in/link");
  // Look returns the files under the prefix and the temporaries at the root and under the prefix.
  // The root's ".vask-tmp-1" is therefore found, though it lies outside "in".
  auto look = store.Look("in", "");
  ASSERT_TRUE(look.has_value()) << look.error().Text();
  EXPECT_EQ(look->files, (std::vector<std::string>{"in/a/b", "in/link"}));
  EXPECT_EQ(look->temporaries,
            (std::vector<std::string>{".vask-tmp-1", "in/.vask-tmp-2", "in/a/.vask-tmp-3"}));
  // A folder left out: nothing below it is seen, whatever is beside it is.
  auto beside = store.Look("in", "a");
  ASSERT_TRUE(beside.has_value()) << beside.error().Text();
  EXPECT_EQ(beside->files, (std::vector<std::string>{"in/link"}));
  EXPECT_EQ(beside->temporaries, (std::vector<std::string>{".vask-tmp-1", "in/.vask-tmp-2"}));
  // A listing for reading says whether it passed temporaries over.
  auto listing = store.ListForReading("in/a");
  ASSERT_TRUE(listing);
  EXPECT_EQ((*listing)->Names(), (std::vector<std::string>{"in/a/b"}));
  EXPECT_TRUE((*listing)->SawTemporaries());
  for (const auto& n : look->temporaries) ASSERT_TRUE(store.Remove(n).has_value());
  // Removing a name already gone counts as success, so a clean-up can be run again.
  EXPECT_TRUE(store.Remove("in/.vask-tmp-2").has_value());  // gone already: no error
  EXPECT_TRUE(store.Look("in", "")->temporaries.empty());
  EXPECT_FALSE((*store.ListForReading("in/a"))->SawTemporaries());
  // The temporary behind the link was never listed, so it was never removed.
  EXPECT_TRUE(fs::exists(t.path() + "/elsewhere/.vask-tmp-4"));
}

TEST(FSWrite, AFailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  // Each step that can fail is tried, both with an earlier file at the name and without one.
  for (DiskCall failAt : {DiskCall::write, DiskCall::sync, DiskCall::rename}) {
    for (bool hadOld : {true, false}) {
      TempDir t;
      FaultDisk faulty(TestDisk());
      FS store(t.path(), faulty);
      if (hadOld) {
        ASSERT_TRUE(store.Write("d/f", AsBytes("old contents")));
      }
      faulty.Restart();
      faulty.FailAt(failAt, 1, EIO);
      Status st = store.Write("d/f", AsBytes("new contents that never land"));
      // The disk is disarmed before the checks, so the List below runs on a healthy disk.
      faulty.Restart();
      ASSERT_FALSE(st) << static_cast<int>(failAt);
      EXPECT_EQ(st.error().Errno(), EIO) << static_cast<int>(failAt);
      if (hadOld) {
        EXPECT_EQ(ReadAll(t.path() + "/d/f"), ToBytes("old contents")) << static_cast<int>(failAt);
      } else {
        EXPECT_FALSE(fs::exists(t.path() + "/d/f")) << static_cast<int>(failAt);
      }
      EXPECT_TRUE(TmpFiles(t.path()).empty()) << static_cast<int>(failAt);
      auto listed = store.List("d");
      ASSERT_TRUE(listed);
      // A failed write leaves neither its temporary nor a new name. The folder "d" may still
      // exist, and it then lists as empty.
      EXPECT_EQ(listed->size(), hadOld ? 1u : 0u);
    }
  }
}

// The limit is checked against the file's size: 100 bytes with a limit of 99 fail as over limit,
// and a limit of exactly 100 passes.
TEST(FSRead, LimitsMissingFilesAndShortFiles) {
  TempDir t;
  FS store(t.path(), TestDisk());
  ASSERT_TRUE(store.Write("f", Bytes(100, 'x')));
  auto over = store.Read("f", 99);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), errOverLimit));
  EXPECT_EQ(over.error().Text(), "carrier: over limit: f (100 > 99)");
  auto ok = store.Read("f", 100);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 100u);

  auto missing = store.Read("no/such", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errNotFound));
  EXPECT_EQ(missing.error().Text(), "carrier: not found: no/such");

  // An empty file reads as zero bytes even with a limit of 0.
  ASSERT_TRUE(store.Write("empty", {}));
  auto empty = store.Read("empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A folder at the name is not a file to read.
  fs::create_directories(t.path() + "/dir");
  EXPECT_FALSE(store.Read("dir", 100));
}

// Opening a FIFO for reading would wait for a writer. Read must fail instead, and not with not
// found, since something does exist at the name.
TEST(FSRead, AFifoAtTheNameDoesNotHang) {
  TempDir t;
  FS store(t.path(), TestDisk());
  ASSERT_EQ(::mkfifo((t.path() + "/pipe").c_str(), 0600), 0);
  auto r = store.Read("pipe", 100);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), errNotFound));
}

TEST(FSExists, TrueFalseAndErrors) {
  TempDir t;
  FS store(t.path(), TestDisk());
  ASSERT_TRUE(store.Write("a/f", AsBytes("x")));
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"a/f", true}, {"a", true}, {"a/g", false}, {"b/c/d", false}};
  for (const auto& c : cases) {
    auto got = store.Exists(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A file used as a folder is an error of the file system, not "absent".
  EXPECT_FALSE(store.Exists("a/f/x"));
}

// A prefix with nothing under it lists as empty rather than failing.
TEST(FSList, SortedRelativeNamesWithoutTemporaries) {
  TempDir t;
  FS store(t.path(), TestDisk());
  auto fresh = store.List(".vask/objects");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->empty());

  for (std::string n :
       {"p/b/2", "p/a", "p/b/1", "p/B", "p/.vask-tmpx", "q/other", "p/z/\xc3\xa9"}) {
    ASSERT_TRUE(store.Write(n, AsBytes(n)));
  }
  // These two names carry the full prefix and are hidden, while "p/.vask-tmpx" is a plain file.
  WriteAll(t.path() + "/p/b/.vask-tmp-123456", AsBytes("left by a crash"));
  WriteAll(t.path() + "/p/.vask-tmp-", AsBytes("also temporary"));
  fs::create_directories(t.path() + "/p/emptydir");

  // The order is by bytes: '.' (0x2E) comes before 'B' (0x42), which comes before 'a' (0x61), so
  // ".vask-tmpx" comes first and "B" precedes "a". Empty folders add nothing, and "q/other" lies
  // outside the prefix.
  std::vector<std::string> want = {"p/.vask-tmpx", "p/B", "p/a", "p/b/1", "p/b/2", "p/z/\xc3\xa9"};
  // Each of these spellings cleans to "p".
  for (std::string prefix : {"p", "/p", "p/", "../p", "q/../p"}) {
    auto got = store.List(prefix);
    ASSERT_TRUE(got) << prefix;
    EXPECT_EQ(*got, want) << prefix;
  }
  // "../.." cleans to nothing, which Clean refuses.
  auto all = store.List("../..");
  EXPECT_FALSE(all) << "the root itself is not a name";
  // A prefix that names a file lists just that file.
  auto one = store.List("p/a");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::string>{"p/a"});
  for (const auto& n : want) {
    auto r = store.Read(n, 100);
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(*r, ToBytes(n));
  }
}

// A listing for reading gives the files List gives, and reads each as Read does, errors
// included: a FIFO, a link, a file over the limit. Without held folders (the plain way, and a
// prefix that is a file or is missing) the same.
TEST(FSListForReading, TheFilesListGivesReadAsReadReadsThem) {
  TempDir t;
  FS store(t.path(), TestDisk());
  for (std::string n : {"p/b/2", "p/a", "p/b/1", "p/z/deep/er/f", "q/other"}) {
    ASSERT_TRUE(store.Write(n, AsBytes(n)));
  }
  ASSERT_TRUE(store.Write("p/big", Bytes(200, 'x')));
  WriteAll(t.path() + "/p/b/.vask-tmp-123456", AsBytes("left by a crash"));
  fs::create_directories(t.path() + "/p/emptydir");
  fs::create_directories(t.path() + "/p/.vask-tmp-dir");
  WriteAll(t.path() + "/p/.vask-tmp-dir/inside", AsBytes("in a folder with a temporary name"));
  ASSERT_EQ(::mkfifo((t.path() + "/p/pipe").c_str(), 0600), 0);
  fs::create_symlink(t.path() + "/q/other", t.path() + "/p/link");
  fs::create_directory_symlink(t.path() + "/q", t.path() + "/p/folderlink");

  // This subclass sends ListForReading back to Store's own version instead of FS's, so both ways
  // of listing are held against List.
  struct plain : FS {
    using FS::FS;
    Result<std::unique_ptr<Listing>> ListForReading(const std::string& p) const override {
      return Store::ListForReading(p);
    }
  };
  plain byName(t.path(), TestDisk());
  // A link on the way to the prefix is refused, as List refuses it; a link as the prefix is
  // listed as a file that does not read.
  fs::create_directory_symlink(t.path() + "/p", t.path() + "/via");
  for (const Store* s : {static_cast<const Store*>(&store), static_cast<const Store*>(&byName)}) {
    for (std::string prefix : {"p", "/p/", "p/a", "nothing", "via", "via/b"}) {
      // List is the reference: both must succeed or fail together and give the same names.
      auto want = store.List(prefix);
      auto got = s->ListForReading(prefix);
      ASSERT_EQ(got.has_value(), want.has_value()) << prefix;
      if (!want) continue;
      std::vector<std::string> names = (*got)->Names();
      // Names are sorted before the comparison, so only the set has to match List and not the
      // order.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, *want) << prefix;
      // Each entry is read by its index and compared with Read by name, error texts included. The
      // pipe, the links and the 200-byte file over the 100 limit must fail the same way on both
      // paths.
      for (std::size_t i = 0; i < (*got)->Names().size(); ++i) {
        const std::string& n = (*got)->Names()[i];
        auto a = (*got)->Read(i, 100);
        auto b = store.Read(n, 100);
        ASSERT_EQ(a.has_value(), b.has_value()) << n;
        if (a) {
          EXPECT_EQ(*a, *b) << n;
        } else {
          EXPECT_EQ(a.error().Text(), b.error().Text()) << n;
        }
      }
    }
  }
  auto listed = store.List("p");
  ASSERT_TRUE(listed);
  // Only temporary files are hidden: a file inside a folder named with the prefix is listed, and
  // so are links and the pipe.
  EXPECT_EQ(*listed,
            (std::vector<std::string>{"p/.vask-tmp-dir/inside", "p/a", "p/b/1", "p/b/2", "p/big",
                                      "p/folderlink", "p/link", "p/pipe", "p/z/deep/er/f"}));
  EXPECT_FALSE(store.List("via/b"));
}

// An empty root resolves against the current folder.
TEST(FSNames, AnEmptyRootIsTheCurrentFolder) {
  TempDir t;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  FS store("", TestDisk());
  // Every call runs before chdir restores the old folder, and the checks come after it, so a
  // failing ASSERT cannot leave the process in the temporary folder.
  auto w = store.Write("vask-empty-root-probe/f", AsBytes("here"));
  auto r = store.Read("vask-empty-root-probe/f", 100);
  auto e = store.Exists("vask-empty-root-probe/f");
  auto l = store.List("vask-empty-root-probe");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(w) << w.error().Text();
  EXPECT_EQ(ReadAll(t.path() + "/vask-empty-root-probe/f"), ToBytes("here"));
  // Nothing must be written at the file system's root.
  EXPECT_FALSE(fs::exists("/vask-empty-root-probe"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ToBytes("here"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(*e);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, std::vector<std::string>{"vask-empty-root-probe/f"});
}

// ".vask" and "vask.json" are links inside the root that point outside it. Each operation must
// refuse to pass through them, and the outside file must stay unchanged.
TEST(FSLinks, ALinkInsideTheRootNeverLeadsOutside) {
  TempDir t;
  std::string root = t.path() + "/root";
  std::string outside = t.path() + "/outside";
  fs::create_directories(root);
  fs::create_directories(outside);
  WriteAll(outside + "/secret", AsBytes("outside the carrier"));
  fs::create_directory_symlink(outside, root + "/.vask");
  fs::create_symlink(outside + "/secret", root + "/vask.json");
  FS store(root, TestDisk());

  EXPECT_FALSE(store.Read(".vask/secret", 100));
  EXPECT_FALSE(store.Read("vask.json", 100));
  EXPECT_FALSE(store.Exists(".vask/secret"));
  EXPECT_FALSE(store.Write(".vask/objects/ab/cd", AsBytes("x")));
  // The refused write created no folder on the far side of the link.
  EXPECT_FALSE(fs::exists(outside + "/objects"));
  EXPECT_FALSE(store.List(".vask/objects"));
  EXPECT_EQ(ReadAll(outside + "/secret"), ToBytes("outside the carrier"));
}

}  // namespace
}  // namespace vask::carrier
