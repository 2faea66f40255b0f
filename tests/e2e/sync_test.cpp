// One vault on two machines through a real file-sync engine: Debian's unison syncs two local
// copies of a vault (no network), run as a continuous sync runs. Notes written and keys minted
// on both sides: each copy opens, reads every note and keeps every key, "reconcile" leaves one
// head, and a second sync leaves both copies equal. And reading writes nothing into the vault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "e2e/harness.h"
#include "event/event.h"
#include "support/disk.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "sync-Horse-Batt3ry";
// Debian's unison, installed by scripts/setup.sh: it syncs two local folders, no network.
const std::string kUnison = "/usr/bin/unison";

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Makes VAULT/ledgers/home in-process at a low round count: a genesis signed by a fresh root
// key, named by "main".
void makeVault(const std::string& vault) {
  const std::string dir = vault + "/ledgers/home";
  fs::create_directories(dir);
  auto kp = crypto::GenerateKey();
  ASSERT_TRUE(kp);
  event::Event g;
  g.Address = std::string(event::kCoreAddress);
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes("open a new ledger named home");
  auto genesis = event::SignFresh(g, kp->Private);
  ASSERT_TRUE(genesis);
  carrier::Secrets secrets;
  secrets.emplace("root", kp->Private);
  auto car = carrier::Carrier::Create(std::make_shared<carrier::FS>(dir, TestDisk()), kPass,
                                      genesis->ID, secrets, {1000});
  ASSERT_TRUE(car) << car.error().Text();
  ASSERT_TRUE(car->Put(genesis->Raw));
  ASSERT_TRUE(car->SetRef("main", genesis->ID));
}

class Sync : public ::testing::Test {
 protected:
  std::string side(const std::string& s) const { return tmp / s; }
  Outcome on(const std::string& s, const std::string& input) const {
    Command c;
    c.args = {"-plain", side(s)};
    c.env = {
        {"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}, {"XDG_CACHE_HOME", tmp / ("cache-" + s)}};
    c.in = input;
    c.dir = tmp.path();
    return run(c);
  }
  Outcome sync() const {
    Command c;
    c.program = kUnison;
    c.args = {side("A"), side("B"),         "-batch", "-auto",  "-prefer",
              "newer",   "-copyonconflict", "-times", "-silent"};
    c.env = {{"HOME", tmp.path()}, {"UNISON", tmp / "unison"}};
    c.dir = tmp.path();
    return run(c);
  }
  carrier::Carrier open(const std::string& s) const {
    auto c = carrier::Carrier::Open(
        std::make_shared<carrier::FS>(side(s) + "/ledgers/home", TestDisk()), kPass);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return std::move(*c);
  }
  // Every file of a copy with its bytes and modification time.
  std::map<std::string, std::pair<std::string, std::int64_t>> files(const std::string& s) const {
    std::map<std::string, std::pair<std::string, std::int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(side(s))) {
      if (!e.is_regular_file()) continue;
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      out[fs::relative(e.path(), side(s))] = {
          readAll(e.path()),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    }
    return out;
  }
  TempDir tmp;
};

TEST_F(Sync, TwoCopiesKeptInStepByUnisonLoseNothingAndConverge) {
  if (!fs::exists(kUnison)) {
    GTEST_SKIP() << "unison is not installed (scripts/setup.sh installs it)";
  }
  makeVault(side("A"));
  ASSERT_EQ(on("A", "write at notes/first: both\nwrite\n").status, 0);
  fs::copy(side("A"), side("B"), fs::copy_options::recursive);
  // Apart: a note and a key on each side, the same files changed on both.
  Outcome a = on("A", "write at notes/a: from A\nwrite\nentrust writing at notes to alice\n");
  ASSERT_EQ(a.status, 0) << a.err;
  Outcome b = on("B", "write at notes/b: from B\nwrite\nentrust writing at diary to bert\n");
  ASSERT_EQ(b.status, 0) << b.err;
  Outcome synced = sync();
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;

  for (const std::string s : {"A", "B"}) {
    SCOPED_TRACE(s);
    Outcome r = on(s, "read notes/a\nread notes/b\nread notes/first\nsee the grants\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("no — "), std::string::npos) << r.err;
    for (const std::string want : {"from A", "from B", "both", "at notes", "at diary"}) {
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out << r.err;
    }
  }
  // Every key minted on either side is kept on the side that had the conflict copy, and it
  // is the key the grant names: it signs as the grantee.
  {
    carrier::Carrier c = open("A");
    for (const std::string who : {"alice", "bert"}) {
      auto key = c.Secret("key:" + who);
      ASSERT_TRUE(key) << who;
      EXPECT_TRUE(c.Secret("authority:" + who)) << who;
      event::Event e;
      e.Carrier = c.Anchor();
      e.Parents = {c.Anchor()};
      e.Address = "notes/x";
      e.Verb = "note";
      auto signed_ = event::SignFresh(e, *key);
      ASSERT_TRUE(signed_) << who;
      EXPECT_TRUE(event::Parse(signed_->Raw)) << who;
    }
    for (const auto& e : fs::directory_iterator(side("A") + "/ledgers/home")) {
      EXPECT_TRUE(e.path().filename() == "vask.json" || e.path().filename() == ".vask") << e.path();
    }
  }
  Outcome joined = on("A", "reconcile\nsee the ledger\n");
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.out.find("they met; neither was erased and neither won."), std::string::npos)
      << joined.out << joined.err;
  EXPECT_NE(joined.out.find(" 1 head, all verified."), std::string::npos) << joined.out;

  // Synced again, each copy opened (what an engine left is merged there) and synced once more:
  // both copies are equal, byte for byte, and say the same.
  ASSERT_EQ(sync().status, 0);
  Outcome onB = on("B", "see the ledger\n");
  EXPECT_NE(onB.out.find(" 1 head, all verified."), std::string::npos) << onB.out << onB.err;
  Outcome onA = on("A", "see the ledger\n");
  EXPECT_EQ(onA.out, onB.out);
  ASSERT_EQ(sync().status, 0);
  auto fa = files("A"), fb = files("B");
  std::erase_if(fa, [](const auto& f) { return f.first.ends_with(".vask/lock"); });
  std::erase_if(fb, [](const auto& f) { return f.first.ends_with(".vask/lock"); });
  EXPECT_EQ(fa.size(), fb.size());
  for (const auto& [name, what] : fa) {
    ASSERT_TRUE(fb.contains(name)) << name;
    EXPECT_EQ(fb[name].first, what.first) << name;
  }
  EXPECT_EQ(on("A", "see the ledger\n").out, on("B", "see the ledger\n").out);
}

// After the first opening, the sentences that only read leave every byte and every
// modification time in the vault as they were.
TEST_F(Sync, ReadingWritesNothingIntoTheVault) {
  makeVault(side("A"));
  ASSERT_EQ(on("A", "write at notes/a: one\nwrite\nentrust writing at notes to anna\n").status, 0);
  ASSERT_EQ(on("A", "see the ledger\n").status, 0);  // the first opening after the writes
  const auto before = files("A");
  for (const std::string sentence :
       {"read notes/a\n", "see the ledger\n", "see the ledgers\n", "see the grants\n"}) {
    Outcome o = on("A", sentence);
    EXPECT_EQ(o.status, 0) << sentence << o.err;
    EXPECT_EQ(files("A"), before) << sentence;
  }
  // The record of checked signatures is in the cache folder, not in the vault.
  EXPECT_FALSE(fs::exists(side("A") + "/ledgers/home/.vask/checked"));
  EXPECT_TRUE(fs::exists(tmp / "cache-A/vask-shell/checked"));
}

}  // namespace
}  // namespace vask::e2e
