// The vault gate's parts that need no person at a terminal: what a path holds, the answers,
// the pickers, making a vault and unlocking it with the passphrase from the environment.
#include "app/gate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/passphrase.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "shell/open.h"
#include "shell/reserve.h"
#include "shell/tempdir.h"
#include "size/size.h"
#include "support/disk.h"

namespace vask::app {

using namespace shell;

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::int64_t kRounds = 1000;

// Sets or unsets an environment variable for the life of the object.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  // The prior value is saved before any change. A variable set to "" is restored as "", which is
  // distinct from unset. Objects are destroyed in reverse order, so nested EnvVars on one name
  // restore correctly.
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    if (const char* v = ::getenv(name.c_str())) old = v;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// Questions go to a device that does not exist: no test ever asks a real terminal.
struct NoTerminal {
  // The default member initializer runs before the constructor body, so the device in force is
  // saved before it is replaced.
  std::string old = ttyDevice;
  NoTerminal() { ttyDevice = "/nonexistent/tty"; }
  ~NoTerminal() { ttyDevice = old; }
};

// Creates any missing parent folders, then a one-byte file. The tests use it to build folder
// layouts.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

crypto::Secret pw(std::string_view p) { return crypto::Secret(p); }

// All cases share one temporary folder. Each case builds under its own subfolder, so earlier cases
// do not change what later ones inspect.
TEST(Inspect, WhatAPathHolds) {
  TempDir t;
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string sub;  // the path inspected, under the folder
    pathKind want;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, "/x", absent},
      {"a file", [](const std::string& d) { touch(d + "/f"); }, "/f", notFolder},
      {"an empty folder", [](const std::string& d) { fs::create_directory(d + "/e"); }, "/e",
       emptyFolder},
      {"only .DS_Store", [](const std::string& d) { touch(d + "/m/.DS_Store"); }, "/m",
       emptyFolder},
      {"a vault", [](const std::string& d) { touch(d + "/v/ledgers/home/vask.json"); }, "/v",
       vaultHere},
      {"a vault under the other name",
       [](const std::string& d) { touch(d + "/w/دفترها/h/vask.json"); }, "/w", vaultHere},
      {"an empty ledgers folder",
       [](const std::string& d) { fs::create_directories(d + "/o/ledgers"); }, "/o", occupied},
      {"vask.json that is a folder",
       [](const std::string& d) { fs::create_directories(d + "/q/ledgers/home/vask.json"); }, "/q",
       occupied},
      {"a ledger folder without a descriptor",
       [](const std::string& d) { touch(d + "/r/ledgers/home/other"); }, "/r", occupied},
      {"something else", [](const std::string& d) { touch(d + "/s/notes.txt"); }, "/s", occupied},
      // Inspecting fails for a reason other than absence: never taken for absent.
      {"below a file", [](const std::string& d) { touch(d + "/g"); }, "/g/x", occupied},
  };
  // make runs just before its inspection, so each layout exists when its case is checked.
  for (const auto& c : cases) {
    c.make(t.path);
    EXPECT_EQ(inspect(TestDisk(), t.path + c.sub), c.want) << c.what;
  }
}

TEST(Yes, Answers) {
  // Case and surrounding whitespace, newline included, are ignored. A prefix such as "ye" or any
  // extra word is refused.
  for (const char* a : {"y", "Y", "yes", "  yes \t", "YES", "Yes\n"}) EXPECT_TRUE(yes(a)) << a;
  for (const char* a : {"", "n", "no", "sure", "ye", "yes please", "y y"}) {
    EXPECT_FALSE(yes(a)) << a;
  }
}

// These are raw wait statuses. The exit code sits in bits 8 to 15, so 1 << 8 is exit 1, while 9 in
// the low bits means termination by signal 9.
TEST(IsCancel, ExitStatusOneOnly) {
  EXPECT_TRUE(isCancel(1 << 8));   // exited with 1
  EXPECT_FALSE(isCancel(0));       // exited with 0
  EXPECT_FALSE(isCancel(2 << 8));  // exited with 2
  EXPECT_FALSE(isCancel(9));       // killed by a signal
}

// A folder on the search path holding fake pickers: shell scripts that print what they are
// told and exit with the given status.
struct Pickers {
  // t is declared before path, so its folder exists when the constructor builds PATH. The
  // constructor's initializer replaces path's default member initializer, so PATH is never just
  // unset.
  TempDir t;
  EnvVar path{"PATH", std::nullopt};
  Pickers() : path("PATH", t.path + ":/usr/bin:/bin") {}
  void add(const std::string& name, const std::string& script) {
    std::string p = t.path + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    // fs::permissions replaces the mode by default, leaving owner read, write and execute only,
    // which makes the script runnable.
    fs::permissions(p, fs::perms::owner_all);
  }
};

// An empty DISPLAY counts as none. The desktop match ignores case and finds "kde" inside
// "kde:plasma". kdialog is preferred only on KDE, and zenity everywhere else.
TEST(Dialog, ChoosesThePickerForTheDesktop) {
  EnvVar home("HOME", "/home/ana");
  struct Case {
    const char* what;
    std::optional<std::string> display, wayland, desktop;
    std::vector<std::string> installed;
    std::string want;  // the program's name, or empty for none
  };
  const Case cases[] = {
      {"no display", std::nullopt, std::nullopt, std::nullopt, {"zenity", "kdialog"}, ""},
      {"an empty display", "", "", std::nullopt, {"zenity"}, ""},
      {"X: zenity first", ":0", std::nullopt, std::nullopt, {"zenity", "kdialog"}, "zenity"},
      {"Wayland", std::nullopt, "wayland-0", "GNOME", {"zenity", "kdialog"}, "zenity"},
      {"KDE: kdialog first", ":0", std::nullopt, "KDE", {"zenity", "kdialog"}, "kdialog"},
      {"kde in any case", ":0", std::nullopt, "kde:plasma", {"zenity", "kdialog"}, "kdialog"},
      {"KDE without kdialog", ":0", std::nullopt, "KDE", {"zenity"}, "zenity"},
      {"only kdialog", ":0", std::nullopt, std::nullopt, {"kdialog"}, "kdialog"},
      {"neither", ":0", std::nullopt, std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh picker folder, so programs installed for one case are gone in the
    // next. The EnvVars are declared after p, so they are restored before the folder goes.
    Pickers p;
    EnvVar d("DISPLAY", c.display), w("WAYLAND_DISPLAY", c.wayland),
        x("XDG_CURRENT_DESKTOP", c.desktop);
    for (const auto& prog : c.installed) p.add(prog, "exit 0");
    auto got = dialog(TestDisk());
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what;
    // The full path inside the fake folder shows the program was found through PATH.
    EXPECT_EQ(got->program, p.t.path + "/" + c.want) << c.what;
    const std::string title = "Choose the folder that is your Vask, or an empty one to make it in";
    // kdialog is given HOME as its starting folder; zenity is given no folder.
    if (c.want == "kdialog") {
      EXPECT_EQ(got->args,
                (std::vector<std::string>{"--title", title, "--getexistingdirectory", "/home/ana"}))
          << c.what;
    } else {
      EXPECT_EQ(got->args,
                (std::vector<std::string>{"--file-selection", "--directory", "--title=" + title}))
          << c.what;
    }
  }
}

// The picker's output is used only as a path, never run through a shell. In "cleaned",
// "/tmp//a/../b/" drops the doubled slash, the "..", and the trailing slash to give "/tmp/b".
TEST(ChooseFolder, UsesWhatThePickerPrintsAsAPathOnly) {
  NoTerminal nt;
  EnvVar d("DISPLAY", ":0"), w("WAYLAND_DISPLAY", std::nullopt),
      x("XDG_CURRENT_DESKTOP", std::nullopt);
  struct Case {
    const char* what;
    std::string script;
    std::string want;       // the folder, or
    std::string wantError;  // the error's text
  };
  const Case cases[] = {
      {"a folder", "echo /tmp/my vault", "/tmp/my vault", ""},
      {"shell words stay words", "printf '%s\\n' '/tmp/$(touch x)/a;b'", "/tmp/$(touch x)/a;b", ""},
      {"cleaned", "echo /tmp//a/../b/", "/tmp/b", ""},
      {"nothing printed", "exit 0", "", "nothing chosen; nothing opened"},
      {"cancelled", "exit 1", "", "nothing chosen; nothing opened"},
      // Any other failure asks on the terminal instead; there is none here.
      {"broken", "exit 3", "", "there is no terminal to ask on"},
  };
  for (const auto& c : cases) {
    Pickers p;
    p.add("zenity", c.script);
    auto got = chooseFolder(TestDisk());
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().Text(), c.wantError) << c.what;
    }
  }
  // If "$(touch x)" had been expanded, x would now exist in the current folder.
  EXPECT_FALSE(fs::exists("x"));
}

TEST(ChooseFolder, CancelledIsNothingChosen) {
  NoTerminal nt;
  EnvVar d("DISPLAY", ":0");
  Pickers p;
  p.add("zenity", "exit 1");
  auto got = chooseFolder(TestDisk());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errNothingChosen));
}

// Slashes, spaces, tabs, "." and "..", control bytes, the C1 character U+0085, and bytes that are
// not UTF-8 are all refused. The message quotes the name with those characters escaped.
TEST(MakeVask, RefusesNamesTheSystemCannotUse) {
  TempDir t;
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"", "no name was given; nothing was made"},
      {"a/b", "\"a/b\" cannot be a name"},
      {"a\\b", "\"a\\\\b\" cannot be a name"},
      {"Alice Smith", "\"Alice Smith\" cannot be a name"},
      {"a\tb", "\"a\\tb\" cannot be a name"},
      {".", "\".\" cannot be a name"},
      {"..", "\"..\" cannot be a name"},
      {"x\x1b[31mred", "\"x\\x1b[31mred\" cannot be a name"},
      {"a\x7f", "\"a\\x7f\" cannot be a name"},
      {"a\xc2\x85", "\"a\\u0085\" cannot be a name"},
      {"a\xff", "\"a\\xff\" cannot be a name"},
  };
  for (const auto& c : cases) {
    std::string vault = t.path + "/v";
    auto got = makeVask(TestDisk(), vault, "", "", pw("pw"), c.name, 0, kRounds);
    ASSERT_FALSE(got) << Quote(c.name);
    EXPECT_EQ(got.error().Text(), c.want);
    // The refusal happens before any folder is made, so the vault path stays absent.
    EXPECT_FALSE(fs::exists(vault)) << Quote(c.name) << ": nothing is made for a refused name";
  }
}

// Returns the text of the open ledger's genesis event, or "" when it has none.
std::string genesisOf(const session& s) {
  const event::Signed* g = s.current->book.led().Get(s.current->book.led().Genesis());
  return g == nullptr ? "" : AsString(g->Event.Payload);
}

TEST(MakeVask, TheGenesisRecordsTheReservationSoThatItReadsBack) {
  // The values include sizes that are not whole units, such as 1.5 MB, 1025 KB and 2 GB less 10
  // MB. Each must read back exact from the genesis text.
  for (std::int64_t reserve : {std::int64_t{0}, 2 * size::GB, std::int64_t{512}, std::int64_t{1},
                               3 * size::MB / 2, 2 * size::GB - 10 * size::MB, 1025 * size::KB}) {
    TempDir t;
    // "new" does not exist yet, so makeVask also creates missing parent folders.
    std::string vault = t.path + "/new/v";
    auto s = makeVask(TestDisk(), vault, "", "", pw("pw"), "alice", reserve, kRounds);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(s->current);
    EXPECT_EQ(s->current->book.name(), "alice");
    std::string g = genesisOf(*s);
    EXPECT_TRUE(g.starts_with("open a new ledger named alice")) << g;
    EXPECT_EQ(reservationIn(AsBytes(g)), reserve) << g;
    EXPECT_EQ(inspect(TestDisk(), vault), vaultHere);
    struct stat st;
    ASSERT_EQ(::stat(vault.c_str(), &st), 0);
    // The vault folder is readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST(ReservingLine, ReadsBackExactly) {
  EXPECT_EQ(reservingLine(2 * size::GB), "reserving 2 GB");
  EXPECT_EQ(reservingLine(1), "reserving 1 byte");
  // With GB as 2^30 and MB as 2^20, 2 × 1073741824 − 10 × 1048576 = 2136997888. That is not a
  // whole number of any unit, so it is written in bytes. A single byte is written as "1 byte".
  EXPECT_EQ(reservingLine(2 * size::GB - 10 * size::MB), "reserving 2136997888 bytes");
}

// A vault of the given ledgers made with the passphrase "right".
struct Vault {
  TempDir t;
  std::string path = t.path + "/v";
  // The first name is made with the vault, and the rest are added as further ledgers. closeAll
  // runs last, so the tests that follow open everything from disk.
  explicit Vault(const std::vector<std::string>& names) {
    auto s = makeVask(TestDisk(), path, "", "", pw("right"), names.front(), 0, kRounds);
    EXPECT_TRUE(s) << s.error().Text();
    for (std::size_t i = 1; i < names.size(); ++i) {
      auto l = initLedger(*s, names[i], "open a new ledger named " + names[i]);
      EXPECT_TRUE(l) << l.error().Text();
    }
    (void)closeAll(*s);
  }
};

TEST(Unlock, OneLedgerIsOpened) {
  Vault v({"home"});
  // Unsetting VASK_PASSPHRASE_FILE ensures the passphrase comes from VASK_PASSPHRASE. A successful
  // unlock writes nothing to w.
  EnvVar e("VASK_PASSPHRASE", "right"), f("VASK_PASSPHRASE_FILE", std::nullopt);
  std::ostringstream w;
  auto s = unlock(TestDisk(), w, v.path, "", "");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->current);
  EXPECT_EQ(s->current->book.name(), "home");
  EXPECT_EQ(w.str(), "");
  (void)closeAll(*s);
}

TEST(Unlock, AWrongPassphraseFromTheEnvironmentIsTriedOnce) {
  Vault v({"home"});
  EnvVar e("VASK_PASSPHRASE", "wrong"), f("VASK_PASSPHRASE_FILE", std::nullopt);
  std::ostringstream w;
  auto s = unlock(TestDisk(), w, v.path, "", "");
  ASSERT_FALSE(s);
  // A passphrase from the environment is not asked for again after a failure. The error still uses
  // the usual "three times" text, and w gets a single refusal line.
  EXPECT_EQ(s.error().Text(), "three times; nothing opened");
  EXPECT_EQ(w.str(), "that is not this Vask's passphrase.\n");
}

TEST(Unlock, AStrayFolderDoesNotLockThePersonOut) {
  // A making that failed half-way leaves a ledger folder without a descriptor; it sorts first.
  for (std::vector<std::string> ledgers :
       {std::vector<std::string>{"home"}, std::vector<std::string>{"home", "work"}}) {
    Vault v(ledgers);
    // "0-stray" sorts before "home" and "work" and has no descriptor. The passphrase must still be
    // checked against a real ledger.
    fs::create_directories(v.path + "/ledgers/0-stray");
    EnvVar f("VASK_PASSPHRASE_FILE", std::nullopt);
    {
      EnvVar e("VASK_PASSPHRASE", "right");
      std::ostringstream w;
      auto s = unlock(TestDisk(), w, v.path, "", "");
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(w.str(), "");
      // With one real ledger it is open; with several none is yet.
      EXPECT_EQ(s->current != nullptr, ledgers.size() == 1);
      (void)closeAll(*s);
    }
    {
      EnvVar e("VASK_PASSPHRASE", "wrong");
      std::ostringstream w;
      auto s = unlock(TestDisk(), w, v.path, "", "");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "three times; nothing opened");
    }
  }
}

TEST(TryPass, OpensAndCloses) {
  Vault v({"home"});
  // The path is the ledger's own folder under the vault. A wrong passphrase is reported as
  // carrier::errWrongPassphrase, so callers can tell it apart from other failures.
  EXPECT_TRUE(tryPass(TestDisk(), v.path + "/ledgers/home", pw("right")));
  Status st = tryPass(TestDisk(), v.path + "/ledgers/home", pw("wrong"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), carrier::errWrongPassphrase));
}

TEST(Enter, ANamedFolderThatIsNeitherEmptyNorAVault) {
  TempDir t;
  touch(t.path + "/busy/notes.txt");
  touch(t.path + "/file");
  std::ostringstream w;
  // For a busy folder, the explanation goes to w and the error only repeats the instruction.
  auto s = enter(TestDisk(), w, t.path + "/busy", "", "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "choose the folder that is your Vask, or an empty one to make it in");
  EXPECT_EQ(w.str(), t.path + "/busy is not a Vask, and it is not empty.\n");
  // For a file, the error names the path and nothing more is written to w.
  auto f = enter(TestDisk(), w, t.path + "/file", "", "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), t.path + "/file is not a folder");
}

TEST(Absolute, HomeAndCleaning) {
  EnvVar home("HOME", "/home/ana");
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, want;
  };
  // "~" expands only alone or before "/", so "~bob/v" stays a relative name under the current
  // folder. "/.." cleans to "/".
  const Case cases[] = {
      {"~", "/home/ana"},
      {"~/vault", "/home/ana/vault"},
      {"~bob/v", cwd + "/~bob/v"},
      {"/a/./b/../c/", "/a/c"},
      {"/..", "/"},
      {"rel", cwd + "/rel"},
  };
  for (const auto& c : cases) {
    auto got = absolute(TestDisk(), c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace vask::app
