#include "shell/reserve.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "shell/tempdir.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Sets an environment variable for the life of the object.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) {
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

TEST(FreeFromDf, ReadsTheFourthFieldOfTheLastLine) {
  struct Case {
    std::string out;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
       "/dev/sda1        102400000  51200000  46080000      53% /\n",
       46080000LL * 1024},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "tmpfs\t1000\t10\t990\t1%\t/mnt/with space\n",
       990 * 1024},
      // The last line counts when there are more.
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "a 1 1 1 1% /a\nb 9 9 7 50% /b\n\n",
       7 * 1024},
      {"  \nFilesystem 1024-blocks Used Available\nx 1 1 0 100% /\n  ", 0},
      {"Filesystem 1024-blocks Used Available\nx 1 1 +5 1% /\n", 5 * 1024},
      // No room left beyond what is set aside for the system.
      {"Filesystem 1024-blocks Used Available\nx 100 120 -20 120% /\n", 0},
      {"Filesystem 1024-blocks Used Available\nx 1 1 9007199254740991 1% /\n",
       9007199254740991LL * 1024},
      {"Filesystem 1024-blocks Used Available\nx 1 1 9007199254740992 1% /\n", std::nullopt},
      {"Filesystem 1024-blocks Used Available\nx 1 1 99999999999999999999 1% /\n", std::nullopt},
      {"", std::nullopt},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"x 1 1 5 1% /\n", std::nullopt},  // one line: no header, no figures
      {"Filesystem 1024-blocks Used Available\nx 1 1\n", std::nullopt},
      {"Filesystem 1024-blocks Used Available\nx 1 1 5k 1% /\n", std::nullopt},
      {"Filesystem 1024-blocks Used Available\nx 1 1 - 1% /\n", std::nullopt},
      {"Filesystem 1024-blocks Used Available\nx 1 1 1.5 1% /\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(freeFromDf(c.out), c.want) << c.out;
}

TEST(NearestExisting, WalksUpToAnExistingFolder) {
  TempDir t;
  EXPECT_EQ(nearestExisting(t.path), t.path);
  EXPECT_EQ(nearestExisting(t.path + "/not/yet/here"), t.path);
  EXPECT_EQ(nearestExisting(t.path + "/not/yet/"), t.path);
  EXPECT_EQ(nearestExisting("/"), "/");
  EXPECT_EQ(nearestExisting(""), ".");
  EXPECT_EQ(nearestExisting("no-such-relative-folder-vask/x"), ".");
}

TEST(FreeOn, AsksTheDisk) {
  TempDir t;
  auto here = freeOn(t.path);
  ASSERT_TRUE(here.has_value());
  EXPECT_GE(*here, 0);
  EXPECT_EQ(*here % 1024, 0);
  // A path that does not exist yet is answered for its nearest existing parent.
  EXPECT_TRUE(freeOn(t.path + "/a/b/c").has_value());
}

TEST(FreeOn, PathThatLooksLikeAnOptionStaysAPath) {
  TempDir t;
  ASSERT_EQ(::mkdir((t.path + "/-h").c_str(), 0700), 0);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(t.path.c_str()), 0);
  auto got = freeOn("-h");
  auto gotMissing = freeOn("--version");  // absent: walks up to "."
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_TRUE(got.has_value());
  EXPECT_TRUE(gotMissing.has_value());
}

TEST(FreeOn, WithoutDfCannotTell) {
  TempDir t;
  EnvVar path("PATH", t.path);
  EXPECT_FALSE(freeOn(t.path).has_value());
}

TEST(ReservationIn, ReadsTheReservingLine) {
  struct Case {
    std::string payload;
    std::int64_t want;
  };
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
