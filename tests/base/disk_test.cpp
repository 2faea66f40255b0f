/*
 * Tests the Disk interface in three parts. A contract suite runs once on a fresh temporary folder
 * of the real POSIX disk and once on a MemDisk rooted at /v. A power-cut table then checks that
 * MemDisk keeps only synced state, and a clone test checks that a copy is separate from its
 * source. Last come FaultDisk's injected errno failures and its stop-after-N-syncs mode. WriteNew
 * and Text are shared helpers, and the fixture supplies a symlink maker and a FIFO maker for each
 * backend.
 */
#include "base/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/faultdisk.h"
#include "base/format.h"
#include "base/memdisk.h"

namespace vask {
namespace {

// Copies each character of the text into Bytes, one byte per character.
Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A new file written whole and synced, or removed again.
Status WriteNew(Disk& d, const std::string& path, ByteView data) {
  // VASK_TRY returns the Create error at once and otherwise binds the writer, so the cleanup below
  // runs only for a file that was really made.
  VASK_TRY(auto w, d.Create(path));
  // Each later step runs only if the one before succeeded, so st holds the first failure among
  // write, sync and close.
  Status st = w->Write(data);
  if (st) st = w->Sync();
  if (st) st = w->Close();
  if (!st) {
    // The writer is dropped before the unlink, and the unlink's own result is discarded so the
    // caller still gets the original error.
    w.reset();
    (void)d.Unlink(path);
  }
  return st;
}

std::string Text(Disk& d, const std::string& path) {
  // Reads at most 1 << 20 = 1048576 bytes; an error comes back as "<text>", so a failed read shows
  // up as a content mismatch in the EXPECT_EQ that uses it.
  auto r = d.ReadAll(path, 1 << 20);
  if (!r) return "<" + r.error().Text() + ">";
  return std::string(r->begin(), r->end());
}

// The same contract, checked on the machine's file system and on the one in memory.
struct Fixture {
  std::string root;
  Disk* disk;
  // Makes a symbolic link at path that points to target.
  std::function<void(const std::string& target, const std::string& path)> symlink;
  std::function<void(const std::string& path)> fifo;
};

class DiskContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A true parameter selects the real disk under a folder from mkdtemp; false selects the
    // MemDisk, whose root folder /v is made first.
    if (GetParam()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "vask-disk-XXXXXX").string();
      // mkdtemp replaces the six X's of the writable template in place and returns the folder's
      // path.
      tmp_ = ::mkdtemp(tmpl.data());
      f_ = {tmp_, real_.get(),
            [](const std::string& t, const std::string& p) {
              // ASSERT_EQ needs a void function, which this lambda is; a failure ends only the
              // lambda.
              ASSERT_EQ(::symlink(t.c_str(), p.c_str()), 0);
            },
            [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }};
    } else {
      ASSERT_TRUE(mem_.MakeDir("/v"));
      f_ = {"/v", &mem_,
            [this](const std::string& t, const std::string& p) { ASSERT_TRUE(mem_.Symlink(t, p)); },
            [this](const std::string& p) { ASSERT_TRUE(mem_.MakeOther(p)); }};
    }
  }
  void TearDown() override {
    // Only the real-disk run sets tmp_, so the memory run removes nothing here.
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_);
  }
  // Joins a relative name to the root, e.g. "d/a" becomes "/v/d/a" in the memory run.
  std::string P(const std::string& rel) { return f_.root + "/" + rel; }
  Disk& D() { return *f_.disk; }

  std::string tmp_;
  MemDisk mem_;
  // Built for both parameters, but SetUp points the fixture at it only when the parameter is true.
  std::unique_ptr<Disk> real_ = NewRealDisk();
  Fixture f_;
};

TEST_P(DiskContract, FilesFoldersAndNames) {
  ASSERT_TRUE(D().MakeDir(P("d")));
  auto again = D().MakeDir(P("d"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errFileExists));
  // The error text has to name the path that clashed.
  EXPECT_NE(again.error().Text().find(P("d")), std::string::npos);

  ASSERT_TRUE(WriteNew(D(), P("d/b"), B("bee")));
  ASSERT_TRUE(WriteNew(D(), P("d/a"), B("ay")));
  auto taken = D().Create(P("d/a"));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), errFileExists));
  EXPECT_EQ(taken.error().Errno(), EEXIST);
  EXPECT_EQ(Text(D(), P("d/a")), "ay");
  EXPECT_EQ(*D().List(P("d")), (std::vector<std::string>{"a", "b"}));

  // "bee" is 3 bytes against a limit of 2, so the read is refused as too large rather than cut
  // short.
  auto big = D().ReadAll(P("d/b"), 2);
  ASSERT_FALSE(big);
  EXPECT_TRUE(Is(big.error(), errFileTooLarge));

  ASSERT_TRUE(D().Rename(P("d/a"), P("d/b")));  // over the old file
  EXPECT_EQ(Text(D(), P("d/b")), "ay");
  EXPECT_FALSE(D().Lstat(P("d/a")));
  // The hard link shares the content, so "d/c" still reads "ay" after "d/b" is unlinked below.
  ASSERT_TRUE(D().Link(P("d/b"), P("d/c")));
  EXPECT_EQ(Text(D(), P("d/c")), "ay");
  auto linked = D().Link(P("d/b"), P("d/c"));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), errFileExists));
  ASSERT_TRUE(D().Unlink(P("d/b")));
  EXPECT_EQ(Text(D(), P("d/c")), "ay");
  auto gone = D().Open(P("d/b"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), errFileNotFound));
  EXPECT_EQ(gone.error().Errno(), ENOENT);
  EXPECT_NE(gone.error().Text().find(P("d/b")), std::string::npos);

  EXPECT_EQ(D().Stat(P("d"))->kind, FileKind::folder);
  // The size is 2 because "d/c" holds "ay".
  EXPECT_EQ(D().Stat(P("d/c"))->size, 2u);
  EXPECT_TRUE(D().SyncDir(P("d")));
  EXPECT_TRUE(D().Space(P("d")));
  auto unlinkDir = D().Unlink(P("d"));
  // Unlink applies to files only; a folder is refused.
  EXPECT_FALSE(unlinkDir);
}

TEST_P(DiskContract, ReadsRefuseLinksFoldersAndFifos) {
  ASSERT_TRUE(D().MakeDir(P("in")));
  ASSERT_TRUE(WriteNew(D(), P("in/f"), B("data")));
  f_.symlink(P("in/f"), P("link"));
  f_.symlink(P("in"), P("dirlink"));
  f_.fifo(P("fifo"));

  EXPECT_EQ(D().Lstat(P("link"))->kind, FileKind::link);
  EXPECT_EQ(D().Stat(P("link"))->kind, FileKind::file);
  auto viaLink = D().Open(P("link"));
  ASSERT_FALSE(viaLink);
  // Open does not follow the final link: it fails with ELOOP even though Stat shows the target is
  // a regular file.
  EXPECT_EQ(viaLink.error().Errno(), ELOOP);
  EXPECT_FALSE(D().Open(P("in")));
  EXPECT_FALSE(D().Open(P("fifo")));  // refused, and never blocks
  auto createOverLink = D().Create(P("link"));
  EXPECT_FALSE(createOverLink);

  // OpenBeneath resolves the relative name from the root folder; here it reaches the 4-byte file
  // "data".
  auto ok = D().OpenBeneath(f_.root, "in/f");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ((*ok)->Size(), 4u);
  // The link is in the middle of the path, not at its end, and it is still refused.
  EXPECT_FALSE(D().OpenBeneath(f_.root, "dirlink/f"));  // a link on the way
  EXPECT_FALSE(D().OpenBeneath(f_.root, "link"));
  EXPECT_FALSE(D().OpenBeneath(f_.root, "fifo"));

  // A held folder's whole-file read: the same refusals, and a bound.
  auto top = D().OpenFolder(f_.root, "");
  ASSERT_TRUE(top) << top.error().Text();
  auto in = D().OpenFolder(f_.root, "in");
  ASSERT_TRUE(in);
  // ReadListed, for names listed as regular files, reads in fewer calls and takes a file that
  // fills the room as too large; a FIFO put in a listed file's place reads as empty there.
  using readFn =
      Result<std::size_t> (DiskFolder::*)(std::string_view, std::span<std::uint8_t>) const;
  struct way {
    const char* name;
    readFn read;
    std::size_t tooSmall;  // room that refuses the 4-byte file
    std::vector<std::string_view> refused;
  };
  // ReadSmall accepts a file that exactly fills the room, so 3 bytes is the smallest room it
  // refuses; ReadListed refuses a 4-byte file in 4 bytes.
  const way ways[] = {
      {"ReadSmall", &DiskFolder::ReadSmall, 3, {"link", "in", "fifo", "missing", "", "..", "in/f"}},
      {"ReadListed", &DiskFolder::ReadListed, 4, {"link", "in", "missing", "", "..", "in/f"}},
  };
  for (const way& w : ways) {
    // Eight bytes is enough room for the 4-byte file.
    std::uint8_t room[8];
    std::span<std::uint8_t> buf(room);
    auto n = ((**in).*w.read)("f", buf);
    ASSERT_TRUE(n) << w.name << ": " << n.error().Text();
    EXPECT_EQ(Bytes(room, room + *n), B("data")) << w.name;
    auto tight = ((**in).*w.read)("f", buf.first(w.tooSmall));
    ASSERT_FALSE(tight) << w.name;
    EXPECT_TRUE(Is(tight.error(), errFileTooLarge)) << w.name << ": " << tight.error().Text();
    // Both methods refuse an empty name, "..", and a name with a slash, as well as links, folders
    // and missing names.
    for (std::string_view name : w.refused) {
      EXPECT_FALSE(((**top).*w.read)(name, buf)) << w.name << " " << name;
    }
    EXPECT_EQ(((**top).*w.read)("link", buf).error().Errno(), ELOOP) << w.name;
  }
}

TEST_P(DiskContract, LockIsExclusiveUntilLetGo) {
  // A zero timeout tries the lock once and does not wait.
  auto a = D().Lock(P("lock"), std::chrono::milliseconds(0));
  ASSERT_TRUE(a) << a.error().Text();
  // The second Lock waits up to 30 ms while the first is held, then fails with errLocked.
  auto b = D().Lock(P("lock"), std::chrono::milliseconds(30));
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), errLocked)) << b.error().Text();
  EXPECT_NE(b.error().Text().find(P("lock")), std::string::npos);
  // Resetting the first holder releases the lock, so the next zero-wait attempt succeeds.
  a->reset();
  EXPECT_TRUE(D().Lock(P("lock"), std::chrono::milliseconds(0)));
}

// Files made and removed in a folder held open: a new name only, never through a link (the
// link stays and the file it points to is untouched), and never a folder removed.
TEST_P(DiskContract, AFolderHeldOpenMakesAndRemovesFilesWithoutFollowingLinks) {
  ASSERT_TRUE(D().MakeDir(P("d")));
  ASSERT_TRUE(D().MakeDir(P("d/sub")));
  ASSERT_TRUE(WriteNew(D(), P("victim"), B("keep")));
  f_.symlink(P("victim"), P("d/link"));
  auto d = D().OpenFolder(f_.root, "d");
  ASSERT_TRUE(d) << d.error().Text();
  auto w = (*d)->Create("new");
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write(B("fresh")));
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(Text(D(), P("d/new")), "fresh");
  // Files created through a held folder get mode 0600.
  EXPECT_EQ(D().Lstat(P("d/new"))->mode, 0600u);
  // A file, a link and a folder each count as a taken name, so Create never writes through the
  // link to victim.
  for (const char* taken : {"new", "link", "sub"}) {
    auto again = (*d)->Create(taken);
    ASSERT_FALSE(again) << taken;
    EXPECT_TRUE(Is(again.error(), errFileExists)) << taken << ": " << again.error().Text();
  }
  EXPECT_EQ(Text(D(), P("victim")), "keep");
  EXPECT_FALSE((*d)->Create("../out"));
  EXPECT_FALSE((*d)->Unlink("sub"));
  // Unlinking the link removes only the link itself; victim keeps "keep".
  ASSERT_TRUE((*d)->Unlink("link"));
  ASSERT_TRUE((*d)->Unlink("new"));
  EXPECT_EQ(Text(D(), P("victim")), "keep");
  EXPECT_EQ(*D().List(P("d")), std::vector<std::string>{"sub"});
  auto gone = (*d)->Unlink("new");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), errFileNotFound)) << gone.error().Text();
}

// The two runs get the names Posix (true) and Memory (false).
INSTANTIATE_TEST_SUITE_P(PosixAndMemory, DiskContract, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "Posix" : "Memory"; });

// What a power cut leaves: steps on a disk that starts with a synced folder /v holding a
// synced file "old" ("old"), then the case's steps, then the cut.
TEST(MemDisk, PowerCutKeepsOnlyWhatWasSynced) {
  struct Case {
    std::string name;
    std::function<void(MemDisk&)> steps;
    std::map<std::string, std::string> after;  // path -> content, "" absent with "-"
  };
  // The writer is never closed; it goes out of scope when the lambda ends, so only an explicit
  // Sync makes its bytes durable.
  auto write = [](MemDisk& d, const std::string& p, std::string_view s, bool sync) {
    auto w = d.Create(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(B(s)));
    if (sync) {
      ASSERT_TRUE((*w)->Sync());
    }
  };
  const std::vector<Case> cases = {
      {"new file, nothing synced",
       [&](MemDisk& d) { write(d, "/v/n", "x", false); },
       {{"/v/n", "-"}, {"/v/old", "old"}}},
      {"fsynced file, folder not synced: the name is lost",
       [&](MemDisk& d) { write(d, "/v/n", "x", true); },
       {{"/v/n", "-"}}},
      {"folder synced, file not: the name stays, the bytes do not",
       [&](MemDisk& d) {
         write(d, "/v/n", "x", false);
         ASSERT_TRUE(d.SyncDir("/v"));
       },
       {{"/v/n", ""}}},
      {"file and folder synced",
       [&](MemDisk& d) {
         write(d, "/v/n", "x", true);
         ASSERT_TRUE(d.SyncDir("/v"));
       },
       {{"/v/n", "x"}}},
      {"bytes written after the sync are lost",
       [&](MemDisk& d) {
         auto w = d.Create("/v/n");
         ASSERT_TRUE((*w)->Write(B("ab")));
         ASSERT_TRUE((*w)->Sync());
         ASSERT_TRUE((*w)->Write(B("cd")));
         // The folder sync makes the name durable but not the bytes written after the file's sync,
         // so "ab" survives and "cd" is lost.
         ASSERT_TRUE(d.SyncDir("/v"));
       },
       {{"/v/n", "ab"}}},
      {"rename over a file without a folder sync: the old file is back",
       [&](MemDisk& d) {
         write(d, "/v/t", "new", true);
         ASSERT_TRUE(d.Rename("/v/t", "/v/old"));
       },
       {{"/v/old", "old"}, {"/v/t", "-"}}},
      {"rename then folder sync",
       [&](MemDisk& d) {
         write(d, "/v/t", "new", true);
         ASSERT_TRUE(d.Rename("/v/t", "/v/old"));
         ASSERT_TRUE(d.SyncDir("/v"));
       },
       {{"/v/old", "new"}, {"/v/t", "-"}}},
      {"unlink without a folder sync is undone",
       [&](MemDisk& d) { ASSERT_TRUE(d.Unlink("/v/old")); },
       {{"/v/old", "old"}}},
      {"link without a folder sync is lost",
       [&](MemDisk& d) { ASSERT_TRUE(d.Link("/v/old", "/v/l")); },
       {{"/v/l", "-"}, {"/v/old", "old"}}},
      {"a new folder whose parent was not synced is lost with its files",
       [&](MemDisk& d) {
         // /v is never synced after the MakeDir, so the cut loses sub even though sub and its file
         // were synced.
         ASSERT_TRUE(d.MakeDir("/v/sub"));
         write(d, "/v/sub/f", "x", true);
         ASSERT_TRUE(d.SyncDir("/v/sub"));
       },
       {{"/v/sub/f", "-"}, {"/v/sub", "-"}}},
      {"a new folder synced into its parent keeps its synced files",
       [&](MemDisk& d) {
         ASSERT_TRUE(d.MakeDir("/v/sub"));
         ASSERT_TRUE(d.SyncDir("/v"));
         write(d, "/v/sub/f", "x", true);
         ASSERT_TRUE(d.SyncDir("/v/sub"));
       },
       {{"/v/sub/f", "x"}}},
      {"moving between folders: the source's sync alone loses the file",
       [&](MemDisk& d) {
         ASSERT_TRUE(d.MakeDir("/v/sub"));
         ASSERT_TRUE(d.SyncDir("/v"));
         // The rename's removal from /v becomes durable, but sub is never synced, so the file ends
         // up under neither name.
         ASSERT_TRUE(d.Rename("/v/old", "/v/sub/old"));
         ASSERT_TRUE(d.SyncDir("/v"));
       },
       {{"/v/old", "-"}, {"/v/sub/old", "-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemDisk d;
    ASSERT_TRUE(d.MakeDir("/v"));
    // Syncing / makes /v durable, so every case starts from a folder that survives the cut.
    ASSERT_TRUE(d.SyncDir("/"));
    ASSERT_TRUE(WriteNew(d, "/v/old", B("old")));
    ASSERT_TRUE(d.SyncDir("/v"));
    c.steps(d);
    // The cut drops every change that is not durable; the checks then compare what is left.
    d.PowerCut();
    for (const auto& [path, want] : c.after) {
      // "-" means the path must not exist at all, which is different from "", an empty file.
      if (want == "-") {
        EXPECT_FALSE(d.Lstat(path)) << path;
      } else {
        EXPECT_EQ(Text(d, path), want) << path;
      }
    }
  }
}

TEST(MemDisk, CloneIsApartAndKeepsTheDurableRecord) {
  MemDisk d;
  ASSERT_TRUE(d.MakeDir("/v"));
  ASSERT_TRUE(d.SyncDir("/"));
  ASSERT_TRUE(WriteNew(d, "/v/a", B("a")));
  ASSERT_TRUE(d.SyncDir("/v"));
  ASSERT_TRUE(d.Link("/v/a", "/v/b"));  // not synced
  // The clone takes both the current state and the durable record, so the unsynced link "/v/b" is
  // present in it but not durable.
  auto c = d.Clone();
  ASSERT_TRUE(c->Unlink("/v/a"));
  EXPECT_EQ(Text(d, "/v/a"), "a");
  // The clone's unsynced unlink is undone and its unsynced link is dropped, while d keeps "/v/b".
  c->PowerCut();
  EXPECT_EQ(Text(*c, "/v/a"), "a");
  EXPECT_FALSE(c->Lstat("/v/b"));
  EXPECT_TRUE(d.Lstat("/v/b"));
}

TEST(FaultDisk, FailsTheChosenCallWithItsErrno) {
  for (int err : {EIO, ENOSPC, EROFS}) {
    MemDisk mem;
    FaultDisk d(mem);
    // Only the second sync call fails: the first WriteNew uses sync 1, the second gets err on sync
    // 2, and the third uses sync 3.
    d.FailAt(DiskCall::sync, 2, err);
    ASSERT_TRUE(WriteNew(d, "/a", B("a")));
    auto st = WriteNew(d, "/b", B("b"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), err);
    EXPECT_NE(st.error().Text().find("fsync /b"), std::string::npos) << st.error().Text();
    // WriteNew's cleanup went through FaultDisk to mem, so /b is gone from the underlying disk.
    EXPECT_FALSE(mem.Lstat("/b"));           // removed after the failure
    EXPECT_TRUE(WriteNew(d, "/c", B("c")));  // only the chosen call fails
    EXPECT_EQ(d.Calls(DiskCall::sync), 3);
  }
}

TEST(FaultDisk, StopsAfterTheChosenSyncAndCountsSyncPoints) {
  MemDisk mem;
  ASSERT_TRUE(mem.MakeDir("/v"));
  ASSERT_TRUE(mem.SyncDir("/"));
  FaultDisk d(mem);
  // After the second sync point every call fails with EIO, reads included, as the Open below
  // shows.
  d.StopAfterSyncs(2);
  ASSERT_TRUE(WriteNew(d, "/v/a", B("a")));  // sync 1
  ASSERT_TRUE(d.SyncDir("/v"));              // sync 2
  EXPECT_TRUE(d.Stopped());
  auto after = WriteNew(d, "/v/b", B("b"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Errno(), EIO);
  EXPECT_FALSE(d.Open("/v/a"));
  EXPECT_EQ(d.Synced(), (std::vector<std::string>{"sync /v/a", "syncdir /v"}));
  // The cut is applied to the underlying MemDisk; /v/a survives because both the file and /v were
  // synced before the stop.
  mem.PowerCut();
  EXPECT_EQ(Text(mem, "/v/a"), "a");
  EXPECT_FALSE(mem.Lstat("/v/b"));
}

}  // namespace
}  // namespace vask
