/*
 * Tests three disk helpers: nearestExisting walks a path up to its closest existing folder, freeOn
 * reports free room for a path through that walk, and reservationIn reads a size from a payload's
 * reserving line. Each test makes its own TempDir and passes TestDisk(). EnvVar replaces an
 * environment variable for one test and puts it back on destruction.
 */
#include "shell/reserve.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/tempdir.h"
#include "support/disk.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Sets an environment variable for the life of the object.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
    // Only a value that was already set is remembered, so the destructor knows whether to restore
    // it or unset it.
    if (const char* v = ::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvVar() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(NearestExisting, WalksUpToAnExistingFolder) {
  TempDir t;
  EXPECT_EQ(nearestExisting(TestDisk(), t.path), t.path);
  EXPECT_EQ(nearestExisting(TestDisk(), t.path + "/not/yet/here"), t.path);
  EXPECT_EQ(nearestExisting(TestDisk(), t.path + "/not/yet/"), t.path);
  EXPECT_EQ(nearestExisting(TestDisk(), "/"), "/");
  // An empty path answers "." just as a relative path whose parts are all missing does.
  EXPECT_EQ(nearestExisting(TestDisk(), ""), ".");
  EXPECT_EQ(nearestExisting(TestDisk(), "no-such-relative-folder-vask/x"), ".");
}

TEST(FreeOn, AsksTheDisk) {
  TempDir t;
  auto here = freeOn(TestDisk(), t.path);
  ASSERT_TRUE(here.has_value());
  EXPECT_GE(*here, 0);
  // The free room must be a whole multiple of 1024.
  EXPECT_EQ(*here % 1024, 0);
  // A path that does not exist yet is answered for its nearest existing parent.
  EXPECT_TRUE(freeOn(TestDisk(), t.path + "/a/b/c").has_value());
}

TEST(FreeOn, PathThatLooksLikeAnOptionStaysAPath) {
  TempDir t;
  // A folder named "-h" makes the path look like an option.
  ASSERT_EQ(::mkdir((t.path + "/-h").c_str(), 0700), 0);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path.c_str()), 0);
  auto got = freeOn(TestDisk(), "-h");
  auto gotMissing = freeOn(TestDisk(), "--version");  // absent: walks up to "."
  // The working folder is restored before the checks, so later tests start where they began.
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(gotMissing.has_value());
}

TEST(FreeOn, NeedsNoProgramOnThePath) {
  TempDir t;
  // PATH holds only an empty temp folder, so freeOn finds no program there.
  EnvVar path("PATH", t.path);
  EXPECT_TRUE(freeOn(TestDisk(), t.path).has_value());
}

TEST(ReservationIn, ReadsTheReservingLine) {
  struct Case {
    std::string payload;
    std::int64_t want;
  };
  // Units are powers of 1024: 2 GB is 2147483648 and 1.5 TB is 1649267441664. Only lines after the
  // first are read, "reserving" is case-sensitive, a tab does not separate the size, and an
  // overflowing size gives 0.
  const Case cases[] = {
      {"open a new ledger named x\nreserving 2 GB", 2147483648},
      {"open a new ledger named x", 0},
      {"open a new ledger named x\n", 0},
      {"", 0},
      {"reserving 2 GB", 0},  // the sentence itself is never read
      {"reserving 2 GB\nsomething else", 0},
      {"open a new ledger named x\n  reserving 1.5 TB \r", 1649267441664},
      {"open a new ledger named x\nreserving 500M\nreserving 2G", 524288000},
      // The first line that reads wins; one that does not is passed over.
      {"open a new ledger named x\nreserving lots\nreserving 3 KB", 3072},
      {"open a new ledger named x\nreserving 0 GB", 0},
      {"open a new ledger named x\nreserving", 0},
      {"open a new ledger named x\nreserving   ", 0},
      {"open a new ledger named x\nReserving 2 GB", 0},
      {"open a new ledger named x\nreserving\t2 GB", 0},
      {"open a new ledger named x\nreserving 99999999T", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reservationIn(AsBytes(c.payload)), c.want) << c.payload;
  }
}

}  // namespace
}  // namespace vask::shell
