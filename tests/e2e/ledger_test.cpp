// Keeping a real ledger through the built vask-shell: making, opening, writing in two
// sentences, reading, seeing, leaving and coming back; the passphrase's sources; a carrier
// that another program changes while a session has it open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/pty.h"
#include "support/vault.h"

extern char** environ;

namespace vask::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPass = "s3cret-Horse-Batt3ry";
const std::string kGone = "gone. The ledger is closed, everything where it was.\n";
const std::string kPreviewTail =
    " bytes, under the authority of the ledger's own owner — nothing is recorded yet. "
    "\"write\" closes it.\n";

// Every file under the folder and its bytes, by relative path.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  if (!fs::exists(dir)) return files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      files[rel + "/"] = "";
      continue;
    }
    std::ifstream f(e.path(), std::ios::binary);
    files[rel] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return files;
}

// The 64-digit ID at the end of a "written. " or "its anchor is" reply line.
std::string lastID(const std::string& text, const std::string& before) {
  std::smatch m;
  std::regex re(before + "([0-9a-f]{64})");
  if (!std::regex_search(text, m, re)) return "";
  return m[1];
}

class Ledgers : public ::testing::Test {
 protected:
  Ledgers() { fs::create_directory(vault()); }
  std::string vault() const { return tmp / "v"; }
  Command command(std::vector<std::string> args, std::string in = "") const {
    Command c;
    c.args = std::move(args);
    c.env = {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}};
    c.in = std::move(in);
    c.dir = tmp.path();
    return c;
  }
  // The shell on the vault with lines on standard input.
  Outcome lines(const std::string& in) { return run(command({vault()}, in)); }
  // The shell on the vault with one sentence.
  Outcome one(const std::string& sentence) { return run(command({vault(), "-c", sentence})); }
  // A vault with the ledger "home" holding one note at notes/today, made in this process at a
  // low round count.
  std::string makeHome() {
    return lastID(support::MakeVault(
                      vault(), kPass,
                      {"open a new ledger named home", "write at notes/today: hello", "write"}),
                  "written\\. ");
  }
  // The same vault made by the program itself, at its own round count: for the tests of the
  // passphrase.
  std::string makeHomeAtFullCost() {
    Outcome o = lines("open a new ledger named home\nwrite at notes/today: hello\nwrite\n");
    EXPECT_EQ(o.status, 0) << o.err;
    return lastID(o.out, "written\\. ");
  }
  TempDir tmp;
};

TEST_F(Ledgers, TheEverydayRoad) {
  // Through a relative vault path, as a person types it.
  Command c = command({"./v"},
                      "open a new ledger named home\nwrite at notes/today: hello\nwrite\n"
                      "read notes\nsee the ledger\nsee the ledgers\ngo\n");
  Outcome o = run(c);
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string anchor = lastID(o.out, "its anchor is ");
  const std::string id = lastID(o.out, "written\\. ");
  ASSERT_EQ(anchor.size(), 64u) << o.out;
  ASSERT_EQ(id.size(), 64u) << o.out;
  EXPECT_EQ(o.out, "a new ledger is open; its anchor is " + anchor +
                       ".\n"
                       "at notes/today, 5" +
                       kPreviewTail + "written. " + id +
                       "\n"
                       "— notes/today (" +
                       id.substr(0, 8) +
                       "): hello\n"
                       "1 event at notes.\n"
                       "2 events, 1 head, all verified.\n"
                       "— home · anchor " +
                       anchor.substr(0, 8) +
                       " · 2 events · 1 head · warm\n"
                       "the names belong to this house; the identity is the anchor.\n" +
                       kGone);
  EXPECT_EQ(o.err, "? ? ? ? ? ? ? ");

  // Later, one sentence finds the note; the ledger is opened on demand, with a note.
  o = one("read notes");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "— notes/today (" + id.substr(0, 8) + "): hello\n1 event at notes.\n");
  EXPECT_EQ(o.err, "(opened the ledger home)\n");

  // The genesis is the whole line that made the ledger.
  o = one("read vask");
  EXPECT_EQ(o.out, "— vask (" + anchor.substr(0, 8) +
                       "): open a new ledger named home\n1 event at vask.\n");

  // Nothing in the vault holds the passphrase in the clear, and no output shows it.
  for (const auto& [name, bytes] : snapshot(vault())) {
    EXPECT_EQ(bytes.find(kPass), std::string::npos) << name;
  }
}

TEST_F(Ledgers, OneSentenceLeavesNoDraftBehind) {
  makeHome();
  auto before = snapshot(vault());
  Outcome o = one("write at notes/x: never");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "at notes/x, 5" + kPreviewTail);
  EXPECT_EQ(o.err,
            "(opened the ledger home)\n"
            "the sentence was left waiting to be closed, and ended with this command.\n"
            "\"-c\" takes one sentence and that is all; the draft does not survive from one "
            "command to the next.\n"
            "Give both sentences in one session:\n"
            "  printf 'write at {address}: {text}\\nwrite\\n' | vask-shell VAULT\n");
  EXPECT_EQ(snapshot(vault()), before);
  o = one("write");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "no — no sentence is waiting to be closed\n");
}

TEST_F(Ledgers, NothingToActOn) {
  struct Case {
    std::string sentence, out, err;
    int status;
  } cases[] = {
      {"write at a: b", "", "no — there is no ledger; first \"open a new ledger named <name>\"\n",
       1},
      {"read notes", "", "no — there is no ledger; first \"open a new ledger named <name>\"\n", 1},
      {"see the ledger", "", "no — there is no ledger; first \"open a new ledger named <name>\"\n",
       1},
      {"see the ledgers", "there is no ledger.\n", "", 0},
      {"write", "", "no — no sentence is waiting to be closed\n", 1},
      {"open the ledger home", "",
       "no — there is no ledger named home, and no seat by that name either\n", 1},
      {"see the grants", "", "no — there is no ledger; first \"open a new ledger named <name>\"\n",
       1},
  };
  for (const Case& c : cases) {
    Outcome o = one(c.sentence);
    EXPECT_EQ(o.out, c.out) << c.sentence;
    EXPECT_EQ(o.err, c.err) << c.sentence;
    EXPECT_EQ(o.status, c.status) << c.sentence;
  }
  EXPECT_EQ(snapshot(vault()), (std::map<std::string, std::string>{}));
}

TEST_F(Ledgers, MakingRefusesAndChangesNothing) {
  makeHome();
  auto before = snapshot(vault());
  struct Case {
    std::string sentence, err;
  } cases[] = {
      {"open a new ledger named home", "no — a ledger named home already exists; open that one\n"},
      {"open a new ledger named a/b", "no — \"a/b\" cannot be a ledger name\n"},
      {"open a new ledger named ..\\x", "no — \"..\\\\x\" cannot be a ledger name\n"},
      {"open a new ledger named ..", "no — \"..\" cannot be a ledger name\n"},
      {"open the ledger ../v/ledgers/home",
       "no — there is no ledger named ../v/ledgers/home, and no seat by that name either\n"},
  };
  for (const Case& c : cases) {
    Outcome o = one(c.sentence);
    EXPECT_EQ(o.out, "") << c.sentence;
    EXPECT_EQ(o.err, c.err) << c.sentence;
    EXPECT_EQ(o.status, 1) << c.sentence;
  }
  EXPECT_EQ(snapshot(vault()), before);

  // A second ledger makes "read" ask which one.
  Outcome o = one("open a new ledger named work");
  EXPECT_EQ(o.status, 0);
  o = one("read notes");
  EXPECT_EQ(o.err, "no — there is more than one ledger; first \"open the ledger <name>\"\n");
  o = lines("open the ledger home\nopen the ledger home\nread notes/today\n");
  EXPECT_EQ(o.out.substr(0, o.out.find("— notes")),
            "opened; I am standing at the head of the chain. 2 events, 1 head.\n"
            "opened; I am standing at the head of the chain. 2 events, 1 head.\n");
  EXPECT_TRUE(o.out.ends_with("1 event at notes/today.\n" + kGone)) << o.out;
}

TEST_F(Ledgers, WrongPassphraseAndDamagedCarriers) {
  makeHomeAtFullCost();
  auto before = snapshot(vault());
  Command c = command({vault(), "-c", "read notes"});
  c.env["VASK_PASSPHRASE"] = "not it";
  Outcome o = run(c);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "no — carrier: wrong passphrase or tampered descriptor\n");
  c.args = {vault(), "-c", "see the ledgers"};
  o = run(c);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "— home: shut (carrier: wrong passphrase or tampered descriptor)\n"
            "the names belong to this house; the identity is the anchor.\n");
  EXPECT_EQ(snapshot(vault()), before);

  // A folder that is no carrier is shut; a carrier whose objects were damaged is unreadable.
  fs::create_directories(vault() + "/ledgers/empty");
  fs::copy(vault() + "/ledgers/home", vault() + "/ledgers/torn", fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(vault() + "/ledgers/torn/.vask/objects")) {
    if (e.is_regular_file()) fs::resize_file(e.path(), 10);
  }
  before = snapshot(vault());
  o = one("see the ledgers");
  EXPECT_EQ(o.status, 0);
  std::string first = o.out.substr(0, o.out.find('\n') + 1);
  // An empty folder is what a killed making of an older run left: said so, with its remedy.
  EXPECT_EQ(first,
            "— empty: an interrupted making, not a ledger; \"open a new ledger named empty\" "
            "clears it and makes the ledger afresh\n")
      << o.out;
  const std::string listed = o.out;
  o = one("open the ledger torn");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("no — genesis unreadable: ")) << o.err;
  // The listing says which object and why, as the opening does.
  const std::string why =
      o.err.substr(std::string("no — ").size(), o.err.size() - std::string("no — \n").size());
  EXPECT_TRUE(
      listed.ends_with(" · 2 events · 1 head · warm\n"
                       "— torn: unreadable (" +
                       why +
                       ")\n"
                       "the names belong to this house; the identity is the anchor.\n"))
      << listed;
  o = one("open the ledger empty");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("no — carrier: ")) << o.err;
  EXPECT_EQ(snapshot(vault()), before);
}

TEST_F(Ledgers, PassphraseSourcesInTheirOrder) {
  makeHomeAtFullCost();
  const std::string file = tmp / "pass";
  std::ofstream(file) << kPass << "\r\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string err;
    int status;
  } cases[] = {
      {"the file wins over the variable",
       {{"VASK_PASSPHRASE_FILE", file}, {"VASK_PASSPHRASE", "wrong"}},
       "(opened the ledger home)\n",
       0},
      {"the variable alone", {{"VASK_PASSPHRASE", kPass}}, "(opened the ledger home)\n", 0},
      {"a wrong file is not saved by a right variable",
       {{"VASK_PASSPHRASE_FILE", tmp / "v/ledgers/home/vask.json"}, {"VASK_PASSPHRASE", kPass}},
       "no — carrier: wrong passphrase or tampered descriptor\n",
       1},
  };
  for (const Case& k : cases) {
    Command c = command({vault(), "-c", "see the ledger"});
    c.env = k.env;
    Outcome o = run(c);
    EXPECT_EQ(o.err, k.err) << k.what;
    EXPECT_EQ(o.status, k.status) << k.what;
    EXPECT_EQ(o.out, k.status == 0 ? "2 events, 1 head, all verified.\n" : "") << k.what;
    EXPECT_EQ(o.out.find(kPass), std::string::npos) << k.what;
    EXPECT_EQ(o.err.find(kPass), std::string::npos) << k.what;
  }
  // The file is only read.
  std::ifstream f(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), kPass + "\r\n");
}

TEST_F(Ledgers, WritingOnTheLineSurface) {
  makeHome();
  auto before = snapshot(vault());
  // A draft that cannot become an event stays waiting; nothing reaches the carrier.
  Outcome o = lines("write at vask/x: core\nwrite\nwrite\nsee the ledger\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "at vask/x, 4" + kPreviewTail + "2 events, 1 head, all verified.\n" + kGone);
  const std::string refused = "no — event: bad shape: address \"vask\" is core territory\n";
  EXPECT_EQ(o.err, "? (opened the ledger home)\n? " + refused + "? " + refused + "? ? ");
  EXPECT_EQ(snapshot(vault()), before);

  // A later "write at" replaces the draft; an empty text is an empty payload.
  o = lines("write at a: first\nwrite at a: second\nwrite\nwrite at e:\nwrite\nread a\nread e\n");
  EXPECT_EQ(o.status, 0) << o.err;
  std::smatch m;
  std::string out = o.out;
  std::regex re("written\\. ([0-9a-f]{64})\n");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[1]);
  }
  ASSERT_EQ(ids.size(), 2u) << out;
  EXPECT_EQ(out, "at a, 5" + kPreviewTail + "at a, 6" + kPreviewTail + "written. " + ids[0] +
                     "\nat e, 0" + kPreviewTail + "written. " + ids[1] + "\n— a (" +
                     ids[0].substr(0, 8) + "): second\n1 event at a.\n— e (" + ids[1].substr(0, 8) +
                     "): «note»\n1 event at e.\n" + kGone);
}

TEST_F(Ledgers, GoClosesAndAnotherSessionReopens) {
  makeHome();
  Outcome o = lines("see the ledger\ngo\nsee the ledger\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "2 events, 1 head, all verified.\n" + kGone);  // "go" ends the reading
  EXPECT_EQ(o.err, "? (opened the ledger home)\n? ");
  o = run(command({vault(), "-plain"}, "see the ledger\n"));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "2 events, 1 head, all verified.\n" + kGone);
  EXPECT_EQ(o.err, "? (opened the ledger home)\n? ");
}

TEST_F(Ledgers, PersianLedgersFolder) {
  makeHome();
  fs::rename(vault() + "/ledgers", vault() + "/دفترها");
  Outcome o = one("read notes");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("): hello\n1 event at notes.\n")) << o.out;
  o = one("open a new ledger named second");
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(fs::is_directory(vault() + "/دفترها/second"));
  EXPECT_FALSE(fs::exists(vault() + "/ledgers"));
}

// A vask-shell whose standard input the test feeds line by line.
class Live {
 public:
  explicit Live(const Command& c) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::vector<std::string> env;
    for (const auto& [k, v] : c.env) env.push_back(k + "=" + v);
    env.push_back(std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
      if (!c.dir.empty() && ::chdir(c.dir.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv{const_cast<char*>(c.program.c_str())};
      for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(c.program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Live() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  void say(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Standard output up to and including the next line feed (empty after 60 s or at its end).
  std::string replyLine() {
    for (;;) {
      if (auto nl = out.find('\n', taken_); nl != std::string::npos) {
        std::string line = out.substr(taken_, nl + 1 - taken_);
        taken_ = nl + 1;
        return line;
      }
      if (!pump(60000)) return "";
    }
  }
  // Closes standard input and reads both streams to their end; returns the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    while (pump(60000)) {
    }
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string out, err;

 private:
  // Reads what either stream has; false when both ended or nothing came in time.
  bool pump(int ms) {
    pollfd p[2];
    int fds[2] = {out_, err_};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!ended_[i]) p[n++] = {fds[i], POLLIN, 0};
    }
    if (n == 0 || ::poll(p, n, ms) <= 0) return false;
    for (nfds_t k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int i = p[k].fd == out_ ? 0 : 1;
      char buf[4096];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out : err).append(buf, static_cast<std::size_t>(got));
      } else {
        ended_[i] = true;
      }
    }
    return true;
  }
  bool ended_[2] = {false, false};
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::size_t taken_ = 0;
  int status_ = -1;
};

TEST_F(Ledgers, AnotherProgramWritesWhileTheSessionIsOpen) {
  makeHome();
  Live session(command({vault()}));
  session.say("open the ledger home");
  EXPECT_EQ(session.replyLine(),
            "opened; I am standing at the head of the chain. 2 events, 1 head.\n");

  // A second program adds a signed event and moves "main".
  Outcome other = lines("write at notes/elsewhere: meanwhile\nwrite\n");
  ASSERT_EQ(other.status, 0) << other.err;

  // The open session sees it, writes after it, and closes cleanly: the carrier holds more
  // than the session did, and nothing the session held is gone.
  session.say("read notes");
  session.say("write at notes/here: after");
  session.say("write");
  session.say("see the ledger");
  session.say("go");
  EXPECT_EQ(session.finish(), 0);
  EXPECT_EQ(session.err, "? ? ? ? ? ? ");
  EXPECT_NE(session.out.find("2 events at notes.\n"), std::string::npos) << session.out;
  EXPECT_NE(session.out.find("): meanwhile\n"), std::string::npos) << session.out;
  EXPECT_TRUE(session.out.ends_with("4 events, 1 head, all verified.\n" + kGone)) << session.out;
}

// A close that fails says so, is never followed by "everything where it was", and makes the
// exit status 1, on the line surface and with -c alike.
TEST_F(Ledgers, AFailedCloseEndsInFailure) {
  makeHome();
  Live session(command({vault()}));
  session.say("open the ledger home");
  EXPECT_EQ(session.replyLine(),
            "opened; I am standing at the head of the chain. 2 events, 1 head.\n");
  fs::remove_all(vault() + "/ledgers/home/.vask/objects");
  session.say("go");
  EXPECT_EQ(session.finish(), 1);
  EXPECT_TRUE(session.err.starts_with("? ? no — genesis unreadable: ")) << session.err;
  EXPECT_EQ(session.out.find("everything where it was"), std::string::npos) << session.out;
}

// Without any terminal (a service, a scheduled job): standard input and output are
// character devices, but no terminal; the line surface serves, not the screen.
TEST_F(Ledgers, NoTerminalAtAllIsNoTerminal) {
  makeHome();
  Command c = command({"-c", "\"$0\" \"$1\" </dev/null >/dev/null", kShell, vault()});
  c.program = "/bin/sh";
  Outcome o = run(c);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.err.ends_with("\n? ")) << o.err;  // the greeting, then one prompt
  EXPECT_EQ(o.err.find("stty"), std::string::npos) << o.err;
}

// A write that could not be stored is not seen: the session is as it was before it, and the
// waiting draft is recorded once when "write" is said again. The failure is injected at the
// first atomic write (the event's object) or the second ("main" moving to it).
TEST_F(Ledgers, AWriteThatWasNotStoredIsNotSeen) {
  for (const std::string at : {"rename:1", "fsync:2"}) {
    SCOPED_TRACE(at);
    fs::remove_all(vault());
    fs::create_directory(vault());
    makeHome();
    Command c = command({vault()},
                        "open the ledger home\nwrite at notes/b: again\nwrite\nread notes\n"
                        "see the ledger\nwrite\nsee the ledger\n");
    c.env["VASK_TEST_FAIL_AT"] = at;
    Outcome o = run(c);
    EXPECT_EQ(o.status, 0) << o.err;
    std::string step = at.substr(0, at.find(':'));
    EXPECT_NE(o.err.find("no — " + step + ": Input/output error\n"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("1 event at notes.\n2 events, 1 head, all verified.\nwritten. "),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("3 events, 1 head, all verified.\n"), std::string::npos) << o.out;
    // Opened again: one copy of the note, and nothing left over to name.
    Outcome again = lines("read notes/b\nsee the ledger\n");
    EXPECT_EQ(again.err, "? (opened the ledger home)\n? ? ");
    EXPECT_NE(again.out.find("1 event at notes/b.\n3 events, 1 head, all verified.\n"),
              std::string::npos)
        << again.out;
  }
}

// Several sessions write to one ledger at once, three rounds of three sessions of ten notes:
// every note answered "written." is there afterwards, and every session closes cleanly.
TEST_F(Ledgers, SessionsWritingAtOnceLoseNothing) {
  makeHome();
  constexpr int kRounds = 3, kSessions = 3, kNotes = 10;
  std::vector<std::string> written;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<Outcome>> runs;
    for (int k = 0; k < kSessions; ++k) {
      std::string in;
      for (int n = 0; n < kNotes; ++n) {
        std::string tag = std::to_string(round) + "-" + std::to_string(k) + "-" + std::to_string(n);
        in += "write at c/" + tag + ": note " + tag + "\nwrite\n";
      }
      runs.push_back(std::async(std::launch::async, [this, in] { return lines(in); }));
    }
    for (auto& r : runs) {
      Outcome o = r.get();
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err.find("no — "), std::string::npos) << o.err;
      EXPECT_TRUE(o.out.ends_with(kGone)) << o.out;
      std::regex re("written\\. ([0-9a-f]{64})");
      for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), re);
           it != std::sregex_iterator(); ++it) {
        written.push_back((*it)[1].str().substr(0, 8));
      }
    }
  }
  EXPECT_EQ(written.size(), static_cast<std::size_t>(kRounds * kSessions * kNotes));
  Outcome after = lines("read c\nsee the ledger\n");
  EXPECT_EQ(after.status, 0) << after.err;
  for (const std::string& id : written) {
    EXPECT_NE(after.out.find("(" + id + ")"), std::string::npos) << "lost: " << id;
  }
  EXPECT_NE(after.out.find(std::to_string(kRounds * kSessions * kNotes) + " events at c.\n" +
                           std::to_string(2 + kRounds * kSessions * kNotes) +
                           " events, 1 head, all verified.\n"),
            std::string::npos)
      << after.out;
}

// Count of non-overlapping occurrences of `what` in `text`.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// A refused write leaves nothing recorded, now or at the next opening, and a retry records
// the note once. A failed folder flush is injected at each of the write's flushes in turn,
// among them the one after "main" has moved to the new event.
TEST_F(Ledgers, ARefusedWriteIsNotRecordedAndARetryRecordsOnce) {
  for (int n = 1; n <= 3; ++n) {
    const std::string at = "syncdir:" + std::to_string(n);
    SCOPED_TRACE(at);
    fs::remove_all(vault() + "/ledgers");
    makeHome();
    Command c = command({vault()},
                        "write at notes/a: hello\nwrite\nread notes/a\nwrite\nread notes/a\ngo\n");
    c.env["VASK_TEST_FAIL_AT"] = at;
    Outcome o = run(c);
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.err.find("no — syncdir: Input/output error\n") != std::string::npos) {
      // Refused: "read" finds nothing, the second "write" records the waiting draft once.
      EXPECT_NE(o.out.find("there is nothing at notes/a.\nwritten. "), std::string::npos) << o.out;
    }
    EXPECT_EQ(occurrences(o.out, "written. "), 1u) << o.out;
    EXPECT_TRUE(o.out.ends_with("1 event at notes/a.\n" + kGone)) << o.out;
    Outcome again = lines("read notes/a\nsee the ledger\n");
    EXPECT_EQ(again.err, "? (opened the ledger home)\n? ? ");
    EXPECT_NE(again.out.find("1 event at notes/a.\n3 events, 1 head, all verified.\n"),
              std::string::npos)
        << again.out;
  }
}

// Where the disk confirms neither the write nor its undoing, the reply says that the event
// may be recorded, the draft is gone (it is never recorded twice), and the ledger takes no
// more writes until it is opened again. Opened again, the ledger holds the note at most once.
TEST_F(Ledgers, AWriteTheDiskCannotConfirmIsNeverRecordedTwice) {
  const std::string unsure =
      "no — the event may be recorded, but the disk did not confirm it: syncdir: Input/output "
      "error; the next opening of the ledger shows whether it is there\n";
  int unsureSeen = 0;
  for (int n = 1; n <= 3; ++n) {
    const std::string at = "syncdir:" + std::to_string(n) + ",syncdir:" + std::to_string(n + 1);
    SCOPED_TRACE(at);
    fs::remove_all(vault() + "/ledgers");
    makeHome();
    Command c = command({vault()},
                        "write at notes/a: hello\nwrite\nwrite\nwrite at notes/b: more\nwrite\n");
    c.env["VASK_TEST_FAIL_AT"] = at;
    Outcome o = run(c);
    if (o.err.find(unsure) != std::string::npos) {
      ++unsureSeen;
      EXPECT_NE(o.err.find(unsure + "? no — no sentence is waiting to be closed\n"),
                std::string::npos)
          << o.err;
      EXPECT_NE(o.err.find("? no — the disk did not confirm an earlier write to the ledger home "
                           "(syncdir: Input/output error); nothing more is written to it until "
                           "it is opened again\n"),
                std::string::npos)
          << o.err;
      EXPECT_EQ(occurrences(o.out, "written. "), 0u) << o.out;
    }
    Outcome again = lines("read notes/a\nsee the ledger\nwrite at notes/c: after\nwrite\n");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.find("2 events at notes/a."), std::string::npos) << again.out;
    EXPECT_NE(again.out.find(", 1 head, all verified.\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("written. "), std::string::npos) << again.out;
  }
  EXPECT_GT(unsureSeen, 0);
}

// "entrust writing" makes a key and a grant under one hold of the lock: a refusal at any of
// its file replacements leaves neither a grant nor a key behind, and saying it again makes
// one grant.
TEST_F(Ledgers, ARefusedEntrustingLeavesNoGrantAndNoKey) {
  for (int n = 1; n <= 4; ++n) {
    const std::string at = "rename:" + std::to_string(n);
    SCOPED_TRACE(at);
    fs::remove_all(vault() + "/ledgers");
    makeHome();
    Command c = command({vault(), "-c", "entrust writing at notes to bert"});
    c.env["VASK_TEST_FAIL_AT"] = at;
    Outcome o = run(c);
    if (o.status != 0) {
      EXPECT_NE(o.err.find("no — rename: Input/output error\n"), std::string::npos) << o.err;
      Outcome seen = one("see the grants");
      EXPECT_EQ(seen.out, "nothing entrusted, nothing opened to anyone.\n");
      Outcome bundle = one("carry the bundle for bert");
      EXPECT_NE(bundle.err.find("\"bert\" is neither a key at hand nor a well-formed public key"),
                std::string::npos)
          << bundle.err;
      Outcome retry = one("entrust writing at notes to bert");
      EXPECT_EQ(retry.status, 0) << retry.err;
    }
    Outcome seen = one("see the grants");
    EXPECT_NE(seen.out.find("1 covenant alive.\n"), std::string::npos) << seen.out;
    EXPECT_EQ(occurrences(seen.out, "— a grant to write "), 1u) << seen.out;
  }
}

// A write killed after its event was stored and before "main" moved is found at the next
// opening and continues "main": the next write leaves one head.
TEST_F(Ledgers, AKilledWriteContinuesMain) {
  makeHome();
  Command c = command({vault()}, "write at notes/k: killed\nwrite\n");
  c.env["VASK_TEST_KILL_AT"] = "rename:2";
  Outcome killed = run(c);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
  Outcome o = lines("write at notes/n: next\nwrite\nread notes\nsee the ledger\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("(named 1 event stored here but not named: an interrupted run, or a copy "
                       "brought by a sync)\n"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("3 events at notes.\n4 events, 1 head, all verified.\n"), std::string::npos)
      << o.out;
}

// Reading never waits for a writer: with another process holding the ledger's lock and a
// temporary file lying in the carrier, a reading sentence answers without a word about
// leftovers, and leaves them for a later opening.
TEST_F(Ledgers, ReadingDoesNotWaitForAWriter) {
  makeHome();
  const std::string dir = vault() + "/ledgers/home";
  std::ofstream(dir + "/.vask/refs/.vask-tmp-inflight") << "half";
  int fd = ::open((dir + "/.vask/lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  for (const std::string sentence : {"read notes", "see the ledger"}) {
    Outcome o = one(sentence);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "(opened the ledger home)\n");
  }
  EXPECT_TRUE(fs::exists(dir + "/.vask/refs/.vask-tmp-inflight"));
  ::close(fd);
  // With the lock free, the next opening tidies.
  Outcome o = one("read notes");
  EXPECT_EQ(o.err, "(opened the ledger home)\n");
  EXPECT_FALSE(fs::exists(dir + "/.vask/refs/.vask-tmp-inflight"));
}

// A file system that cannot flush a folder (EINVAL, ENOTSUP) is let off with one note; the
// write is recorded.
TEST_F(Ledgers, AFolderFlushTheFileSystemCannotMakeIsSkippedWithANote) {
  makeHome();
  for (const std::string err : {"EINVAL", "ENOTSUP"}) {
    SCOPED_TRACE(err);
    Command c = command({vault()}, "write at notes/" + err + ": x\nwrite\n");
    c.env["VASK_TEST_FAIL_AT"] = "syncdir:1:" + err + ",syncdir:2:" + err;
    Outcome o = run(c);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("written. "), std::string::npos) << o.out;
    EXPECT_EQ(occurrences(o.err, "cannot flush a folder (syncdir: "), 1u) << o.err;
    EXPECT_EQ(o.err.find("no — "), std::string::npos) << o.err;
  }
}

// Damage done to an object file while a session only reads is found at closing: the session
// never says that everything is where it was when the next opening would refuse the ledger.
// A byte flipped in place, the file replaced by a copy of the same size with one byte changed,
// and the file removed.
TEST_F(Ledgers, ClosingNoticesDamageDoneDuringTheSession) {
  enum class Damage { flip, copy, remove };
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case cases[] = {
      {"a byte flipped in place", Damage::flip},
      {"replaced by a copy of the same size", Damage::copy},
      {"removed", Damage::remove},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(vault() + "/ledgers");
    makeHome();
    // The largest object file: the note's event, which "see the ledger" counts.
    std::string file;
    for (const auto& e :
         fs::recursive_directory_iterator(vault() + "/ledgers/home/.vask/objects")) {
      if (e.is_regular_file() && (file.empty() || fs::file_size(e.path()) > fs::file_size(file))) {
        file = e.path();
      }
    }
    ASSERT_FALSE(file.empty());
    support::Pty term(tmp.path(), {"-plain", vault()},
                      {{"VASK_PASSPHRASE", kPass}, {"HOME", tmp.path()}});
    ASSERT_TRUE(term.started());
    term.type("open the ledger home\nsee the ledger\n");
    ASSERT_TRUE(term.waitFor("2 events, 1 head, all verified.")) << term.seen();
    if (k.damage == Damage::remove) {
      fs::remove(file);
    } else {
      std::string bytes;
      {
        std::ifstream in(file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
      bytes[bytes.size() / 2] ^= 1;
      if (k.damage == Damage::flip) {
        std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(bytes.size() / 2));
        f.put(bytes[bytes.size() / 2]);
      } else {
        const std::string copy = file + ".copy";
        std::ofstream(copy, std::ios::binary) << bytes;
        fs::rename(copy, file);
      }
    }
    // "go" tells what closing found; reading goes on until the end of input.
    term.type("go\n");
    ASSERT_TRUE(term.waitFor("no — ")) << term.seen();
    term.type("\x04");
    const int status = term.wait();
    EXPECT_EQ(term.seen().find("everything where it was"), std::string::npos) << term.seen();
    EXPECT_NE(status, 0) << term.seen();
    // The next opening refuses damaged bytes; a file that is gone it takes for one that a sync
    // engine has not brought yet, and says so.
    Outcome next = one("see the ledger");
    if (k.damage == Damage::remove) {
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_NE(next.err.find("that is not here yet"), std::string::npos) << next.err;
    } else {
      EXPECT_EQ(next.status, 1) << next.out;
    }
  }
}

// A write that the disk refuses for want of room, on a read-only medium or for want of
// permission is told in words that name the ledger, never by a temporary file's path; nothing
// is recorded.
TEST_F(Ledgers, ARefusedWriteIsToldInWords) {
  struct Case {
    const char* fault;
    const char* said;
  };
  const Case cases[] = {
      {"write:1:ENOSPC", "no — the disk is full; nothing was written to the ledger home\n"},
      {"rename:1:EROFS",
       "no — the vault is on a read-only medium; nothing was written to the ledger home\n"},
      {"write:1:EACCES", "no — I may not write in the ledger home; nothing was written to it\n"},
  };
  makeHome();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    Command c = command({vault()}, "write at notes/refused: x\nwrite\nread notes/refused\n");
    c.env["VASK_TEST_FAIL_AT"] = k.fault;
    Outcome o = run(c);
    EXPECT_NE(o.err.find(k.said), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(".vask-tmp"), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("there is nothing at notes/refused."), std::string::npos) << o.out;
    EXPECT_EQ(one("read notes/refused").out, "there is nothing at notes/refused.\n");
  }
}

}  // namespace
}  // namespace vask::e2e
