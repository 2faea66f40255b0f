// Hostile and unlucky input through the built vask-shell: names too long to keep a key under,
// destinations inside carriers, terminal controls in the words of a sentence, a making that is
// refused, bytes that are not UTF-8, passphrase files that are not files, seats and ledgers
// folders that mislead, and the passphrase left in the environment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/vault.h"

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "s3cret-Horse-Batt3ry";
const std::string kHexKey(64, 'a');  // a well-formed public key nobody holds

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every file and folder under the folder and its bytes, by relative path.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    files[rel] = e.is_directory() ? "/" : readAll(e.path());
  }
  return files;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Bytes that move the cursor, recolour or retitle a terminal, or ring it.
bool holdsControls(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
  }
  return false;
}

// One vault V with the ledger "home" and a note at notes/a, made once for the suite in this
// process at a low round count; the tests that change it make their own.
class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new TempDir();
    support::MakeVault(vaultOf(shared_->path()), kPass,
                       {"open a new ledger named home", "write at notes/a: hello", "write"});
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static std::string vaultOf(const std::string& dir) { return dir + "/V"; }
  static Command at(const std::string& dir, std::vector<std::string> args, std::string in = "") {
    Command c;
    c.args = std::move(args);
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", dir}};
    c.in = std::move(in);
    c.dir = dir;
    return c;
  }
  std::string dir() const { return shared_->path(); }
  std::string vault() const { return vaultOf(dir()); }
  std::string home() const { return vault() + "/ledgers/home"; }
  Outcome lines(const std::string& in) { return run(at(dir(), {vault()}, in)); }
  Outcome one(const std::string& sentence) { return run(at(dir(), {vault(), "-c", sentence})); }

  static TempDir* shared_;
};

TempDir* Hostile::shared_ = nullptr;

// An entrusting that would grow vask.json past what opening reads is refused before anything
// is written; a name at the bound is kept, and the ledger opens after both.
TEST_F(Hostile, EntrustingNeverOutgrowsTheDescriptor) {
  const std::string before = readAll(home() + "/vask.json");
  const auto carrierBefore = snapshot(home());
  Outcome o = one("entrust writing at notes to " + std::string(25000, 'n'));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(
      has(o.err, "no — a key is kept under a name of at most 256 bytes; this one has 25000\n"))
      << o.err;
  EXPECT_EQ(snapshot(home()), carrierBefore) << "nothing is written, not even the grant";

  o = one("entrust writing at notes to " + std::string(256, 'm'));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("entrusted. ")) << o.out;
  EXPECT_NE(readAll(home() + "/vask.json"), before);
  EXPECT_LE(fs::file_size(home() + "/vask.json"), 65536u);
  o = one("read notes");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "1 event at notes.\n")) << o.out;
}

// "carry {address} to", "carry the ledger to" and the bundle refuse a destination inside a
// carrier or the ledgers folder, through links too, before anything is made there.
TEST_F(Hostile, NothingIsCarriedIntoACarrier) {
  const std::string carrierDir = dir() + "/C";  // somebody's carrier outside the vault
  fs::create_directories(carrierDir + "/.vask");
  std::ofstream(carrierDir + "/vask.json") << "{}";
  fs::create_symlink(home(), dir() + "/link-to-home");
  const auto carrierBefore = snapshot(carrierDir);
  const auto vaultBefore = snapshot(vault());

  struct Case {
    std::string sentence;
    std::string shown;  // the destination as the refusal names it
    std::string where;  // "a carrier" or "the ledgers folder"
  };
  const std::string refs = home() + "/.vask/refs";
  const Case cases[] = {
      {"carry notes to " + refs, refs, "the ledgers folder"},
      {"carry notes to " + home(), home(), "the ledgers folder"},
      {"carry notes to " + vault() + "/ledgers/new", vault() + "/ledgers/new",
       "the ledgers folder"},
      {"carry notes to " + carrierDir + "/.vask/refs", carrierDir + "/.vask/refs", "a carrier"},
      {"carry notes to " + carrierDir + "/out/deeper", carrierDir + "/out/deeper", "a carrier"},
      {"carry notes to link-to-home/x", "link-to-home/x", "the ledgers folder"},
      {"carry the ledger to " + vault() + "/ledgers/copy", vault() + "/ledgers/copy",
       "the ledgers folder"},
      {"carry the ledger to " + carrierDir + "/berth", carrierDir + "/berth", "a carrier"},
  };
  for (const Case& c : cases) {
    Outcome o = one(c.sentence);
    EXPECT_EQ(o.status, 1) << c.sentence;
    EXPECT_TRUE(
        has(o.err, "no — " + c.shown + " is inside " + c.where + "; nothing is carried there\n"))
        << c.sentence << "\n"
        << o.err;
  }

  EXPECT_EQ(snapshot(vault()), vaultBefore);
  EXPECT_EQ(snapshot(carrierDir), carrierBefore);

  // The bundle goes to the working folder: not when that is inside a carrier.
  Outcome o = one("entrust reading notes to " + kHexKey);
  ASSERT_EQ(o.status, 0) << o.err;
  const auto afterOpening = snapshot(vault());
  for (const std::string& cwd : {home(), carrierDir}) {
    Command c = at(dir(), {vault(), "-c", "carry the bundle for " + kHexKey});
    c.dir = cwd;
    o = run(c);
    EXPECT_EQ(o.status, 1) << cwd;
    EXPECT_TRUE(has(o.err, "; nothing is carried there\n")) << o.err;
  }
  EXPECT_EQ(snapshot(vault()), afterOpening);
  EXPECT_EQ(snapshot(carrierDir), carrierBefore);
  o = one("see the ledger");
  EXPECT_TRUE(o.out.ends_with(" 1 head, all verified.\n")) << o.out << o.err;
}

// Terminal controls in the words of a sentence come back escaped in replies, notes and errors.
TEST_F(Hostile, WordsComeBackEscaped) {
  struct Case {
    std::string line;
    std::string want;  // on standard output or standard error
  };
  const Case cases[] = {
      {"read \x1b]0;PWNED\x07x", "there is nothing at \\x1b]0;PWNED\\x07x.\n"},
      {"write at \x1b[2J: y",
       "at \\x1b[2J, 1 bytes, under the authority of the ledger's own owner — nothing is "
       "recorded yet. \"write\" closes it.\n"},
      {"open the ledger \x1b[31mx\x08",
       "no — there is no ledger named \\x1b[31mx\\x08, and no seat by that name either\n"},
      {"carry the ledger to c\x1b[31m\x08\x08\x08\x08",
       "carried; a whole copy at c\\x1b[31m\\x08\\x08\\x08\\x08. The keys did not go"},
      {"carry the ledger to c\x1b[31m\x08\x08\x08\x08",
       "no — there is something at c\\x1b[31m\\x08\\x08\\x08\\x08; I will not write over it\n"},
      {"carry notes to \x1b[0m/\xe2\x80\xae/x", ""},  // a made folder: no controls come back
  };
  for (const Case& c : cases) {
    Outcome o = one(c.line);
    EXPECT_FALSE(holdsControls(o.out)) << c.line << "\n" << o.out;
    EXPECT_FALSE(holdsControls(o.err)) << c.line << "\n" << o.err;
    EXPECT_TRUE(has(o.out + o.err, c.want)) << c.line << "\n" << o.out << o.err;
  }
  // The same on the line surface, every sentence in one session.
  Outcome o = lines("read \x1b]0;PWNED\x07x\nwrite at \x1b[2J: y\nbring \x1b[5m to a\n");
  EXPECT_FALSE(holdsControls(o.out)) << o.out;
  EXPECT_FALSE(holdsControls(o.err)) << o.err;
}

// A refused "open a new ledger named" leaves no folder behind, so the only ledger stays the
// only one.
TEST_F(Hostile, ARefusedMakingLeavesNothing) {
  TempDir t;
  std::ofstream(t / "empty-pass").close();
  const std::string v = t / "V";
  fs::create_directories(v);
  auto withEmptyPassphrase = [&](const std::string& sentence) {
    Command c = at(t.path(), {v, "-c", sentence});
    c.env = {{"VASK_PASSPHRASE_FILE", t / "empty-pass"}, {"HOME", t.path()}};
    return run(c);
  };
  Outcome o = withEmptyPassphrase("open a new ledger named e");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "no — carrier: empty passphrase is not allowed\n");
  EXPECT_TRUE(fs::is_empty(v)) << "not even the ledgers folder";

  support::MakeVault(v, kPass, {"open a new ledger named home"});
  o = withEmptyPassphrase("open a new ledger named e");
  EXPECT_EQ(o.status, 1);
  EXPECT_FALSE(fs::exists(v + "/ledgers/e"));
  o = run(at(t.path(), {v, "-c", "see the ledger"}));
  EXPECT_EQ(o.out, "1 event, 1 head, all verified.\n") << o.err;
}

// An address that is not UTF-8 is refused in the program's words, before any encoder.
TEST_F(Hostile, AddressesThatAreNotUTF8AreRefusedInOurWords) {
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"write at notes/\xff: x", "no — the address is not valid UTF-8\n"},
      {"write at notes/caf\xe9: x", "no — the address is not valid UTF-8\n"},
      {"bring x to notes/\xc3", "no — the address is not valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    Outcome o = one(c.line);
    EXPECT_EQ(o.status, 1) << c.line;
    EXPECT_TRUE(has(o.err, c.want)) << c.line << "\n" << o.err;
    EXPECT_FALSE(has(o.err, "json")) << o.err;
  }
}

// A note in Latin-1 (not UTF-8) is written as the bytes typed and read back with each invalid
// byte shown as \ufffd, in one session and in the next.
TEST_F(Hostile, ALatin1NoteIsWrittenAndReadBackEscaped) {
  Outcome o = lines("write at latin/cafe: caf\xe9 cr\xe8me \xff\nwrite\nread latin\n");
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out,
                  "at latin/cafe, 12 bytes, under the authority of the ledger's own owner — "
                  "nothing is recorded yet. \"write\" closes it.\nwritten. "))
      << o.out;
  EXPECT_TRUE(has(o.out, "): caf\\ufffd cr\\ufffdme \\ufffd\n1 event at latin.\n")) << o.out;
  EXPECT_FALSE(has(o.err, "no — ")) << o.err;

  o = one("read latin/cafe");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("— latin/cafe (")) << o.out;
  EXPECT_TRUE(o.out.ends_with("): caf\\ufffd cr\\ufffdme \\ufffd\n1 event at latin/cafe.\n"))
      << o.out;
}

// The passphrase file may be a pipe: one handed over by a process substitution as
// /dev/fd/N, or a named pipe with a writer. A named pipe nobody writes to is refused once the
// wait is over, and what can never hold a passphrase is refused at once.
TEST_F(Hostile, APassphraseFromAPipe) {
  TempDir t;
  // A vault of its own, made by the program at its own round count.
  const std::string v = vaultOf(t.path());
  ASSERT_EQ(run(at(t.path(), {v, "-c", "open a new ledger named home"})).status, 0);
  auto through = [&](const std::string& script, std::map<std::string, std::string> env) {
    Command c = at(t.path(), {"-c", script});
    c.program = "/bin/bash";
    c.env = std::move(env);
    c.env["HOME"] = t.path();
    c.env["SHELL_BIN"] = kShell;
    c.env["V"] = v;
    c.timeoutSeconds = 60;
    return run(c);
  };
  const std::string see = "\"$SHELL_BIN\" \"$V\" -c 'see the ledgers'";
  const std::string opened = "— home · anchor ";

  Outcome o = through("VASK_PASSPHRASE_FILE=<(printf '%s\\n' \"$P\") " + see, {{"P", kPass}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(opened)) << o.out;
  EXPECT_FALSE(has(o.out, "shut")) << o.out;

  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  o = through("printf '%s\\n' \"$P\" > \"$F\" & VASK_PASSPHRASE_FILE=\"$F\" " + see,
              {{"P", kPass}, {"F", t / "fifo"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with(opened)) << o.out;
  EXPECT_FALSE(has(o.out, "shut")) << o.out;

  // A wrong passphrase from a pipe is a wrong passphrase, not a hang or a file error.
  o = through("VASK_PASSPHRASE_FILE=<(echo wrong) " + see, {});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(has(o.out, "shut (carrier: wrong passphrase")) << o.out;

  // Nobody writes: refused after the wait, with the reason.
  Command c = at(t.path(), {v, "-c", "see the ledger"});
  c.env = {{"VASK_PASSPHRASE_FILE", t / "fifo"}, {"HOME", t.path()}};
  c.timeoutSeconds = 40;
  o = run(c);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "no — the passphrase file " + (t / "fifo") +
                       " gave nothing to read within 10 seconds\n");
  EXPECT_GE(o.ms, 9000);

  fs::create_directories(t / "folder");
  const std::pair<std::string, std::string> never[] = {{"/dev/null", "a device"},
                                                       {t / "folder", "a folder"}};
  for (const auto& [path, what] : never) {
    c.env = {{"VASK_PASSPHRASE_FILE", path}, {"HOME", t.path()}};
    o = run(c);
    EXPECT_EQ(o.status, 1) << path;
    EXPECT_EQ(o.err, "no — the passphrase file " + path + " is " + what +
                         "; I read a passphrase only from a file or a pipe\n");
  }
}

// Replies that named the wrong cause now name the real one.
TEST_F(Hostile, RepliesNameTheRealCause) {
  TempDir t;
  const std::string v = t / "V", m = t / "M";
  fs::create_directories(m);
  auto in = [&](std::vector<std::string> args, std::string cwd = "") {
    Command c = at(t.path(), {v, "-mount", m});
    c.args.insert(c.args.end(), args.begin(), args.end());
    if (!cwd.empty()) c.dir = cwd;
    return run(c);
  };
  support::MakeVault(v, kPass,
                     {"open a new ledger named home", "carry the ledger to " + m + "/z-home"}, m);

  // A berth of another ledger that sorts first no longer hides this ledger's own.
  fs::create_directories(m + "/a-other");
  std::ofstream(m + "/a-other/seat.json") << R"({"kind":"berth"})";
  std::ofstream(m + "/a-other/vask.json") << R"({"anchor":")" + std::string(64, '0') + R"("})";
  Outcome o = in({"-c", "bring the returned ledger"});
  EXPECT_EQ(o.out, "0 events new from them, 0 from us; all accepted. 1 head.\n") << o.err;

  // Berths whose vask.json is missing or damaged are not "another ledger".
  fs::rename(m + "/z-home", t / "away");
  fs::create_directories(m + "/b-missing");
  std::ofstream(m + "/b-missing/seat.json") << R"({"kind":"berth"})";
  fs::create_directories(m + "/c-damaged");
  std::ofstream(m + "/c-damaged/seat.json") << R"({"kind":"berth"})";
  std::ofstream(m + "/c-damaged/vask.json") << "{not json";
  fs::remove_all(m + "/a-other");
  o = in({"-c", "bring the returned ledger"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "(opened the ledger home)\n"
            "(seat b-missing: its vask.json is missing; I cannot tell whose berth it is)\n"
            "(seat c-damaged: its vask.json is damaged or unreadable; I cannot tell whose "
            "berth it is)\n"
            "no — no berth of this ledger is among the seats\n");

  // A seats folder holding only a link to the berth is a seats folder; the link is named.
  fs::remove_all(m);
  fs::create_directories(m);
  fs::create_directory_symlink(t / "away", m + "/stick");
  o = in({"-c", "bring the returned ledger"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "(opened the ledger home)\n"
            "(stick in the seats folder is a link, not a seat; I do not follow it)\n"
            "no — no berth of this ledger is among the seats\n");

  // A link in the ledgers folder is not a second ledger.
  fs::create_directory_symlink(v + "/ledgers/home", v + "/ledgers/alias");
  o = in({"-c", "see the ledger"});
  EXPECT_EQ(o.out, "1 event, 1 head, all verified.\n") << o.err;
  o = in({"-c", "open the ledger alias"});
  EXPECT_EQ(o.err,
            "no — alias in the ledgers folder is a link, not a ledger; I do not follow it\n");

  // A bundle that cannot be made in a working folder that is gone does not "already exist".
  ASSERT_EQ(in({"-c", "entrust reading notes to " + kHexKey}).status, 0);
  ASSERT_EQ(run(at(t.path(), {v}, "write at notes/x: y\nwrite\n")).status, 0);
  Command gone = at(t.path(), {"-c", "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"",
                               kShell, v, "-c", "carry the bundle for " + kHexKey});
  gone.program = "/bin/sh";
  o = run(gone);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(has(o.err, "no — the working folder is gone; vask-bundle-")) << o.err;
  EXPECT_FALSE(has(o.err, "already exists")) << o.err;
}

// Once read, the passphrase is gone from the environment: a file brought from
// /proc/self/environ does not hold it.
TEST_F(Hostile, ThePassphraseLeavesTheEnvironment) {
  TempDir lib;
  Command c = at(dir(), {"-library", lib.path(), vault()},
                 "bring /proc/self/environ to env\ncarry env to " + (lib / "out") + "\n");
  Outcome o = run(c);
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(has(o.out, "brought it, checked it, wrote it.")) << o.out;
  bool seen = false;
  for (const auto& [name, bytes] : snapshot(lib.path())) {
    if (bytes.find("HOME=") != std::string::npos) seen = true;
    EXPECT_FALSE(has(bytes, kPass)) << name;
    EXPECT_FALSE(has(bytes, "VASK_PASSPHRASE")) << name;
  }
  EXPECT_TRUE(seen) << "the environment was brought and carried out";
}

}  // namespace
}  // namespace vask::e2e
