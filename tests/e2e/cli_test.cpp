// The command line and the line surface of the built vask-shell, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

// Expected standard error for help and for every rejected command line, where a one-line reason
// comes first and this text follows it; it is compared byte for byte, so any change to the shell's
// usage text, including its escaped quotes, must be copied here exactly.
const std::string kUsage =
    "vask-shell - the sentence surface of Vask\n"
    "\n"
    "  vask-shell                       on a terminal: asks which folder is your Vask\n"
    "  vask-shell [flags] [VAULT]\n"
    "  vask-shell [flags] VAULT -c \"<sentence>\"\n"
    "\n"
    "The vault is a plain folder: VAULT/ledgers/<name>/ are carriers. On a\n"
    "terminal the folder is chosen first and the passphrase asked after; in a\n"
    "script the folder is named and the passphrase comes from VASK_PASSPHRASE_FILE.\n"
    "\n"
    "Flags:\n"
    "  -library PATH   the star's library; content lives at PATH/vask/<anchor>/\n"
    "  -mount PATH     the seats folder (default: VAULT/Mount if it exists)\n"
    "  -c \"SENTENCE\"   run one sentence and exit\n"
    "  -plain          the line surface even on a terminal, no screen\n"
    "\n"
    "The sentences (case does not matter):\n"
    "\n"
    "  open a new ledger named {name}\n"
    "  open the ledger {name}\n"
    "  write at {address}: {text}\n"
    "  write\n"
    "  read {address}\n"
    "  see the ledger\n"
    "  see the ledgers\n"
    "  see the grants\n"
    "  bring {thing} to {address}\n"
    "  bring the returned ledger\n"
    "  entrust writing at {place} to {who}\n"
    "  entrust reading {place} to {who}\n"
    "  take back the grant {id}\n"
    "  carry the ledger to {path}\n"
    "  carry {address} to {path}\n"
    "  carry the bundle for {who}\n"
    "  reconcile\n"
    "  go\n"
    "\n"
    "\"write at {address}: {text}\" draughts a sentence; the bare \"write\" closes\n"
    "it, and a closed sentence is an event. There is no way back from that,\n"
    "which is why the two are two sentences and why this list names both. The\n"
    "full list with what each one does is \"?\" at the prompt.\n";

// What "?", "help" and "sentences" print on standard error; LineSurface expects it between two "?
// " prompts, which is why it starts with a line feed and ends with the note that "?" brings it
// back.
const std::string kSentences =
    "\nThe sentences I know:\n"
    "  open a new ledger named {name}\n"
    "      makes a new ledger; this sentence becomes its genesis\n"
    "  open the ledger {name}\n"
    "      verifies its carrier and stands at its head\n"
    "  write at {address}: {text}\n"
    "      puts a sentence in working state; nothing is recorded yet\n"
    "  write\n"
    "      closes the waiting sentence and appends one event; there is no way back\n"
    "  read {address}\n"
    "      what was written at that address and beneath it\n"
    "  see the ledger\n"
    "      how many events, how many heads, all verified\n"
    "  see the ledgers\n"
    "      the ledgers in this vault, their anchors, custody and seats\n"
    "  see the grants\n"
    "      the writing you have entrusted and the reading you have opened\n"
    "  bring {thing} to {address}\n"
    "      hashes and checks a file, then records its descriptor\n"
    "  bring the returned ledger\n"
    "      offers a same-anchor copy that went out and came back to both sides\n"
    "  entrust writing at {place} to {who}\n"
    "      gives one key a narrow right to write there\n"
    "  entrust reading {place} to {who}\n"
    "      opens one scope to one reader; nothing is sent\n"
    "  take back the grant {id}\n"
    "      closes that authority from here on; the past is not erased\n"
    "  carry the ledger to {path}\n"
    "      makes a verified keyless copy with the same anchor\n"
    "  carry {address} to {path}\n"
    "      puts checked content out as files; moves no event\n"
    "  carry the bundle for {who}\n"
    "      prepares only what one live disclosure permits\n"
    "  reconcile\n"
    "      joins two clean heads of one ledger; erases and crowns neither\n"
    "  go\n"
    "      closes the ledger and leaves; flushes no unasked-for event\n"
    "\n\"?\" brings this list back.\n";

// Printed on standard error with status 2 when no vault folder is named and standard input is not
// a terminal; the harness feeds a string, so this shows even when only flags like -plain and
// -mount are given.
const std::string kNoTerminal =
    "vask — your event ledger.\n"
    "\n"
    "On a terminal, \"vask-shell\" alone asks which folder is your Vask and opens it, or\n"
    "makes one in an empty folder you choose. There is no terminal here to ask on,\n"
    "so name the folder:\n"
    "\n"
    "  vask-shell PATH                open the Vask in that folder\n"
    "  vask-shell PATH -c \"SENTENCE\"  one sentence, no screen\n"
    "  vask-shell -h                  the flags\n"
    "  vask help                the commands underneath this surface\n";

// Goes to standard output on every clean leave: "go" on a line, end of input, or "-c go"; it is
// printed even after an over-long line ends the reading.
const std::string kGone = "gone. The ledger is closed, everything where it was.\n";
// Standard error; in the line surface reading goes on and the run still ends with status 0, while
// as the single "-c" sentence it gives status 1.
const std::string kUnknown = "no — I do not know that sentence — \"?\" lists the ones I do\n";
// After this, no further line is read, "go" included, and the status is 1.
const std::string kTooLong = "no — a line of more than 1 MiB; nothing after it was read\n";

// A vault folder with the passphrase in the environment.
class Shell : public ::testing::Test {
 protected:
  // The vault folder is created empty for each test; the CommandLine and LineSurface rows run
  // against this empty folder and are still accepted.
  Shell() { std::filesystem::create_directory(vault()); }
  // The absolute folder that GreetingNamesTheAbsoluteVault expects the greeting to show for every
  // relative spelling.
  std::string vault() const { return tmp / "vault"; }
  // Runs with VASK_PASSPHRASE set directly; HOME is the temporary folder so "~/vault" resolves
  // into it, and the working folder is the temporary folder so a bare "vault" names the same
  // folder as vault().
  Outcome shell(std::vector<std::string> args, std::string in = "") {
    Command c;
    c.args = std::move(args);
    c.env = {{"VASK_PASSPHRASE", "correct horse"}, {"HOME", tmp.path()}};
    c.in = std::move(in);
    c.dir = tmp.path();
    // Outcome keeps standard output, standard error and exit status apart, so each row checks all
    // three.
    return run(c);
  }
  TempDir tmp;
};

// One table row: "in" is fed as standard input, "out" and "err" are the exact expected output and
// error text, and "status" is the exit code.
struct Case {
  const char* what;
  std::vector<std::string> args;  // "V" stands for the vault folder, "M" for another folder
  std::string in;
  std::string out, err;
  int status;
};

// Replaces the stand-ins "V" and "M" (whole words, or after "=") by real folders.
std::vector<std::string> fill(std::vector<std::string> args, const std::string& v,
                              const std::string& m) {
  // Only a whole "V" or "M", or a word ending in "=M", is replaced; other words, such as "a\tb" or
  // "--", pass unchanged.
  for (std::string& a : args) {
    if (a == "V") a = v;
    if (a == "M") a = m;
    // Example: "--mount=M" has 9 characters, substr(0, 8) keeps "--mount=", and the mount folder's
    // path is appended.
    if (a.ends_with("=M")) a = a.substr(0, a.size() - 1) + m;
  }
  return args;
}

TEST_F(Shell, CommandLine) {
  // The "M" folder must exist before the -mount and -library rows run.
  std::filesystem::create_directory(tmp / "mount");
  // Rejections exit 2 with an empty standard output; accepted rows all leave by "go", either from
  // standard input, where standard error then holds only the first prompt "? ", or through -c,
  // which prints no prompt at all.
  const Case cases[] = {
      // Help and rejected command lines: status 2, nothing on standard output.
      {"-h", {"-h"}, "", "", kUsage, 2},
      {"--help with a vault", {"V", "--help"}, "", "", kUsage, 2},
      {"-help=1", {"-help=1"}, "", "", kUsage, 2},
      {"undefined flag", {"V", "-x"}, "", "", "flag provided but not defined: -x\n" + kUsage, 2},
      {"undefined flag with value",
       {"--library2=a", "V"},
       "",
       "",
       "flag provided but not defined: -library2\n" + kUsage,
       2},
      {"-c without its value", {"V", "-c"}, "", "", "flag needs an argument: -c\n" + kUsage, 2},
      {"three dashes", {"V", "---x"}, "", "", "bad flag syntax: ---x\n" + kUsage, 2},
      {"dash equals", {"-=x", "V"}, "", "", "bad flag syntax: -=x\n" + kUsage, 2},
      {"bad yes/no",
       {"-plain=yes", "V"},
       "",
       "",
       "invalid boolean value \"yes\" for -plain: parse error\n" + kUsage,
       2},
      {"bad yes/no needing quotes",
       {"V", "--plain=a\"b"},
       "",
       "",
       "invalid boolean value \"a\\\"b\" for -plain: parse error\n" + kUsage,
       2},
      {"a word left over", {"V", "extra"}, "", "", "no — I do not know \"extra\"\n", 2},
      {"a word left over is quoted", {"V", "a\tb"}, "", "", "no — I do not know \"a\\tb\"\n", 2},
      {"a vault after --", {"--", "vault"}, "", "", "no — I do not know \"vault\"\n", 2},
      {"a lone dash is no flag", {"V", "-", "x"}, "", "", "no — I do not know \"-\"\n", 2},
      {"-plain does not take the next word",
       {"-plain", "V", "x"},
       "",
       "",
       "no — I do not know \"x\"\n",
       2},
      {"no vault", {}, "go\n", "", kNoTerminal, 2},
      {"no vault, only flags", {"-plain", "-mount", "M"}, "", "", kNoTerminal, 2},

      // Accepted command lines: flags before or after the vault, with "=" or the next word.
      {"the vault alone", {"V"}, "go\n", kGone, "? ", 0},
      {"-plain before", {"-plain", "V"}, "go\n", kGone, "? ", 0},
      {"-plain after", {"V", "-plain"}, "go\n", kGone, "? ", 0},
      {"-plain=true before", {"-plain=true", "V"}, "go\n", kGone, "? ", 0},
      {"--plain=F", {"--plain=F", "V"}, "go\n", kGone, "? ", 0},
      {"-mount before", {"-mount", "M", "V"}, "go\n", kGone, "? ", 0},
      {"-mount after", {"V", "-mount", "M"}, "go\n", kGone, "? ", 0},
      {"--mount=", {"--mount=M", "V"}, "go\n", kGone, "? ", 0},
      {"-library", {"-library", "M", "V"}, "go\n", kGone, "? ", 0},
      {"flags after --", {"V", "--", "-plain", "-mount", "M"}, "go\n", kGone, "? ", 0},
      {"-c before", {"-c", "go", "V"}, "", kGone, "", 0},
      {"-c after", {"V", "-c", "go"}, "", kGone, "", 0},
      {"--c=", {"--c=GO", "V"}, "", kGone, "", 0},
      {"-c= is empty: the line surface", {"V", "-c="}, "go\n", kGone, "? ", 0},
      {"-c takes a dashed word", {"V", "-c", "-plain"}, "", "", kUnknown, 1},
      {"-c ? is no listing", {"V", "-c", "?"}, "", "", kUnknown, 1},
      {"-c help is no listing", {"-c", "help", "V"}, "", "", kUnknown, 1},
  };
  // SCOPED_TRACE labels any failing expectation with the row's name, so one broken row can be
  // found among many.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = shell(fill(c.args, vault(), tmp / "mount"), c.in);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, c.status);
  }
}

TEST_F(Shell, LineSurface) {
  // Exactly 1 << 20 = 1,048,576 bytes, the largest line that is still read; one more "a" makes it
  // over-long, and so does a "\r" before the line feed, so the carriage return counts toward the
  // limit.
  const std::string longLine(std::size_t{1} << 20, 'a');
  const Case cases[] = {
      {"end of input", {"V"}, "", kGone, "? ", 0},
      {"go stops reading", {"V"}, "go\nhello\n", kGone, "? ", 0},
      {"go without a line feed", {"V"}, "go", kGone, "? ", 0},
      {"go with a carriage return", {"V"}, "Go\r\n", kGone, "? ", 0},
      {"the list", {"V"}, "?\n", kGone, "? " + kSentences + "? ", 0},
      {"the list, blanks around", {"V"}, "  ?\t\n", kGone, "? " + kSentences + "? ", 0},
      {"help and sentences",
       {"V"},
       "help\nsentences\n",
       kGone,
       "? " + kSentences + "? " + kSentences + "? ",
       0},
      {"Help is a sentence, and unknown", {"V"}, "Help\n", kGone, "? " + kUnknown + "? ", 0},
      {"reading goes on after an unknown sentence",
       {"V"},
       "hello there\n?\ngo\n",
       kGone,
       "? " + kUnknown + "? " + kSentences + "? ",
       0},
      {"empty lines are skipped", {"V"}, "\n\r\n\n", kGone, "? ? ? ? ", 0},
      {"a line of blanks is not skipped", {"V"}, " \t \n", kGone, "? " + kUnknown + "? ", 0},
      {"a line of exactly 1 MiB is read",
       {"V"},
       longLine + "\ngo\n",
       kGone,
       "? " + kUnknown + "? ",
       0},
      {"a line of more than 1 MiB ends the reading and fails",
       {"V"},
       longLine + "a\ngo\n",
       kGone,
       "? " + kTooLong,
       1},
      {"an over-long last line without a line feed",
       {"V"},
       "?\n" + longLine + "aaaa",
       kGone,
       "? " + kSentences + "? " + kTooLong,
       1},
      {"an over-long line of carriage return and line feed",
       {"V"},
       longLine + "\r\n",
       kGone,
       "? " + kTooLong,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No row here uses "M", so it is filled with an empty string.
    Outcome o = shell(fill(c.args, vault(), ""), c.in);
    EXPECT_EQ(o.out, c.out);
    // The sizes are compared first, and the content is reported with only its first 400 bytes, so
    // a failing row near the 1 MiB line does not flood the log.
    EXPECT_EQ(o.err.size(), c.err.size());
    EXPECT_TRUE(o.err == c.err) << o.err.substr(0, 400);
    EXPECT_EQ(o.status, c.status);
  }
}

// The greeting comes only when standard input is a character device; it names the vault
// path made absolute.
TEST_F(Shell, GreetingNamesTheAbsoluteVault) {
  // Each case pairs the argument as typed with the path the greeting must show: a relative name,
  // one with dot segments and a trailing slash, one using "~" (HOME is the temporary folder), and
  // an already absolute path.
  struct Greet {
    std::string vaultArg, shown;
  } cases[] = {
      {"vault", vault()},
      {"./vault/../vault/", vault()},
      {"~/vault", vault()},
      {vault(), vault()},
  };
  for (const Greet& g : cases) {
    SCOPED_TRACE(g.vaultArg);
    Command c;
    c.args = {g.vaultArg};
    c.env = {{"VASK_PASSPHRASE", "x"}, {"HOME", tmp.path()}};
    // /dev/null is a character device, so the greeting is shown, yet it gives end of input at once
    // and the shell leaves with kGone.
    c.inputFile = "/dev/null";
    c.dir = tmp.path();
    Outcome o = run(c);
    // The greeting, then a blank line and the first prompt; no sentence follows because the input
    // is already at its end.
    EXPECT_EQ(o.err, "vask — your event ledger.  vault: " + g.shown +
                         "\n\"?\" lists the sentences. \"go\" leaves.\n\n? ");
    EXPECT_EQ(o.out, kGone);
    EXPECT_EQ(o.status, 0);
  }
}

// "-c" with "write at" leaves a draft that dies with the command: four lines, status 1, and
// no object is added to the carrier.
TEST_F(Shell, OneSentenceCannotLeaveADraftWaiting) {
  // A real ledger named diary, made with the same passphrase that shell() puts in the environment,
  // so "-c" can open it.
  support::MakeVault(vault(), "correct horse", {"open a new ledger named diary"});
  // Counts regular files anywhere below the vault; an equal count before and after shows that the
  // unclosed draft added no file.
  auto files = [&] {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(vault())) {
      n += e.is_regular_file();
    }
    return n;
  };
  const std::size_t before = files();
  Outcome o = shell({vault(), "-c", "write at notes/today: hello"});
  // The draft's preview still goes to standard output even though the command fails.
  EXPECT_NE(o.out, "");  // the preview of the draft
  const std::string waiting =
      "the sentence was left waiting to be closed, and ended with this command.\n"
      "\"-c\" takes one sentence and that is all; the draft does not survive from one command "
      "to the next.\n"
      "Give both sentences in one session:\n"
      "  printf 'write at {address}: {text}\\nwrite\\n' | vask-shell VAULT\n";
  // ends_with leaves earlier standard error text free; the explanation must close the output.
  EXPECT_TRUE(o.err.ends_with(waiting)) << o.err;
  // The failure is told only by the explanation, never as a refused sentence.
  EXPECT_EQ(o.err.find("no — "), std::string::npos) << o.err;
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(files(), before);
}

// c.env stays empty, so no passphrase variable or file is given, and -c leaves no terminal to ask
// on.
TEST_F(Shell, PassphraseIsNeededInThePathMode) {
  Command c;
  c.args = {vault(), "-c", "go"};
  Outcome o = run(c);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "no — a passphrase is needed and there is no terminal to ask on; set "
            "VASK_PASSPHRASE_FILE\n");
  EXPECT_EQ(o.status, 1);

  // The file wins over the variable; an unreadable file fails before any sentence.
  c.env = {{"VASK_PASSPHRASE_FILE", tmp / "missing"}, {"VASK_PASSPHRASE", "x"}};
  o = run(c);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("no — ")) << o.err;
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace vask::e2e
