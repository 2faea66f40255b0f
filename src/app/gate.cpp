/*
 * Brings the person to an open vault session. enter settles on a folder, taken from the command
 * line, a desktop folder picker or a typed answer that offers a remembered vault. It inspects that
 * folder, then makes a vault in it or unlocks the one already there, and remembers the path once
 * this succeeds. Questions go to the terminal through askLine, which edits the answer in raw mode
 * and falls back to fromTTY when raw mode cannot be set. A folder counts as a vault when one of
 * its ledger folders holds a carrier with a descriptor, and unlock tests the passphrase by opening
 * such a carrier.
 */
#include "app/gate.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string_view>
#include <vector>

#include "app/passphrase.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/replace.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "crypto/hash.h"
#include "shell/open.h"
#include "shell/payload.h"
#include "shell/reserve.h"
#include "size/size.h"
#include "tui/keys.h"
#include "tui/render.h"
#include "tui/terminal.h"

extern char** environ;

namespace vask::app {

using namespace shell;

namespace {

constexpr std::string_view kChoose =
    "Choose the folder that is your Vask, or an empty one to make it in";
// Both spellings of the ledgers folder are searched, in this order, by isVask and by unlock.
const char* const kLedgerFolders[] = {"ledgers", "دفترها"};
// How often a refused answer to a question of making is asked again, in all.
constexpr int kGateTries = 3;
// What a name may hold, said after a name is refused.
constexpr std::string_view kNameRule =
    ": a name is one word, with no \"/\" or \"\\\", and no control characters.";
// A picker prints one path; more than this is not one.
constexpr std::size_t kMaxPickerOutput = 1 << 16;

// HOME wins even when the password entry names another folder; the password entry is used only
// when HOME is unset or empty.
Result<std::string> homeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return Fail(Error::New("the home folder is not known"));
}

// Lexical cleaning of an absolute path: no empty, "." or ".." elements, no trailing slash.
std::string clean(std::string_view path) {
  // A ".." at the top is dropped rather than kept: clean("/../a/./b//") gives "/a/b", and
  // clean("") and clean("/") both give "/". Symbolic links are not looked at.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    // A trailing slash leaves i past the end, which ends the loop without adding an empty part.
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// A path as it may reach the terminal: it came from the person or a picker.
std::string shown(const std::string& path) { return escapePayload(AsBytes(path)); }

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Whether the folder holds a carrier descriptor that is not a folder.
bool holdsDescriptor(Disk& disk, const std::string& dir) {
  // A missing or unreadable folder holds no descriptor. A descriptor that is itself a folder does
  // not count.
  if (!IsDir(disk, dir)) return false;
  auto st = disk.Stat(dir + "/vask.json");
  return st && st->kind != FileKind::folder;
}

// The ledger folders under parent that hold a carrier descriptor, in name order.
std::vector<std::string> carriersIn(Disk& disk, const std::string& parent) {
  // A parent that cannot be listed gives an empty list, which callers read as no ledger.
  std::vector<std::string> out;
  auto names = ListDir(disk, parent);
  if (!names) return out;
  for (const std::string& n : *names) {
    // A carrier still being built, or whose making was killed, is no ledger yet.
    if (IsTemporaryName(n)) continue;
    if (holdsDescriptor(disk, parent + "/" + n)) out.push_back(n);
  }
  return out;
}

// The program's full path when it is an executable file on the search path.
std::optional<std::string> onPath(Disk& disk, const std::string& program) {
  const char* path = std::getenv("PATH");
  // When PATH is unset, the search uses "/usr/bin:/bin".
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    std::size_t colon = rest.find(':');
    // An empty entry of the search path is the working folder.
    std::string full(colon == 0 || rest.empty() ? std::string_view(".") : rest.substr(0, colon));
    full += '/';
    full += program;
    // A regular file with an execute bit: the programs asked for are installed for all.
    auto st = disk.Stat(full);
    // Any of the three execute bits is enough. A folder or an unstatable name is skipped.
    if (st && st->kind == FileKind::file && (st->mode & 0111) != 0) return full;
    // Without another colon, the entry just tried was the last one.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

struct ran {
  bool started = false;
  int status = 0;  // the wait status
  std::string out;
};

// Runs the picker with its arguments as an argument vector (nothing passes through a shell),
// standard input and standard error on /dev/null, and reads its standard output.
ran runPicker(const picker& p) {
  // started stays false if the pipe or the spawn fails, or if waitpid fails for a reason other
  // than EINTR; callers then treat the picker as absent.
  ran r;
  int fds[2];
  // Both ends are close-on-exec. The child still gets the write end as its standard output,
  // because the descriptor made by dup2 does not carry that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{p.program};
  words.insert(words.end(), p.args.begin(), p.args.end());
  std::vector<char*> argv;
  // argv points into the strings held by words, which must stay alive until posix_spawnp returns.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, p.program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap and discards the overflow, so the picker never blocks on a full
    // pipe. r.out holds at most kMaxPickerOutput bytes.
    std::size_t room = kMaxPickerOutput - std::min(kMaxPickerOutput, r.out.size());
    r.out.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  ::close(fds[0]);
  // The wait status is kept in r.status for chooseFolder to judge the exit.
  while (::waitpid(pid, &r.status, 0) < 0) {
    if (errno != EINTR) return r;
  }
  r.started = true;
  return r;
}

// A path as the person knows it: the home folder as "~".
std::string homely(const std::string& path) {
  auto home = homeFolder();
  // A home of "/" is skipped, since it would turn every path into "~". With home "/h/u", "/h/u/v"
  // becomes "~/v", while "/h/uv" is left alone.
  if (home && !home->empty() && *home != "/" && (path == *home || path.starts_with(*home + "/"))) {
    return "~" + path.substr(home->size());
  }
  return path;
}

// The terminal's write errors are not worth failing a question.
void writeTo(int fd, std::string_view s) { (void)WriteAll(fd, s); }

// The last cells of the prompt that stand on the terminal's last row of it.
std::string lastRow(std::string_view prompt, int columns) {
  // keep is the number of cells the prompt puts on the last row it wraps onto: a 100-cell prompt
  // on 80 columns keeps 20. Leading characters are dropped until that width is reached. At least
  // one byte goes each time, so a byte that does not decode cannot stall the loop.
  const int w = tui::width(prompt);
  const int keep = columns > 0 ? w % columns : w;
  std::string out(prompt);
  while (!out.empty() && tui::width(out) > keep) {
    std::size_t n = 0;
    DecodeRune(out, 0, n);
    out.erase(0, std::max<std::size_t>(n, 1));
  }
  return out;
}

// The answer as it is shown after the prompt within room cells, and how many cells the cursor
// stands back from its end.
std::pair<std::string, int> shownAnswer(const tui::answerState& a, int room) {
  const std::size_t c = std::min(a.cursor, a.text.size());
  std::string before = tui::inlineText(std::string_view(a.text).substr(0, c));
  std::string after = tui::inlineText(std::string_view(a.text).substr(c));
  // room is at least 2. The text before the cursor is cut from its front to room - 1 cells,
  // leaving one cell for the cursor and keeping the cursor in view.
  room = std::max(room, 2);
  while (tui::width(before) > room - 1) {
    std::size_t n = 0;
    DecodeRune(before, 0, n);
    before.erase(0, std::max<std::size_t>(n, 1));
  }
  // The text after the cursor is cut at its end to the cells left over. Its shown width is how far
  // the cursor must step back from the end of the drawn answer.
  const int left = room - tui::width(before);
  tui::line tail{{tui::span{after, tui::rolePlain, false}}};
  if (tui::width(after) > left) tail = tail.truncate(left);
  std::string shownAfter = tail.plain();
  return {before + shownAfter, tui::width(shownAfter)};
}
}  // namespace

Result<std::string> askLine(std::string_view prompt) {
  // The terminal device is opened directly, so the question reaches the person even when standard
  // input and output are redirected.
  Fd tty{::open(ttyDevice.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
  if (tty.fd < 0) return Failf("there is no terminal to ask on");
  auto restore = tui::isTerminal(tty.fd) ? tui::raw(tty.fd)
                                         : Result<std::function<void()>>(Failf("not a terminal"));
  // Without raw mode, the answer is read a whole line at a time by fromTTY instead of being edited
  // here.
  if (!restore) {
    VASK_TRY(crypto::Secret answer, fromTTY(prompt, false));
    return std::string(answer.Text());
  }
  // Restores the terminal mode on every return below, the error returns included.
  struct putBack {
    std::function<void()> fn;
    ~putBack() { fn(); }
  } back{std::move(*restore)};
  tui::Size size = tui::size(tty.fd);
  const int columns = size.ok ? size.columns : 80;
  std::string tail = lastRow(prompt, columns);
  // An answer with too little room beside the prompt gets a row of its own.
  if (columns - tui::width(tail) < 16) tail.clear();
  writeTo(tty.fd, prompt);
  // An empty tail also comes from a prompt that exactly fills its rows, and that one needs the
  // line break too.
  if (tail.empty() && tui::width(prompt) > 0) writeTo(tty.fd, "\r\n");
  tui::answerState a;
  std::string pending;
  auto arrived = std::chrono::steady_clock::now();
  for (;;) {
    char buf[64];
    ssize_t n = ::read(tty.fd, buf, sizeof buf);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      writeTo(tty.fd, "\r\n");
      return Fail(ErrnoError("reading the terminal", errno));
    }
    if (n > 0) {
      // Times the oldest byte still pending, so the escape time-out runs from when a lone Escape
      // arrived and not from later bytes.
      if (pending.empty()) arrived = std::chrono::steady_clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
    }
    bool changed = false;
    while (!pending.empty()) {
      const bool late = std::chrono::steady_clock::now() - arrived >
                        std::chrono::milliseconds(tui::kEscapeMillis);
      // Once the time-out has passed, late is true and decode takes the pending bytes rather than
      // waiting for the rest of a sequence.
      tui::decoded k = tui::decode(pending, late);
      // An unfinished sequence stays pending until more bytes are read.
      if (k.used == 0) break;
      pending.erase(0, k.used);
      // Escape declines the question, as control-C does.
      tui::answered got =
          k.key.kind == tui::keyEscape ? tui::answered::interrupted : tui::editAnswer(a, k.key);
      changed = true;
      if (got == tui::answered::done) {
        writeTo(tty.fd, "\r\n");
        return a.text;
      }
      // Every outcome other than done and editing, such as control-C or control-D, declines with
      // errNothingChosen.
      if (got != tui::answered::editing) {
        writeTo(tty.fd, "\r\n");
        return Fail(errNothingChosen);
      }
    }
    if (changed) {
      // The drawing room is the columns less the tail and one more cell, so the drawn answer never
      // reaches the last column.
      auto [text, back] = shownAnswer(a, columns - 1 - tui::width(tail));
      // "\r" plus tail redraws the prompt's last row, the answer follows, "\033[K" clears what an
      // older and longer answer left, and "\033[nD" moves the cursor back n cells.
      std::string out = "\r" + tail + text + "\033[K";
      if (back > 0) out += Sprintf("\033[%dD", back);
      writeTo(tty.fd, out);
    }
  }
}

// Gives "" when the home folder is unknown; callers read that as nowhere to remember.
std::string rememberedAt() {
  std::string base;
  // A relative XDG_STATE_HOME is to be ignored.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else {
    auto home = homeFolder();
    if (!home) return "";
    base = *home + "/.local/state";
  }
  return base + "/vask-shell/vault";
}

std::optional<std::string> offeredVault(Disk& disk) {
  std::string path;
  // A set VASK_VAULT replaces the remembered file entirely. If it names no vault, nothing is
  // offered, even when the file names one.
  if (const char* v = std::getenv("VASK_VAULT"); v != nullptr && *v != '\0') {
    auto abs = absolute(disk, v);
    if (!abs) return std::nullopt;
    path = *abs;
  } else {
    std::string file = rememberedAt();
    if (file.empty()) return std::nullopt;
    // What the file holds is read as outside input: small, one absolute path, no controls.
    auto b = disk.ReadAll(file, 4096);
    if (!b) return std::nullopt;
    path.assign(b->begin(), b->end());
    // The three-character view includes the NUL byte among the characters refused.
    if (!path.starts_with("/") || path.find_first_of(std::string_view("\n\r\0", 3)) != path.npos)
      return std::nullopt;
  }
  // A remembered path that is no longer a vault is not offered.
  if (inspect(disk, path) != vaultHere) return std::nullopt;
  return path;
}

// Every failure here is ignored: an unremembered vault only means it is not offered next time.
void rememberVault(Disk& disk, const std::string& path) {
  std::string file = rememberedAt();
  if (file.empty()) return;
  if (!MakeDirs(disk, FolderOf(file))) return;
  (void)WriteFileAtomic(disk, file, AsBytes(path));
}

Result<session> enter(Disk& disk, std::ostream& w, const std::string& vault,
                      const std::string& mount, const std::string& library) {
  std::string path = vault;
  // A named folder that is occupied fails at once instead of asking again. named turns false once
  // the person is asked for a folder.
  bool named = !vault.empty();  // the first path came from the command line
  // Control-C at a hidden question declines here, as it does at every other question.
  interruptChoosesNothing(true);
  // Turns the interrupt setting off again on every return from enter.
  struct quietOff {
    ~quietOff() { interruptChoosesNothing(false); }
  } off;
  // The VASK_VAULT warning is printed once, even though the loop can ask for a folder many times.
  bool greeted = false;
  for (;;) {
    if (path.empty()) {
      named = false;
      w << "vask — your event ledger.\n" << kChoose << ".\n";
      if (!greeted) {
        // A VASK_VAULT that names no vault is said so, rather than silently not offered.
        const char* v = std::getenv("VASK_VAULT");
        if (v != nullptr && *v != '\0') {
          auto abs = absolute(disk, v);
          if (!abs || inspect(disk, *abs) != vaultHere) {
            w << Sprintf("VASK_VAULT names %s, and that is not a Vask.\n",
                         shown(abs ? *abs : std::string(v)));
          }
        }
        greeted = true;
      }
      w.flush();
      VASK_TRY(path, chooseFolder(disk));
    }
    VASK_TRY(std::string abs, absolute(disk, path));
    // The seats folder is worked out before the kind of folder, and it goes to both making and
    // unlocking.
    std::string seats = seatsFor(disk, abs, mount);
    const pathKind kind = inspect(disk, abs);
    switch (kind) {
      case absent:
      case emptyFolder: {
        const bool exists = kind == emptyFolder;
        std::string q =
            exists ? Sprintf("%s is empty. Make your Vask here? [y/N] ", shown(abs))
                   : Sprintf("there is no folder at %s. Make it, and your Vask in it? [y/N] ",
                             shown(abs));
        VASK_TRY(std::string answer, askLine(q));
        // A blank answer leaves; a no (or a typo) asks for another folder.
        if (TrimSpace(answer).empty()) return Fail(errNothingChosen);
        if (!yes(answer)) {
          path.clear();
          break;
        }
        VASK_TRY(session s, makeHere(disk, w, abs, seats, library));
        // The path is remembered only after a session exists, so a declined or failed making
        // leaves the earlier memory.
        rememberVault(disk, abs);
        return s;
      }
      case notFolder:
        // A file in the way ends enter even when the folder was chosen by the person and not named
        // on the command line.
        return Failf("%s is not a folder", shown(abs));
      case vaultHere: {
        w << Sprintf("%s — your Vask.\n", shown(abs));
        w.flush();
        VASK_TRY(session s, unlock(disk, w, abs, seats, library));
        rememberVault(disk, abs);
        return s;
      }
      case occupied:
        w << Sprintf("%s is not a Vask, and it is not empty.\n", shown(abs));
        w.flush();
        if (named)
          return Failf("choose the folder that is your Vask, or an empty one to make it in");
        path.clear();  // ask again
        break;
    }
  }
}

// A Stat failure other than not-found counts as occupied, so such a folder is neither made in nor
// used. The vault test comes before the emptiness test, and ".DS_Store" alone is the one name that
// does not make a folder occupied.
pathKind inspect(Disk& disk, const std::string& path) {
  auto st = disk.Stat(path);
  if (!st) return Is(st.error(), errFileNotFound) ? absent : occupied;
  if (st->kind != FileKind::folder) return notFolder;
  if (isVask(disk, path)) return vaultHere;
  auto names = ListDir(disk, path);
  if (!names) return occupied;
  for (const std::string& n : *names) {
    if (n != ".DS_Store") return occupied;
  }
  return emptyFolder;
}

bool isVask(Disk& disk, const std::string& dir) {
  for (const char* sub : kLedgerFolders) {
    if (!carriersIn(disk, dir + "/" + sub).empty()) return true;
  }
  return false;
}

Result<session> unlock(Disk& disk, std::ostream& w, const std::string& vault,
                       const std::string& seats, const std::string& library) {
  // With either passphrase variable set there is one try; otherwise there are three.
  const int tries = envSet("VASK_PASSPHRASE_FILE") || envSet("VASK_PASSPHRASE") ? 1 : 3;
  for (int i = 0; i < tries; ++i) {
    auto asked = Passphrase();
    // An empty answer at the terminal is one of the tries, as a wrong one is. (The terminal's
    // question reports it only by this text.)
    if (!asked && tries > 1 && asked.error().Text() == "no passphrase was given") {
      w << "no passphrase was given.\n";
      w.flush();
      continue;
    }
    // Any other failure to get a passphrase ends unlock with that error.
    if (!asked) return Fail(asked.error());
    crypto::Secret pass = std::move(*asked);
    session s = newSession(disk, vault, seats, library, std::move(pass));
    // A folder without a descriptor (a making that failed half-way) is no ledger to test
    // the passphrase on; the first folder that holds one is.
    std::vector<std::string> carriers = carriersIn(disk, ledgersDir(s));
    Status st;
    // A single carrier is opened by name, so the session starts in it. With several carriers, or
    // none in ledgersDir(s), the passphrase is only tested, on the first carrier in name order.
    if (carriers.size() == 1) {
      st = openByName(s, carriers.front());
    } else {
      std::string dir;
      if (!carriers.empty()) {
        dir = ledgersDir(s) + "/" + carriers.front();
      } else {
        // Both spellings of the ledgers folder under the vault are searched, in the order of
        // kLedgerFolders.
        for (const char* sub : kLedgerFolders) {
          std::string parent = vault + "/" + sub;
          if (auto c = carriersIn(disk, parent); !c.empty()) {
            dir = parent + "/" + c.front();
            break;
          }
        }
      }
      if (dir.empty())
        return Failf("there is no ledger in %s to try the passphrase on", shown(vault));
      st = tryPass(disk, dir, s.pass);
    }
    if (st) return s;
    // Only a wrong passphrase uses up a try; every other error is returned at once.
    if (!Is(st.error(), carrier::errWrongPassphrase)) return Fail(st.error());
    w << "that is not this Vask's passphrase.\n";
    w.flush();
  }
  return Failf("three times; nothing opened");
}

Status tryPass(Disk& disk, const std::string& dir, const crypto::Secret& pass) {
  // Open succeeds only with the right passphrase. The carrier is closed at once and the status of
  // closing is ignored.
  VASK_TRY(carrier::Carrier c,
           carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), pass.Text()));
  (void)c.Close();
  return {};
}

// Unlike the question in enter, any answer that is not a yes, a blank one included, declines with
// errNothingChosen.
Result<session> offerToMake(Disk& disk, std::ostream& w, const std::string& path,
                            const std::string& seats, const std::string& library, bool exists) {
  std::string q = exists ? Sprintf("%s is empty. Make your Vask here? [y/N] ", shown(path))
                         : Sprintf("there is no folder at %s. Make it, and your Vask in it? [y/N] ",
                                   shown(path));
  VASK_TRY(std::string answer, askLine(q));
  if (!yes(answer)) return Fail(errNothingChosen);
  return makeHere(disk, w, path, seats, library);
}

Result<session> makeHere(Disk& disk, std::ostream& w, const std::string& path,
                         const std::string& seats, const std::string& library) {
  // The questions come in this order: room, passphrase, name. Nothing is written until makeVask,
  // so declining at any of them leaves the folder untouched.
  VASK_TRY(std::int64_t reserve, askReserve(disk, w, path));
  VASK_TRY(crypto::Secret pass, askNewPassphrase(w));
  std::string name;
  for (int tries = 1;; ++tries) {
    VASK_TRY(std::string named, askLine("the name of your first ledger: "));
    name = std::string(TrimSpace(named));
    Status ok = checkName(name);
    if (ok) break;
    // With kGateTries at 3, a third refused name returns checkName's error.
    if (tries == kGateTries) return Fail(ok.error());
    w << (name.empty() ? std::string("no name was given") : Sprintf("%q cannot be a name", name))
      << kNameRule << '\n';
    w.flush();
  }
  // makeVask checks the name again, and the folder is created only there.
  VASK_TRY(session s, makeVask(disk, path, seats, library, std::move(pass), name, reserve));
  std::string receipt =
      Sprintf("made. Your Vask is at %s; its first event is %s.\n", shown(path),
              s.current->book.led().Genesis().Short()) +
      "Nothing in it is readable without that passphrase — not the events, not even their "
      "names.\n";
  w << receipt;
  w.flush();
  // The receipt is kept in the session so it can be shown again after this output.
  s.welcome = receipt;
  return s;
}

Result<crypto::Secret> askNewPassphrase(std::ostream& w) {
  for (int tries = 1;; ++tries) {
    VASK_TRY(crypto::Secret pass,
             fromTTY("choose a passphrase — there is no recovery without it: ", true));
    std::string_view why;
    // An empty first answer is refused without asking for the repeat.
    if (pass.empty()) {
      why = "no passphrase was given";
    } else {
      VASK_TRY(crypto::Secret again, fromTTY("the same passphrase again: ", true));
      if (again.empty()) {
        why = "no passphrase was given";
      } else if (!crypto::Equal(pass.View(), again.View())) {
        why = "the two passphrases differ; nothing was made";
      } else {
        return pass;
      }
    }
    // The error text comes from why; the shorter note below is printed only when another try
    // follows.
    if (tries == kGateTries) return Fail(Error::New(std::string(why)));
    w << (why.starts_with("the two") ? "the two passphrases differ; choose one again."
                                     : "no passphrase was given; choose one.")
      << '\n';
    w.flush();
  }
}

Status checkName(const std::string& name) {
  if (name.empty()) return Failf("no name was given; nothing was made");
  // The name is one word of every sentence that names the ledger, and a folder name.
  if (!goodLedgerName(name) || !plainName(name) || name.find_first_of(" \t") != std::string::npos) {
    return Failf("%q cannot be a name", name);
  }
  return {};
}

Result<std::int64_t> askReserve(Disk& disk, std::ostream& w, const std::string& path) {
  // No figure for free room is not an error; the question is then asked without one.
  std::optional<std::int64_t> free = freeOn(disk, path);
  std::string q =
      free ? Sprintf(
                 "how much room do you set aside for it? (2G, 500M — enter for none; %s free "
                 "here) ",
                 size::Write(*free))
           : std::string("how much room do you set aside for it? (2G, 500M — enter for none) ");
  for (;;) {
    VASK_TRY(std::string text, askLine(q));
    // A blank answer is a reserve of 0, and makeVask then adds no reserving line to the genesis.
    if (TrimSpace(text).empty()) return 0;
    auto n = size::Parse(text);
    // A size that does not read is asked again with no limit on tries, unlike the name and the
    // passphrase.
    if (!n) {
      w << n.error().Text() << '\n';
      w.flush();
      continue;
    }
    if (!free) {
      w << "I could not ask this disk how much room it has, so that number is your word for "
           "it.\n";
      w.flush();
      return *n;
    }
    // With 1.5G free, an answer of 2G is refused and asked again; the case of an equal size is
    // accepted.
    if (*n <= *free) return *n;
    w << Sprintf("this disk has %s free, and you set aside %s. Nothing would hold it.\n",
                 size::Write(*free), size::Write(*n));
    w.flush();
  }
}

Result<session> makeVask(Disk& disk, const std::string& path, const std::string& seats,
                         const std::string& library, crypto::Secret pass, const std::string& name,
                         std::int64_t reserve, std::int64_t rounds) {
  // The name is checked here too, because makeVask can be called without going through makeHere.
  VASK_CHECK(checkName(name));
  VASK_CHECK(MakeDirs(disk, path));
  std::string genesis = "open a new ledger named " + name;
  // With the name "home" and no reserve, the genesis text is "open a new ledger named home", the
  // same sentence as the parser's open_new seed.
  if (reserve > 0) {
    genesis += '\n';
    genesis += reservingLine(reserve);
  }
  session s = newSession(disk, path, seats, library, std::move(pass));
  s.rounds = rounds;
  VASK_CHECK(initLedger(s, name, genesis));
  return s;
}

bool yes(std::string_view answer) {
  // " Y " and "YES" count as a yes, while "yeah" and "y es" do not.
  std::string a = AsciiLower(TrimSpace(answer));
  return a == "y" || a == "yes";
}

Result<std::string> chooseFolder(Disk& disk) {
  if (std::optional<picker> p = dialog(disk)) {
    ran r = runPicker(*p);
    // A picker that exits 0 with blank output chooses nothing. A picker that did not start, or
    // that failed in another way, falls through to the typed question.
    if (r.started && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
      std::string_view out = TrimSpace(r.out);
      if (out.empty()) return Fail(errNothingChosen);
      return absolute(disk, std::string(out));
    }
    if (r.started && isCancel(r.status)) return Fail(errNothingChosen);
  }
  std::optional<std::string> offered = offeredVault(disk);
  const std::string q =
      offered ? Sprintf("folder [%s]: ", shown(homely(*offered))) : std::string("folder: ");
  // An empty answer takes the offered vault, or else chooses nothing; so do Escape, control-C
  // and control-D.
  VASK_TRY(std::string answer, askLine(q));
  std::string_view t = TrimSpace(answer);
  if (!t.empty()) return absolute(disk, std::string(t));
  if (offered) return *offered;
  return Fail(errNothingChosen);
}

std::optional<picker> dialog(Disk& disk) {
  // A picker is offered only inside a graphical session.
  if (!envSet("WAYLAND_DISPLAY") && !envSet("DISPLAY")) return std::nullopt;
  std::vector<std::string> order = {"zenity", "kdialog"};
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop != nullptr) {
    std::string up(desktop);
    for (char& c : up) {
      // Only ASCII letters are upper-cased, so "kde" and "KDE" both put the other picker first.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (up.find("KDE") != std::string::npos) order = {"kdialog", "zenity"};
  }
  for (const std::string& prog : order) {
    auto full = onPath(disk, prog);
    if (!full) continue;
    if (prog == "kdialog") {
      // When the home folder is unknown, the picker is given an empty starting folder.
      auto home = homeFolder();
      return picker{*full,
                    {"--title", std::string(kChoose), "--getexistingdirectory",
                     home ? *home : std::string()}};
    }
    return picker{*full,
                  {"--file-selection", "--directory", std::string("--title=").append(kChoose)}};
  }
  return std::nullopt;
}

bool isCancel(int waitStatus) { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 1; }

Result<std::string> absolute(Disk& disk, const std::string& path) {
  std::string p = path;
  // Only "~" and "~/" are expanded; "~name" stays a relative path under the working folder.
  if (p == "~" || p.starts_with("~/")) {
    VASK_TRY(std::string home, homeFolder());
    p = home + p.substr(1);
  }
  // From the working folder "/a", "v/../w" becomes "/a/v/../w", which clean turns into "/a/w".
  if (!p.starts_with("/")) {
    VASK_TRY(std::string here, disk.CurrentFolder());
    p = here + "/" + p;
  }
  return clean(p);
}

std::string seatsFor(Disk& disk, const std::string& vault, const std::string& mount) {
  // A mount folder given by the caller wins. Otherwise the vault's own Mount folder is used if it
  // exists, and failing that, "".
  if (!mount.empty()) return mount;
  std::string m = vault + "/Mount";
  if (IsDir(disk, m)) return m;
  return "";
}

}  // namespace vask::app
