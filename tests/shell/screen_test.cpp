// The screen's shell side: say, the snapshot of a session, shortKey and usedBy; and the
// names a new ledger may have, and how "see the ledgers" prints folder names.
#include "shell/screen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/gate.h"
#include "app/screen.h"
#include "base/text.h"
#include "covenant/covenant.h"
#include "event/event.h"
#include "event/grant.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/tempdir.h"
#include "size/size.h"
#include "support/disk.h"

namespace vask::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::int64_t kRounds = 1000;

struct Vault {
  Vault() : s(newSession(TestDisk(), t.path, "", "", crypto::Secret(std::string_view("pw")))) {
    s.rounds = kRounds;
    s.notes = &notes;
  }
  std::string say(std::string_view line) {
    auto r = s.say(line);
    return r ? r->reply : "no — " + r.error().Text();
  }
  TempDir t;
  std::ostringstream notes;
  session s;
};

TEST(Say, RunsOneSentence) {
  Vault v;
  auto unknown = v.s.say("sing a song");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "I do not know that sentence — \"/\" lists the ones I do");
  auto made = v.s.say("open a new ledger named home");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(made->reply.starts_with("a new ledger is open; its anchor is "));
  EXPECT_FALSE(made->quit);
  auto failed = v.s.say("open the ledger nowhere");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "there is no ledger named nowhere, and no seat by that name either");
  auto go = v.s.say("go");
  ASSERT_TRUE(go);
  EXPECT_TRUE(go->quit);
  EXPECT_EQ(go->reply, "gone. The ledger is closed, everything where it was.");
}

TEST(Completions, ByLevelAndEveryValueAsked) {
  Vault v;
  v.say("open a new ledger named home");
  for (const char* a : {"notes/home/a", "notes/home/b", "notes/work/c", "notebook"}) {
    v.say(std::string("write at ") + a + ": x");
    v.say("write");
  }
  v.say("entrust writing at notes/home to alice");
  struct Case {
    const char* before;
    const char* word;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"read ", "note", {"notebook", "notes/"}},
      {"read ", "notes", {"notes/"}},
      {"read ", "notes/", {"notes/home/", "notes/work/"}},
      {"write at ", "notes/h", {"notes/home/"}},
      {"read ", "notes/home/", {"notes/home/a", "notes/home/b"}},
      {"entrust writing at ", "notes/w", {"notes/work/"}},
      {"entrust reading ", "noteb", {"notebook"}},
      {"entrust writing at notes to ", "", {"alice"}},
      {"entrust reading notes to ", "al", {"alice"}},
      {"carry the bundle for ", "", {"alice"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completions(v.s, c.before, c.word), c.want) << c.before << c.word;
  }
  // After "take back the grant ": every live grant and opening, each labelled with whom it
  // names and what it covers; only the whole ID is typed.
  v.say("entrust reading notes/work to alice");
  const ledger::Ledger& led = v.s.current->book.led();
  const std::vector<frame::ID> heads = led.Heads();
  ASSERT_EQ(led.ActiveGrants(heads).size(), 1u);
  const std::string grant = led.ActiveGrants(heads).front().String();
  const std::string opening = covenant::ActiveAt(led, heads).at(0).ID.String();
  std::vector<std::string> want{
      grant + "\t" + grant.substr(0, 8) + "…  alice may note at notes/home",
      opening + "\t" + opening.substr(0, 8) + "…  opening: alice may receive at notes/work"};
  EXPECT_EQ(completions(v.s, "take back the grant ", ""), want);
  EXPECT_EQ(completions(v.s, "take back the grant ", grant.substr(0, 6)),
            std::vector<std::string>{want.front()});
  EXPECT_TRUE(completions(v.s, "take back the grant ", "zz").empty());
}

TEST(Say, SlipsAreAnsweredWithTheSentenceMeant) {
  Vault v;
  v.say("open a new ledger named home");
  v.say("write at notes/a: x");
  v.say("write");
  EXPECT_EQ(v.say("see ledger"),
            "no — I do not know that sentence — did you mean \"see the ledger\"? \"/\" lists the "
            "ones I do");
  EXPECT_EQ(v.say("read nots"), "there is nothing at nots. Did you mean \"read notes\"?");
  EXPECT_EQ(v.say("read zzz"), "there is nothing at zzz.");
  // A second "write at" says that it replaced the draft that waited.
  v.say("write at notes/b: first");
  v.notes.str("");
  v.say("write at notes/b: second");
  EXPECT_EQ(v.notes.str(), "(it replaces the draft that waited: \"write at notes/b: first\")\n");
}

TEST(ScreenSay, NotesFollowTheReply) {
  Vault v;
  std::ostringstream notes;
  v.s.notes = &notes;
  tui::sayFunc say = app::screenSay(v.s, notes);
  ASSERT_TRUE(say("open a new ledger named home"));
  ASSERT_TRUE(closeAll(v.s));
  // With nothing open, the only ledger is opened first, and a note says so.
  auto r = say("see the ledger");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->reply, "1 event, 1 head, all verified.\n(opened the ledger home)");
  // The next sentence starts with no notes left over.
  r = say("see the ledger");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply, "1 event, 1 head, all verified.");
  notes << "(a remark left before)\n";
  auto failed = say("open the ledger nowhere");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "there is no ledger named nowhere, and no seat by that name either");
}

TEST(Snapshot, WithoutALedgerOnlyTheVault) {
  Vault v;
  tui::Snapshot snap = v.s.snapshot();
  EXPECT_EQ(snap.Vault, v.t.path);
  EXPECT_EQ(snap.LedgerName, "");
  EXPECT_FALSE(snap.Verified);
  EXPECT_TRUE(snap.Events.empty());
  EXPECT_FALSE(snap.Draft);
}

TEST(Snapshot, TheCurrentLedgerItsDraftAndItsReservation) {
  TempDir t;
  auto made = app::makeVask(TestDisk(), t.path + "/v", "", "",
                            crypto::Secret(std::string_view("pw")), "alice", 2 * size::GB, kRounds);
  ASSERT_TRUE(made) << made.error().Text();
  session& s = *made;
  std::ostringstream notes;
  s.notes = &notes;
  const std::string anchor = s.current->book.led().Genesis().Short();

  tui::Snapshot snap = s.snapshot();
  EXPECT_EQ(snap.LedgerName, "alice");
  EXPECT_EQ(snap.Anchor, anchor);
  EXPECT_EQ(snap.Heads, 1);
  EXPECT_EQ(snap.Head, anchor);
  EXPECT_EQ(snap.Custody, "warm");
  EXPECT_TRUE(snap.Verified);
  EXPECT_EQ(snap.Reserved, "2 GB");
  EXPECT_EQ(snap.Used, size::Write(usedBy(TestDisk(), t.path + "/v/ledgers/alice")));
  EXPECT_FALSE(snap.Over);
  EXPECT_EQ(snap.Accepted, 1);
  ASSERT_EQ(snap.Events.size(), 1u);
  EXPECT_EQ(snap.Events[0].Verb, "vask.genesis");
  EXPECT_EQ(snap.Events[0].Parent, "");
  EXPECT_EQ(snap.Events[0].Authority, "the ledger's own owner");
  EXPECT_FALSE(snap.Draft);

  ASSERT_TRUE(s.say("write at notes/today: hello"));
  snap = s.snapshot();
  ASSERT_TRUE(snap.Draft);
  EXPECT_EQ(snap.Draft->Sentence, "write at notes/today: hello");
  EXPECT_EQ(snap.Draft->Address, "notes/today");
  EXPECT_EQ(snap.Draft->Verb, "note");
  EXPECT_EQ(snap.Draft->PayloadBytes, 5);
  EXPECT_EQ(snap.Draft->Authority, "the ledger's own owner");
  EXPECT_EQ(snap.Draft->Parent, anchor);
  EXPECT_EQ(snap.Events.size(), 1u);  // nothing is recorded yet

  ASSERT_TRUE(s.say("write"));
  snap = s.snapshot();
  EXPECT_FALSE(snap.Draft);
  EXPECT_EQ(snap.Accepted, 2);
  ASSERT_EQ(snap.Events.size(), 2u);
  EXPECT_EQ(snap.Events[0].Address, "notes/today");  // newest first
  EXPECT_EQ(snap.Events[0].Payload, "hello");
  EXPECT_EQ(snap.Events[0].Parent, anchor);
  EXPECT_EQ(snap.Head, snap.Events[0].ID);
  (void)closeAll(s);
}

TEST(Snapshot, AtMostFortyEventsNewestFirstAndTheGrantsInForce) {
  Vault v;
  ASSERT_TRUE(v.s.say("open a new ledger named home"));
  openLedger& l = *v.s.current;
  auto signer = l.book.signer();
  ASSERT_TRUE(signer);
  for (int i = 0; i < 45; ++i) {
    event::Event e;
    e.Carrier = l.book.car().Anchor();
    e.Parents = l.book.branchHead();
    e.Address = "notes";
    e.Verb = "note";
    e.Payload = ToBytes("n" + std::to_string(i));
    if (i == 44) {
      // The last is a grant of writing at "notes" to a key.
      event::Grant g;
      g.Subject = Bytes(32, 0xab);
      g.Scope = "notes";
      g.Verbs = {"note"};
      auto payload = g.Encode();
      ASSERT_TRUE(payload) << payload.error().Text();
      e.Address = "vask";
      e.Verb = "vask.grant";
      e.Payload = *payload;
    }
    auto sgn = event::SignFresh(e, signer->key);
    ASSERT_TRUE(sgn) << sgn.error().Text();
    ASSERT_TRUE(l.book.commit(*sgn)) << i;
  }
  tui::Snapshot snap = v.s.snapshot();
  EXPECT_EQ(snap.Accepted, 46);
  ASSERT_EQ(snap.Events.size(), 40u);
  std::vector<frame::ID> order = l.book.led().Order();
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(snap.Events[i].ID, order[order.size() - 1 - i].Short()) << i;
  }
  EXPECT_EQ(snap.Events[1].Payload, "n43");
  ASSERT_EQ(snap.Grants.size(), 1u);
  EXPECT_EQ(snap.Grants[0].ID, snap.Events[0].ID);
  EXPECT_EQ(snap.Grants[0].Subject, "abababab…");
  EXPECT_EQ(snap.Grants[0].Scope, "notes");
  EXPECT_EQ(snap.Grants[0].Detail, "may note");
}

// The snapshot's view of the ledger is kept between snapshots and brought up to date as events
// are added; after any change it shows what a snapshot of a fresh session would. A store or a
// branch move that leaves the ledger as it was (as bringing a returned ledger back can) still
// counts the room used again.
TEST(Snapshot, KeptUpToDateAsEventsAreAddedAndNeverStale) {
  TempDir t;
  auto made = app::makeVask(TestDisk(), t.path + "/v", "", "",
                            crypto::Secret(std::string_view("pw")), "alice", 2 * size::GB, kRounds);
  ASSERT_TRUE(made) << made.error().Text();
  session& s = *made;
  std::ostringstream notes;
  s.notes = &notes;
  openLedger& l = *s.current;
  const std::string dir = t.path + "/v/ledgers/alice";
  auto signer = l.book.signer();
  ASSERT_TRUE(signer);
  auto sign = [&](std::vector<frame::ID> parents, std::string address, std::string verb,
                  Bytes payload) {
    event::Event e;
    e.Carrier = l.book.car().Anchor();
    e.Parents = std::move(parents);
    e.Address = std::move(address);
    e.Verb = std::move(verb);
    e.Payload = std::move(payload);
    auto sg = event::SignFresh(e, signer->key);
    EXPECT_TRUE(sg) << sg.error().Text();
    return *sg;
  };
  // What the snapshot must show: the newest 40 of the order and the covenants, found afresh.
  auto check = [&](const std::string& step) {
    tui::Snapshot snap = s.snapshot();
    std::vector<frame::ID> order = l.book.led().Order();
    std::vector<std::string> want;
    for (auto it = order.rbegin(); it != order.rend() && want.size() < 40; ++it) {
      want.push_back(it->Short());
    }
    std::vector<std::string> got;
    for (const auto& e : snap.Events) got.push_back(e.ID);
    EXPECT_EQ(got, want) << step;
    std::vector<std::string> covenants;
    for (const auto& c : covenant::ActiveAt(l.book.led())) covenants.push_back(c.ID.Short());
    std::vector<std::string> shown;
    for (const auto& c : snap.Covenants) shown.push_back(c.ID);
    EXPECT_EQ(shown, covenants) << step;
    EXPECT_EQ(snap.Used, size::Write(usedBy(TestDisk(), dir))) << step;
    EXPECT_EQ(snap.Heads, static_cast<int>(l.book.led().Heads().size())) << step;
  };
  check("the genesis");
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(l.book.commit(
        sign(l.book.branchHead(), "notes", "note", ToBytes("n" + std::to_string(i)))));
    check("note " + std::to_string(i));
  }
  // A side branch from an old event: it lands inside the order, not on top.
  std::vector<frame::ID> order = l.book.led().Order();
  event::Signed fork = sign({order[3]}, "notes", "note", ToBytes("fork"));
  ASSERT_EQ(*l.book.led().Add(fork.Raw), ledger::State::accepted);
  check("a fork");
  // A merge of both heads goes on top.
  ASSERT_EQ(*l.book.led().Add(sign(l.book.led().Heads(), "notes", "note", ToBytes("merge")).Raw),
            ledger::State::accepted);
  check("a merge");
  // A reading opened and taken back, each on top.
  const std::string reader(64, 'c');
  auto opened = s.say("entrust reading notes to " + reader);
  ASSERT_TRUE(opened) << opened.error().Text();
  check("a share");
  auto back = s.say("take back the grant " + opened->reply.substr(opened->reply.size() - 64));
  ASSERT_TRUE(back) << back.error().Text();
  check("an unshare");
  // Stores and branch moves that leave the ledger as it was: the room used is counted again.
  // (by another program of this process: what the screen keeps is stale all the same).
  auto raw = carrier::Carrier::Open(std::make_shared<carrier::FS>(l.book.dir(), TestDisk()), "pw");
  ASSERT_TRUE(raw) << raw.error().Text();
  ASSERT_TRUE(raw->SetRef("main-2", l.book.led().Genesis()));
  check("a branch move");
  ASSERT_TRUE(raw->Put(Bytes(3000, 7)));
  check("a store");
  // A pending event changes the tallies but not the order.
  frame::ID nowhere;
  nowhere.b[1] = 1;
  ASSERT_EQ(*l.book.led().Add(sign({nowhere}, "notes", "note", ToBytes("waits")).Raw),
            ledger::State::pending);
  check("a pending event");
  (void)closeAll(s);
}

TEST(RunScreen, NeedsATerminal) {
  // Under the test runner standard input is no terminal: nothing is drawn, the notes come back.
  if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) GTEST_SKIP() << "run on a terminal";
  Vault v;
  std::ostream* before = v.s.notes;
  Status st = app::runScreen(v.s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the screen surface needs a terminal on both stdin and stdout");
  EXPECT_EQ(v.s.notes, before);
}

TEST(ShortKey, Forms) {
  EXPECT_EQ(shortKey(Bytes(32, 0x0f)), "0f0f0f0f…");
  EXPECT_EQ(shortKey(Bytes{1, 2, 3}), "010203");
  EXPECT_EQ(shortKey(Bytes{1, 2, 3, 4}), "01020304…");
  EXPECT_EQ(shortKey(Bytes{}), "");
}

TEST(UsedBy, AddsEverythingThatIsNotAFolder) {
  TempDir t;
  fs::create_directories(t.path + "/a/b");
  std::ofstream(t.path + "/one") << std::string(100, 'x');
  std::ofstream(t.path + "/a/b/two") << std::string(1000, 'y');
  fs::create_symlink(t.path + "/a/b/two", t.path + "/link");  // counted as the link itself
  std::int64_t link = static_cast<std::int64_t>((t.path + "/a/b/two").size());
  EXPECT_EQ(usedBy(TestDisk(), t.path), 1100 + link);
  EXPECT_EQ(usedBy(TestDisk(), t.path + "/missing"), 0);
  EXPECT_EQ(usedBy(TestDisk(), t.path + "/one"), 0);  // not a folder: nothing below it
}

TEST(OpenNew, RefusesNamesThatCannotBePrinted) {
  Vault v;
  EXPECT_EQ(v.say("open a new ledger named x\x1b[31mred"),
            "no — \"x\\x1b[31mred\" cannot be a ledger name");
  EXPECT_EQ(v.say("open a new ledger named a\xc2\x9b"
                  "1m"),
            "no — \"a\\u009b1m\" cannot be a ledger name");
  EXPECT_EQ(v.say("open a new ledger named a\xff"), "no — \"a\\xff\" cannot be a ledger name");
  EXPECT_FALSE(fs::exists(v.t.path + "/ledgers"));
  EXPECT_TRUE(v.say("open a new ledger named café").starts_with("a new ledger is open"));
}

TEST(SeeLedgers, FolderNamesAreEscaped) {
  Vault v;
  ASSERT_TRUE(v.say("open a new ledger named home").starts_with("a new ledger is open"));
  // A vault copied from elsewhere may hold any folder name.
  fs::create_directories(v.t.path + "/ledgers/bad\x1b[2Jname");
  fs::create_directories(v.t.path + "/ledgers/two\nlines");
  std::string out = v.say("see the ledgers");
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  // Empty, they are what a killed making left, and said so with the names escaped.
  EXPECT_NE(out.find("— bad\\x1b[2Jname: an interrupted making, not a ledger; \"open a new "
                     "ledger named bad\\x1b[2Jname\" clears it"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("— two\\nlines: an interrupted making"), std::string::npos) << out;
  EXPECT_NE(out.find("— home · anchor "), std::string::npos) << out;
}

// After each kind of sentence, the snapshot kept up to date by what the sentence added equals
// the one a session finds afresh (its view dropped), and so do Tab's addresses and ids.
TEST(Snapshot, KeptByWhatEachSentenceChangedEqualsOneFoundAfresh) {
  Vault v;
  v.s.library = v.t.path + "/lib";
  ASSERT_TRUE(v.s.say("open a new ledger named home"));
  const std::string file = v.t.path + "/letter.txt";
  std::ofstream(file) << "dear reader";
  const std::string reader(64, 'c');
  std::string lastID;  // the whole id the last reply ended with, for "take back the grant"
  // A side branch from an old event, recorded: it lands inside the order, not on top.
  auto fork = [&] {
    openLedger& l = *v.s.current;
    auto signer = l.book.signer();
    ASSERT_TRUE(signer);
    event::Event e;
    e.Carrier = l.book.car().Anchor();
    e.Parents = {l.book.led().Order()[1]};
    e.Address = "notes/side";
    e.Verb = "note";
    e.Payload = ToBytes("aside");
    auto sg = event::SignFresh(e, signer->key);
    ASSERT_TRUE(sg) << sg.error().Text();
    ASSERT_TRUE(l.book.commit(*sg));
  };
  struct Case {
    std::string say;        // empty: the fork above
    bool takeBack = false;  // the sentence is "take back the grant " and the last id
  };
  const Case cases[] = {
      {"write at notes/home/a: first"},
      {"write"},
      {"write at notes/home/b: second\nline"},
      {"write"},
      {"see the ledger"},
      {"write at notes/work/c: waiting"},
      {"entrust writing at notes/home to alice"},
      {"", true},
      {"entrust reading notes to " + reader},
      {"entrust reading letters to " + reader},
      {"", true},
      {"bring " + file + " to files/letter"},
      {""},
      {"write"},
      {"reconcile"},
      {"write at deep/a/b/c: x"},
      {"write"},
  };
  for (const Case& c : cases) {
    std::string step = c.say;
    if (c.takeBack) {
      step = "take back the grant " + lastID;
      auto r = v.s.say(step);
      ASSERT_TRUE(r) << step << ": " << r.error().Text();
    } else if (c.say.empty()) {
      step = "a recorded fork";
      fork();
    } else {
      auto r = v.s.say(c.say);
      ASSERT_TRUE(r) << step << ": " << r.error().Text();
      if (r->reply.size() >= 64) lastID = r->reply.substr(r->reply.size() - 64);
    }
    tui::Snapshot kept = v.s.snapshot();
    std::vector<std::vector<std::string>> tabs;
    const std::pair<const char*, const char*> asked[] = {{"read ", ""},
                                                         {"read ", "notes/"},
                                                         {"write at ", "notes/home/"},
                                                         {"entrust reading ", "f"},
                                                         {"take back the grant ", "0"},
                                                         {"read ", "deep/a/"}};
    for (const auto& [before, word] : asked) tabs.push_back(completions(v.s, before, word));
    v.s.current->screen.reset();
    EXPECT_EQ(kept, v.s.snapshot()) << step;
    std::vector<std::vector<std::string>> afresh;
    for (const auto& [before, word] : asked) afresh.push_back(completions(v.s, before, word));
    EXPECT_EQ(tabs, afresh) << step;
  }
  // The steps above reached every kind of row: grants and covenants in force, a file, a
  // note of two lines, and the places Tab offers one level at a time.
  tui::Snapshot last = v.s.snapshot();
  EXPECT_EQ(last.Grants.size(), 0u);
  ASSERT_EQ(last.Covenants.size(), 1u);
  EXPECT_EQ(last.Covenants[0].Scope, "notes");
  EXPECT_EQ(last.Heads, 1);
  EXPECT_EQ(completions(v.s, "read ", ""),
            (std::vector<std::string>{"deep/", "files/", "notes/", "peer", "vask"}));
  EXPECT_EQ(completions(v.s, "read ", "notes/"),
            (std::vector<std::string>{"notes/home/", "notes/side", "notes/work/"}));
}

TEST(Snapshot, TheCovenantsInForceAndNotTheWithdrawnOnes) {
  Vault v;
  ASSERT_TRUE(v.s.say("open a new ledger named home"));
  const std::string reader(64, 'c');
  auto kept = v.s.say("entrust reading notes to " + reader);
  ASSERT_TRUE(kept) << kept.error().Text();
  auto gone = v.s.say("entrust reading letters to " + reader);
  ASSERT_TRUE(gone) << gone.error().Text();
  std::string goneID = gone->reply.substr(gone->reply.size() - 64);
  auto back = v.s.say("take back the grant " + goneID);
  ASSERT_TRUE(back) << back.error().Text();

  tui::Snapshot snap = v.s.snapshot();
  ASSERT_EQ(snap.Covenants.size(), 1u);
  EXPECT_EQ(snap.Covenants[0].ID, kept->reply.substr(kept->reply.size() - 64, 8));
  EXPECT_EQ(snap.Covenants[0].Subject, "cccccccc…");
  EXPECT_EQ(snap.Covenants[0].Scope, "notes");
  EXPECT_EQ(snap.Covenants[0].Detail, "may receive");
}

}  // namespace
}  // namespace vask::shell
