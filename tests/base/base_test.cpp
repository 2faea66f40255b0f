/*
 * Tests the base layer: errors whose identity survives wrapping and carries errno, Go-style
 * formatting and quoting, hex, Base64 and UTF-8 decoding, and the file primitives that write,
 * lock, publish and sweep. File tests each work in their own folder under the system temporary
 * directory, named with the process id, and remove it at the end. FaultDisk wraps TestDisk so that
 * a chosen call fails with a chosen errno. Each test can then check that a failure in the middle
 * leaves the earlier state on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/error.h"
#include "base/faultdisk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/lock.h"
#include "base/replace.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "support/disk.h"

namespace vask {
namespace {

// The whole content of a small file the test wrote.
std::string slurp(const std::string& path) {
  // Reads in binary, so the bytes compare exactly as written.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A sentinel has an identity of its own. Is matches that identity, not the text.
const Error errSample = Error::Sentinel("frame: empty field, a field is present or absent");

// %w wraps and keeps every identity down the chain, so `deeper` is both errSample and `e`. A new
// sentinel with the same text is a different error, and %v copies only the text.
TEST(Error, WrapKeepsIdentityThroughDepth) {
  Error e = Wrap("%w (tag=%d)", errSample, 3);
  EXPECT_EQ(e.Text(), "frame: empty field, a field is present or absent (tag=3)");
  Error deeper = Errorf("open: %w", Errorf("%w: more", e));
  EXPECT_TRUE(Is(deeper, errSample));
  EXPECT_TRUE(Is(deeper, e));
  // Same text, another identity.
  Error lookalike = Error::Sentinel(errSample.Text());
  EXPECT_FALSE(Is(deeper, lookalike));
  EXPECT_FALSE(Is(Errorf("%v", errSample), errSample));  // %v shows text, does not wrap
}

// VASK_TRY binds the value or returns the error at once. So g(true) gives 7 + 1 = 8, and g(false)
// carries errSample out unchanged.
TEST(Error, TryAndCheckPropagate) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(errSample);
    return 7;
  };
  auto g = [&](bool ok) -> Result<int> {
    VASK_TRY(int v, f(ok));
    return v + 1;
  };
  EXPECT_EQ(*g(true), 8);
  EXPECT_TRUE(Is(g(false).error(), errSample));
}

// ENOSPC and EDQUOT both become errNoSpace, EROFS becomes errReadOnly, and ENOENT becomes
// errFileNotFound with its own wording. EACCES gets no sentinel. In every case the raw code
// survives a Wrap, while a sentinel's code is 0.
TEST(Error, ErrnoStaysDataAndIdentity) {
  struct Case {
    int code;
    std::string text;
    const Error* kind;  // the sentinel it is, or nullptr
  } cases[] = {
      {ENOSPC, "write f: " + std::string(std::strerror(ENOSPC)), &errNoSpace},
      {EDQUOT, "write f: " + std::string(std::strerror(EDQUOT)), &errNoSpace},
      {EROFS, "write f: " + std::string(std::strerror(EROFS)), &errReadOnly},
      {ENOENT, "file: does not exist: write f", &errFileNotFound},
      {EACCES, "write f: " + std::string(std::strerror(EACCES)), nullptr},
  };
  for (const Case& c : cases) {
    Error e = ErrnoError("write f", c.code);
    EXPECT_EQ(e.Text(), c.text);
    Error wrapped = Wrap("storing: %w", e);
    EXPECT_EQ(wrapped.Errno(), c.code) << c.text;
    for (const Error* k : {&errNoSpace, &errReadOnly, &errFileNotFound}) {
      EXPECT_EQ(Is(wrapped, *k), k == c.kind) << c.text << " / " << k->Text();
    }
  }
  EXPECT_EQ(errSample.Errno(), 0);
  EXPECT_EQ(Wrap("%w", errSample).Errno(), 0);
}

// Cause of an error that wraps nothing is the error itself. A default Error reads "unknown error",
// and a moved-from error still has its text and cause.
TEST(Error, CauseIsSafeOnEveryError) {
  EXPECT_EQ(errSample.Cause().Text(), errSample.Text());  // wraps none: its own cause
  EXPECT_TRUE(Is(errSample.Cause(), errSample));
  EXPECT_EQ(Wrap("x: %w", errSample).Cause().Text(), errSample.Text());
  EXPECT_EQ(Error().Cause().Text(), "unknown error");
  // A moved-from error is still a whole error.
  Error a = Error::New("moved");
  Error b = std::move(a);
  EXPECT_EQ(a.Text(), "moved");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Cause().Text(), "moved");
  EXPECT_EQ(b.Text(), "moved");
}

// %x writes Bytes as lowercase hex. %[1]s reuses the first argument, width and "-" pad as in
// printf, and the largest uint64 prints in full.
TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s|%d|%v", "a", -5, 7u), "a|-5|7"},
      {Sprintf("%02x %04X %x", 10, 0x200b, 255), "0a 200B ff"},
      {Sprintf("%x", Bytes{0xde, 0xad}), "dead"},
      {Sprintf("%q", "a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""},
      {Sprintf("%v", errSample), errSample.Text()},
      {Sprintf("%[1]s and %[1]s", "x"), "x and x"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5d|%-3s|", 42, "a"), "   42|a  |"},
      {Sprintf("%d", std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {std::string("\a\b\f\n\r\t\v", 7), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},           // invalid UTF-8 bytes
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero-width space (Cf)
      {"\xef\xbb\xbf", "\"\\ufeff\""},          // BOM
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // language tag (Cf) above U+FFFF
      {"caf\xc3\xa9 \xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe7\x95\x8c \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xcd\x81", "\"\xcd\x81\""},          // combining mark is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// ParseHex accepts either case but refuses an odd length or a non-hex digit. ParseBase64 takes
// only the standard padded form: full padding at the end only, no leftover bits ("Zh=="), no "-",
// no line break.
TEST(Text, HexAndBase64) {
  EXPECT_EQ(Hex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*ParseHex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(ParseHex("abc"));
  EXPECT_FALSE(ParseHex("zz"));
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(AsBytes(c.raw)), c.b64);
    EXPECT_EQ(AsString(*ParseBase64(c.b64)), c.raw);
  }
  for (const char* bad : {"Zg=", "Zh==", "Zm9", "Zg==Zg==", "Z===", "Zm-v", "Zm9v\n", "=Zm9"}) {
    EXPECT_FALSE(ParseBase64(bad)) << bad;
  }
}

// Every invalid sequence gives kRuneError with a length of 1, so a caller stepping by n moves past
// exactly one bad byte.
TEST(Text, DecodeRune) {
  struct Case {
    std::string s;
    char32_t r;
    std::size_t n;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe7\x95\x8c", 0x754c, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe7\x95", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    std::size_t n;
    EXPECT_EQ(DecodeRune(c.s, 0, n), c.r);
    EXPECT_EQ(n, c.n);
  }
}

// The first write makes the missing parent folders with mode 0700 and the file with 0600.
TEST(Files, AtomicWriteFailuresLeaveOldFile) {
  auto dir = std::filesystem::temp_directory_path() / ("vask-base-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string path = (dir / "a" / "b" / "f").string();
  ASSERT_TRUE(WriteFileAtomic(TestDisk(), path, AsBytes("old")));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Whichever step fails (write, sync or rename), the file keeps "old", its errno stays EIO, and
  // no temporary is left beside it.
  for (DiskCall failAt : {DiskCall::write, DiskCall::sync, DiskCall::rename}) {
    FaultDisk faulty(TestDisk());
    faulty.FailAt(failAt, 1, EIO);
    Status s = WriteFileAtomic(faulty, path, AsBytes("new"), ".vask-tmp-");
    ASSERT_FALSE(s) << static_cast<int>(failAt);
    EXPECT_EQ(s.error().Errno(), EIO);
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
    EXPECT_EQ(*ListDir(TestDisk(), (dir / "a" / "b").string()), std::vector<std::string>{"f"});
  }
  // Listing a folder that does not exist is errFileNotFound.
  EXPECT_TRUE(Is(ListDir(TestDisk(), path + "x").error(), errFileNotFound));
  // A failed flush of the folder after the rename is the write's failure too: the new bytes
  // are in place but not known to be durable.
  FaultDisk faulty(TestDisk());
  faulty.FailAt(DiskCall::syncDir, 1, EIO);
  Status s = WriteFileAtomic(faulty, path, AsBytes("new"), ".vask-tmp-");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), EIO);
  EXPECT_NE(s.error().Text().find("fsync " + (dir / "a" / "b").string()), std::string::npos);
  std::filesystem::remove_all(dir);
}

// A wait of 0 tries once. A second LockFile on the same path fails with errLocked even inside one
// process, and Release frees it at once. The lock file is created with mode 0600.
TEST(Files, LockIsExclusiveBoundedAndDiesWithItsHolder) {
  auto dir = std::filesystem::temp_directory_path() / ("vask-lock-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(MakeDirs(TestDisk(), dir.string()));
  const std::string path = (dir / "lock").string();
  using std::chrono::milliseconds;
  {
    auto held = LockFile(TestDisk(), path, milliseconds(0));
    ASSERT_TRUE(held.has_value()) << held.error().Text();
    EXPECT_TRUE(held->Held());
    auto other =
        LockFile(TestDisk(), path, milliseconds(50));  // another holder, even in this process
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(Is(other.error(), errLocked));
    held->Release();
    EXPECT_TRUE(LockFile(TestDisk(), path, milliseconds(0)).has_value());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A holder killed while it holds the lock leaves none behind.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  // The child takes the lock, reports 'y' or 'n' through the pipe, then waits in pause until it is
  // killed. _exit keeps it from running the parent's exit handlers.
  if (child == 0) {
    auto l = LockFile(TestDisk(), path, milliseconds(0));
    char c = l ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // While the child holds the lock, the parent is refused. After SIGKILL and waitpid the lock is
  // taken again within the 1000 ms allowed.
  EXPECT_TRUE(Is(LockFile(TestDisk(), path, milliseconds(20)).error(), errLocked));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(LockFile(TestDisk(), path, milliseconds(1000)).has_value());
  ::close(ready[0]);
  ::close(ready[1]);

  // A link at the lock's name is not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
  // Locking through a symlink fails and does not create the file it points to.
  EXPECT_FALSE(LockFile(TestDisk(), (dir / "link").string(), milliseconds(0)).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  std::filesystem::remove_all(dir);
}

// An unpublished TempFile removes itself when dropped. Publish succeeds only onto a free name:
// onto an existing file it fails with errFileExists and leaves both that file and the folder
// untouched.
TEST(Files, TempFilePublishesOnlyOntoAFreeName) {
  auto dir = std::filesystem::temp_directory_path() / ("vask-temp-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(MakeDirs(TestDisk(), dir.string()));
  const std::string path = (dir / "out.jsonl").string();
  {
    // Dropped before it is published (a failed write): nothing at the name, nothing left.
    auto t = TempFile::Beside(TestDisk(), path);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    ASSERT_TRUE(t->Write(AsBytes("part")));
  }
  EXPECT_TRUE(ListDir(TestDisk(), dir.string())->empty());
  {
    auto t = TempFile::Beside(TestDisk(), path);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->Write(AsBytes("whole")));
    ASSERT_TRUE(t->Publish().has_value());
  }
  EXPECT_EQ(slurp(path), "whole");
  {
    auto t = TempFile::Beside(TestDisk(), path);
    ASSERT_TRUE(t.has_value());
    ASSERT_TRUE(t->Write(AsBytes("other")));
    auto st = t->Publish();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), errFileExists));
  }
  EXPECT_EQ(slurp(path), "whole");
  EXPECT_EQ(*ListDir(TestDisk(), dir.string()), std::vector<std::string>{"out.jsonl"});
  std::filesystem::remove_all(dir);
}

// Beside also creates the missing parent "deep", names the folder as a temporary, and makes the
// given lock file inside it. Dropped unpublished, the folder goes with its contents. Published, it
// appears whole at the target name.
TEST(Files, TempFolderIsPublishedWholeOntoAFreeNameOrNotAtAll) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("vask-tempdir-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string path = (dir / "deep/made").string();
  {
    // Dropped unpublished: the folder goes with what was built in it.
    auto t = TempFolder::Beside(TestDisk(), path, ".vask/lock");
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_TRUE(IsTemporaryName(fs::path(t->Path()).filename().string()));
    EXPECT_TRUE(fs::exists(t->Path() + "/.vask/lock"));
    std::ofstream(t->Path() + "/part") << "half";
  }
  EXPECT_TRUE(fs::is_empty(dir / "deep"));
  {
    auto t = TempFolder::Beside(TestDisk(), path, ".vask/lock");
    ASSERT_TRUE(t.has_value());
    std::ofstream(t->Path() + "/whole") << "whole";
    ASSERT_TRUE(t->Publish().has_value());
  }
  EXPECT_EQ(slurp(path + "/whole"), "whole");
  // Nothing is ever replaced, not even an empty folder.
  fs::create_directories(dir / "deep/empty");
  // An existing target, even an empty folder, is never replaced. Publish fails with errFileExists,
  // and the listing afterwards shows only the two original names.
  for (const std::string& taken : {path, (dir / "deep/empty").string()}) {
    auto t = TempFolder::Beside(TestDisk(), taken, ".vask/lock");
    ASSERT_TRUE(t.has_value());
    auto st = t->Publish();
    ASSERT_FALSE(st.has_value()) << taken;
    EXPECT_TRUE(Is(st.error(), errFileExists)) << st.error().Text();
  }
  EXPECT_EQ(*ListDir(TestDisk(), (dir / "deep").string()),
            (std::vector<std::string>{"empty", "made"}));
  // FolderOf ignores a trailing slash and gives "." for a bare name.
  EXPECT_EQ(FolderOf("a/b/"), "a");
  EXPECT_EQ(FolderOf("b"), ".");
  fs::remove_all(dir);
}

// A sweep takes this program's temporaries whose writer is gone, and nothing else.
TEST(Files, SweepTakesOnlyTemporariesNoLiveWriterHolds) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("vask-sweep-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeDirs(TestDisk(), dir.string()));
  auto at = [&](const std::string& name) { return (dir / name).string(); };
  // A writer's file held open, a live builder's folder, and what dead ones left.
  auto live = TestDisk().Create(at(".vask-tmp-live"));
  ASSERT_TRUE(live.has_value());
  auto building = TempFolder::Beside(TestDisk(), at("x"), ".vask/lock");
  ASSERT_TRUE(building.has_value());
  std::ofstream(at(".vask-tmp-dead")) << "left";
  fs::create_directories(at(".vask-tmp-deadfolder/.vask"));
  std::ofstream(at(".vask-tmp-deadfolder/.vask/lock"));
  std::ofstream(at(".vask-tmp-deadfolder/part")) << "left";
  // A folder without its lock file is taken only when old.
  fs::create_directories(at(".vask-tmp-young"));
  fs::create_directories(at(".vask-tmp-old"));
  fs::last_write_time(at(".vask-tmp-old"),
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  // Never anything else: other names, a link, what a link points at.
  std::ofstream(at("keep")) << "mine";
  std::ofstream(at(".vask-tmpx")) << "mine";
  fs::create_directories(at("elsewhere"));
  std::ofstream(at("elsewhere/.vask-tmp-far")) << "far";
  fs::create_symlink(at("elsewhere"), at(".vask-tmp-link"));

  // The three taken are .vask-tmp-dead, .vask-tmp-deadfolder and the two-hour-old .vask-tmp-old.
  // The open file, the live builder's folder, the young lockless folder, .vask-tmpx without the
  // dash, and the link with its target all stay.
  EXPECT_EQ(SweepTemporaries(TestDisk(), dir.string(), ".vask/lock"), 3u);
  std::vector<std::string> left = *ListDir(TestDisk(), dir.string());
  std::vector<std::string> want = {".vask-tmp-link",
                                   ".vask-tmp-live",
                                   fs::path(building->Path()).filename().string(),
                                   ".vask-tmp-young",
                                   ".vask-tmpx",
                                   "elsewhere",
                                   "keep"};
  // ListDir returns names in sorted order, so the expected names are sorted before comparing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(at("elsewhere/.vask-tmp-far")));
  // Once its writer has let go, the file goes too.
  live->reset();
  // With its handle released, the former live file is the one temporary taken by a second sweep.
  EXPECT_EQ(SweepTemporaries(TestDisk(), dir.string(), ".vask/lock"), 1u);
  EXPECT_FALSE(fs::exists(at(".vask-tmp-live")));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vask
