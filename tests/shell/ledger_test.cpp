// Sessions over real carriers with a low key-derivation cost: making and opening ledgers,
// signing custody, commits, writing in two sentences, reading and seeing.
#include "ledger/ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/format.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "event/event.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/payload.h"
#include "shell/say.h"
#include "shell/seats/seats.h"
#include "shell/session.h"
#include "shell/tempdir.h"
#include "shell/write.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kRounds = support::kTestRounds;

using testing::TempDir;

// A session over a vault in a temporary folder, with cheap carriers and notes kept.
struct Vault {
  explicit Vault(Disk& disk = TestDisk())
      : s(support::TestSession(t.path, "pw", notes, "", "", disk)) {}
  // The reply of one sentence, or "no — " and the error.
  std::string say(std::string_view line) { return testing::sayTo(s, line); }
  TempDir t;
  std::ostringstream notes;
  session s;
};

// A signed event of the ledger at the given parents, by its root key.
event::Signed noteBy(const openLedger& l, std::vector<frame::ID> parents, std::string address,
                     std::string text) {
  auto sg = l.book.signer();
  EXPECT_TRUE(sg.has_value());
  event::Event e;
  e.Carrier = l.book.car().Anchor();
  e.Parents = std::move(parents);
  e.Address = std::move(address);
  e.Verb = "note";
  e.Payload = ToBytes(text);
  auto s = event::SignFresh(e, sg->key);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  return *s;
}

TEST(EscapePayload, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\tb\n\x1b", "a\\tb\n\\x1b"},
      {"plain text", "plain text"},
      {"\r\x7f\x01", "\\x0d\\x7f\\x01"},
      {"\u202e", "\\u202e"},
      {"\u202a\u2066\u2069", "\\u202a\\u2066\\u2069"},
      {"\xc2\x85", "\\u0085"},                 // a C1 control
      {"\xff", "\\ufffd"},                     // an invalid byte
      {"\xef\xbf\xbd", "\\ufffd"},             // U+FFFD itself
      {"héllo ✓ 🙂", "héllo ✓ 🙂"},  // printable text stays
      {"\u200b", "\u200b"},                    // only the characters in the table are escaped
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapePayload(AsBytes(c.in)), c.want) << Quote(c.in);
  }
}

TEST(Session, LedgersFolderAndNames) {
  TempDir t;
  session s = newSession(TestDisk(), t.path, "", "", crypto::Secret());
  EXPECT_EQ(ledgersDir(s), t.path + "/ledgers");  // neither exists
  EXPECT_TRUE(ledgerNames(s).empty());
  fs::create_directories(t.path + "/دفترها/b");
  fs::create_directories(t.path + "/دفترها/a");
  std::ofstream(t.path + "/دفترها/file") << "not a ledger";
  EXPECT_EQ(ledgersDir(s), t.path + "/دفترها");
  EXPECT_EQ(ledgerNames(s), (std::vector<std::string>{"a", "b"}));
  fs::create_directories(t.path + "/ledgers/c");
  EXPECT_EQ(ledgersDir(s), t.path + "/ledgers");
  EXPECT_EQ(ledgerNames(s), (std::vector<std::string>{"c"}));
}

TEST(Session, RequireCountsTheLedgers) {
  Vault v;
  EXPECT_EQ(v.say("write at a: b"),
            "no — there is no ledger; first \"open a new ledger named <name>\"");
  ASSERT_TRUE(v.say("open a new ledger named one").starts_with("a new ledger is open"));
  ASSERT_TRUE(v.say("open a new ledger named two").starts_with("a new ledger is open"));
  ASSERT_TRUE(closeAll(v.s).has_value());
  EXPECT_EQ(v.say("read a"),
            "no — there is more than one ledger; first \"open the ledger <name>\"");
  EXPECT_EQ(v.say("open the ledger one"),
            "opened; I am standing at the head of the chain. 1 event, 1 head.");
  EXPECT_EQ(v.say("read a"), "there is nothing at a.");
  EXPECT_EQ(v.notes.str(), "");
}

TEST(Open, MakingAndOpening) {
  Vault v;
  std::string reply = v.say("  open a new ledger named home ");
  ASSERT_TRUE(reply.starts_with("a new ledger is open; its anchor is ")) << reply;
  ASSERT_TRUE(v.s.current);
  const std::string anchor = v.s.current->book.led().Genesis().String();
  EXPECT_EQ(reply, "a new ledger is open; its anchor is " + anchor + ".");
  EXPECT_EQ(v.s.current->book.car().Anchor().String(), anchor);

  // The genesis carries the whole line, blanks included, and the default attestations.
  const event::Signed* g = v.s.current->book.led().Get(v.s.current->book.led().Genesis());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(AsString(g->Event.Payload), "  open a new ledger named home ");
  EXPECT_EQ(g->Event.Address, "vask");
  EXPECT_EQ(g->Event.Verb, "vask.genesis");
  ASSERT_EQ(g->Event.Attest.size(), 2u);

  struct stat st;
  for (std::string dir : {v.t.path + "/ledgers", v.t.path + "/ledgers/home"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  EXPECT_EQ(v.say("open a new ledger named home"),
            "no — a ledger named home already exists; open that one");

  // Opening a name already open only makes it current: the carrier is the same object.
  const carrier::Carrier* car = &v.s.current->book.car();
  EXPECT_EQ(v.say("open the ledger home"),
            "opened; I am standing at the head of the chain. 1 event, 1 head.");
  EXPECT_EQ(&v.s.current->book.car(), car);
  EXPECT_EQ(v.say("open the ledger nowhere"),
            "no — there is no ledger named nowhere, and no seat by that name either");
}

// The ledger's carrier opened on its own, as another program that writes to it would.
carrier::Carrier beside(const openLedger& l) {
  auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(l.book.dir(), TestDisk()), "pw");
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// An event stored but named by no branch (a run killed between storing it and moving "main")
// is named at the next opening, with a note; temporary files left beside go.
TEST(Open, NamesWhatAnInterruptedRunLeft) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(v.say("write at notes/a: kept").starts_with("at"));
  ASSERT_TRUE(v.say("write").starts_with("written"));
  auto l = v.s.current;
  event::Signed left = noteBy(*l, l->book.branchHead(), "notes/b", "left");
  ASSERT_TRUE(beside(*l).Put(left.Raw).has_value());
  std::ofstream(l->book.dir() + "/.vask-tmp-half") << "half";
  std::ofstream(l->book.dir() + "/.vask/refs/.vask-tmp-half") << "half";
  ASSERT_TRUE(closeAll(v.s).has_value());

  EXPECT_EQ(v.say("open the ledger home"),
            "opened; I am standing at the head of the chain. 3 events, 1 head.");
  EXPECT_EQ(v.notes.str(),
            "(named 1 event stored here but not named: an interrupted run, or a copy brought by a "
            "sync)\n");
  // It descends from what "main" named: "main" moves forward to it, no other branch is made.
  EXPECT_EQ(v.s.current->book.car().Ref("main")->value(), left.ID);
  EXPECT_FALSE(v.s.current->book.car().Ref("main-2")->has_value());
  EXPECT_FALSE(fs::exists(l->book.dir() + "/.vask-tmp-half"));
  EXPECT_FALSE(fs::exists(l->book.dir() + "/.vask/refs/.vask-tmp-half"));
  ASSERT_TRUE(closeAll(v.s).has_value());
  v.notes.str("");
  EXPECT_TRUE(v.say("open the ledger home").ends_with("3 events, 1 head."));
  EXPECT_EQ(v.notes.str(), "");

  // A temporary file among the objects alone, nothing unnamed: it goes quietly.
  auto name = v.s.current->book.car().ObjectName(left.ID);
  ASSERT_TRUE(name);
  const std::string object = l->book.dir() + "/" + *name;
  const std::string tmp = fs::path(object).parent_path().string() + "/.vask-tmp-obj";
  ASSERT_TRUE(closeAll(v.s).has_value());
  std::ofstream(tmp) << "half";
  EXPECT_TRUE(v.say("open the ledger home").ends_with("3 events, 1 head."));
  EXPECT_EQ(v.notes.str(), "");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(object));
}

// What a killed making of an older run left at a name is cleared by making the name again,
// with a note, and "see the ledgers" says what it is; anything holding data stands.
TEST(Open, InterruptedMakingsGiveWayNothingElseDoes) {
  Vault v;
  const std::string ledgers = v.t.path + "/ledgers";
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  // A carrier whose genesis and branches never came: its descriptor and lock alone.
  auto carrierWithoutGenesis = [&](const std::string& dir, const std::string& pass) {
    fs::create_directories(dir);
    auto c = carrier::Carrier::Create(std::make_shared<carrier::FS>(dir, TestDisk()), pass,
                                      v.s.current->book.led().Genesis(), {}, {kRounds});
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->Lock().has_value());
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string& d) { fs::create_directories(d); }, true},
      {"temporaries",
       [](const std::string& d) {
         fs::create_directories(d + "/.vask/objects/ab");
         std::ofstream(d + "/.vask-tmp-x") << "half";
         std::ofstream(d + "/.vask/objects/ab/.vask-tmp-y") << "half";
       },
       true},
      {"nogenesis", [&](const std::string& d) { carrierWithoutGenesis(d, "pw"); }, true},
      // Sealed under another passphrase: nothing proves it is this person's leftover.
      {"theirs", [&](const std::string& d) { carrierWithoutGenesis(d, "other"); }, false},
      {"notes",
       [](const std::string& d) {
         fs::create_directories(d);
         std::ofstream(d + "/notes") << "somebody's";
       },
       false},
      {"withobject",
       [&](const std::string& d) {
         carrierWithoutGenesis(d, "pw");
         fs::create_directories(d + "/.vask/objects/ab");
         std::ofstream(d + "/.vask/objects/ab/cd") << "an object";
       },
       false},
      {"stray", [](const std::string& d) { fs::create_directories(d + "/photos"); }, false},
  };
  for (const Case& c : cases) c.make(ledgers + "/" + c.name);
  // A temporary folder is never a ledger; one whose maker is gone is swept by the next making.
  fs::create_directories(ledgers + "/.vask-tmp-dead/.vask");
  std::ofstream(ledgers + "/.vask-tmp-dead/.vask/lock");

  std::string seen = v.say("see the ledgers");
  EXPECT_EQ(seen.find(".vask-tmp-"), std::string::npos) << seen;
  for (const Case& c : cases) {
    const std::string line = "— " + c.name +
                             ": an interrupted making, not a ledger; \"open a new ledger named " +
                             c.name + "\" clears it and makes the ledger afresh\n";
    EXPECT_EQ(seen.find(line) != std::string::npos, c.cleared) << c.name << "\n" << seen;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v.notes.str("");
    std::string got = v.say("open a new ledger named " + c.name);
    if (c.cleared) {
      EXPECT_TRUE(got.starts_with("a new ledger is open")) << got;
      EXPECT_EQ(v.notes.str(),
                "(" + c.name + " held only what an interrupted making had left; I cleared it)\n");
      EXPECT_EQ(v.s.current->book.name(), c.name);
      EXPECT_FALSE(fs::exists(ledgers + "/" + c.name + "/.vask-tmp-x"));
    } else {
      EXPECT_EQ(got, "no — a ledger named " + c.name + " already exists; open that one");
      EXPECT_EQ(v.notes.str().find("cleared"), std::string::npos) << v.notes.str();
      // A folder that is no carrier is named with what it holds.
      if (c.name == "notes") {
        EXPECT_EQ(v.notes.str(),
                  "(notes in the ledgers folder is no ledger: it holds notes; I leave it as it "
                  "is)\n");
      }
    }
  }
  EXPECT_TRUE(fs::exists(ledgers + "/notes/notes"));
  EXPECT_TRUE(fs::exists(ledgers + "/withobject/.vask/objects/ab/cd"));
  EXPECT_TRUE(fs::exists(ledgers + "/stray/photos"));
  EXPECT_FALSE(fs::exists(ledgers + "/.vask-tmp-dead"));
  for (const auto& e : fs::directory_iterator(ledgers)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vask-tmp-")) << e.path();
  }
  // The ledgers made over the leftovers open afresh.
  ASSERT_TRUE(closeAll(v.s).has_value());
  EXPECT_TRUE(v.say("open the ledger nogenesis").ends_with("1 event, 1 head."));
}

// Where the lock file cannot be made or opened, the refusal names the read-only file system
// or the permission, and the draft waits.
TEST(Open, ALockThatCannotBeTakenIsToldInWords) {
  // The ledger keeps the disk it was opened on: the faults are armed on that one.
  FaultDisk f(TestDisk());
  Vault v(f);
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(v.say("write at notes/a: x").starts_with("at"));
  f.Restart();
  f.FailAt(DiskCall::lock, 1, EROFS);
  EXPECT_EQ(v.say("write"),
            "no — the ledger home is on a read-only file system; nothing can be written to it");
  f.Restart();
  f.FailAt(DiskCall::lock, 1, EACCES);
  std::string reply = v.say("write");
  EXPECT_TRUE(
      reply.starts_with("no — I am not permitted to make or open the lock file of the "
                        "ledger home (lock "))
      << reply;
  EXPECT_TRUE(reply.ends_with("Permission denied); nothing can be written to it")) << reply;
  EXPECT_TRUE(v.say("write").starts_with("written. "));
}

TEST(Open, NamesThatCannotBeLedgers) {
  Vault v;
  for (std::string name : {"a/b", "a\\b", ".", ".."}) {
    EXPECT_EQ(v.say("open a new ledger named " + name),
              "no — " + Quote(name) + " cannot be a ledger name");
  }
  EXPECT_FALSE(fs::exists(v.t.path + "/ledgers"));
  // A name that would reach outside the ledgers folder never opens a folder there.
  fs::create_directories(v.t.path + "/ledgers");
  EXPECT_EQ(v.say("open the ledger .."),
            "no — there is no ledger named .., and no seat by that name either");
}

TEST(Open, WrongPassphraseLeavesTheSessionAsItWas) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(closeAll(v.s).has_value());
  v.s.pass = crypto::Secret(std::string_view("other"));
  EXPECT_EQ(v.say("open the ledger home"), "no — carrier: wrong passphrase or tampered descriptor");
  EXPECT_TRUE(v.s.open.empty());
  EXPECT_FALSE(v.s.current);
}

// A carrier with the given secrets and no events, for custody questions.
openLedger coldLedger(const std::string& dir, const carrier::Secrets& secrets) {
  auto kp = crypto::GenerateKey();
  EXPECT_TRUE(kp.has_value());
  event::Event g;
  g.Address = std::string(event::kCoreAddress);
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes("open a new ledger named cold");
  auto genesis = event::SignFresh(g, kp->Private);
  EXPECT_TRUE(genesis.has_value());
  openLedger l;
  auto made = durable::Book::Create(TestDisk(), dir + "/cold", "pw", *genesis, secrets,
                                    {.shown = "cold", .rounds = kRounds});
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  l.book = std::move(*made);
  return l;
}

crypto::Secret keyBytes(std::uint8_t fill) {
  crypto::Secret k(crypto::kPrivateKeySize);
  for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

TEST(Signer, CustodyDecidesTheKey) {
  frame::ID grantA, grantB;
  grantA.b[0] = 0xaa;
  grantB.b[0] = 0xbb;
  crypto::Secret a = keyBytes(1), b = keyBytes(2), root = keyBytes(3);
  auto sec = [](std::string_view t) { return crypto::Secret(t); };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, crypto::Secret>> secrets;
    std::string wantErr;
    const crypto::Secret* wantKey;
    std::optional<frame::ID> wantAuthority;
  } cases[] = {
      {"warm", {{"root", root}, {"key:device", a}}, "", &root, std::nullopt},
      {"device first",
       {{"key:device", a},
        {"authority:device", sec(grantA.String())},
        {"key:laptop", b},
        {"authority:laptop", sec(grantB.String())}},
       "",
       &a,
       grantA},
      {"the only key",
       {{"key:laptop", b}, {"authority:laptop", sec(grantB.String())}},
       "",
       &b,
       grantB},
      {"two keys, no device",
       {{"key:a", a}, {"authority:a", sec(grantA.String())}, {"key:b", b}},
       "no key is at hand; this ledger is cold",
       nullptr,
       std::nullopt},
      {"no key at all", {}, "no key is at hand; this ledger is cold", nullptr, std::nullopt},
      {"no authority",
       {{"key:laptop", b}},
       "no authority is recorded for the key laptop",
       nullptr,
       std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir t;
    carrier::Secrets secrets;
    for (const auto& [name, value] : c.secrets) secrets.emplace(name, value);
    openLedger l = coldLedger(t.path, secrets);
    auto got = l.book.signer();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().Text();
    EXPECT_EQ(AsString(got->key.View()), AsString(c.wantKey->View())) << c.what;
    EXPECT_EQ(got->authority, c.wantAuthority) << c.what;
    EXPECT_EQ(authorityText(*got),
              c.wantAuthority ? c.wantAuthority->Short() : std::string("the ledger's own owner"))
        << c.what;
  }
}

TEST(KeyFor, HexOrAStoredKey) {
  TempDir t;
  crypto::Secret laptop = keyBytes(7);
  // A stored key whose name is itself 62 hex digits: hex of the wrong length names a key.
  std::string named62(62, 'a');
  carrier::Secrets secrets;
  secrets.emplace("key:laptop", laptop);
  secrets.emplace("key:" + named62, keyBytes(9));
  secrets.emplace("key:short", crypto::Secret(std::string_view("too short")));
  openLedger l = coldLedger(t.path, secrets);

  std::string hex64;
  for (int i = 0; i < 32; ++i) hex64 += "0f";
  auto k = l.keyFor(hex64);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(Hex(*k), hex64);

  k = l.keyFor("laptop");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(Hex(*k), Hex(ByteView(laptop.data() + 32, 32)));

  k = l.keyFor(named62);
  ASSERT_TRUE(k.has_value());
  crypto::Secret nine = keyBytes(9);
  EXPECT_EQ(Hex(*k), Hex(ByteView(nine.data() + 32, 32)));

  for (std::string who : {std::string("nobody"), std::string("short"), std::string(64, 'g')}) {
    k = l.keyFor(who);
    ASSERT_FALSE(k.has_value()) << who;
    EXPECT_EQ(k.error().Text(),
              Quote(who) + " is neither a key at hand nor a well-formed public key");
  }
}

TEST(Commit, OnlyAcceptedEventsReachTheCarrier) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  auto l = v.s.current;
  const frame::ID genesis = l->book.led().Genesis();
  EXPECT_EQ(l->book.branchHead(), std::vector<frame::ID>{genesis});

  event::Signed first = noteBy(*l, l->book.branchHead(), "notes/a", "one");
  ASSERT_TRUE(l->book.commit(first).has_value());
  EXPECT_EQ(l->book.branchHead(), std::vector<frame::ID>{first.ID});
  EXPECT_TRUE(l->book.car().Get(first.ID).has_value());

  // A parent that is nowhere leaves the event pending: refused, not on the carrier, and not
  // in the session's ledger either.
  frame::ID missing;
  missing.b[5] = 9;
  event::Signed orphan = noteBy(*l, {missing}, "notes/b", "two");
  Status st = l->book.commit(orphan);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the event was pending and did not settle on the carrier");
  EXPECT_FALSE(l->book.car().Get(orphan.ID).has_value());
  EXPECT_FALSE(l->book.led().Has(orphan.ID));
  EXPECT_EQ(l->book.branchHead(), std::vector<frame::ID>{first.ID});
  EXPECT_EQ(v.say("see the ledger"), "2 events, 1 head, all verified.");
  EXPECT_EQ(v.notes.str(), "");

  // The carrier loses what the session held (its branches are gone): closing says so, and
  // still closes everything.
  fs::remove_all(l->book.dir() + "/.vask/refs");
  Status closed = closeAll(v.s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "carrier home diverged from the session");
  EXPECT_TRUE(v.s.closeFailed);
  EXPECT_EQ(v.say("go"), "gone. The ledger is closed.");  // never "everything where it was"
  EXPECT_TRUE(v.s.open.empty());
  EXPECT_FALSE(v.s.current);
  EXPECT_TRUE(closeAll(v.s).has_value());
}

// The carrier may hold more than the session did: another session's events are no
// divergence, and a write catches up with them first.
TEST(Commit, AnotherSessionsEventsAreTakenInFirst) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  auto mine = v.s.current;
  session other = newSession(TestDisk(), v.t.path, "", "", crypto::Secret(std::string_view("pw")));
  std::ostringstream otherNotes;
  other.notes = &otherNotes;
  ASSERT_TRUE(openByName(other, "home").has_value());
  auto theirs = other.current;

  auto a = mine->book.record("notes/a", "note", ToBytes("mine"));
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = theirs->book.record("notes/b", "note", ToBytes("theirs"));
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ(b->Event.Parents, std::vector<frame::ID>{a->ID});  // caught up under the lock
  auto c = mine->book.record("notes/c", "note", ToBytes("mine again"));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Event.Parents, std::vector<frame::ID>{b->ID});
  EXPECT_EQ(mine->book.led().Heads(), std::vector<frame::ID>{c->ID});

  EXPECT_TRUE(closeAll(other).has_value());  // behind the carrier, and nothing it held is gone
  EXPECT_TRUE(closeAll(v.s).has_value());
  EXPECT_FALSE(v.s.closeFailed);
}

// Opening and the replay at closing read the objects ahead on every thread; what comes out
// may not depend on how many, and a broken carrier fails with the error the walk alone gives,
// the first in walk order. Every replay starts with no signature remembered.
TEST(Replay, TheSameForAnyNumberOfThreadsAtOpenAndAtClosing) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  auto l = v.s.current;
  const frame::ID genesis = l->book.led().Genesis();
  std::vector<frame::ID> chain;
  for (int i = 0; i < 40; ++i) {
    event::Signed e = noteBy(*l, l->book.branchHead(), "notes/" + std::to_string(i), "n");
    ASSERT_TRUE(l->book.commit(e));
    chain.push_back(e.ID);
  }
  // A second branch from the genesis, written by another program.
  carrier::Carrier raw = beside(*l);
  frame::ID side = genesis;
  for (int i = 0; i < 10; ++i) {
    event::Signed e = noteBy(*l, {side}, "side/" + std::to_string(i), "s");
    ASSERT_EQ(*l->book.led().Add(e.Raw), ledger::State::accepted);
    ASSERT_TRUE(raw.Put(e.Raw));
    side = e.ID;
  }
  ASSERT_TRUE(raw.SetRef("side", side));
  // (Its parent is nowhere: opening names only stored events that verify.)
  frame::ID lost;
  lost.b[7] = 3;
  event::Signed unnamed = noteBy(*l, {lost}, "unnamed", "u");
  ASSERT_TRUE(raw.Put(unnamed.Raw));
  (void)raw.Close();
  std::shared_ptr<carrier::Carrier> car;
  ASSERT_TRUE(closeAll(v.s));

  // The walk alone, reading each object by Get, on one thread.
  auto walk = [&]() -> Result<ledger::Ledger> {
    event::ForgetVerified();
    auto g = car->Get(car->Anchor());
    if (!g) return Fail(Wrap("genesis unreadable: %w", g.error()));
    auto heads = durable::carrierHeads(*car);
    if (!heads) return Fail(heads.error());
    return ledger::Load(
        *g, [&](const frame::ID& id) { return car->Get(id); }, *heads, 1);
  };
  auto reopened = carrier::Carrier::Open(
      std::make_shared<carrier::FS>(v.t.path + "/ledgers/home", TestDisk()), "pw");
  ASSERT_TRUE(reopened);
  car = std::make_shared<carrier::Carrier>(std::move(*reopened));
  auto direct = walk();
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->Tally(), (ledger::Tallies{51, 0, 0}));
  for (unsigned threads : {1u, 2u, 8u}) {
    event::ForgetVerified();
    auto r = durable::replay(*car, nullptr, threads);
    ASSERT_TRUE(r) << threads << ": " << r.error().Text();
    EXPECT_EQ(r->Order(), direct->Order()) << threads;
    EXPECT_EQ(r->Heads(), direct->Heads()) << threads;
    EXPECT_EQ(r->Tally(), direct->Tally()) << threads;

    // Through the session: opening, then the replay at closing, which compares.
    event::ForgetVerified();
    v.s.threads = threads;
    EXPECT_EQ(v.say("open the ledger home"),
              "opened; I am standing at the head of the chain. 51 events, 2 heads.")
        << threads;
    EXPECT_EQ(v.s.current->book.led().Order(), direct->Order()) << threads;
    event::ForgetVerified();
    EXPECT_TRUE(closeAll(v.s)) << threads;
    ASSERT_TRUE(v.say("open the ledger home").starts_with("opened")) << threads;
    // An event the session holds accepted and the carrier lacks.
    auto& cur = *v.s.current;
    ASSERT_TRUE(cur.book.led().Add(noteBy(cur, cur.book.branchHead(), "x", "memory only").Raw));
    Status diverged = closeAll(v.s);
    ASSERT_FALSE(diverged) << threads;
    EXPECT_EQ(diverged.error().Text(), "carrier home diverged from the session") << threads;
  }

  // Broken carriers: each case damages object files, the walk alone gives the error, and every
  // number of threads gives the same one, at opening and at closing alike.
  const std::string dir = v.t.path + "/ledgers/home/";
  auto file = [&](const frame::ID& id) { return dir + *car->ObjectName(id); };
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  auto write = [](const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };
  auto flip = [&](const frame::ID& id) {
    Bytes b = read(file(id));
    b[b.size() / 2] ^= 1;
    write(file(id), b);
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    bool fails;
  };
  const Case cases[] = {
      {"a missing object", [&] { fs::remove(file(chain[20])); }, true},
      {"a flipped byte", [&] { flip(chain[30]); }, true},
      {"another object's bytes", [&] { write(file(chain[10]), read(file(chain[11]))); }, true},
      {"two broken: the first in walk order",
       [&] {
         flip(chain[3]);
         fs::remove(file(chain[35]));
       },
       true},
      {"the genesis", [&] { flip(genesis); }, true},
  };
  for (const Case& k : cases) {
    std::map<std::string, Bytes> saved;
    for (const auto& e : fs::recursive_directory_iterator(dir + ".vask/objects")) {
      if (e.is_regular_file()) saved[e.path()] = read(e.path());
    }
    k.damage();
    auto want = walk();
    ASSERT_EQ(want.has_value(), !k.fails) << k.name;
    for (unsigned threads : {1u, 2u, 8u}) {
      event::ForgetVerified();
      auto r = durable::replay(*car, nullptr, threads);
      ASSERT_EQ(r.has_value(), !k.fails) << k.name << ", " << threads;
      if (k.fails) {
        EXPECT_EQ(r.error().Text(), want.error().Text()) << k.name << ", " << threads;
      } else {
        EXPECT_EQ(r->Order(), want->Order()) << k.name << ", " << threads;
      }
    }
    for (const auto& [path, bytes] : saved) write(path, bytes);
  }
  // An object gone since the opening is found at closing, for any number of threads: gone is
  // what a sync engine has not brought yet, so the session's head is not accepted there. (Bytes
  // damaged in place since the opening read them are found by the next opening.)
  for (unsigned threads : {1u, 2u, 8u}) {
    v.s.threads = threads;
    ASSERT_TRUE(v.say("open the ledger home").starts_with("opened")) << threads;
    Bytes kept = read(file(chain[39]));
    fs::remove(file(chain[39]));
    ASSERT_FALSE(walk());
    event::ForgetVerified();
    Status closed = closeAll(v.s);
    ASSERT_FALSE(closed) << threads;
    EXPECT_NE(closed.error().Text().find("diverged from the session"), std::string::npos)
        << closed.error().Text();
    write(file(chain[39]), kept);
  }
  (void)car->Close();
}

TEST(CloseAll, ClosesEveryCarrierEvenWhenOneDiverged) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named a").starts_with("a new"));
  ASSERT_TRUE(v.say("write at x: one").starts_with("at x"));
  ASSERT_TRUE(v.say("write").starts_with("written"));
  ASSERT_TRUE(v.say("open a new ledger named b").starts_with("a new"));
  ASSERT_TRUE(v.say("write at x: waiting").starts_with("at x, 7 bytes"));
  auto a = v.s.open.at("a"), b = v.s.open.at("b");
  fs::remove_all(a->book.dir() + "/.vask/refs");  // the note is no longer reached
  v.s.pending = std::make_shared<pendingMerge>();

  Status closed = closeAll(v.s);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().Text(), "carrier a diverged from the session");
  for (const auto& l : {a, b}) {
    EXPECT_TRUE(l->book.car().SecretNames().empty()) << l->book.name();
    EXPECT_FALSE(l->book.car().Refs().has_value()) << l->book.name();
  }
  EXPECT_TRUE(v.s.open.empty());
  EXPECT_FALSE(v.s.current);
  EXPECT_FALSE(v.s.pending);
  // The waiting draft is left alone.
  EXPECT_FALSE(v.s.drafted.empty());
  EXPECT_EQ(v.s.draftLine, "write at x: waiting");
}

TEST(SeeLedger, PendingIsNotedRejectedFails) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  auto l = v.s.current;
  frame::ID missing;
  missing.b[3] = 1;
  ASSERT_FALSE(l->book.commit(noteBy(*l, {missing}, "x", "orphan")).has_value());
  EXPECT_EQ(v.say("see the ledger"), "1 event, 1 head, all verified.");
  EXPECT_EQ(v.notes.str(), "");
  // Held in the session's ledger alone (as a reunion holds what it was offered).
  ASSERT_TRUE(l->book.led().Add(noteBy(*l, {missing}, "x", "orphan").Raw).has_value());
  EXPECT_EQ(v.say("see the ledger"), "1 event, 1 head, all verified.");
  EXPECT_EQ(v.notes.str(), "(1 event waiting on ancestors — not arrived, not absent)\n");

  // An event signed by a key that holds no right here is rejected.
  auto stranger = crypto::GenerateKey();
  ASSERT_TRUE(stranger.has_value());
  event::Event e;
  e.Carrier = l->book.car().Anchor();
  e.Parents = l->book.branchHead();
  e.Address = "x";
  e.Verb = "note";
  e.Payload = ToBytes("intruder");
  auto signed_ = event::SignFresh(e, stranger->Private);
  ASSERT_TRUE(signed_.has_value());
  Status st = l->book.commit(*signed_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "the event was rejected and did not settle on the carrier");
  EXPECT_EQ(v.say("see the ledger"), "1 event, 1 head, all verified.");
  ASSERT_TRUE(l->book.led().Add(signed_->Raw).has_value());
  EXPECT_EQ(v.say("see the ledger"),
            "no — 1 event in the ledger rejected; the verify did not pass");
  // Nothing the session held verified is gone from the carrier.
  EXPECT_TRUE(closeAll(v.s).has_value());
}

TEST(BranchHead, MissingMainGivesTheGenesis) {
  TempDir t;
  auto kp = crypto::GenerateKey();
  ASSERT_TRUE(kp.has_value());
  event::Event g;
  g.Address = "vask";
  g.Verb = "vask.genesis";
  g.Payload = ToBytes("open a new ledger named bare");
  auto genesis = event::SignFresh(g, kp->Private);
  ASSERT_TRUE(genesis.has_value());
  carrier::Secrets secrets;
  secrets.emplace("root", kp->Private);
  auto made = durable::Book::Create(TestDisk(), t.path + "/bare", "pw", *genesis, secrets,
                                    {.shown = "bare", .rounds = kRounds});
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  openLedger l;
  l.book = std::move(*made);
  // Another program takes "main" away.
  auto ref = l.book.car().RefName("main");
  ASSERT_TRUE(ref.has_value());
  ASSERT_TRUE(fs::remove(l.book.dir() + "/" + *ref));
  EXPECT_EQ(l.book.branchHead(), std::vector<frame::ID>{genesis->ID});
  auto heads = durable::carrierHeads(l.book.car());
  ASSERT_TRUE(heads.has_value());
  EXPECT_TRUE(heads->empty());
}

TEST(Write, TwoSentences) {
  Vault v;
  EXPECT_EQ(v.say("write"), "no — no sentence is waiting to be closed");
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  EXPECT_EQ(v.say("write at a: x"),
            "at a, 1 bytes, under the authority of the ledger's own owner — nothing is recorded "
            "yet. \"write\" closes it.");
  EXPECT_EQ(v.s.draftLine, "write at a: x");
  EXPECT_EQ(v.say("write at a: second"),
            "at a, 6 bytes, under the authority of the ledger's own owner — nothing is recorded "
            "yet. \"write\" closes it.");
  std::string written = v.say("write");
  ASSERT_TRUE(written.starts_with("written. ")) << written;
  EXPECT_EQ(written.size(), std::string("written. ").size() + 64);
  EXPECT_TRUE(v.s.drafted.empty());
  EXPECT_TRUE(v.s.draftLine.empty());
  auto working = v.s.work.store()->List();
  ASSERT_TRUE(working.has_value());
  EXPECT_TRUE(working->empty());  // the replaced draft was discarded too

  std::string id = written.substr(std::string("written. ").size());
  EXPECT_EQ(v.say("read a"), "— a (" + id.substr(0, 8) + "): second\n1 event at a.");
  EXPECT_EQ(v.say("write"), "no — no sentence is waiting to be closed");

  // An empty text is an empty payload, shown as the verb.
  EXPECT_TRUE(v.say("write at e:").starts_with("at e, 0 bytes,"));
  written = v.say("write");
  ASSERT_TRUE(written.starts_with("written. "));
  EXPECT_EQ(v.say("read e"), "— e (" + written.substr(9, 8) + "): «note»\n1 event at e.");
}

// The text of a note is bytes, valid UTF-8 or not: the draft keeps them whole (as Base64),
// the event carries them unchanged, and "read" shows each invalid byte as \ufffd. Only the
// address must be UTF-8.
TEST(Write, TheTextIsAnyBytes) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  const std::string text = "caf\xe9 \xff\x1b[2J ok";
  EXPECT_EQ(v.say("write at notes/latin: " + text),
            "at notes/latin, 13 bytes, under the authority of the ledger's own owner — nothing is "
            "recorded yet. \"write\" closes it.");
  auto draft = v.s.work.Read(v.s.drafted);
  ASSERT_TRUE(draft.has_value()) << draft.error().Text();
  EXPECT_EQ(AsString(draft->Payload), text);
  auto record = v.s.work.store()->Get(v.s.drafted);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_NE(AsString(**record).find("\"payload\":\"" + Base64(ToBytes(text)) + "\""),
            std::string::npos)
      << AsString(**record);

  std::string written = v.say("write");
  ASSERT_TRUE(written.starts_with("written. ")) << written;
  auto id = frame::ParseID(written.substr(9));
  ASSERT_TRUE(id.has_value());
  const event::Signed* e = v.s.current->book.led().Get(*id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(AsString(e->Event.Payload), text);
  EXPECT_EQ(v.say("read notes"), "— notes/latin (" + id->Short() +
                                     "): caf\\ufffd \\ufffd\\x1b[2J ok\n1 event at notes.");

  EXPECT_EQ(v.say("write at notes/\xe9: x"), "no — the address is not valid UTF-8");
  EXPECT_TRUE(v.s.drafted.empty());
}

TEST(Write, AFailedCloseKeepsTheDraft) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(v.say("write at vask/x: core").starts_with("at vask/x, 4 bytes"));
  auto before = durable::carrierHeads(v.s.current->book.car());
  ASSERT_TRUE(before.has_value());
  std::string first = v.say("write");
  ASSERT_TRUE(first.starts_with("no — ")) << first;
  EXPECT_FALSE(v.s.drafted.empty());
  EXPECT_EQ(v.say("write"), first);  // it can be said again
  EXPECT_EQ(*durable::carrierHeads(v.s.current->book.car()), *before);
  EXPECT_EQ(v.say("see the ledger"), "1 event, 1 head, all verified.");
  EXPECT_TRUE(closeAll(v.s).has_value());
}

TEST(Read, AddressesAndWhatIsBeneath) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  for (std::string line : {"write at docs: top", "write at docs/x: below", "write at docs2: no",
                           "write at d: tab\there"}) {
    ASSERT_TRUE(v.say(line).starts_with("at ")) << line;
    ASSERT_TRUE(v.say("write").starts_with("written. ")) << line;
  }
  std::string docs = v.say("read docs");
  EXPECT_TRUE(docs.ends_with("): below\n2 events at docs.")) << docs;
  EXPECT_TRUE(docs.starts_with("— docs (")) << docs;
  EXPECT_NE(docs.find("): top\n— docs/x ("), std::string::npos) << docs;
  EXPECT_EQ(v.say("read doc"), "there is nothing at doc. Did you mean \"read docs\"?");
  EXPECT_EQ(v.say("read elsewhere"), "there is nothing at elsewhere.");
  std::string d = v.say("read d");
  EXPECT_TRUE(d.ends_with("): tab\\there\n1 event at d.")) << d;
}

TEST(SeeLedgers, EveryLedgerAndSeat) {
  Vault v;
  EXPECT_EQ(v.say("see the ledgers"), "there is no ledger.");
  ASSERT_TRUE(v.say("open a new ledger named b").starts_with("a new"));
  const std::string anchorB = v.s.current->book.led().Genesis().Short();
  fs::create_directories(v.t.path + "/ledgers/a");  // not a carrier
  std::ofstream(v.t.path + "/ledgers/a/notes") << "somebody's";
  // A ledger sealed under another passphrase.
  v.s.pass = crypto::Secret(std::string_view("other"));
  ASSERT_TRUE(v.say("open a new ledger named c").starts_with("a new"));
  const std::string anchorC = v.s.current->book.led().Genesis().Short();
  v.s.pass = crypto::Secret(std::string_view("pw"));

  // Seats: a mirror copy of b, an undeclared folder, a broken declaration, a plain file.
  v.s.mount = v.t.path + "/Mount";
  fs::create_directories(v.s.mount);
  fs::copy(v.t.path + "/ledgers/b", v.s.mount + "/m", fs::copy_options::recursive);
  std::ofstream(v.s.mount + "/m/seat.json") << R"({"kind":"mirror","ruling":"theirs\u001b"})";
  fs::create_directories(v.s.mount + "/u");
  fs::create_directories(v.s.mount + "/w/seat.json");  // undeclared, and said why
  fs::create_directories(v.s.mount + "/x");
  std::ofstream(v.s.mount + "/x/seat.json") << "[]";
  std::ofstream(v.s.mount + "/file") << "not a seat";
  // A seat whose own files carry terminal controls in the anchor and the kind.
  fs::create_directories(v.s.mount + "/y");
  std::ofstream(v.s.mount + "/y/vask.json") << R"({"anchor":"\u00e9\u001b[2Jabcdef"})";
  std::ofstream(v.s.mount + "/y/seat.json") << R"({"kind":"odd\u001b[2J"})";

  std::string got = v.say("see the ledgers");
  std::string shut = got.substr(0, got.find('\n'));
  EXPECT_TRUE(shut.starts_with("— a: shut (")) << got;
  const std::string bLine = "— b · anchor " + anchorB + " · 1 event · 1 head · warm\n";
  const std::string rest =
      bLine + "— c: shut (carrier: wrong passphrase or tampered descriptor)\n" +
      "— seat m · anchor " + anchorB + " · mirror · ruling: theirs\\x1b\n" +
      "— seat u · anchor  · undeclared · ruling: —\n" +
      "— seat w · anchor  · undeclared · ruling: —\n" +
      "   (seat.json is not a regular file; I did not read it)\n" +
      "— seat x · anchor  · undeclared · ruling: —\n" + "   (seat.json unreadable)\n" +
      "— seat y · anchor \u00e9\\x1b[2Jabc · odd\\x1b[2J · ruling: —\n" +
      "the names belong to this house; the identity is the anchor.";
  EXPECT_EQ(got.substr(shut.size() + 1), rest);
  (void)anchorC;

  // The mirror opens for reading and refuses writing.
  ASSERT_TRUE(closeAll(v.s).has_value());
  EXPECT_EQ(v.say("open the ledger m"),
            "opened; I am standing at the head of the chain. 1 event, 1 head.");
  EXPECT_TRUE(v.s.current->book.mirror());
  EXPECT_TRUE(v.say("read vask").ends_with("1 event at vask."));
  const std::string mirrorErr =
      "no — \"m\" is a mirror — somebody else's ledger. It can be read from, not written to";
  EXPECT_EQ(v.say("write at a: b"), mirrorErr);
  EXPECT_EQ(v.say("open the ledger u"), "no — seat u has not declared itself; I will not touch it");
  EXPECT_EQ(v.say("open the ledger x"), "no — seat x: seat.json unreadable");
}

TEST(OpenByName, SeatsThatDoNotOpen) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new"));
  const std::string anchor = v.s.current->book.led().Genesis().String();
  ASSERT_TRUE(closeAll(v.s).has_value());
  v.s.mount = v.t.path + "/Mount";
  fs::create_directories(v.s.mount);
  fs::copy(v.t.path + "/ledgers/home", v.s.mount + "/berth", fs::copy_options::recursive);
  std::ofstream(v.s.mount + "/berth/seat.json")
      << R"({"anchor":")" << anchor << R"(","kind":"berth","ruling":"carry"})";
  fs::copy(v.t.path + "/ledgers/home", v.s.mount + "/liar", fs::copy_options::recursive);
  std::ofstream(v.s.mount + "/liar/seat.json")
      << R"({"anchor":")" << std::string(64, '0') << R"(","kind":"mirror"})";
  fs::copy(v.t.path + "/ledgers/home", v.s.mount + "/home", fs::copy_options::recursive);
  std::ofstream(v.s.mount + "/home/seat.json") << R"({"kind":"mirror"})";

  EXPECT_EQ(v.say("open the ledger berth"),
            "no — seat berth is a berth of your own ledger, not a mirror; say \"bring the "
            "returned ledger\"");
  EXPECT_EQ(v.say("open the ledger liar"),
            "no — seat liar: declared anchor does not match the carrier");
  // An own ledger wins over a seat of the same name.
  EXPECT_EQ(v.say("open the ledger home"),
            "opened; I am standing at the head of the chain. 1 event, 1 head.");
  EXPECT_FALSE(v.s.current->book.mirror());
  EXPECT_EQ(v.s.current->book.dir(), v.t.path + "/ledgers/home");
}

}  // namespace
}  // namespace vask::shell
