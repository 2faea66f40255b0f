// The built vask-shell on a pseudo-terminal, as a person meets it: the vault gate makes or
// unlocks a vault, the full-screen surface finds, says and records sentences, and every way
// out gives the terminal back with the settings it had.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "carrier/carrier.h"
#include "crypto/ed25519.h"
#include "e2e/harness.h"
#include "event/event.h"
#include "support/disk.h"
#include "support/pty.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

// Switches to the alternate screen. The full-screen surface writes it when it takes over from the
// gate, so tests wait for it before looking for anything drawn on that screen.
// ADumbTerminalGetsTheLineSurface requires that it never appears.
constexpr std::string_view kEnterScreen = "\033[?1049h";
// Shows the cursor again, leaves the alternate screen and resets attributes. The signal test
// requires these to be the very last bytes written, and FindSayWriteAndGo requires the goodbye to
// come after the last time they appear.
constexpr std::string_view kLeaveScreen = "\033[?25h\033[?1049l\033[0m";
// The goodbye said on every orderly way out. Tests wait for it before calling wait(), so the exit
// status and terminal settings are read only once the session has ended.
constexpr std::string_view kGone = "gone. The ledger is closed, everything where it was.";

// vask-shell on the slave side of a pseudo-terminal of the given size (tests/support), with
// HOME in the test's folder unless given.
class Terminal : public support::Pty {
 public:
  // Fills in defaults through withHome before handing everything to Pty. A test that passes only
  // VASK_PASSPHRASE still gets HOME, TERM and NO_COLOR. The 100x30 default is the size the layout
  // test compares smaller screens against.
  Terminal(const std::string& dir, std::vector<std::string> args,
           std::map<std::string, std::string> env = {}, int cols = 100, int rows = 30)
      : Pty(dir, std::move(args), withHome(std::move(env), dir), cols, rows) {}

 private:
  // Takes the map by value, so the caller's map is left as it was. A key the test already gave
  // always wins over a default. This is how TERM set to "dumb" or "", and NO_COLOR set to "",
  // reach the program unchanged.
  static std::map<std::string, std::string> withHome(std::map<std::string, std::string> env,
                                                     const std::string& dir) {
    // With HOME in the test's folder, "~/fresh" typed at the gate expands to that folder. The
    // remembered vault under .local/state is written there too, not in the real home.
    if (!env.contains("HOME")) env["HOME"] = dir;
    // The screen needs a terminal type that can address the cursor; without colour its text
    // can be looked for as it reads.
    if (!env.contains("TERM")) env["TERM"] = "xterm";
    // A value of "1" keeps colour codes out of the text that tests search. The layout test sets it
    // to "" to let colour through. A case with both "truecolor" and "1" expects no colour at all.
    if (!env.contains("NO_COLOR")) env["NO_COLOR"] = "1";
    return env;
  }
};

// Answers the gate's questions for a new vault.
void makeThroughTheGate(Terminal& t, const std::string& pass, const std::string& reserve,
                        const std::string& name) {
  // An ASSERT failing inside this void helper returns from the helper only. The failure is still
  // recorded, but the calling test carries on to its own next wait.
  ASSERT_TRUE(t.waitFor("Make it, and your Vask in it? [y/N] ")) << t.seen();
  t.type("y\n");
  ASSERT_TRUE(t.waitFor("how much room do you set aside for it? (2G, 500M — enter for none"))
      << t.seen();
  // An empty reserve sends a bare Enter, which the prompt takes as no reservation.
  t.type(reserve + "\n");
  ASSERT_TRUE(t.waitFor("choose a passphrase — there is no recovery without it: ")) << t.seen();
  // The same passphrase is typed at both prompts. Any difference would bring "the two passphrases
  // differ" instead of the name question, and the next wait would fail.
  t.type(pass + "\n");
  ASSERT_TRUE(t.waitFor("the same passphrase again: ")) << t.seen();
  t.type(pass + "\n");
  ASSERT_TRUE(t.waitFor("the name of your first ledger: ")) << t.seen();
  // The name's outcome is not awaited here. Each caller waits for either "made." or a refusal,
  // because RefusedFoldersAndNames passes a name that must be refused.
  t.type(name + "\n");
}

// Runs one sentence with -c against a vault, without a terminal, giving the passphrase through the
// environment. Screen tests use it afterwards to check what actually reached the vault on disk.
Outcome sentence(const std::string& vault, const std::string& pass, const std::string& s) {
  Command c;
  c.args = {vault, "-c", s};
  c.env = {{"VASK_PASSPHRASE", pass}};
  return run(c);
}

// One vault shared by the tests that only open it, holding what making it through the gate
// gives ("home" and its first event), made in this process at the test round count: making a
// vault through the gate is the Gate tests' subject, and every test here runs in a process of
// its own, which would make it again at the program's round count.
class ScreenTest : public ::testing::Test {
 protected:
  // Built once for the whole suite. Every ScreenTest opens the shared vault as "v", relative to
  // dir_->path(), which each Terminal is given as its folder.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    support::MakeVault(vault(), kPass, {"open a new ledger named home"});
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string vault() { return dir_->path() + "/v"; }
  // Every test that opens the shared vault must use this passphrase, whether it types it or passes
  // it as VASK_PASSPHRASE.
  static constexpr const char* kPass = "shared-Passphrase";
  static TempDir* dir_;
};
TempDir* ScreenTest::dir_ = nullptr;

TEST(Gate, MakesAVaultWithAReservationAndTheScreenShowsIt) {
  TempDir d;
  fs::create_directory(d / "empty");
  // The folder holds only a .DS_Store file, yet the gate is expected to call it empty.
  std::ofstream(d / "empty/.DS_Store") << "x";
  Terminal t(d.path(), {"empty"});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.waitFor(d / "empty is empty. Make your Vask here? [y/N] ")) << t.seen();
  // "Yes" with a capital counts as yes at the [y/N] question.
  t.type("Yes\n");
  ASSERT_TRUE(t.waitFor("free here) ")) << t.seen();
  // Three reservations in turn: "5 KiB" is refused as a size the gate does not know, "8000T" is
  // refused as more than the disk would hold, and "2M" is accepted. Later the screen shows it as
  // "2 MB".
  t.type("5 KiB\n");
  ASSERT_TRUE(t.waitFor("\"5 KiB\" is not a size I know; say it as 500M, 2G or 1T")) << t.seen();
  t.type("8000T\n");
  ASSERT_TRUE(t.waitFor("set aside 8000 TB. Nothing would hold it.")) << t.seen();
  t.type("2M\n");
  ASSERT_TRUE(t.waitFor("choose a passphrase — there is no recovery without it: ")) << t.seen();
  t.type("pw-one\n");
  ASSERT_TRUE(t.waitFor("the same passphrase again: ")) << t.seen();
  t.type("pw-one\n");
  ASSERT_TRUE(t.waitFor("the name of your first ledger: ")) << t.seen();
  // The name has blanks around it, and the screen later shows "ledger alice", so surrounding
  // blanks are trimmed before the name is used.
  t.type("  alice  \n");
  ASSERT_TRUE(t.waitFor("made. Your Vask is at " + d / "empty" + "; its first event is "))
      << t.seen();
  ASSERT_TRUE(
      t.waitFor("Nothing in it is readable without that passphrase — not the events, "
                "not even their names."))
      << t.seen();
  ASSERT_TRUE(t.waitFor(std::string(kEnterScreen))) << t.seen();
  ASSERT_TRUE(t.waitFor("ledger alice")) << t.seen();
  ASSERT_TRUE(t.waitFor("2 MB")) << t.seen();  // the reservation is shown
  t.type("go\r");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0) << t.seen();
  EXPECT_TRUE(t.settingsKept());
  // The whole captured output of the session must not contain the passphrase typed at either
  // hidden question.
  EXPECT_EQ(t.seen().find("pw-one"), std::string::npos);  // never echoed

  // The vault's own record must show the first ledger's sentence followed directly by the
  // reservation made at the gate.
  Outcome o = sentence(d / "empty", "pw-one", "read vask");
  EXPECT_NE(o.out.find("open a new ledger named alice\nreserving 2 MB"), std::string::npos)
      << o.out << o.err;
}

// Each case starts a fresh session in its own folder. With no arguments the gate begins at
// "folder: "; with "v" it begins at the question about making a missing folder.
TEST(Gate, NoAsksAgainAndABlankEscapeControlDOrCChoosesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string question, answer;
    // True when the answer is a plain no ("sure" is not a yes either). The gate then asks for
    // another folder, and a blank Enter there chooses nothing.
    bool askedAgain;  // otherwise the answer itself leaves
  };
  // The keys here are Escape, control-C and control-D, besides a blank Enter. Control-D is tried
  // only at the folder question.
  const Case cases[] = {
      {{"v"}, "Make it, and your Vask in it? [y/N] ", "sure\n", true},
      {{"v"}, "Make it, and your Vask in it? [y/N] ", "n\n", true},
      {{"v"}, "Make it, and your Vask in it? [y/N] ", "\n", false},
      {{"v"}, "Make it, and your Vask in it? [y/N] ", "\x1b", false},
      {{"v"}, "Make it, and your Vask in it? [y/N] ", "\x03", false},
      {{}, "folder: ", "\n", false},
      {{}, "folder: ", "\x1b", false},
      {{}, "folder: ", "\x04", false},
      {{}, "folder: ", "\x03", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    Terminal t(d.path(), c.args);
    ASSERT_TRUE(t.waitFor(c.question)) << t.seen();
    t.type(c.answer);
    if (c.askedAgain) {
      ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();
      t.type("\n");
    }
    ASSERT_TRUE(t.waitFor("nothing chosen; nothing opened")) << t.seen();
    EXPECT_EQ(t.wait(), 0) << t.seen();
    // No case may leave a vault behind, whichever question it ended at.
    EXPECT_FALSE(fs::exists(d / "v"));
    EXPECT_TRUE(t.settingsKept());
  }
}

// Three sessions share one HOME. The second session depends on the first having remembered the
// vault, and the third on that memory being overridden.
TEST(Gate, AnEditedAnswerAnotherFolderAfterNoAndTheVaultRemembered) {
  TempDir d;
  {
    Terminal t(d.path(), {});
    ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();
    // Typed with a slip and mended with the arrows: no escape code lands in the answer.
    t.type("~/frsh\x1b[D\x1b[De\x1b[F\x1b[A\r");
    ASSERT_TRUE(t.waitFor("there is no folder at " + d / "fresh" + ". Make it")) << t.seen();
    // A no here is answered like "n" in the table test: another folder is asked for.
    t.type("no\r");  // another folder is asked for
    ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();
    t.type("~/fresh\r");
    makeThroughTheGate(t, "pw-gate", "", "gate");
    ASSERT_TRUE(t.waitFor("made. Your Vask is at " + d / "fresh")) << t.seen();
    ASSERT_TRUE(t.waitFor(std::string(kEnterScreen))) << t.seen();
    // Control-C on the screen is an orderly exit with status 0, not an error.
    t.type("\x03");
    ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
    EXPECT_EQ(t.wait(), 0);
  }
  // The first session leaves the vault's path in this file.
  const fs::path remembered = d / ".local/state/vask-shell/vault";
  ASSERT_TRUE(fs::exists(remembered));
  std::ifstream in(remembered);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds exactly the path, with no newline after it.
  EXPECT_EQ(held, d / "fresh");
  // Masking with perms::all drops any special bits, so the comparison checks just the owner-only
  // read and write mode.
  EXPECT_EQ(fs::status(remembered).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  {
    // Offered as the answer a plain Enter takes; an empty passphrase is one of three tries.
    Terminal t(d.path(), {});
    // The remembered path is offered with HOME shown as "~", and a bare Enter takes it.
    ASSERT_TRUE(t.waitFor("folder [~/fresh]: ")) << t.seen();
    t.type("\r");
    ASSERT_TRUE(t.waitFor(d / "fresh — your Vask.")) << t.seen();
    ASSERT_TRUE(t.waitFor("passphrase: ")) << t.seen();
    // An empty passphrase uses up one of the three tries, and the correct one still opens the
    // vault afterwards.
    t.type("\n");
    ASSERT_TRUE(t.waitFor("no passphrase was given.")) << t.seen();
    ASSERT_TRUE(t.waitFor("passphrase: ")) << t.seen();
    t.type("pw-gate\n");
    ASSERT_TRUE(t.waitFor("ledger gate")) << t.seen();
    t.type("\x03");
    ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
    EXPECT_EQ(t.wait(), 0);
  }
  {
    // VASK_VAULT names the offer; one that is no vault is said so and not offered.
    Terminal t(d.path(), {}, {{"VASK_VAULT", d / "nowhere"}});
    // The warning comes before the folder question.
    ASSERT_TRUE(t.waitFor("VASK_VAULT names " + d / "nowhere" + ", and that is not a Vask."))
        << t.seen();
    ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();
    // The remembered vault still exists from the first session, yet no "[...]" offer appears. A
    // VASK_VAULT that names no vault replaces the offer rather than falling back to the remembered
    // one.
    EXPECT_EQ(t.seen().find("folder ["), std::string::npos);
    t.type("\x03");
    ASSERT_TRUE(t.waitFor("nothing chosen; nothing opened")) << t.seen();
    EXPECT_EQ(t.wait(), 0);
  }
}

TEST(Gate, NoDisplayAsksForTheFolderAndAsksAgainAfterABusyOne) {
  TempDir d;
  std::ofstream(d / "busy.txt") << "x";
  fs::create_directory(d / "busy");
  std::ofstream(d / "busy/notes") << "x";
  Terminal t(d.path(), {}, {{"HOME", d.path()}});
  // Line breaks arrive as \r\n because the pseudo-terminal translates each newline on output.
  ASSERT_TRUE(
      t.waitFor("vask — your event ledger.\r\nChoose the folder that is your Vask, or an "
                "empty one to make it in.\r\n"))
      << t.seen();
  ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();
  t.type("~/busy\n");
  // A non-empty folder that is not a vault is refused, and the folder question comes back instead
  // of ending the session.
  ASSERT_TRUE(t.waitFor(d / "busy is not a Vask, and it is not empty.")) << t.seen();
  ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();  // asked again, not the same folder
  t.type("~/fresh\n");
  ASSERT_TRUE(t.waitFor("there is no folder at " + d / "fresh" + ". Make it")) << t.seen();
  t.type("n\n");
  ASSERT_TRUE(t.waitFor("folder: ")) << t.seen();
  t.type("\x03");
  ASSERT_TRUE(t.waitFor("nothing chosen; nothing opened")) << t.seen();
  EXPECT_EQ(t.wait(), 0);
}

TEST(Gate, RefusedFoldersAndNames) {
  TempDir d;
  fs::create_directory(d / "busy");
  std::ofstream(d / "busy/notes") << "x";
  {
    // Given as an argument, the same busy folder ends the program with status 1 straight away,
    // unlike the no-argument path, which asks again.
    Terminal t(d.path(), {"busy"});
    ASSERT_TRUE(
        t.waitFor("no — choose the folder that is your Vask, or an empty one to make it in"))
        << t.seen();
    EXPECT_EQ(t.wait(), 1);
  }
  {
    // Three names that cannot be one: each refusal says why and what a name may hold; the
    // third ends with nothing made.
    Terminal t(d.path(), {"v"});
    // Three bad names in turn: one with a space, an empty one, and one with "/". The first two are
    // re-asked with the rule; the third ends the gate.
    makeThroughTheGate(t, "pw", "", "Alice Smith");
    const std::string rule =
        ": a name is one word, with no \"/\" or \"\\\", and no control characters.";
    ASSERT_TRUE(t.waitFor("\"Alice Smith\" cannot be a name" + rule)) << t.seen();
    ASSERT_TRUE(t.waitFor("the name of your first ledger: ")) << t.seen();
    t.type("\n");
    ASSERT_TRUE(t.waitFor("no name was given" + rule)) << t.seen();
    ASSERT_TRUE(t.waitFor("the name of your first ledger: ")) << t.seen();
    t.type("a/b\n");
    // The final refusal is a single "no —" line without the rule, followed by exit status 1 and no
    // vault folder.
    ASSERT_TRUE(t.waitFor("no — \"a/b\" cannot be a name\r\n")) << t.seen();
    EXPECT_EQ(t.wait(), 1);
    EXPECT_TRUE(t.settingsKept());
    EXPECT_FALSE(fs::exists(d / "v"));
  }
  {
    Terminal t(d.path(), {"v"});
    ASSERT_TRUE(t.waitFor("[y/N] ")) << t.seen();
    t.type("y\n");
    ASSERT_TRUE(t.waitFor("free here) ")) << t.seen();
    t.type("\n");
    // Three mismatched pairs of passphrases. After the first two the gate asks again; after the
    // third it ends with status 1 and makes nothing.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(t.waitFor("no recovery without it: ")) << t.seen();
      t.type("one\n");
      ASSERT_TRUE(t.waitFor("again: ")) << t.seen();
      t.type("two\n");
      if (i < 2) {
        ASSERT_TRUE(t.waitFor("the two passphrases differ; choose one again.")) << t.seen();
      }
    }
    ASSERT_TRUE(t.waitFor("no — the two passphrases differ; nothing was made")) << t.seen();
    EXPECT_EQ(t.wait(), 1);
    EXPECT_TRUE(t.settingsKept());
    EXPECT_FALSE(fs::exists(d / "v"));
  }
}

TEST(Gate, ARefusedAnswerIsAskedAgainAndTheReceiptIsOnTheFirstScreen) {
  TempDir d;
  Terminal t(d.path(), {"v"});
  ASSERT_TRUE(t.waitFor("[y/N] ")) << t.seen();
  t.type("y\n");
  ASSERT_TRUE(t.waitFor("free here) ")) << t.seen();
  t.type("\n");
  ASSERT_TRUE(t.waitFor("no recovery without it: ")) << t.seen();
  t.type("\n");
  ASSERT_TRUE(t.waitFor("no passphrase was given; choose one.")) << t.seen();
  ASSERT_TRUE(t.waitFor("no recovery without it: ")) << t.seen();
  t.type("pw-two\n");
  ASSERT_TRUE(t.waitFor("again: ")) << t.seen();
  t.type("pw-tow\n");
  ASSERT_TRUE(t.waitFor("the two passphrases differ; choose one again.")) << t.seen();
  ASSERT_TRUE(t.waitFor("no recovery without it: ")) << t.seen();
  t.type("pw-two\n");
  ASSERT_TRUE(t.waitFor("again: ")) << t.seen();
  t.type("pw-two\n");
  ASSERT_TRUE(t.waitFor("the name of your first ledger: ")) << t.seen();
  t.type("Ali Rezaei\n");
  ASSERT_TRUE(t.waitFor("\"Ali Rezaei\" cannot be a name: a name is one word")) << t.seen();
  ASSERT_TRUE(t.waitFor("the name of your first ledger: ")) << t.seen();
  t.type("ali\n");
  ASSERT_TRUE(t.waitFor(std::string(kEnterScreen))) << t.seen();
  // The receipt and the warning stand in the first screen's reply box.
  ASSERT_TRUE(t.waitFor("VASK SAYS")) << t.seen();
  // The receipt of the making appears inside the first screen's reply box, after the switch to the
  // alternate screen.
  ASSERT_TRUE(t.waitFor("made. Your Vask is at " + d / "v" + "; its first event is")) << t.seen();
  ASSERT_TRUE(t.waitFor("Nothing in it is readable without that passphrase")) << t.seen();
  t.type("go\r");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  // Nothing typed before the refused question was asked again.
  EXPECT_EQ(t.seen().find("[y/N] "), t.seen().rfind("[y/N] "));
  EXPECT_EQ(t.seen().find("free here) "), t.seen().rfind("free here) "));
  // The vault opens with the passphrase that was matched the second time.
  Outcome o = sentence(d / "v", "pw-two", "see the ledger");
  EXPECT_EQ(o.status, 0) << o.err;
}

TEST(Gate, ControlCAtTheHiddenQuestionGivesTheEchoBack) {
  TempDir d;
  Terminal t(d.path(), {"v"});
  ASSERT_TRUE(t.waitFor("[y/N] ")) << t.seen();
  t.type("y\n");
  ASSERT_TRUE(t.waitFor("free here) ")) << t.seen();
  t.type("\n");
  ASSERT_TRUE(t.waitFor("no recovery without it: ")) << t.seen();
  // Control-C arrives in the middle of the hidden answer.
  t.type("half-typ\x03");
  ASSERT_TRUE(t.waitFor("nothing chosen; nothing opened")) << t.seen();
  EXPECT_EQ(t.wait(), 0) << t.seen();
  // The hidden question turns echo off; it must be on again once the child has exited.
  EXPECT_TRUE(t.echoing());
  EXPECT_TRUE(t.settingsKept());
  // The half-typed passphrase must never appear in the output.
  EXPECT_EQ(t.seen().find("half-typ"), std::string::npos);
}

TEST_F(ScreenTest, EscapeAtThePassphraseClearsWhatWasTyped) {
  Terminal t(dir_->path(), {"v"});
  ASSERT_TRUE(t.waitFor("passphrase: ")) << t.seen();
  // Escape discards "a slip", so only kPass is submitted and the vault opens with no
  // wrong-passphrase message.
  t.type(std::string("a slip\x1b") + kPass + "\n");
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  EXPECT_EQ(t.seen().find("that is not this Vask's passphrase"), std::string::npos);
  t.type("\x03");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
}

TEST_F(ScreenTest, AWrongPassphraseThreeTimes) {
  Terminal t(dir_->path(), {"v"});
  ASSERT_TRUE(t.waitFor(vault() + " — your Vask.")) << t.seen();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(t.waitFor("passphrase: ")) << t.seen();
    t.type("not-it\n");
    ASSERT_TRUE(t.waitFor("that is not this Vask's passphrase.")) << t.seen();
  }
  ASSERT_TRUE(t.waitFor("no — three times; nothing opened")) << t.seen();
  // Three wrong passphrases end the program with status 1, and the terminal settings are still
  // given back.
  EXPECT_EQ(t.wait(), 1);
  EXPECT_TRUE(t.settingsKept());
}

TEST_F(ScreenTest, AStrayFolderBesideTheLedgerDoesNotLockThePersonOut) {
  // What a making that failed half-way leaves: a ledger folder without a descriptor, sorting
  // before the real ledger.
  fs::create_directory(vault() + "/ledgers/0-stray");
  {
    Terminal t(dir_->path(), {"v"});
    ASSERT_TRUE(t.waitFor("passphrase: ")) << t.seen();
    t.type(std::string(kPass) + "\n");
    ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
    t.type("\x03");
    ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
    EXPECT_EQ(t.wait(), 0);
  }
  // Removed afterwards because dir_ is shared by every ScreenTest in this process.
  fs::remove(vault() + "/ledgers/0-stray");
}

TEST_F(ScreenTest, ANewLedgerNameThatWouldWriteTerminalCodesIsRefused) {
  Outcome o = sentence(vault(), kPass, "open a new ledger named x\x1b[31mred");
  // The refusal writes the escape byte as the text "\x1b", so even the error message puts no
  // terminal code on the screen.
  EXPECT_EQ(o.err, "no — \"x\\x1b[31mred\" cannot be a ledger name\n");
  EXPECT_EQ(o.status, 1);
  // No folder for the refused name exists afterwards.
  EXPECT_FALSE(fs::exists(vault() + "/ledgers/x\x1b[31mred"));
}

TEST_F(ScreenTest, FindSayWriteAndGo) {
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}});
  ASSERT_TRUE(t.waitFor(vault() + " — your Vask.")) << t.seen();
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  // The finder: "/" and "carry", Down and Enter put "carry " on the prompt.
  t.type("/");
  ASSERT_TRUE(t.waitFor("FIND")) << t.seen();
  t.type("carry");
  // Typing "carry" narrows the finder to 3 of its 18 sentences. Down then Enter picks the second
  // of them.
  ASSERT_TRUE(t.waitFor("3 of 18 sentences")) << t.seen();
  t.type("\x1b[B\r");  // the second match, "carry {address} to {path}"
  ASSERT_TRUE(t.waitFor("› carry █")) << t.seen();
  t.type("\x1b");  // escape clears the prompt
  // Escape empties the prompt, and the placeholder comes back.
  ASSERT_TRUE(t.waitFor("› say a sentence")) << t.seen();
  // Pick "write at" from the finder: the sentence tab comes to the front.
  t.type("/write at\r");
  // Choosing from the finder brings the sentence tab to the front, and it says nothing is waiting
  // yet.
  ASSERT_TRUE(t.waitFor("NO SENTENCE IS WAITING")) << t.seen();
  // This completes the sentence the finder put on the prompt. The result is only drafted ("A
  // SENTENCE IS WAITING") until "write" records it.
  t.type("notes: hello\r");
  ASSERT_TRUE(t.waitFor("A SENTENCE IS WAITING")) << t.seen();
  ASSERT_TRUE(t.waitFor("nothing is recorded yet")) << t.seen();
  t.type("write\r");
  ASSERT_TRUE(t.waitFor("written. ")) << t.seen();
  // The single key "1" brings up a view that must name the new note and its text.
  t.type("1");
  ASSERT_TRUE(t.waitFor("note at notes")) << t.seen();
  ASSERT_TRUE(t.waitFor("“hello”")) << t.seen();
  // A sentence the grammar does not know, and one that fails.
  t.type("sing\r");
  ASSERT_TRUE(t.waitFor("no — I do not know that sentence — \"/\" lists the ones I do"))
      << t.seen();
  t.type("open the ledger nowhere\r");
  ASSERT_TRUE(t.waitFor("no — there is no ledger named nowhere")) << t.seen();
  t.type("go\r");
  ASSERT_TRUE(t.waitFor(std::string(kLeaveScreen))) << t.seen();
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  EXPECT_TRUE(t.settingsKept());
  // The goodbye is said once, on the normal screen.
  std::string out = t.seen();
  EXPECT_EQ(out.find(kGone), out.rfind(kGone));
  EXPECT_GT(out.find(kGone), out.rfind(kLeaveScreen));
  Outcome o = sentence(vault(), kPass, "read notes");
  // Reading afterwards without a terminal proves the write reached the vault.
  EXPECT_NE(o.out.find("hello"), std::string::npos) << o.out << o.err;
}

TEST_F(ScreenTest, EveryWayOutGivesTheTerminalBack) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    int status;
  };
  // Each case's keys run in order. The entry "resize" is a marker, not text: it resizes the
  // pseudo-terminal mid-session, and the next keys must still be answered on the new size.
  const Case cases[] = {
      {"control-C", {"\x03"}, 0},
      {"a failing sentence, then control-C", {"open the ledger nowhere\r", "\x03"}, 0},
      {"a resize, then go", {"resize", "see the ledger\r", "go\r"}, 0},
  };
  for (const auto& c : cases) {
    Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}});
    ASSERT_TRUE(t.waitFor("ledger home")) << c.what << t.seen();
    for (const std::string& k : c.keys) {
      if (k == "resize") {
        // 40x15 is the same small size the layout test expects to show only the compact header.
        t.resize(40, 15);
        continue;
      }
      t.type(k);
    }
    ASSERT_TRUE(t.waitFor(std::string(kGone))) << c.what << t.seen();
    EXPECT_EQ(t.wait(), c.status) << c.what;
    EXPECT_TRUE(t.settingsKept()) << c.what;
  }
}

TEST_F(ScreenTest, LayoutsBySizeAndColourByTheEnvironment) {
  struct Case {
    int cols, rows;
    std::map<std::string, std::string> env;
    std::string shows;
    std::string colour;  // the colour code looked for; empty: no colour at all
  };
  // The cases are: truecolor gives 24-bit codes; a 256-colour TERM gives 256-colour codes; plain
  // xterm gives only the bold blue "\033[1;34m"; and NO_COLOR "1" overrides truecolor. 80x24 shows
  // "LEDGER" instead of "STANDING". At 40x15 NO_COLOR falls back to withHome's "1".
  const Case cases[] = {
      {100, 30, {{"COLORTERM", "truecolor"}, {"NO_COLOR", ""}}, "STANDING", "\033[38;2;"},
      {100, 30, {{"NO_COLOR", ""}, {"TERM", "xterm-256color"}}, "STANDING", "\033[38;5;"},
      {100, 30, {{"NO_COLOR", ""}}, "STANDING", "\033[1;34m"},
      {100, 30, {{"COLORTERM", "truecolor"}, {"NO_COLOR", "1"}}, "STANDING", ""},
      {80, 24, {{"NO_COLOR", ""}, {"TERM", "screen-256color"}}, "LEDGER", "\033[38;5;"},
      {40, 15, {}, "◇ VASK  ledger home", ""},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["VASK_PASSPHRASE"] = kPass;
    Terminal t(dir_->path(), {"v"}, env, c.cols, c.rows);
    ASSERT_TRUE(t.waitFor(std::string(kEnterScreen))) << t.seen();
    ASSERT_TRUE(t.waitFor(c.shows)) << c.cols << "x" << c.rows << t.seen();
    t.type("\x03");
    ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
    EXPECT_EQ(t.wait(), 0);
    // Worked through: for the plain xterm case the expected code does not start with "\033[38;",
    // so coloured must be false. Plain xterm must therefore use no 256-colour or 24-bit codes at
    // all.
    const bool coloured = t.seen().find("\033[38;") != std::string::npos;
    EXPECT_EQ(coloured, c.colour.starts_with("\033[38;")) << c.cols << "x" << c.rows;
    // An empty expected code means only the absence check above applies.
    if (!c.colour.empty()) {
      EXPECT_NE(t.seen().find(c.colour), std::string::npos);
    }
  }
}

TEST_F(ScreenTest, ADumbTerminalGetsTheLineSurface) {
  // Both "dumb" and an empty TERM must bring the line surface.
  for (const char* term : {"dumb", ""}) {
    Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}, {"TERM", term}});
    ASSERT_TRUE(t.waitFor("vask — your event ledger.  vault: " + vault())) << term << t.seen();
    ASSERT_TRUE(t.waitFor("? ")) << t.seen();
    t.type("see the ledger\n");
    ASSERT_TRUE(t.waitFor("head")) << t.seen();
    t.type("go\n");
    ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
    EXPECT_EQ(t.wait(), 0);
    // Neither the alternate screen nor any CSI sequence may appear anywhere in the output.
    EXPECT_EQ(t.seen().find(kEnterScreen), std::string::npos) << term;
    EXPECT_EQ(t.seen().find("\033["), std::string::npos) << term;
  }
}

// Each step types keys and waits for what the reply shows.
struct Step {
  // Names the step in failure messages.
  const char* what;
  // The keys may be empty: the step then only waits, to check more of what the step before it
  // drew.
  std::string keys;
  std::string want;
};

// Types each step's keys and waits for its text, stopping at the first step whose text never
// appears. The ASSERT returns from play only, so the caller's following checks still run.
void play(Terminal& t, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    t.type(s.keys);
    ASSERT_TRUE(t.waitFor(s.want)) << s.what << "\n" << t.seen();
  }
}

TEST_F(ScreenTest, TheLineSurfaceOnATerminalEditsAndRemembers) {
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}, {"TERM", "dumb"}});
  ASSERT_TRUE(t.waitFor("vask — your event ledger.  vault: " + vault())) << t.seen();
  // On a terminal the line surface draws its prompt from the start of the row.
  ASSERT_TRUE(t.waitFor("\r? ")) << t.seen();
  // Keys typed while a sentence runs wait, unshown, for the next line. "read" of a place where
  // nothing is shows the place as it was typed.
  play(t, {
              {"left, then a letter", "read ab\x1b[Dx\r", "there is nothing at axb"},
              {"control-A and control-E", "ead q\x01r\x05z\r", "there is nothing at qz"},
              {"Home and End", "ead w\x1b[Hr\x1b[Fv\r", "there is nothing at wv"},
              {"control-K", "read kk tail\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x0b\r",
               "there is nothing at kk"},
              {"control-U", "garbage\x15read uu\r", "there is nothing at uu"},
              {"control-W", "read ww more\x17\x7f\r", "there is nothing at ww"},
              {"Backspace and Delete", "read dxy\x7f\x1b[D\x1b[3~e\r", "there is nothing at de"},
              {"Up: the sentence before, mended", "\x1b[A\x7fq\r", "there is nothing at dq"},
              {"Up twice and Down once", "\x1b[A\x1b[A\x1b[B\x7fr\r", "there is nothing at dr"},
              {"quit is answered as on the screen", "quit\r", "\"go\" leaves."},
              {"and exit", "exit\r", "\"go\" leaves."},
              {"the passphrase said by mistake", std::string(kPass) + "\r",
               "I do not know that sentence"},
              {"is kept out of the history", "\x1b[A\r", "\"go\" leaves."},
              {"one grant", "entrust writing at lines to lineone\r", "entrusted. "},
              {"another", "entrust writing at lines to linetwo\r", "entrusted. "},
              {"Tab lists the live grants with what each covers", "take back the grant \t",
               "ways to go on — Tab again after more letters:"},
              {"and draws the line again below them", "", "? take back the grant "},
          });
  // Cut from the last listing, so earlier output cannot satisfy the two checks after it.
  const std::string listing = t.seen().substr(t.seen().rfind("ways to go on"));
  EXPECT_NE(listing.find("…  lineone may note at lines\r\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("…  linetwo may note at lines\r\n"), std::string::npos) << listing;
  // Control-U empties the half-typed line first, so control-C ends with nothing pending and gives
  // the goodbye.
  play(t, {{"control-C ends as at the end of input", "\x15\x03", std::string(kGone)}});
  EXPECT_EQ(t.wait(), 0) << t.seen();
  EXPECT_TRUE(t.settingsKept());
  // Nothing was drawn with an escape, and no key's sequence was echoed raw.
  EXPECT_EQ(t.seen().find("\033"), std::string::npos) << t.seen();
  // "^[" would be the raw echo of an escape key sequence.
  EXPECT_EQ(t.seen().find("^["), std::string::npos) << t.seen();
}

TEST_F(ScreenTest, ControlXControlEWritesANoteOfSeveralLines) {
  // The editor notes the mode of the file it was given beside itself; the runtime folder
  // must be empty again after each edit.
  TempDir work;
  // The script writes its file's mode to $EDITED_MODE, then replaces the file with a two-line
  // sentence addressed at $NOTE_AT.
  const std::string editor =
      work.file("editor",
                "#!/bin/sh\n"
                "stat -c %a \"$1\" > \"$EDITED_MODE\"\n"
                "printf 'write at %s: first line\\nsecond line\\n' \"$NOTE_AT\" > \"$1\"\n");
  // Owner read, write and execute, so the script can be run as $EDITOR.
  fs::permissions(editor, fs::perms::owner_all);
  // Given as XDG_RUNTIME_DIR and checked to be empty after each edit, so any temporary file made
  // for the editor must be removed.
  const std::string runtime = work / "run";
  fs::create_directory(runtime);
  struct Case {
    const char* term;
    const char* at;
    // The screen shows its cursor block after the text; the line surface shows none.
    std::string shown;  // the sentence at the prompt, its break as ↵
  };
  const Case cases[] = {
      {"xterm", "notes/edited-on-screen",
       "› write at notes/edited-on-screen: first line↵second line█"},
      {"dumb", "notes/edited-on-lines", "? write at notes/edited-on-lines: first line↵second line"},
  };
  for (const auto& c : cases) {
    const std::string mode = work / (std::string("mode-") + c.term);
    Terminal t(dir_->path(), {"v"},
               {{"VASK_PASSPHRASE", kPass},
                {"TERM", c.term},
                {"EDITOR", editor},
                {"XDG_RUNTIME_DIR", runtime},
                {"EDITED_MODE", mode},
                {"NOTE_AT", c.at}});
    // The line surface has no "ledger home" header to wait for, only its "? " prompt.
    ASSERT_TRUE(t.waitFor(c.term == std::string("dumb") ? "? " : "ledger home")) << t.seen();
    // Control-X control-E runs the editor, and its text replaces the prompt with the line break
    // shown as ↵. Enter drafts it and "write" records it.
    play(t, {
                {"the editor's text becomes the sentence", "\x18\x05", c.shown},
                {"drafted", "\r", "\"write\" closes it."},
                {"recorded", "write\r", "written. "},
                {"gone", "go\r", std::string(kGone)},
            });
    EXPECT_EQ(t.wait(), 0) << t.seen();
    std::ifstream m(mode);
    std::string bits;
    m >> bits;
    // "600" from stat means the editor's file was readable and writable by its owner only.
    EXPECT_EQ(bits, "600") << c.term;
    EXPECT_TRUE(fs::is_empty(runtime)) << c.term << ": the temporary file is left";
    Outcome o = sentence(vault(), kPass, std::string("read ") + c.at);
    // The second line of the note comes back indented by four spaces when read.
    EXPECT_NE(o.out.find("first line\n    second line"), std::string::npos) << o.out;
  }
}

TEST_F(ScreenTest, EditingHistoryPasteAndCompletion) {
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}});
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  // A typo mended in the middle: seven characters back, one typed; F1, Alt-x and a function
  // key of the Linux console in between wipe nothing.
  t.type("write at edits: helo world");
  // Worked through: seven Lefts from the end of "helo world" put the cursor between "hel" and "o
  // world". F1, Alt-x and the console's function key must insert and delete nothing, so the "l"
  // that follows gives "hello world".
  t.type("\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1b[D\x1bOP\x1bx\x1b[[A");
  t.type("l");
  ASSERT_TRUE(t.waitFor("› write at edits: hell█o world")) << t.seen();
  // Control-W takes "world" away and control-Y puts it back.
  t.type("\x1b[F\x17\x19\r");
  ASSERT_TRUE(t.waitFor("nothing is recorded yet")) << t.seen();
  t.type("write\r");
  ASSERT_TRUE(t.waitFor("written. ")) << t.seen();
  // Up walks back: "write", then the sentence before it; control-U empties the prompt.
  t.type("\x1b[A");
  ASSERT_TRUE(t.waitFor("› write█")) << t.seen();
  // The application-mode form of Up must walk the history just as the normal form does.
  t.type("\x1bOA");
  ASSERT_TRUE(t.waitFor("› write at edits: hello world█")) << t.seen();
  // Control-U empties the prompt, "ead edits" is typed, and Home then "r" gives "read edits".
  t.type(
      "\x15"
      "ead edits\x1b[Hr\r");  // Home, then the missing first letter
  ASSERT_TRUE(t.waitFor("1 event at edits.")) << t.seen();
  // A paste lands at the cursor and runs nothing; its line breaks stay inside a note's text
  // (shown as ↵) and are blanks elsewhere.
  t.type("\x1b[200~write at edits: pasted\rwrite\r\x1b[201~");
  ASSERT_TRUE(t.waitFor("› write at edits: pasted↵write↵█")) << t.seen();
  // Outside a note's text the pasted break becomes a blank, so "read\redits" lands as "read
  // edits".
  t.type("\x15\x1b[200~read\redits\x1b[201~");
  ASSERT_TRUE(t.waitFor("› read edits█")) << t.seen();
  t.type("\x1b");
  ASSERT_TRUE(t.waitFor("› say a sentence")) << t.seen();
  // Tab completes a grant's short ID to the whole one.
  t.type("entrust writing at edits to tabby\r");
  ASSERT_TRUE(t.waitFor("entrusted. ")) << t.seen();
  // Waiting for the line clear means the whole reply, ID included, has been drawn before it is cut
  // out.
  ASSERT_TRUE(t.waitFor("\x1b[K")) << t.seen();
  // 11 is the length of "entrusted. ", and the 64 characters after it are the grant's ID, which
  // must be lowercase hex.
  std::string id = t.seen().substr(t.seen().rfind("entrusted. ") + 11, 64);
  ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The first 8 digits, then Tab, complete to the whole ID before Enter.
  t.type("take back the grant " + id.substr(0, 8) + "\t\r");
  ASSERT_TRUE(t.waitFor("taken back; from here on, not over what is past.")) << t.seen();
  // "go" with a draft waiting says that it was not recorded.
  t.type("write at edits: never\r");
  ASSERT_TRUE(t.waitFor("nothing is recorded yet")) << t.seen();
  t.type("go\r");
  // Leaving with a draft waiting names the sentence that was dropped.
  ASSERT_TRUE(t.waitFor("(the waiting sentence was not recorded: \"write at edits: never\")"))
      << t.seen();
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  EXPECT_TRUE(t.settingsKept());
  Outcome o = sentence(vault(), kPass, "read edits");
  EXPECT_NE(o.out.find("hello world"), std::string::npos) << o.out;
  // Neither the paste nor the dropped draft may have been recorded.
  EXPECT_EQ(o.out.find("pasted"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("never"), std::string::npos) << o.out;
}

TEST_F(ScreenTest, ALongReplyScrollsInItsBoxAndNamesTheReader) {
  Command c;
  c.args = {vault()};
  c.env = {{"VASK_PASSPHRASE", kPass}};
  for (int i = 1; i <= 12; ++i) {
    // With no -c, the sentences come from standard input: each note is drafted, then recorded by
    // "write".
    c.in += "write at scrolls: line " + std::to_string(i) + "\nwrite\n";
  }
  ASSERT_EQ(run(c).status, 0);
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}});
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  t.type("read scrolls\r");
  ASSERT_TRUE(t.waitFor("more lines · Enter reads all")) << t.seen();
  t.type("\x1b[6~");
  ASSERT_TRUE(t.waitFor("lines above · Enter reads all")) << t.seen();
  t.type("\x1b[6~\x1b[6~\x1b[6~\x1b[6~\x1b[6~");
  ASSERT_TRUE(t.waitFor("line 12")) << t.seen();
  t.type("\x03");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
}

TEST_F(ScreenTest, ALongDraftIsReadWholeBeforeWrite) {
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}}, 80, 24);
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  std::string text;
  // Worked through: word0 to word9 take 6 bytes each (60), word10 to word29 take 7 each (140), and
  // "THE-END" adds 7, so 207 bytes.
  for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i) + " ";
  text += "THE-END";
  t.type("write at notes/longdraft: " + text + "\r");
  ASSERT_TRUE(t.waitFor("at notes/longdraft, 207 bytes")) << t.seen();
  t.type("\x1b");  // the reply goes, so that Enter reads the view in front
  // A lone escape is taken as one only when nothing follows it at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // "2" brings the draft's view to the front, and Enter reads it whole.
  t.type("2\r");
  // The rows are painted before the status line under them.
  ASSERT_TRUE(t.waitFor("THE-END”")) << t.seen();
  ASSERT_TRUE(t.waitFor("A SENTENCE IS WAITING  lines 1–")) << t.seen();
  t.type("q");
  ASSERT_TRUE(t.waitFor("› say a sentence")) << t.seen();
  t.type("write\r");
  ASSERT_TRUE(t.waitFor("written. ")) << t.seen();
  t.type("go\r");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  Outcome o = sentence(vault(), kPass, "read notes/longdraft");
  EXPECT_NE(o.out.find("THE-END"), std::string::npos) << o.out;
}

TEST_F(ScreenTest, AGrantReadsAsWordsAndTabTalks) {
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}}, 120, 32);
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  // Tab: one way on completes the word; several are listed; an empty slot lists them all.
  t.type("entr\t");
  // "entr" has one way on, so Tab completes the word and adds a blank.
  ASSERT_TRUE(t.waitFor("› entrust █")) << t.seen();
  // Control-U empties the prompt, then "see the " has three ways on, which Tab lists instead of
  // completing.
  t.type("\x15see the \t");
  ASSERT_TRUE(t.waitFor("3 ways to go on — Tab again after more letters:")) << t.seen();
  ASSERT_TRUE(t.waitFor("ledger ")) << t.seen();
  t.type(
      "\x15"
      "entrust writing at notes/shared to wordy\r");
  ASSERT_TRUE(t.waitFor("entrusted. ")) << t.seen();
  // A shortened id is refused with a word about Tab.
  t.type("take back the grant 0123abcd\r");
  ASSERT_TRUE(
      t.waitFor("the id must be whole; a shortened one is not accepted — type its "
                "first digits and Tab completes it"))
      << t.seen();
  // The chain, read whole, names the grant in words.
  t.type("\x1b");
  // The pause after Escape is there for the same reason as in ALongDraftIsReadWholeBeforeWrite.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  t.type("1\r");
  ASSERT_TRUE(t.waitFor("“grant to ")) << t.seen();
  // The chain shows the grant in words: its shortened ID, the name in parentheses, what it covers,
  // and that it may not be handed on.
  ASSERT_TRUE(t.waitFor("… (wordy) · may note at notes/shared · may not hand on”")) << t.seen();
  ASSERT_TRUE(t.waitFor("THE CHAIN, IN CAUSAL ORDER  lines 1–")) << t.seen();
  // Control-C closes the reader and gives back the prompt; the panel names the key.
  t.type("\x03");
  // Inside the reader, control-C closes only the reader and the session goes on.
  ASSERT_TRUE(t.waitFor("› say a sentence")) << t.seen();
  t.type("3");
  ASSERT_TRUE(t.waitFor("… (wordy)  may note at ")) << t.seen();
  // Slips are answered with the sentence they most likely meant.
  t.type("raed notes\r");
  // A slipped verb is answered with the nearest sentence as a question.
  ASSERT_TRUE(t.waitFor("did you mean \"read notes\"?")) << t.seen();
  t.type("\x03");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  // The line surface keeps the stored bytes as they are.
  Outcome o = sentence(vault(), kPass, "read vask");
  // Reading without a terminal shows the stored bytes, which lack the screen's wording "may not
  // hand on".
  EXPECT_EQ(o.out.find("may not hand on"), std::string::npos) << o.out;
}

TEST_F(ScreenTest, ControlCWithADraftSaysItWasNotRecorded) {
  Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}});
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  t.type("help\r");
  // Help fills the reply box, Escape clears it, and "quit" is answered with a pointer to "go".
  ASSERT_TRUE(t.waitFor("SENTENCES · 8 VERBS")) << t.seen();
  t.type("\x1b");
  ASSERT_TRUE(t.waitFor("› say a sentence")) << t.seen();
  t.type("quit\r");
  ASSERT_TRUE(t.waitFor("\"go\" leaves.")) << t.seen();
  t.type("write at notes/dropped: not kept\r");
  // "not kept" is 8 bytes, as the draft's reply says.
  ASSERT_TRUE(t.waitFor("at notes/dropped, 8 bytes")) << t.seen();
  t.type("\x03");
  ASSERT_TRUE(
      t.waitFor("(the waiting sentence was not recorded: \"write at notes/dropped: not kept\")"))
      << t.seen();
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  // The note about the dropped draft is written after the last leave sequence, on the normal
  // screen.
  EXPECT_GT(t.seen().rfind("the waiting sentence was not recorded"), t.seen().rfind(kLeaveScreen));
}

// A vault of its own whose ledger holds 2,000 long notes, made through the libraries at a low
// key-derivation cost, shared by the reading tests.
class ReaderTest : public ::testing::Test {
 protected:
  static constexpr const char* kPass = "reader-Passphrase";
  static constexpr int kNotes = 2000;
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string carrierDir = dir_->path() + "/r/ledgers/home";
    fs::create_directories(carrierDir);
    // The new key signs the genesis event and every note, and is stored with the carrier under
    // "root".
    auto key = crypto::GenerateKey();
    ASSERT_TRUE(key.has_value());
    event::Event g;
    g.Address = std::string(event::kCoreAddress);
    g.Verb = std::string(event::kVerbGenesis);
    const std::string genesisText = "open a new ledger named home";
    g.Payload.assign(genesisText.begin(), genesisText.end());
    // The genesis event carries the same sentence the gate's making records, at the core address
    // with the genesis verb.
    auto genesis = event::SignFresh(g, key->Private);
    ASSERT_TRUE(genesis.has_value());
    carrier::Secrets secrets;
    secrets.emplace("root", key->Private);
    auto c = carrier::Carrier::Create(std::make_shared<carrier::FS>(carrierDir, TestDisk()), kPass,
                                      genesis->ID, secrets, {1000});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // The genesis event goes in first. Each note then names the previous head as its one parent,
    // making a single chain, and "main" points at the last one.
    ASSERT_TRUE(c->Put(genesis->Raw).has_value());
    frame::ID head = genesis->ID;
    for (int i = 0; i < kNotes; ++i) {
      event::Event e;
      e.Carrier = genesis->ID;
      e.Parents = {head};
      e.Address = "notes/n" + std::to_string(i);
      e.Verb = "note";
      // Only note 1234 holds "needle" and only note 1500 holds "café". Every text is long enough
      // to need wrapping at 120 columns.
      std::string text = "note " + std::to_string(i) +
                         (i == 1234   ? " holds the needle"
                          : i == 1500 ? " holds un café noir"
                                      : " holds nothing much") +
                         ", and it is long enough that the reply box cuts it, so wrapping "
                         "must show the rest";
      e.Payload.assign(text.begin(), text.end());
      auto s = event::SignFresh(e, key->Private);
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(c->Put(s->Raw).has_value());
      head = s->ID;
    }
    ASSERT_TRUE(c->SetRef("main", head).has_value());
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
};
TempDir* ReaderTest::dir_ = nullptr;

TEST_F(ReaderTest, ReadNotesOpensInTheReaderIsSearchedAndLeft) {
  Terminal t(dir_->path(), {"r"}, {{"VASK_PASSPHRASE", kPass}}, 120, 32);
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  t.type("read notes\r");
  // 2,001 lines in all less 1,997 more means the reply box shows four.
  ASSERT_TRUE(t.waitFor("… 1997 more lines · Enter reads all")) << t.seen();
  t.type("\r");
  // Never cut: the rest of a long line is on the row below.
  ASSERT_TRUE(t.waitFor("so wrapping must \033[K\033[2;1Hshow the rest")) << t.seen();
  ASSERT_TRUE(t.waitFor("VASK SAYS  lines 1–")) << t.seen();
  ASSERT_TRUE(t.waitFor(" of 2,001")) << t.seen();
  t.type("/needle\r");
  // The match is shown in reverse video.
  ASSERT_TRUE(t.waitFor("note 1234 holds the \033[7mneedle\033[0m")) << t.seen();
  ASSERT_TRUE(t.waitFor("lines 1,235–")) << t.seen();
  t.type("n");
  // "needle" occurs once, so searching again wraps past the end and says so.
  ASSERT_TRUE(t.waitFor("searched round past the end")) << t.seen();
  t.type("G");
  ASSERT_TRUE(t.waitFor("2000 events at notes.")) << t.seen();
  ASSERT_TRUE(t.waitFor("–2,001 of 2,001")) << t.seen();
  // A page forward at the last line must go no further.
  t.type(" ");  // no further than the end
  t.type("g");
  ASSERT_TRUE(t.waitFor("lines 1–")) << t.seen();
  t.type("q");
  // Leaving the reader brings back the reply box as it was, still scrolled to its top.
  ASSERT_TRUE(t.waitFor("… 1997 more lines · Enter reads all")) << t.seen();
  ASSERT_TRUE(t.waitFor("› say a sentence")) << t.seen();
  t.type("\x03");
  ASSERT_TRUE(t.waitFor(std::string(kGone))) << t.seen();
  EXPECT_EQ(t.wait(), 0);
  EXPECT_TRUE(t.settingsKept());
}

TEST_F(ReaderTest, TheWheelScrollsTheReplyAndTheReaderAndTheSearchFoldsCase) {
  Terminal t(dir_->path(), {"r"}, {{"VASK_PASSPHRASE", kPass}}, 120, 32);
  ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
  // SGR mouse reports at column 10, row 5: button 65 is the wheel down and 64 the wheel up.
  const std::string down = "\x1b[<65;10;5M", up = "\x1b[<64;10;5M";
  play(t, {
              {"the long reply", "read notes\r", "… 1997 more lines · Enter reads all"},
              {"the wheel scrolls the reply a line", down,
               "… 1996 more lines, 1 line above · Enter reads all"},
              {"and back", up, "… 1997 more lines · Enter reads all"},
              {"the reader", "\r", "VASK SAYS  lines 1–"},
              {"the wheel scrolls the reader", down + down, "VASK SAYS  lines 4–"},
              {"and back", up, "VASK SAYS  lines 2–"},
              {"search folds case", "/CAFÉ\r", "holds un \033[7mcafé\033[0m noir"},
              {"and shows where", "", "lines 1,501–"},
              {"q goes back", "q", "› say a sentence"},
              {"control-C ends", "\x03", std::string(kGone)},
          });
  EXPECT_EQ(t.wait(), 0);
  EXPECT_TRUE(t.settingsKept());
}

TEST_F(ScreenTest, TermAndHangUpGiveTheTerminalBackAndRecordNothing) {
  for (int sig : {SIGTERM, SIGHUP}) {
    Terminal t(dir_->path(), {"v"}, {{"VASK_PASSPHRASE", kPass}});
    ASSERT_TRUE(t.waitFor("ledger home")) << t.seen();
    // A draft waits when the signal arrives, and it must not be recorded.
    t.type("write at signals: " + std::to_string(sig) + "\r");
    ASSERT_TRUE(t.waitFor("nothing is recorded yet")) << t.seen();
    t.signal(sig);
    // The result of wait() is not checked; killedBy() shows the process ended by the signal
    // itself, not by an exit.
    t.wait();
    EXPECT_EQ(t.killedBy(), sig);
    EXPECT_TRUE(t.settingsKept()) << sig;
    std::string out = t.seen();
    ASSERT_NE(out.rfind(kLeaveScreen), std::string::npos) << sig;
    // Leaving the screen must be the last bytes written, with nothing after it.
    EXPECT_EQ(out.rfind(kLeaveScreen) + kLeaveScreen.size(), out.size()) << sig;
  }
  Outcome o = sentence(vault(), kPass, "read signals");
  EXPECT_EQ(o.out.find("nothing is recorded"), std::string::npos);
  // Neither signal's draft, whose text is the signal's number, reached the vault.
  EXPECT_EQ(o.out.find(std::to_string(SIGTERM)), std::string::npos) << o.out;
}

}  // namespace
}  // namespace vask::e2e
