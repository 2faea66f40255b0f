/*
 * Tests the interactive shell's outer layer: splitting the command line into a vault and flags,
 * parsing those flags with Go-style rules, resolving paths, and driving a session through
 * sentences. Sessions are built with newSession over TestDisk and a made-up vault path. Replies go
 * to the stream passed in, so each test can compare exact output. Table-driven tests run one call
 * per case, with no state carried between cases.
 */
#include "app/surface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/flags.h"
#include "app/gate.h"
#include "shell/grammar.h"
#include "shell/ops.h"
#include "shell/reply.h"
#include "shell/session.h"
#include "shell/tempdir.h"
#include "support/disk.h"

namespace vask::app {

using namespace shell;

namespace {

namespace fs = std::filesystem;
using words = std::vector<std::string>;

using testing::TempDir;

// split takes the first word that is neither a flag nor a flag's value as the vault, and keeps the
// rest in order as flags. The yes/no flag -plain takes no value, while -mount and -c take the next
// word even when that word is "--". A leading "--" or a lone "-" ends the search with no vault.
// For example {"V", "--", "-c", "go", "W"} gives vault V and flags {"-c", "go", "W"}, with the
// "--" dropped.
TEST(Split, LiftsTheVaultOutOfTheFlags) {
  struct Case {
    words args;
    std::string vault;
    words flags;
  } cases[] = {
      {{"V"}, "V", {}},
      {{}, "", {}},
      {{"-plain", "V"}, "V", {"-plain"}},
      {{"--plain", "V"}, "V", {"--plain"}},
      {{"V", "-plain"}, "V", {"-plain"}},
      {{"-plain=1", "V"}, "V", {"-plain=1"}},
      {{"-mount", "M", "V"}, "V", {"-mount", "M"}},
      {{"V", "-mount", "M"}, "V", {"-mount", "M"}},
      {{"-mount=M", "V"}, "V", {"-mount=M"}},
      {{"-c", "see the ledger", "V"}, "V", {"-c", "see the ledger"}},
      {{"V", "x", "y"}, "V", {"x", "y"}},
      {{"--", "V"}, "", {"V"}},
      {{"V", "--", "-c", "go", "W"}, "V", {"-c", "go", "W"}},
      {{"-c", "--", "V"}, "V", {"-c", "--"}},  // "--" as a flag's value is only a value
      {{"-mount"}, "", {"-mount"}},
      {{"-", "V"}, "", {"-", "V"}},
      {{"---plain", "V"}, "", {"---plain", "V"}},  // not the yes/no flag: takes the next word
  };
  for (const auto& c : cases) {
    splitArgs got = split(c.args);
    EXPECT_EQ(got.vault, c.vault);
    EXPECT_EQ(got.flags, c.flags);
  }
}

// Each case parses into fresh variables. A value after "=" is split at the first "=" only, so
// "--c=a=b" sets c to "a=b". The last repeat wins. A value-taking flag swallows the next word even
// if it looks like a flag. Booleans accept forms like T and FALSE but refuse "yes" and an empty
// value. Parsing stops at the first plain word, at "-", or after one "--", and what follows is
// left. Every error writes its message and then the usage, while -h and --help write only the
// usage.
TEST(Flags, ParseValuesAndErrors) {
  struct Case {
    words in;
    std::string c, mount;
    bool plain;
    words left;
    std::string err;  // what the parser writes; "U\n" is the usage
    bool ok;
  } cases[] = {
      {{}, "", "", false, {}, "", true},
      {{"-c", "go", "x"}, "go", "", false, {"x"}, "", true},
      {{"--c=a=b"}, "a=b", "", false, {}, "", true},
      {{"-c=", "-mount", "m"}, "", "m", false, {}, "", true},
      {{"-c", "-plain"}, "-plain", "", false, {}, "", true},
      {{"-c", "a", "-c", "b"}, "b", "", false, {}, "", true},
      {{"-plain", "x"}, "", "", true, {"x"}, "", true},
      {{"-plain", "-plain=false"}, "", "", false, {}, "", true},
      {{"--plain=T"}, "", "", true, {}, "", true},
      {{"-plain=FALSE"}, "", "", false, {}, "", true},
      {{"-", "-plain"}, "", "", false, {"-", "-plain"}, "", true},
      {{"--", "-plain"}, "", "", false, {"-plain"}, "", true},
      {{"--", "--"}, "", "", false, {"--"}, "", true},
      {{"x", "-plain"}, "", "", false, {"x", "-plain"}, "", true},
      {{"-h"}, "", "", false, {}, "U\n", false},
      {{"--help", "-x"}, "", "", false, {}, "U\n", false},
      {{"-x"}, "", "", false, {}, "flag provided but not defined: -x\nU\n", false},
      {{"-x=1"}, "", "", false, {}, "flag provided but not defined: -x\nU\n", false},
      {{"-mount"}, "", "", false, {}, "flag needs an argument: -mount\nU\n", false},
      {{"---c"}, "", "", false, {}, "bad flag syntax: ---c\nU\n", false},
      {{"-=c"}, "", "", false, {}, "bad flag syntax: -=c\nU\n", false},
      {{"--=c"}, "", "", false, {}, "bad flag syntax: --=c\nU\n", false},
      {{"-plain=yes"},
       "",
       "",
       false,
       {},
       "invalid boolean value \"yes\" for -plain: parse error\nU\n",
       false},
      {{"-plain="},
       "",
       "",
       false,
       {},
       "invalid boolean value \"\" for -plain: parse error\nU\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    std::ostringstream err;
    std::string command, mount, library;
    bool plain = false;
    // The usage callback writes "U\n", so each case can see exactly when and how often the usage
    // is printed.
    flagSet f("vask-shell", err, [&] { err << "U\n"; });
    f.text("c", &command, "");
    f.text("mount", &mount, "");
    f.text("library", &library, "");
    f.yesNo("plain", &plain, "");
    Status st = f.parse(c.in);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(err.str(), c.err);
    // Values are compared only on success; after a failure only the written text is checked.
    if (!c.ok) continue;
    EXPECT_EQ(command, c.c);
    EXPECT_EQ(mount, c.mount);
    EXPECT_EQ(plain, c.plain);
    EXPECT_EQ(f.left(), c.left);
  }
  // A single-dash "-help" also fails with the identity errHelp, so a caller can tell a help
  // request from a real parse error.
  std::ostringstream err;
  flagSet f("vask-shell", err, [] {});
  EXPECT_TRUE(Is(f.parse({"-help"}).error(), errHelp));
}

// Only a count of exactly 1 stays singular; 0 and 1000000 both take the plural.
TEST(Reply, CountOf) {
  EXPECT_EQ(countOf(0, "event"), "0 events");
  EXPECT_EQ(countOf(1, "event"), "1 event");
  EXPECT_EQ(countOf(2, "head"), "2 heads");
  EXPECT_EQ(countOf(1000000, "event"), "1000000 events");
}

// HOME is pointed at a temporary folder so "~" has a known value, and it is put back at the end.
// Relative paths are joined to the current folder and then cleaned. For example "a/../.." becomes
// the current folder's parent, ".." at the root stays "/", and "~bob/x" is not expanded but
// treated as a relative name.
TEST(Paths, Absolute) {
  TempDir home;
  const char* was = std::getenv("HOME");
  const std::string oldHome = was != nullptr ? was : "";
  ASSERT_EQ(::setenv("HOME", home.path.c_str(), 1), 0);
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a/b/../c/", "/a/c"},
      {"/", "/"},
      {"//x//y/.", "/x/y"},
      {"/..", "/"},
      {"~", home.path},
      {"~/v/", home.path + "/v"},
      {"~bob/x", cwd + "/~bob/x"},
      {"rel/./x", cwd + "/rel/x"},
      {"a/../..", fs::path(cwd).parent_path().string()},
  };
  for (const auto& c : cases) {
    auto got = absolute(TestDisk(), c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  if (was != nullptr) {
    ::setenv("HOME", oldHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// An explicit mount is returned as given, even a relative "m". Without one, the vault's "Mount" is
// used only when it exists as a folder, and a plain file of that name gives "".
TEST(Paths, SeatsFor) {
  TempDir t;
  EXPECT_EQ(seatsFor(TestDisk(), t.path, "/elsewhere"), "/elsewhere");
  EXPECT_EQ(seatsFor(TestDisk(), t.path, ""), "");
  std::ofstream(t.path + "/Mount") << "not a folder";
  EXPECT_EQ(seatsFor(TestDisk(), t.path, ""), "");
  fs::remove(t.path + "/Mount");
  fs::create_directory(t.path + "/Mount");
  EXPECT_EQ(seatsFor(TestDisk(), t.path, ""), t.path + "/Mount");
  EXPECT_EQ(seatsFor(TestDisk(), t.path, "m"), "m");
}

// A new session keeps the paths and passphrase it was given and starts with empty drafts and a
// work store at 0. Closing it twice with nothing open succeeds both times.
TEST(Session, NewSessionAndCloseWithNothingOpen) {
  session s =
      newSession(TestDisk(), "/v", "/v/Mount", "/lib", crypto::Secret(std::string_view("pw")));
  EXPECT_EQ(s.vault, "/v");
  EXPECT_EQ(s.mount, "/v/Mount");
  EXPECT_EQ(s.library, "/lib");
  EXPECT_EQ(s.pass.Text(), "pw");
  ASSERT_NE(s.work.store(), nullptr);
  EXPECT_EQ(s.work.Next(), 0u);
  EXPECT_TRUE(s.drafted.empty());
  EXPECT_TRUE(s.draftLine.empty());
  EXPECT_NE(s.notes, nullptr);
  EXPECT_TRUE(closeAll(s).has_value());
  EXPECT_TRUE(closeAll(s).has_value());  // harmless a second time
}

// An op value outside the known set is reported with its number in quotes rather than ignored.
TEST(Execute, CloseAndUnknownOperations) {
  session s = newSession(TestDisk(), "/v", "", "", crypto::Secret());
  auto gone = execute(s, request{.op = Op::close});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, "gone. The ledger is closed, everything where it was.");
  auto unknown = execute(s, request{.op = static_cast<Op>(200)});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unhandled op \"200\"");
}

// runLine trims surrounding spaces and the CR and LF, and matches "GO" as the closing sentence. An
// unknown sentence fails without writing anything to `out`, and its error is not the
// errNotSentence identity.
TEST(RunLine, RepliesOnTheGivenWriter) {
  session s = newSession(TestDisk(), "/v", "", "", crypto::Secret());
  std::ostringstream out;
  ASSERT_TRUE(runLine(s, "  GO \r\n", out).has_value());
  EXPECT_EQ(out.str(), "gone. The ledger is closed, everything where it was.\n");
  out.str("");
  Status st = runLine(s, "help", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "I do not know that sentence — \"?\" lists the ones I do");
  EXPECT_FALSE(Is(st.error(), errNotSentence));
  EXPECT_EQ(out.str(), "");
}

// The input holds "open", a blank line, "go" and one more line. The "? " prompt goes to err before
// each line is read: one for "open", which earns the error line, one for the blank line, and one
// for "go". After "go" the session is closed and the last line is never read, and the surface
// returns 0.
TEST(LineSurface, ReadsAFileAndAnswersOnTheGivenWriters) {
  TempDir t;
  const std::string in = t.path + "/in";
  std::ofstream(in) << "open\n\ngo\nnot read\n";
  int fd = ::open(in.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  session s = newSession(TestDisk(), t.path, "", "", crypto::Secret());
  std::ostringstream out, err;
  EXPECT_EQ(lineSurface(s, fd, out, err), 0);
  ::close(fd);
  EXPECT_EQ(out.str(), "gone. The ledger is closed, everything where it was.\n");
  EXPECT_EQ(err.str(), "? no — I do not know that sentence — \"?\" lists the ones I do\n? ? ");
}

// /dev/null counts as interactive because it is a character device, although it is no terminal. A
// pipe, a closed descriptor and -1 do not.
TEST(Interactive, OnlyCharacterDevices) {
  int devnull = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  EXPECT_TRUE(interactive(devnull));
  ::close(devnull);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(interactive(p[0]));
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_FALSE(interactive(p[0]));  // closed
  EXPECT_FALSE(interactive(-1));
}

}  // namespace
}  // namespace vask::app
