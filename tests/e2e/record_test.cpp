// The record of checked events through the built vask-shell: a session killed at every step of
// writing the record leaves a ledger whose next opening answers as before and writes a whole
// record again, with nothing temporary left behind.
#include "carrier/record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "e2e/harness.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "record-Horse-Batt3ry";

class Record : public ::testing::Test {
 protected:
  Record() { fs::create_directory(vault()); }
  std::string vault() const { return tmp / "v"; }
  std::string home() const { return vault() + "/ledgers/home"; }
  Outcome one(const std::string& sentence, const std::string& killAt = "") const {
    Command c;
    c.args = {vault(), "-c", sentence};
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}, {"XDG_CACHE_HOME", cache()}};
    if (!killAt.empty()) c.env["VASK_TEST_KILL_AT"] = killAt;
    c.dir = tmp.path();
    return run(c);
  }
  std::string cache() const { return tmp / "cache"; }
  std::size_t recorded() const {
    ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
    auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(home(), TestDisk()), kPass);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? c->ReadChecked().ids.size() : 0;
  }
  std::string recordPath() const {
    ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
    auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(home(), TestDisk()), kPass);
    return c ? c->RecordPath() : std::string();
  }
  std::size_t temporaries() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(cache())) {
      if (e.path().filename().string().starts_with(carrier::kTmpPrefix)) ++n;
    }
    return n;
  }
  TempDir tmp;
};

TEST_F(Record, AKillWhileTheRecordIsWrittenLeavesAWholeCheckNext) {
  // Made in this process, whose record goes to the test's cache folder too.
  ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
  support::MakeVault(vault(), kPass,
                     {"open a new ledger named home", "write at notes/a: a", "write",
                      "write at notes/b: b", "write"});
  ASSERT_EQ(recorded(), 3u);
  const std::string seen = "3 events, 1 head, all verified.\n";
  const std::string record = recordPath();
  // A session that reads only writes the record at its close, its only whole-file write.
  for (const std::string step : {"write", "fsync", "rename", "synced"}) {
    SCOPED_TRACE(step);
    fs::remove(record);
    Outcome killed = one("see the ledger", step + ":1");
    EXPECT_EQ(killed.status, 128 + 9) << killed.err;
    EXPECT_EQ(killed.out, seen);
    // Renamed into place: whole; before that: none at all.
    EXPECT_EQ(fs::exists(record), step == "synced");
    Outcome next = one("see the ledger");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, seen);
    EXPECT_EQ(recorded(), 3u);
    EXPECT_EQ(temporaries(), 0u);
  }
}

}  // namespace
}  // namespace vask::e2e
