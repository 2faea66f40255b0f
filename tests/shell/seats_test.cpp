// Seats and replication over real carriers with a low key-derivation cost: the seat
// declaration and listing, carrying a ledger to a berth, bringing it back and reconciling,
// with the events written on either side while the berth is away.
#include "shell/seats/seats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/faultdisk.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "event/event.h"
#include "ledger/ledger.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/say.h"
#include "shell/seats/replicate.h"
#include "shell/session.h"
#include "shell/tempdir.h"
#include "support/disk.h"
#include "support/vault.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kPass = "pw";
const std::string kTwoHeads =
    "1 event new from them, 1 from us; all accepted. Two open heads — say \"reconcile\" to make "
    "them one.";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

carrier::Carrier openCarrier(const std::string& dir) {
  auto c = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, TestDisk()), kPass);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  return std::move(*c);
}

// A ledger replayed afresh from the carrier in the folder.
ledger::Ledger replayed(const std::string& dir) {
  carrier::Carrier c = openCarrier(dir);
  auto l = durable::replay(c);
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  return std::move(*l);
}

// A note signed with the key on the event the branch names; stored in the carrier and the
// branch moved to it, the way another holder of the passphrase writes on a berth.
frame::ID writeOn(carrier::Carrier& c, const crypto::Secret& key, const std::string& branch,
                  const std::string& text) {
  auto parent = c.Ref(branch);
  EXPECT_TRUE(parent && *parent);
  event::Event e;
  e.Carrier = c.Anchor();
  e.Parents = {**parent};
  e.Address = "away";
  e.Verb = "note";
  e.Payload = ToBytes(text);
  auto s = event::SignFresh(e, key);
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(c.Put(s->Raw).has_value());
  EXPECT_TRUE(c.SetRef(branch, s->ID).has_value());
  return s->ID;
}

// A vault with a seats folder, cheap carriers and notes kept.
struct House {
  House() : s(support::TestSession(t.path, kPass, notes, t.path + "/Mount")) {}
  std::string say(std::string_view line) { return testing::sayTo(s, line); }
  std::string takeNotes() {
    std::string n = notes.str();
    notes.str("");
    return n;
  }
  std::string seat(const std::string& name) const { return s.mount + "/" + name; }
  std::string homeDir() const { return t.path + "/ledgers/home"; }
  openLedger& home() { return *s.open.at("home"); }
  crypto::Secret rootKey() { return home().book.signer()->key; }
  // The ledger "home" with one note, carried to the seat "stick".
  void homeAndBerth() {
    ASSERT_TRUE(say("open a new ledger named home").starts_with("a new ledger is open"));
    ASSERT_TRUE(say("write at notes/today: hello").starts_with("at notes/today"));
    ASSERT_TRUE(say("write").starts_with("written. "));
    ASSERT_TRUE(say("carry the ledger to " + seat("stick")).starts_with("carried; "));
    takeNotes();
  }
  // One note at home and one on the berth, both on the same parent: two heads after a reunion.
  void twoLines() {
    homeAndBerth();
    carrier::Carrier b = openCarrier(seat("stick"));
    writeOn(b, rootKey(), "main", "away");
    ASSERT_TRUE(say("write at notes/home: here").starts_with("at notes/home"));
    ASSERT_TRUE(say("write").starts_with("written. "));
  }
  TempDir t;
  std::ostringstream notes;
  session s;
};

TEST(SeatDecl, FileForm) {
  const std::string a(64, 'a');
  EXPECT_EQ(encodeSeatDecl({a, "berth", "carry the ledger to /m/<x>&\"y\"\\ \x01 é"}),
            "{\n \"anchor\": \"" + a +
                "\",\n \"kind\": \"berth\",\n \"ruling\": \"carry the ledger to "
                "/m/\\u003cx\\u003e\\u0026\\\"y\\\"\\\\ \\u0001 é\"\n}\n");
  EXPECT_EQ(encodeSeatDecl({"", "mirror", "theirs\n\xff"}),
            "{\n \"kind\": \"mirror\",\n \"ruling\": \"theirs\\n\\ufffd\"\n}\n");

  TempDir t;
  ASSERT_TRUE(writeSeatDecl(TestDisk(), t.path, {a, "berth", "r"}).has_value());
  EXPECT_EQ(modeOf(t.path + "/seat.json"), 0600);
  seat got = readSeat(TestDisk(), t.path, "x");
  EXPECT_EQ(got.kind, "berth");
  EXPECT_EQ(got.ruling, "r");
  EXPECT_EQ(got.declErr, "");
}

TEST(ReadSeats, DeclarationsAndWhatIsNotASeat) {
  TempDir t;
  session s = newSession(TestDisk(), t.path, "", "", crypto::Secret(kPass));
  EXPECT_TRUE(readSeats(s).empty());  // no seats folder
  s.mount = t.path + "/m";
  EXPECT_TRUE(readSeats(s).empty());  // one that does not exist
  const std::string anchor(64, 'a'), other(64, 'b');
  struct Case {
    std::string name, descriptor, decl;  // "" leaves the file out
    std::string kind, declErr;
  } cases[] = {
      {"ab", "", "", "", ""},
      {"a", "", "[]", "", "seat.json unreadable"},
      {"b", "", "{broken", "", "seat.json unreadable"},
      {"c", "", R"({"kind": 3})", "", "seat.json unreadable"},
      {"d", R"({"anchor":")" + anchor + "\"}", R"({"anchor":")" + other + R"(","kind":"mirror"})",
       "mirror", "declared anchor does not match the carrier"},
      {"e", R"({"anchor":")" + anchor + "\"}", R"({"kind":"mirror","ruling":"r","x":1})", "mirror",
       ""},
      {"f", "", R"({"anchor":")" + other + R"(","kind":"berth"})", "berth", ""},
      {"g", "", std::string(kSeatFileLimit + 1, ' '), "", ""},
  };
  for (const Case& c : cases) {
    fs::create_directories(s.mount + "/" + c.name);
    if (!c.descriptor.empty()) std::ofstream(s.mount + "/" + c.name + "/vask.json") << c.descriptor;
    if (!c.decl.empty()) std::ofstream(s.mount + "/" + c.name + "/seat.json") << c.decl;
  }
  // Files that are not regular never hang the reader and never count as a declaration.
  fs::create_directories(s.mount + "/fifo");
  ASSERT_EQ(::mkfifo((s.mount + "/fifo/seat.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((s.mount + "/fifo/vask.json").c_str(), 0600), 0);
  fs::create_directories(s.mount + "/zero");
  fs::create_symlink("/dev/zero", s.mount + "/zero/seat.json");
  fs::create_symlink("/dev/zero", s.mount + "/zero/vask.json");
  fs::create_directories(s.mount + "/link");
  fs::create_symlink(s.mount + "/e/seat.json", s.mount + "/link/seat.json");
  // Neither a plain file nor a link to a folder is a seat.
  std::ofstream(s.mount + "/plain") << "x";
  fs::create_directory_symlink(s.mount + "/e", s.mount + "/elink");

  std::vector<seat> got = readSeats(s);
  std::vector<std::string> names;
  for (const seat& x : got) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "c", "d", "e", "f", "fifo", "g",
                                             "link", "zero"}));
  for (const Case& c : cases) {
    auto it = std::find_if(got.begin(), got.end(), [&](const seat& x) { return x.name == c.name; });
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->kind, c.kind) << c.name;
    EXPECT_EQ(it->declErr, c.declErr) << c.name;
    EXPECT_EQ(it->dir, s.mount + "/" + c.name);
  }
  // A declaration that is there but cannot be read leaves the seat undeclared, with a note
  // of why; one that is missing or read needs none.
  for (const seat& x : got) {
    if (x.name == "fifo" || x.name == "zero" || x.name == "link") {
      EXPECT_EQ(x.declErr, "") << x.name;
      EXPECT_EQ(x.kind, "") << x.name;
      EXPECT_EQ(x.declNote, "seat.json is not a regular file; I did not read it") << x.name;
      EXPECT_EQ(x.anchor, "") << x.name;
    } else if (x.name == "g") {
      EXPECT_EQ(x.declNote, "seat.json is larger than 65536 bytes; I did not read it");
    } else {
      EXPECT_EQ(x.declNote, "") << x.name;
    }
  }
  if (::geteuid() != 0) {  // the owner alone is refused a file it may not read
    fs::create_directories(s.mount + "/shut");
    std::ofstream(s.mount + "/shut/seat.json") << R"({"kind":"mirror"})";
    fs::permissions(s.mount + "/shut/seat.json", fs::perms::none);
    seat shut = readSeat(TestDisk(), s.mount + "/shut", "shut");
    EXPECT_EQ(shut.kind, "");
    EXPECT_EQ(shut.declErr, "");
    EXPECT_EQ(shut.declNote, "seat.json could not be read: Permission denied");
  }
  EXPECT_EQ(got[5].anchor, anchor);
  EXPECT_EQ(got[5].ruling, "r");
  EXPECT_EQ(seatAnchorOf(s, "e"), anchor);
  EXPECT_EQ(seatAnchorOf(s, "E"), "");
}

TEST(Carry, MakesAVerifiedKeylessBerth) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  const frame::ID genesis = h.home().book.led().Genesis();
  // Under missing parent folders (the seats folder does not exist yet).
  const std::string line = "  carry the ledger to " + h.seat("stick") + "\t";
  EXPECT_EQ(h.say(line), "carried; a whole copy at " + h.seat("stick") +
                             ". The keys did not go — writing there needs a new entrusting.");
  EXPECT_EQ(h.takeNotes(),
            "(went: 1 event, the branches and the berth's declaration; did not go: any key)\n");
  EXPECT_EQ(modeOf(h.seat("stick")), 0700);
  EXPECT_EQ(readAll(h.seat("stick") + "/seat.json"),
            "{\n \"anchor\": \"" + genesis.String() +
                "\",\n \"kind\": \"berth\",\n \"ruling\": \"carry the ledger to " +
                h.seat("stick") + "\"\n}\n");
  EXPECT_EQ(modeOf(h.seat("stick") + "/seat.json"), 0600);
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    EXPECT_TRUE(b.SecretNames().empty());
    EXPECT_EQ(b.Ref("main")->value(), genesis);
    // Its own master key: no file name is shared with the source.
    EXPECT_NE(*b.ObjectName(genesis), *h.home().book.car().ObjectName(genesis));
  }
  EXPECT_EQ(h.say("open the ledger stick"),
            "no — seat stick is a berth of your own ledger, not a mirror; say \"bring the "
            "returned ledger\"");

  // More events and a second branch go too.
  ASSERT_TRUE(h.say("write at a: b").starts_with("at a"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  ASSERT_TRUE(openCarrier(h.home().book.dir()).SetRef("side", genesis).has_value());
  EXPECT_TRUE(h.say("carry the ledger to " + h.seat("two")).starts_with("carried; "));
  EXPECT_EQ(h.takeNotes().substr(0, 16), "(went: 2 events,");
  EXPECT_EQ(*openCarrier(h.seat("two")).Refs(), *h.home().book.car().Refs());

  // Nothing is ever written over, not even an empty folder.
  fs::create_directories(h.seat("empty"));
  for (const std::string& p : {h.seat("stick"), h.seat("empty")}) {
    EXPECT_EQ(h.say("carry the ledger to " + p),
              "no — there is something at " + p + "; I will not write over it");
  }
  EXPECT_TRUE(fs::is_empty(h.seat("empty")));
}

// A copy of this very ledger that a killed carrying of an older run left undeclared gives way
// to the carrying, with a note; one that holds anything the ledger does not stands. The
// carrying sweeps what dead carryings left beside the place and leaves no temporary itself.
TEST(Carry, AnUndeclaredHalfBerthOfThisLedgerGivesWay) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  ASSERT_TRUE(h.say("carry the ledger to " + h.seat("half")).starts_with("carried; "));
  fs::remove(h.seat("half") + "/seat.json");
  fs::create_directories(h.seat(".vask-tmp-dead/.vask"));
  std::ofstream(h.seat(".vask-tmp-dead/.vask/lock"));
  // Listed as what it is, with the sentence that clears it; the temporary folder is no seat.
  std::string seen = h.say("see the ledgers");
  EXPECT_NE(seen.find("— seat half · anchor "), std::string::npos) << seen;
  EXPECT_NE(seen.find("   (an interrupted carrying of the ledger home; \"carry the ledger to " +
                      h.seat("half") + "\" with it open clears it and carries afresh)\n"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.find(".vask-tmp-"), std::string::npos) << seen;
  (void)h.takeNotes();
  EXPECT_TRUE(h.say("carry the ledger to " + h.seat("half")).starts_with("carried; "));
  EXPECT_EQ(h.takeNotes(),
            "(" + h.seat("half") +
                " held an undeclared copy of this ledger that an interrupted carrying had left; "
                "I cleared it)\n"
                "(went: 1 event, the branches and the berth's declaration; did not go: any key)\n");
  EXPECT_TRUE(fs::exists(h.seat("half") + "/seat.json"));
  for (const auto& e : fs::directory_iterator(h.seat(""))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vask-tmp-")) << e.path();
  }

  // An object the ledger does not hold, or a file beside the carrier's own, is somebody's.
  ASSERT_TRUE(h.say("carry the ledger to " + h.seat("more")).starts_with("carried; "));
  fs::remove(h.seat("more") + "/seat.json");
  {
    carrier::Carrier b = openCarrier(h.seat("more"));
    ASSERT_TRUE(b.Put(AsBytes(std::string_view("not this ledger's"))).has_value());
  }
  ASSERT_TRUE(h.say("carry the ledger to " + h.seat("extra")).starts_with("carried; "));
  fs::remove(h.seat("extra") + "/seat.json");
  std::ofstream(h.seat("extra") + "/notes") << "somebody's";
  for (const std::string& p : {h.seat("more"), h.seat("extra")}) {
    EXPECT_EQ(h.say("carry the ledger to " + p),
              "no — there is something at " + p + "; I will not write over it");
  }
  EXPECT_TRUE(fs::exists(h.seat("extra") + "/notes"));
}

TEST(Carry, NotFromAMirrorAndNotWithoutALedger) {
  House h;
  EXPECT_EQ(h.say("carry the ledger to " + h.seat("x")),
            "no — there is no ledger; first \"open a new ledger named <name>\"");
  h.homeAndBerth();
  fs::copy(h.homeDir(), h.seat("theirs"), fs::copy_options::recursive);
  std::ofstream(h.seat("theirs") + "/seat.json") << R"({"kind":"mirror"})";
  ASSERT_TRUE(h.say("open the ledger theirs").starts_with("opened"));
  EXPECT_EQ(h.say("carry the ledger to " + h.seat("y")),
            "no — \"theirs\" is a mirror — somebody else's ledger. It can be read from, not "
            "written to");
  EXPECT_FALSE(fs::exists(h.seat("y")));
}

TEST(Reunite, UnchangedAndOneSided) {
  House h;
  ASSERT_TRUE(h.say("open a new ledger named home").starts_with("a new"));
  EXPECT_EQ(h.say("bring the returned ledger"),
            "no — there is no seats folder; say where it is with --mount");
  ASSERT_TRUE(h.say("carry the ledger to " + h.seat("stick")).starts_with("carried"));
  EXPECT_EQ(h.say("bring the returned ledger"),
            "0 events new from them, 0 from us; all accepted. 1 head.");
  EXPECT_FALSE(h.s.pending);

  frame::ID away;
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    away = writeOn(b, h.rootKey(), "main", "away");
  }
  EXPECT_EQ(h.say("bring the returned ledger"),
            "1 event new from them, 0 from us; all accepted. 1 head.");
  EXPECT_FALSE(h.s.pending);
  EXPECT_EQ(h.home().book.car().Ref("main")->value(), away);
  ASSERT_TRUE(closeAll(h.s).has_value());
  EXPECT_TRUE(replayed(h.homeDir()).Has(away));
}

// What killed writes left on the berth is swept when it is reunited, under its lock; nothing
// else there is touched.
TEST(Reunite, SweepsWhatKilledWritesLeftOnTheBerth) {
  House h;
  h.homeAndBerth();
  const std::vector<std::string> left = {h.seat("stick/.vask-tmp-a"),
                                         h.seat("stick/.vask/refs/.vask-tmp-b")};
  for (const std::string& f : left) std::ofstream(f) << "half";
  std::ofstream(h.seat("stick/.vask-tmpx")) << "not ours";
  EXPECT_EQ(h.say("bring the returned ledger"),
            "0 events new from them, 0 from us; all accepted. 1 head.");
  for (const std::string& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(h.seat("stick/.vask-tmpx")));
}

TEST(Reunite, TwoSidedLeavesTwoNamedHeadsAndAPendingMerge) {
  House h;
  h.twoLines();
  EXPECT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  ASSERT_TRUE(h.s.pending);
  std::vector<frame::ID> heads = h.home().book.led().Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(h.s.pending->heads, heads);
  EXPECT_EQ(h.s.pending->ledgerName, "home");
  EXPECT_EQ(h.s.pending->berthDir, h.seat("stick"));
  for (const std::string& dir : {h.homeDir(), h.seat("stick")}) {
    carrier::Carrier c = openCarrier(dir);
    EXPECT_EQ(c.Ref("main")->value(), heads[0]) << dir;
    EXPECT_EQ(c.Ref("main-2")->value(), heads[1]) << dir;
    EXPECT_EQ(durable::replay(c)->Tally().accepted, 4u) << dir;
  }
}

// A reunion that fails or changes nothing keeps the merge an earlier one left waiting; one
// that changes a side replaces it, with nothing when the heads it saw are joined already.
TEST(Reunite, AWaitingMergeStaysUntilASideChanges) {
  House h;
  h.twoLines();
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  std::shared_ptr<pendingMerge> waiting = h.s.pending;
  ASSERT_TRUE(waiting);

  // The berth taken out of its seat.
  fs::rename(h.seat("stick"), h.t.path + "/away");
  EXPECT_EQ(h.say("bring the returned ledger"), "no — no berth of this ledger is among the seats");
  EXPECT_EQ(h.s.pending, waiting);
  fs::rename(h.t.path + "/away", h.seat("stick"));
  // Sealed under another passphrase than the session's.
  h.s.pass = crypto::Secret(std::string_view("another"));
  std::string refused = h.say("bring the returned ledger");
  EXPECT_TRUE(refused.starts_with("no — the berth would not open: ")) << refused;
  EXPECT_EQ(h.s.pending, waiting);
  h.s.pass = crypto::Secret(kPass);
  // Nothing new on either side: the same heads wait again.
  EXPECT_EQ(h.say("bring the returned ledger"),
            "0 events new from them, 0 from us; all accepted. Two open heads — say \"reconcile\" "
            "to make them one.");
  ASSERT_TRUE(h.s.pending);
  EXPECT_EQ(h.s.pending->heads, waiting->heads);
  waiting = h.s.pending;

  // The heads joined on the berth, elsewhere: the old waiting merge would only make a second
  // join, so it goes.
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    event::Event e;
    e.Carrier = b.Anchor();
    e.Parents = waiting->heads;
    e.Address = "vask";
    e.Verb = "vask.merge";
    auto m = event::SignFresh(e, h.rootKey());
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(b.Put(m->Raw).has_value());
    ASSERT_TRUE(b.SetRef("main", m->ID).has_value());
  }
  EXPECT_EQ(h.say("bring the returned ledger"),
            "1 event new from them, 0 from us; all accepted. 1 head.");
  EXPECT_FALSE(h.s.pending);
  EXPECT_EQ(h.say("reconcile"), "no — there is nothing left to reconcile");
}

TEST(Reunite, WalksTheSeatsInNameOrder) {
  House h;
  h.homeAndBerth();
  // A mirror "a" and broken or undeclared seats before the berth: noted, then the berth unites.
  fs::copy(h.homeDir(), h.seat("a"), fs::copy_options::recursive);
  std::ofstream(h.seat("a") + "/seat.json") << R"({"kind":"mirror"})";
  fs::create_directories(h.seat("b\x1b[2J"));
  std::ofstream(h.seat("b\x1b[2J") + "/seat.json") << "[]";
  fs::create_directories(h.seat("c"));
  std::ofstream(h.seat("c") + "/seat.json") << R"({"kind":"odd"})";
  fs::create_directories(h.seat("d"));
  fs::create_directories(h.seat("e"));
  fs::create_symlink(h.seat("a") + "/seat.json", h.seat("e") + "/seat.json");
  EXPECT_EQ(h.say("bring the returned ledger"),
            "0 events new from them, 0 from us; all accepted. 1 head.");
  EXPECT_EQ(h.takeNotes(),
            "(seat a is a mirror; read-only, never made one with this)\n"
            "(seat b\\x1b[2J: seat.json unreadable)\n"
            "(seat c declares a kind I do not know)\n"
            "(seat d has not declared itself; I will not touch it)\n"
            "(seat e has not declared itself; I will not touch it)\n"
            "(seat e: seat.json is not a regular file; I did not read it)\n");

  // A berth of another ledger met first does not hide this ledger's own; without one, the
  // reply names the other ledger's berth.
  ASSERT_TRUE(h.say("open a new ledger named other").starts_with("a new"));
  ASSERT_TRUE(h.say("carry the ledger to " + h.seat("r")).starts_with("carried"));
  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  h.takeNotes();
  EXPECT_EQ(h.say("bring the returned ledger"),
            "0 events new from them, 0 from us; all accepted. 1 head.");
  fs::remove_all(h.seat("stick"));
  EXPECT_EQ(h.say("bring the returned ledger"),
            "this is another ledger; its anchor is different — they do not meet. (seat r)");
  fs::remove_all(h.seat("r"));
  EXPECT_EQ(h.say("bring the returned ledger"), "no — no berth of this ledger is among the seats");
}

TEST(Reconcile, JoinsTheHeadsOnBothSides) {
  House h;
  h.homeAndBerth();
  EXPECT_EQ(h.say("reconcile"), "no — there is nothing left to reconcile");
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    writeOn(b, h.rootKey(), "main", "away");
  }
  ASSERT_TRUE(h.say("write at notes/home: here").starts_with("at"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  std::vector<frame::ID> heads = h.s.pending->heads;

  std::string reply = h.say("reconcile");
  const std::string prefix = "they met; neither was erased and neither won. ";
  ASSERT_TRUE(reply.starts_with(prefix)) << reply;
  auto merge = frame::ParseID(reply.substr(prefix.size()));
  ASSERT_TRUE(merge.has_value()) << reply;
  const event::Signed* m = h.home().book.led().Get(*merge);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Event.Verb, "vask.merge");
  EXPECT_EQ(m->Event.Address, "vask");
  EXPECT_EQ(m->Event.Parents, heads);
  EXPECT_TRUE(m->Event.Payload.empty());
  EXPECT_FALSE(m->Event.Authority.has_value());
  EXPECT_EQ(h.say("see the ledger"), "5 events, 1 head, all verified.");
  EXPECT_EQ(h.home().book.car().Ref("main")->value(), *merge);
  EXPECT_FALSE(h.s.pending);
  EXPECT_EQ(h.say("reconcile"), "no — there is nothing left to reconcile");

  // The berth holds the merge and its "main" and main-i name it.
  carrier::Carrier b = openCarrier(h.seat("stick"));
  for (const char* br : {"main", "main-0", "main-1"}) EXPECT_EQ(b.Ref(br)->value(), *merge) << br;
  ledger::Ledger bl = *durable::replay(b);
  EXPECT_EQ(bl.Heads(), std::vector<frame::ID>{*merge});
  EXPECT_EQ(bl.Tally().accepted, 5u);
}

TEST(Reconcile, WithTheBerthGoneOrSwappedOnlyHomeMerges) {
  for (std::string change : {"removed", "mirror", "undeclared"}) {
    House h;
    h.twoLines();
    ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
    auto before = *openCarrier(h.seat("stick")).Refs();
    if (change == "removed") {
      fs::rename(h.seat("stick"), h.t.path + "/elsewhere");
    } else if (change == "mirror") {
      std::ofstream(h.seat("stick") + "/seat.json") << R"({"kind":"mirror"})";
    } else {
      fs::remove(h.seat("stick") + "/seat.json");
    }
    h.takeNotes();
    EXPECT_TRUE(h.say("reconcile").starts_with("they met; neither was erased and neither won. "))
        << change;
    // The reply is the same; what kept the berth from taking the merge is told in a note.
    const std::string said = h.takeNotes();
    EXPECT_NE(said.find("berth"), std::string::npos) << change << ": " << said;
    EXPECT_EQ(h.say("see the ledger"), "5 events, 1 head, all verified.") << change;
    std::string berth = change == "removed" ? h.t.path + "/elsewhere" : h.seat("stick");
    EXPECT_EQ(*openCarrier(berth).Refs(), before) << change;
    EXPECT_EQ(replayed(berth).Tally().accepted, 4u) << change;
  }
}

// A berth that cannot take the merge (its disk turned read-only) is named by its seat in the
// note, with the cause in words, never by a lock or temporary file; home merges all the same.
TEST(Reconcile, ABerthThatCannotTakeTheMergeIsNamedWithTheCause) {
  int locks = 0;  // the berth's lock is the last one a reconcile takes
  {
    House h;
    h.twoLines();
    ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
    // The berth is opened on the disk the session hands down at the time.
    FaultDisk count(TestDisk());
    h.s.disk = &count;
    ASSERT_TRUE(h.say("reconcile").starts_with("they met"));
    locks = count.Calls(DiskCall::lock);
    h.s.disk = &TestDisk();
  }
  House h;
  h.twoLines();
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  h.takeNotes();
  auto before = *openCarrier(h.seat("stick")).Refs();
  FaultDisk readOnly(TestDisk());
  readOnly.FailAt(DiskCall::lock, locks, EROFS);
  h.s.disk = &readOnly;
  std::string reply = h.say("reconcile");
  h.s.disk = &TestDisk();
  EXPECT_TRUE(reply.starts_with("they met; neither was erased and neither won. ")) << reply;
  EXPECT_EQ(h.takeNotes(),
            "(the berth in seat stick did not take the merge: Read-only file system)\n");
  EXPECT_EQ(*openCarrier(h.seat("stick")).Refs(), before);
  EXPECT_EQ(h.say("see the ledger"), "5 events, 1 head, all verified.");
}

TEST(Reconcile, ColdLedgerFailsAndTheMergeIsGone) {
  House h;
  h.homeAndBerth();
  crypto::Secret key = h.rootKey();
  // A keyless copy moved into the ledgers folder is a cold ledger of the same anchor (nothing
  // is carried straight into the ledgers folder).
  ASSERT_TRUE(h.say("carry the ledger to " + h.t.path + "/copy").starts_with("carried"));
  fs::rename(h.t.path + "/copy", h.t.path + "/ledgers/cold");
  ASSERT_TRUE(h.say("open the ledger cold").starts_with("opened"));
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    writeOn(b, key, "main", "away");
  }
  auto& cold = *h.s.open.at("cold");
  event::Event e;
  e.Carrier = cold.book.car().Anchor();
  e.Parents = cold.book.branchHead();
  e.Address = "here";
  e.Verb = "note";
  auto s = event::SignFresh(e, key);
  ASSERT_TRUE(cold.book.commit(*s).has_value());
  h.s.open.erase("home");
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  EXPECT_EQ(h.say("reconcile"), "no — no key is at hand; this ledger is cold");
  // The pending merge is gone; the cold ledger's own two heads still want a key to be joined.
  EXPECT_FALSE(h.s.pending);
  EXPECT_EQ(h.say("reconcile"), "no — no key is at hand; this ledger is cold");
}

// Without a reunion waiting (the session that brought the berth back has ended), "reconcile"
// joins the ledger's own heads at home; with one head there is nothing to do.
TEST(Reconcile, JoinsTheLedgersOwnHeadsWithoutAReunion) {
  House h;
  h.twoLines();
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  std::vector<frame::ID> heads = h.s.pending->heads;
  ASSERT_TRUE(closeAll(h.s).has_value());
  EXPECT_FALSE(h.s.pending);
  std::string reply = h.say("reconcile");
  const std::string prefix = "they met; neither was erased and neither won. ";
  ASSERT_TRUE(reply.starts_with(prefix)) << reply;
  auto merge = frame::ParseID(reply.substr(prefix.size()));
  ASSERT_TRUE(merge.has_value()) << reply;
  const event::Signed* m = h.home().book.led().Get(*merge);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Event.Verb, "vask.merge");
  EXPECT_EQ(m->Event.Parents, heads);
  EXPECT_EQ(h.say("see the ledger"), "5 events, 1 head, all verified.");
  EXPECT_EQ(h.say("reconcile"), "no — there is nothing left to reconcile");
  ASSERT_TRUE(closeAll(h.s).has_value());
  EXPECT_EQ(h.say("see the ledger"), "5 events, 1 head, all verified.");
}

// An event written at home between the reunion and the reconcile is not a parent of the
// merge: it stays named, survives leaving, and the ledger still verifies.
TEST(Reconcile, HomeEventAfterTheReunionStaysNamed) {
  House h;
  h.twoLines();
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  ASSERT_TRUE(h.say("write at notes/late: between").starts_with("at"));
  ASSERT_TRUE(h.say("write").starts_with("written"));
  ASSERT_TRUE(h.say("reconcile").starts_with("they met"));
  EXPECT_EQ(h.say("see the ledger"), "6 events, 2 heads, all verified.");
  ASSERT_TRUE(closeAll(h.s).has_value());
  ASSERT_TRUE(h.say("open the ledger home").starts_with("opened"));
  EXPECT_TRUE(h.say("read notes/late").ends_with("1 event at notes/late.")) << h.say("read notes");
  EXPECT_EQ(h.say("see the ledger"), "6 events, 2 heads, all verified.");
}

// Written on the berth after the reunion: the berth's branches are not moved off it.
TEST(Reconcile, BerthEventAfterTheReunionStaysNamed) {
  House h;
  h.twoLines();
  ASSERT_EQ(h.say("bring the returned ledger"), kTwoHeads);
  frame::ID late;
  {
    carrier::Carrier b = openCarrier(h.seat("stick"));
    late = writeOn(b, h.rootKey(), "main", "late");
  }
  std::string reply = h.say("reconcile");
  ASSERT_TRUE(reply.starts_with("they met")) << reply;
  frame::ID merge = *frame::ParseID(reply.substr(reply.size() - 64));
  carrier::Carrier b = openCarrier(h.seat("stick"));
  ledger::Ledger bl = *durable::replay(b);
  EXPECT_EQ(bl.State(late), ledger::State::accepted);
  EXPECT_EQ(bl.State(merge), ledger::State::accepted);
  EXPECT_EQ(b.Ref("main")->value(), late);
  EXPECT_EQ(bl.Heads().size(), 2u);
}

// The berth refuses writing part-way through the exchange: what came from it is named at
// home all the same.
TEST(Reunite, BerthWriteFailureLeavesHomeNamed) {
  House h;
  h.twoLines();
  frame::ID here = h.home().book.car().Ref("main")->value();
  {
    // A folder where the home event's object would go on the berth makes its Put fail.
    carrier::Carrier b = openCarrier(h.seat("stick"));
    fs::create_directories(h.seat("stick") + "/" + *b.ObjectName(here));
  }
  // Home kept what came from the berth: the reply says so rather than refusing.
  std::string reply = h.say("bring the returned ledger");
  EXPECT_TRUE(reply.starts_with("brought 1 event home; none of ours reached the berth (")) << reply;
  EXPECT_TRUE(reply.ends_with("); say it again to finish.")) << reply;
  ASSERT_TRUE(closeAll(h.s).has_value());
  ledger::Ledger home = replayed(h.homeDir());
  EXPECT_EQ(home.Tally().accepted, 4u);
  EXPECT_EQ(home.Heads().size(), 2u);
}

// An event accepted in memory whose store failed becomes part of the reunion: it is stored
// before any branch names it, and the ledger opens again.
TEST(Reunite, AcceptedButUnstoredEventIsStoredBeforeItIsNamed) {
  House h;
  h.homeAndBerth();
  openLedger& home = h.home();
  event::Event e;
  e.Carrier = home.book.car().Anchor();
  e.Parents = home.book.branchHead();
  e.Address = "lost";
  e.Verb = "note";
  auto s = event::SignFresh(e, h.rootKey());
  ASSERT_EQ(*home.book.led().Add(s->Raw), ledger::State::accepted);  // as if its Put had failed
  EXPECT_EQ(h.say("bring the returned ledger"),
            "0 events new from them, 1 from us; all accepted. 1 head.");
  EXPECT_EQ(*home.book.car().Has(s->ID), true);
  ASSERT_TRUE(closeAll(h.s).has_value());
  EXPECT_TRUE(replayed(h.homeDir()).Has(s->ID));
  EXPECT_TRUE(replayed(h.seat("stick")).Has(s->ID));
}

TEST(SeeLedgers, SeatNamesAreEscaped) {
  House h;
  h.homeAndBerth();
  fs::rename(h.seat("stick"), h.seat("st\x1b[2Jick"));
  std::string got = h.say("see the ledgers");
  EXPECT_NE(got.find("— seat st\\x1b[2Jick · anchor " +
                     h.home().book.led().Genesis().String().substr(0, 8) +
                     " · berth · ruling: carry the ledger to "),
            std::string::npos)
      << got;
}

}  // namespace
}  // namespace vask::shell
