// The record of checked events through the session: closing records what the session checked,
// opening with the record gives what opening without it gives (damaged carriers included, for
// any number of threads), a record that does not prove itself is ignored and every signature is
// checked, and the sentences that reach other carriers go on as before once a record exists.
#include "carrier/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "carrier/carrier.h"
#include "carrier/peer.h"
#include "carrier/store.h"
#include "crypto/aead.h"
#include "event/event.h"
#include "ledger/ledger.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/say.h"
#include "shell/session.h"
#include "shell/tempdir.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPass = "pw";

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

carrier::Carrier openCarrier(const std::string& dir) {
  auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, TestDisk()), kPass);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// A vault with a seats folder, cheap carriers, notes kept and a cache folder of its own.
struct House {
  House() : s(support::TestSession(t.path, kPass, notes, t.path + "/Mount")) {
    ::setenv("XDG_CACHE_HOME", (t.path + "/cache").c_str(), 1);
  }
  std::string say(std::string_view line) { return testing::sayTo(s, line); }
  std::string homeDir() const { return t.path + "/ledgers/home"; }
  std::string record() const { return openCarrier(homeDir()).RecordPath(); }
  std::string seat(const std::string& name) const { return s.mount + "/" + name; }
  openLedger& home() { return *s.open.at("home"); }
  // The accepted events of a fresh replay of the home carrier.
  std::vector<frame::ID> accepted() {
    carrier::Carrier c = openCarrier(homeDir());
    auto l = durable::replay(c);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    return l ? l->Accepted() : std::vector<frame::ID>{};
  }
  std::vector<frame::ID> recorded() { return openCarrier(homeDir()).ReadChecked().ids; }
  TempDir t;
  std::ostringstream notes;
  session s;
};

// A note by the ledger's root key on the given parents, signed but not stored.
event::Signed noteBy(const openLedger& l, std::vector<frame::ID> parents, std::string address) {
  auto sg = l.book.signer();
  EXPECT_TRUE(sg.has_value());
  event::Event e;
  e.Carrier = l.book.car().Anchor();
  e.Parents = std::move(parents);
  e.Address = std::move(address);
  e.Verb = "note";
  e.Payload = ToBytes("n");
  auto s = event::SignFresh(e, sg->key);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return *s;
}

// A frame whose signature does not verify, stored in the carrier and named by `branch`.
frame::ID plantForged(carrier::Carrier& c, const openLedger& l, const std::string& branch) {
  Bytes raw = noteBy(l, l.book.branchHead(), "forged").Raw;
  raw[raw.size() - 1] ^= 1;
  auto id = c.Put(raw);
  EXPECT_TRUE(id.has_value());
  EXPECT_TRUE(c.SetRef(branch, *id).has_value());
  return *id;
}

TEST(CheckedRecord, ClosingRecordsWhatTheSessionCheckedOnlyWhenThereIsMore) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(h.say("write at notes/" + std::to_string(i) + ": n").starts_with("at notes"));
    ASSERT_TRUE(h.say("write").starts_with("written"));
  }
  ASSERT_TRUE(closeAll(h.s));
  EXPECT_EQ(h.recorded(), h.accepted());
  EXPECT_EQ(h.recorded().size(), 4u);

  // An opening that checked nothing new leaves the record as it is.
  const Bytes before = readFile(h.record());
  EXPECT_EQ(h.say("see the ledger"), "4 events, 1 head, all verified.");
  EXPECT_TRUE(h.home().book.recordedAtOpen().has_value());
  ASSERT_TRUE(closeAll(h.s));
  EXPECT_EQ(readFile(h.record()), before);

  // One more event on a medium that refuses the record: the close says nothing of it. The
  // ledger is opened on the faulty disk, handed to the session for the while, and keeps it.
  {
    FaultDisk faulty(TestDisk());
    h.s.disk = &faulty;
    ASSERT_TRUE(h.say("write at notes/3: n").starts_with("at notes"));
    ASSERT_TRUE(h.say("write").starts_with("written"));
    faulty.Restart();
    faulty.FailAt(DiskCall::create, 1, EROFS);
    EXPECT_TRUE(closeAll(h.s));
    EXPECT_EQ(faulty.Calls(DiskCall::create), 1);
    h.s.disk = &TestDisk();
  }
  EXPECT_FALSE(h.s.closeFailed);
  EXPECT_EQ(readFile(h.record()), before);

  // Opened again, the event is checked in full, and the record grows with it.
  EXPECT_EQ(h.say("see the ledger"), "5 events, 1 head, all verified.");
  EXPECT_FALSE(h.home().book.recordedAtOpen().has_value());
  ASSERT_TRUE(closeAll(h.s));
  EXPECT_EQ(h.recorded(), h.accepted());
  EXPECT_EQ(h.recorded().size(), 5u);
}

// With the record and without it, opening gives the same ledger, the same reply and the same
// first error in walk order, for any number of threads; a flipped byte in an object the record
// holds is found as before.
TEST(CheckedRecord, OpeningWithTheRecordGivesWhatOpeningWithoutItGives) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  auto l = h.s.current;
  const frame::ID genesis = l->book.led().Genesis();
  std::vector<frame::ID> chain;
  for (int i = 0; i < 40; ++i) {
    event::Signed e = noteBy(*l, l->book.branchHead(), "notes/" + std::to_string(i));
    ASSERT_TRUE(l->book.commit(e));
    chain.push_back(e.ID);
  }
  // A second branch from the genesis, written by another program.
  carrier::Carrier raw = openCarrier(h.homeDir());
  frame::ID side = genesis;
  for (int i = 0; i < 10; ++i) {
    event::Signed e = noteBy(*l, {side}, "side/" + std::to_string(i));
    ASSERT_EQ(*l->book.led().Add(e.Raw), ledger::State::accepted);
    ASSERT_TRUE(raw.Put(e.Raw));
    side = e.ID;
  }
  ASSERT_TRUE(raw.SetRef("side", side));
  (void)raw.Close();
  ASSERT_TRUE(closeAll(h.s));

  auto car = std::make_shared<carrier::Carrier>(openCarrier(h.homeDir()));
  const carrier::Checked checked = car->ReadChecked();
  ASSERT_EQ(checked.ids.size(), 51u);
  const Bytes record = readFile(h.record());
  // The same replay of the carrier as it now is, with the record and without.
  auto compare = [&](const std::string& what, unsigned threads) {
    event::ForgetVerified();
    auto with = durable::replay(*car, nullptr, threads, nullptr, nullptr, &checked);
    event::ForgetVerified();
    auto without = durable::replay(*car, nullptr, threads);
    ASSERT_EQ(with.has_value(), without.has_value()) << what << ", " << threads;
    if (!with) {
      EXPECT_EQ(with.error().Text(), without.error().Text()) << what << ", " << threads;
    } else {
      EXPECT_EQ(with->Order(), without->Order()) << what << ", " << threads;
      EXPECT_EQ(with->Heads(), without->Heads()) << what << ", " << threads;
      EXPECT_EQ(with->Tally(), without->Tally()) << what << ", " << threads;
    }
    // Through the session: the same reply, the record used or not.
    h.s.threads = threads;
    writeFile(h.record(), record);
    event::ForgetVerified();
    const std::string withReply = h.say("open the ledger home");
    if (with) {
      EXPECT_TRUE(h.home().book.recordedAtOpen().has_value()) << what << ", " << threads;
    }
    (void)closeAll(h.s);
    fs::remove(h.record());
    event::ForgetVerified();
    const std::string withoutReply = h.say("open the ledger home");
    if (with) {
      EXPECT_FALSE(h.home().book.recordedAtOpen().has_value()) << what << ", " << threads;
    }
    (void)closeAll(h.s);
    EXPECT_EQ(withReply, withoutReply) << what << ", " << threads;
    writeFile(h.record(), record);
  };
  for (unsigned threads : {1u, 2u, 8u}) compare("intact", threads);
  EXPECT_EQ(h.recorded(), checked.ids);

  const std::string dir = h.homeDir() + "/";
  auto file = [&](const frame::ID& id) { return dir + *car->ObjectName(id); };
  auto flip = [&](const frame::ID& id) {
    Bytes b = readFile(file(id));
    b[b.size() / 2] ^= 1;
    writeFile(file(id), b);
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a missing object", [&] { fs::remove(file(chain[20])); }},
      {"a flipped byte", [&] { flip(chain[30]); }},
      {"another object's bytes", [&] { writeFile(file(chain[10]), readFile(file(chain[11]))); }},
      {"two broken",
       [&] {
         flip(chain[3]);
         fs::remove(file(chain[35]));
       }},
      {"the genesis", [&] { flip(genesis); }},
  };
  for (const Case& k : cases) {
    std::map<std::string, Bytes> saved;
    for (const auto& e : fs::recursive_directory_iterator(dir + ".vask/objects")) {
      if (e.is_regular_file()) saved[e.path()] = readFile(e.path());
    }
    k.damage();
    event::ForgetVerified();
    ASSERT_FALSE(durable::replay(*car, nullptr, 1, nullptr, nullptr, &checked)) << k.name;
    for (unsigned threads : {1u, 2u, 8u}) compare(k.name, threads);
    for (const auto& [path, bytes] : saved) writeFile(path, bytes);
  }
  // An object gone since an opening with the record is found at closing.
  for (unsigned threads : {1u, 2u, 8u}) {
    h.s.threads = threads;
    writeFile(h.record(), record);
    event::ForgetVerified();
    ASSERT_TRUE(h.say("open the ledger home").starts_with("opened")) << threads;
    ASSERT_TRUE(h.home().book.recordedAtOpen().has_value());
    Bytes kept = readFile(file(chain[39]));
    fs::remove(file(chain[39]));
    // Gone is what a sync engine has not brought yet: the branch names what is not here, and
    // the session's head is not accepted there.
    event::ForgetVerified();
    Status closed = closeAll(h.s);
    ASSERT_FALSE(closed) << threads;
    EXPECT_NE(closed.error().Text().find("diverged from the session"), std::string::npos)
        << closed.error().Text();
    writeFile(file(chain[39]), kept);
  }
  (void)car->Close();
}

// A frame whose signature fails is named by a branch. Only a record proved under this ledger's
// key keeps its check away; a record with an ID added, one cut short and one of another ledger
// are ignored, and the opening fails as it does without a record.
TEST(CheckedRecord, ARecordThatDoesNotProveItselfIsIgnored) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named other").starts_with("a new"));
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(h.say("write at notes/a: a").starts_with("at notes"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  ASSERT_TRUE(closeAll(h.s));
  const Bytes honest = readFile(h.record());
  ASSERT_EQ(h.recorded().size(), 2u);

  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  frame::ID forged;
  {
    carrier::Carrier c = openCarrier(h.homeDir());
    forged = plantForged(c, h.home(), "forged");
  }
  (void)closeAll(h.s);
  writeFile(h.record(), honest);
  event::ForgetVerified();
  const std::string refused = h.say("open the ledger home");
  ASSERT_NE(refused.find("event: signature does not verify"), std::string::npos) << refused;

  // Made with this ledger's key, which only the holder of its passphrase and its vask.json
  // has: the record is trusted, which shows that the cases below are ignored for their faults.
  std::vector<frame::ID> withForged = h.recorded();
  withForged.insert(std::upper_bound(withForged.begin(), withForged.end(), forged), forged);
  Bytes keyed;
  {
    carrier::Carrier c = openCarrier(h.homeDir());
    ASSERT_TRUE(c.WriteChecked(withForged));
    keyed = readFile(h.record());
  }
  event::ForgetVerified();
  EXPECT_TRUE(h.say("open the ledger home").starts_with("opened"));
  (void)closeAll(h.s);

  struct Case {
    std::string name;
    std::function<Bytes()> record;
  };
  const Case cases[] = {
      {"forged under a key guessed without the master key",
       [&] {
         carrier::Carrier c = openCarrier(h.homeDir());
         Bytes p = ToBytes("vaskchk2");
         const frame::ID anchor = c.Anchor();
         p.insert(p.end(), anchor.b.begin(), anchor.b.end());
         const std::uint64_t n = withForged.size();
         for (int i = 7; i >= 0; --i) p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
         for (const frame::ID& id : withForged) p.insert(p.end(), id.b.begin(), id.b.end());
         auto sealed = crypto::SealAesGcm(crypto::Secret(Bytes(32, 0x5a)), p,
                                          AsBytes("vaskchk2" + c.Anchor().String()));
         EXPECT_TRUE(sealed);
         return *sealed;
       }},
      {"cut short",
       [&] {
         Bytes b = keyed;
         b.resize(b.size() - 40);
         return b;
       }},
      {"another ledger's",
       [&] {
         carrier::Carrier c = openCarrier(h.t.path + "/ledgers/other");
         EXPECT_TRUE(c.WriteChecked(withForged));
         return readFile(c.RecordPath());
       }},
  };
  for (const Case& k : cases) {
    writeFile(h.record(), k.record());
    event::ForgetVerified();
    EXPECT_EQ(h.say("open the ledger home"), refused) << k.name;
    EXPECT_TRUE(h.s.open.empty()) << k.name;
  }
}

// Once a record exists: entrusting and taking back, carrying, bringing the returned ledger and
// reconciling go as before. The berth never holds the record or its key, and a record copied
// there changes nothing: the returned ledger is checked in full.
TEST(CheckedRecord, GrantsBerthsReunionAndReconcileAfterARecord) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(h.say("write at notes/a: a").starts_with("at notes"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  ASSERT_TRUE(closeAll(h.s));
  ASSERT_EQ(h.recorded().size(), 2u);

  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  ASSERT_TRUE(h.home().book.recordedAtOpen().has_value());
  const std::string entrusted = h.say("entrust writing at notes to anna");
  ASSERT_TRUE(entrusted.starts_with("entrusted. ")) << entrusted;
  EXPECT_EQ(h.say("take back the grant " + entrusted.substr(11)),
            "taken back; from here on, not over what is past.");
  ASSERT_TRUE(h.say("carry the ledger to " + h.seat("stick")).starts_with("carried; "));
  EXPECT_FALSE(fs::exists(h.seat("stick") + "/.vask/checked"));
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    EXPECT_TRUE(b.SecretNames().empty());
  }
  // The berth has the home ledger's anchor, so the home record lies where the berth's would:
  // under the berth's own master key it reads as none.
  ASSERT_TRUE(closeAll(h.s));
  ASSERT_TRUE(fs::exists(h.record()));
  EXPECT_TRUE(openCarrier(h.seat("stick")).ReadChecked().ids.empty());

  // One note on either side, then the reunion and the merge.
  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    event::Signed e = noteBy(h.home(), {*b.Ref("main").value()}, "away");
    ASSERT_TRUE(b.Put(e.Raw));
    ASSERT_TRUE(b.SetRef("main", e.ID));
  }
  ASSERT_TRUE(h.say("write at notes/home: here").starts_with("at notes"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  EXPECT_EQ(h.say("bring the returned ledger"),
            "1 event new from them, 1 from us; all accepted. Two open heads — say \"reconcile\" "
            "to make them one.");
  EXPECT_TRUE(h.say("reconcile").starts_with("they met; neither was erased and neither won. "));
  ASSERT_TRUE(closeAll(h.s));
  EXPECT_EQ(h.recorded(), h.accepted());
  EXPECT_EQ(h.recorded().size(), 7u);

  // A signature that fails on the berth is found, with the home record copied there holding
  // its ID (made with the home key) or without any record.
  frame::ID forged;
  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    forged = plantForged(b, h.home(), "main");
  }
  ASSERT_TRUE(closeAll(h.s));
  {
    std::vector<frame::ID> ids = h.recorded();
    ids.insert(std::upper_bound(ids.begin(), ids.end(), forged), forged);
    carrier::Carrier c = openCarrier(h.homeDir());
    ASSERT_TRUE(c.WriteChecked(ids));
  }
  const std::string saved = h.t.path + "/saved";
  fs::copy(h.seat("stick"), saved, fs::copy_options::recursive);
  const Bytes homeRecord = readFile(h.record());
  event::ForgetVerified();
  const std::string withRecord = h.say("bring the returned ledger");
  (void)closeAll(h.s);
  fs::remove_all(h.seat("stick"));
  fs::copy(saved, h.seat("stick"), fs::copy_options::recursive);
  fs::remove(h.record());
  event::ForgetVerified();
  const std::string without = h.say("bring the returned ledger");
  (void)closeAll(h.s);
  EXPECT_EQ(withRecord, without);
  EXPECT_TRUE(withRecord.starts_with("no — ")) << withRecord;
  EXPECT_NE(withRecord.find("signature does not verify"), std::string::npos) << withRecord;
  (void)homeRecord;
}

// An event taken in on the record's word is checked again wherever this process reads it next:
// a carried copy is refused, not made with the forged event. And a cold ledger (no root key)
// neither reads nor writes the record: a forged record there lets nothing in.
TEST(CheckedRecord, TrustedOnTheRecordsWordIsCheckedWhenCarriedAndNeverOnAColdLedger) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(h.say("write at notes/a: a").starts_with("at notes"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  std::vector<frame::ID> ids = h.home().book.led().Accepted();
  frame::ID forged;
  {
    carrier::Carrier c = openCarrier(h.homeDir());
    forged = plantForged(c, h.home(), "forged");
  }
  (void)closeAll(h.s);
  ids.insert(std::upper_bound(ids.begin(), ids.end(), forged), forged);
  {
    carrier::Carrier c = openCarrier(h.homeDir());
    ASSERT_TRUE(c.WriteChecked(ids));
  }
  event::ForgetVerified();
  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  EXPECT_FALSE(event::Remembered(forged));
  const std::string carried = h.say("carry the ledger to " + h.seat("stick"));
  EXPECT_TRUE(carried.starts_with("no — ")) << carried;
  EXPECT_NE(carried.find("signature does not verify"), std::string::npos) << carried;
  (void)closeAll(h.s);

  // The same record on the ledger made cold: the forged event is checked and refused.
  {
    carrier::Carrier c = openCarrier(h.homeDir());
    ASSERT_TRUE(c.SetSecrets({}, kPass, {std::string(durable::kRoot)}));
    ASSERT_TRUE(c.WriteChecked(ids));
  }
  const Bytes record = readFile(h.record());
  event::ForgetVerified();
  const std::string cold = h.say("open the ledger home");
  EXPECT_NE(cold.find("signature does not verify"), std::string::npos) << cold;
  EXPECT_EQ(readFile(h.record()), record);
}

}  // namespace
}  // namespace vask::shell
