#include "app/surface.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <iostream>

#include "app/flags.h"
#include "app/gate.h"
#include "app/greeting.h"
#include "app/passphrase.h"
#include "app/screen.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "shell/grammar.h"
#include "shell/guard.h"
#include "shell/ops.h"
#include "shell/payload.h"
#include "shell/screen.h"
#include "tui/editor.h"
#include "tui/lineedit.h"
#include "tui/progress.h"
#include "tui/sentences.h"

namespace vask::app {

using namespace shell;

namespace {

constexpr std::string_view kGone = "gone. The ledger is closed, everything where it was.";

// Every error reaches the person once, as "no — " and its text. Whatever words of a
// sentence, a file name or a library an error carries, it reaches the terminal escaped
// (escaping what is already escaped changes nothing).
void sayNo(std::ostream& err, const Error& e) {
  err << "no — " << escapePayload(AsBytes(e.Text())) << '\n';
  err.flush();
}

// Reads lines from a file: a line ends at "\n", and a "\r" just before it is dropped; a last
// line without a line feed still counts. A line longer than the limit is not returned.
class lineReader {
 public:
  enum class got { line, end, tooLong, failed };

  lineReader(int fd, std::size_t max) : fd_(fd), max_(max) {}

  got next(std::string& line) {
    for (;;) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl - start_ > max_) return got::tooLong;
        take(line, nl);
        start_ = scanned_ = nl + 1;
        return got::line;
      }
      scanned_ = buf_.size();
      if (buf_.size() - start_ > max_) return got::tooLong;
      if (eof_) {
        if (buf_.size() == start_) return got::end;
        take(line, buf_.size());
        start_ = scanned_ = buf_.size();
        return got::line;
      }
      if (!fill()) return got::failed;
    }
  }

  int error() const { return errno_; }

 private:
  void take(std::string& line, std::size_t end) {
    if (end > start_ && buf_[end - 1] == '\r') --end;
    line.assign(buf_, start_, end - start_);
  }

  // Appends what the next read gives; false on a read error.
  bool fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        eof_ = true;
        return true;
      }
      if (errno == EINTR) continue;
      errno_ = errno;
      return false;
    }
  }

  int fd_;
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes already searched for a line feed
  bool eof_ = false;
  int errno_ = 0;
};

// A progress line on standard error for the line surface and -c, only when standard error is a
// terminal. VASK_PROGRESS_DELAY_MS (0 to 60000) changes how long work lasts before the line
// shows; anything else there is ignored.
void startProgress(session& s) {
  if (!::isatty(STDERR_FILENO)) return;
  struct winsize ws {};
  int width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
  std::chrono::milliseconds delay = tui::progress::kDelay;
  if (const char* v = std::getenv("VASK_PROGRESS_DELAY_MS")) {
    std::string_view t(v);
    int ms = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    if (ec == std::errc() && end == t.data() + t.size() && ms >= 0 && ms <= 60000) {
      delay = std::chrono::milliseconds(ms);
    }
  }
  s.meter = std::make_shared<tui::progress>(std::cerr, width, tui::progress::nowFunc{}, delay);
  s.notes = &s.meter->notes();
}

// Whether the terminal can draw the screen: TERM is set and is not "dumb". Without that, the
// line surface serves even on a terminal.
bool screenable() {
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

}  // namespace

void Usage(std::ostream& w) {
  w << "vask-shell - the sentence surface of Vask\n"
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
       "\n";
  for (const tui::Sentence& s : tui::Sentences) w << "  " << s.Say << '\n';
  w << "\n"
       "\"write at {address}: {text}\" draughts a sentence; the bare \"write\" closes\n"
       "it, and a closed sentence is an event. There is no way back from that,\n"
       "which is why the two are two sentences and why this list names both. The\n"
       "full list with what each one does is \"?\" at the prompt.\n";
  w.flush();
}

std::string noTerminal(std::string_view name) {
  return Sprintf(
      "vask — your event ledger.\n"
      "\n"
      "On a terminal, \"%[1]s\" alone asks which folder is your Vask and opens it, or\n"
      "makes one in an empty folder you choose. There is no terminal here to ask on,\n"
      "so name the folder:\n"
      "\n"
      "  %[1]s PATH                open the Vask in that folder\n"
      "  %[1]s PATH -c \"SENTENCE\"  one sentence, no screen\n"
      "  %[1]s -h                  the flags\n"
      "  vask help                the commands underneath this surface\n",
      name);
}

splitArgs split(const std::vector<std::string>& args) {
  splitArgs out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      out.flags.insert(out.flags.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       args.end());
      break;
    }
    if (a.starts_with("-")) {
      out.flags.push_back(a);
      // A flag without "=" takes the next word as its value, except the yes/no -plain.
      bool plain = a == "-plain" || a == "--plain";
      if (a.find('=') == std::string::npos && !plain && i + 1 < args.size()) {
        out.flags.push_back(args[++i]);
      }
    } else if (out.vault.empty()) {
      out.vault = a;
    } else {
      out.flags.push_back(a);
    }
  }
  return out;
}

Status runLine(session& s, std::string_view line, std::ostream& out) {
  auto r = parse(line);
  if (!r) {
    if (Is(r.error(), errNotSentence)) {
      std::string meant = didYouMean(line);
      if (!meant.empty()) {
        return Fail(Error::New("I do not know that sentence — did you mean \"" + escapeWord(meant) +
                               "\"? \"?\" lists the ones I do"));
      }
      return Fail(Error::New("I do not know that sentence — \"?\" lists the ones I do"));
    }
    return Fail(r.error());
  }
  const std::string before = r->op == Op::write && !s.drafted.empty() ? s.draftLine : std::string();
  VASK_TRY(std::string reply, execute(s, *r));
  if (!before.empty()) {
    // A second "write at" replaces the draft that waited: say which.
    *s.notes << Sprintf("(it replaces the draft that waited: %q)\n", before);
    s.notes->flush();
  }
  out << escapePayload(AsBytes(reply)) << '\n';
  out.flush();
  return {};
}

bool interactive(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

namespace {

// Whether a line holds the session's passphrase: such a line is never kept in the history.
bool holdsSecret(const session& s, std::string_view line) {
  return !s.pass.empty() && line.find(s.pass.Text()) != std::string_view::npos;
}

// What the line surface does with one line once it is read; false when it is to stop (after
// "go"), with the exit status in status.
bool sayLine(session& s, const std::string& line, std::ostream& out, std::ostream& err,
             int& status) {
  std::string_view t = TrimSpace(line);
  if (t == "?" || t == "help" || t == "sentences") {
    showSentences(err);
    return true;
  }
  if (Status st = runLine(s, line, out); !st) {
    sayNo(err, st.error());
    return true;
  }
  if (auto again = parse(line); again && again->op == Op::close) {
    status = s.closeFailed ? 1 : 0;
    return false;
  }
  return true;
}

// The closing at the end of input (or control-C on an edited line).
int closeAtEnd(session& s, std::ostream& out, std::ostream& err, int status) {
  if (Status st = closeAll(s); !st) {
    sayNo(err, st.error());
    return 1;
  }
  // A close that failed earlier in the session is not made good by this one.
  if (s.closeFailed) return 1;
  out << kGone << '\n';
  out.flush();
  return status;
}

// The line surface on a terminal: each line edited with the prompt's keys, the session's
// sentences a key away, quit and exit answered as on the screen.
int editedSurface(session& s, int in, std::ostream& out, std::ostream& err) {
  tui::lineHooks hooks;
  hooks.edit = [](const std::string& sentence) { return tui::editSentence(sentence); };
  hooks.complete = [&s](std::string_view before, std::string_view word) {
    return completions(s, before, word);
  };
  tui::lineEditor editor(in, STDERR_FILENO, kMaxLine, std::move(hooks));
  std::string line;
  int status = 0;
  for (;;) {
    err.flush();
    out.flush();
    tui::lineEditor::got g = editor.read("? ", line);
    if (g == tui::lineEditor::got::end) break;
    if (g == tui::lineEditor::got::interrupted) {
      // Control-C ends the surface as it ends the screen, and says so of a waiting draft.
      if (!s.drafted.empty()) {
        err << Sprintf("(the waiting sentence was not recorded: %q)\n", s.draftLine);
      }
      break;
    }
    if (g == tui::lineEditor::got::failed) {
      sayNo(err, Error::New("reading the terminal: " + editor.error()));
      status = 1;
      break;
    }
    if (line.empty()) continue;
    if (!holdsSecret(s, line)) editor.remember(std::string(TrimSpace(line)));
    const std::string lower = AsciiLower(TrimSpace(line));
    if (lower == "quit" || lower == "exit" || lower == "q") {
      err << "\"go\" leaves.\n";
      continue;
    }
    if (!sayLine(s, line, out, err, status)) return status;
  }
  return closeAtEnd(s, out, err, status);
}

}  // namespace

int lineSurface(session& s, int in, std::ostream& out, std::ostream& err) {
  if (interactive(in)) greet(err, s.vault);
  // On a terminal that also shows the prompt, the line is edited; anything else is read as
  // it comes.
  if (::isatty(in) == 1 && ::isatty(STDERR_FILENO) == 1) return editedSurface(s, in, out, err);
  lineReader reader(in, kMaxLine);
  std::string line;
  int status = 0;
  for (;;) {
    err << "? ";
    err.flush();
    lineReader::got g = reader.next(line);
    if (g == lineReader::got::end) break;
    if (g == lineReader::got::tooLong) {
      // The rest of the input cannot be trusted to be the sentences meant: stop reading,
      // close as at the end, and report the failure.
      err << "no — a line of more than 1 MiB; nothing after it was read\n";
      status = 1;
      break;
    }
    if (g == lineReader::got::failed) {
      sayNo(err, ErrnoError("reading standard input", reader.error()));
      status = 1;
      break;
    }
    if (line.empty()) continue;
    if (!sayLine(s, line, out, err, status)) return status;
  }
  return closeAtEnd(s, out, err, status);
}

int Run(Disk& disk, std::string_view name, const std::vector<std::string>& args) {
  std::string library, mount, command;
  bool plain = false;
  flagSet flags(std::string(name), std::cerr, [] { Usage(std::cerr); });
  flags.text("library", &library, "the star's library; content lives at <library>/vask/<anchor>/");
  flags.text("mount", &mount, "the seats folder; berths and mirrors declare themselves there");
  flags.text("c", &command, "one sentence, no REPL");
  flags.yesNo("plain", &plain, "the line surface even on a terminal; no screen");

  splitArgs sa = split(args);
  if (!flags.parse(sa.flags)) return 2;
  if (!flags.left().empty()) {
    std::cerr << Sprintf("no — I do not know %q\n", flags.left().front());
    return 2;
  }

  // The screen only on a terminal: a character device such as /dev/null (a service, a
  // scheduled job) is none.
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  auto opened = [&]() -> Result<session> {
    if (terminal && command.empty()) return enter(disk, std::cout, sa.vault, mount, library);
    VASK_TRY(std::string vault, absolute(disk, sa.vault));
    VASK_TRY(crypto::Secret pass, Passphrase());
    return newSession(disk, vault, seatsFor(disk, vault, mount), library, std::move(pass));
  };
  if ((!terminal || !command.empty()) && sa.vault.empty()) {
    std::cerr << noTerminal(name);
    return 2;
  }
  auto got = opened();
  if (!got) {
    if (Is(got.error(), errNothingChosen)) {
      std::cerr << got.error().Text() << '\n';
      return 0;
    }
    sayNo(std::cerr, got.error());
    return 1;
  }
  session s = std::move(*got);
  // Never on the full screen: it draws the whole terminal itself.
  // A terminal that cannot draw the screen gets the line surface, without the progress line
  // (it is drawn with an erase that such a terminal does not know).
  const bool lines = plain || !terminal || !screenable();
  if (!command.empty() || plain || !terminal) startProgress(s);

  // Whatever way this returns, every open ledger is closed once more.
  struct closer {
    session& s;
    ~closer() { (void)closeAll(s); }
  } atEnd{s};

  if (!command.empty()) {
    if (Status st = runLine(s, command, std::cout); !st) {
      sayNo(std::cerr, st.error());
      return 1;
    }
    // The sentence's ledgers are closed here, so that a close that fails is told.
    if (Status st = closeAll(s); !st) {
      sayNo(std::cerr, st.error());
      return 1;
    }
    if (s.drafted.empty()) return 0;
    std::cerr << "the sentence was left waiting to be closed, and ended with this command.\n"
                 "\"-c\" takes one sentence and that is all; the draft does not survive from "
                 "one command to the next.\n"
                 "Give both sentences in one session:\n"
                 "  printf 'write at {address}: {text}\\nwrite\\n' | vask-shell VAULT\n";
    return 1;
  }
  if (lines) return lineSurface(s, STDIN_FILENO, std::cout, std::cerr);
  if (Status st = runScreen(s); !st) {
    sayNo(std::cerr, st.error());
    return 1;
  }
  if (Status st = closeAll(s); !st) {
    sayNo(std::cerr, st.error());
    return 1;
  }
  if (s.closeFailed) return 1;
  std::cout << kGone << '\n';
  std::cout.flush();
  return 0;
}

}  // namespace vask::app
