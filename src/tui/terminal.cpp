/*
 * Turns a styled span into terminal escape codes for one of four palettes, and reads facts about
 * the terminal. These are whether a descriptor is a character device, the window size from the
 * ioctl or the environment, and which palette the environment allows. raw puts termios in raw mode
 * and returns a closure holding the saved settings; running it restores them. dieOfSignal finishes
 * a signal handler by raising the signal again.
 */
#include "tui/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace vask::tui {

const std::map<Role, RGB> roleColours = {
    {roleAccent, {46, 90, 172}},  {roleWaiting, {217, 152, 0}},   {roleSettled, {0, 155, 149}},
    {roleCaution, {196, 70, 45}}, {roleAuthority, {91, 127, 44}}, {roleLineage, {139, 88, 184}},
};

// Each channel snaps to the nearest of six cube levels, and a tie keeps the lower level. The
// nearest grey-ramp step to the channel average then competes by squared distance. For roleAccent
// (46, 90, 172): levels 0, 1, 3 give cube index 25 at distance 2150. The average 102 gives grey
// step 9, value 98, at distance 8244, so 25 wins.
int nearest256(RGB c) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    }
    return best;
  };
  auto dist = [&](int r, int g, int b) {
    return (r - c.R) * (r - c.R) + (g - c.G) * (g - c.G) + (b - c.B) * (b - c.B);
  };
  int r = level(c.R), g = level(c.G), b = level(c.B);
  int cube = 16 + 36 * r + 6 * g + b;
  int cubeDist = dist(kLevels[r], kLevels[g], kLevels[b]);
  int avg = (c.R + c.G + c.B) / 3;
  // Grey values are 8 + 10·step for steps 0 to 23; adding 5 before the division rounds to the
  // nearest step.
  int grey = std::clamp((avg - 8 + 5) / 10, 0, 23);
  int v = 8 + 10 * grey;
  return dist(v, v, v) < cubeDist ? 232 + grey : cube;
}

void paintTo(std::string& out, std::string_view text, Role role, bool bold, bool colour) {
  paintTo(out, text, role, bold, colour ? palette::rgb : palette::none);
}

void paintTo(std::string& out, std::string_view text, Role role, bool bold, palette p) {
  // A match is marked by reverse video, which needs no colour (so NO_COLOR keeps it).
  if (role == roleMatch) {
    // Bold joins reverse video only when a palette is on. With no palette, a match still gets
    // plain reverse video.
    out += bold && p != palette::none ? "\033[1;7m" : "\033[7m";
    out += text;
    out += "\033[0m";
    return;
  }
  if (p == palette::none) {
    out += text;
    return;
  }
  // Codes are joined with ";": "1" for bold, then "2" for muted or a foreground colour for a role
  // in roleColours. Any other role adds nothing.
  std::string codes;
  if (bold) codes = "1";
  if (role == roleMuted) {
    if (!codes.empty()) codes += ";";
    codes += "2";
  } else if (auto it = roleColours.find(role); it != roleColours.end()) {
    if (!codes.empty()) codes += ";";
    if (p == palette::rgb) {
      codes += Sprintf("38;2;%d;%d;%d", it->second.R, it->second.G, it->second.B);
    } else if (p == palette::basic) {
      // The basic colour nearest in hue to each role's own.
      switch (role) {
        case roleAccent:
          codes += "34";
          break;
        case roleWaiting:
          codes += "33";
          break;
        case roleSettled:
          codes += "36";
          break;
        case roleCaution:
          codes += "31";
          break;
        case roleAuthority:
          codes += "32";
          break;
        default:
          codes += "35";
          break;
      }
    } else {
      codes += Sprintf("38;5;%d", nearest256(it->second));
    }
  }
  if (codes.empty()) {
    out += text;
    return;
  }
  out += "\033[";
  out += codes;
  out += "m";
  out += text;
  out += "\033[0m";
}

std::string paint(std::string_view text, Role role, bool bold, palette p) {
  std::string out;
  paintTo(out, text, role, bold, p);
  return out;
}

std::string paint(std::string_view text, Role role, bool bold, bool colour) {
  std::string out;
  paintTo(out, text, role, bold, colour);
  return out;
}

bool isTerminal(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

Result<std::function<void()>> raw(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    int e = errno;
    return Fail(Error::FromErrno(
        "could not read the terminal's settings: " + std::string(std::strerror(e)), e));
  }
  termios r = saved;
  ::cfmakeraw(&r);
  // With VMIN 0 and VTIME 1, a read waits at most a tenth of a second and may return no bytes.
  r.c_cc[VMIN] = 0;
  r.c_cc[VTIME] = 1;
  if (::tcsetattr(fd, TCSANOW, &r) != 0) {
    int e = errno;
    return Fail(Error::FromErrno(
        "could not put the terminal in raw mode: " + std::string(std::strerror(e)), e));
  }
  // The restorer captures the descriptor and the saved settings by value, so it still works after
  // this call returns. A failure inside it is ignored.
  return std::function<void()>([fd, saved] { (void)::tcsetattr(fd, TCSANOW, &saved); });
}

namespace {

// A decimal integer, the whole text and nothing else.
bool readInt(std::string_view t, int& v) {
  if (t.empty()) return false;
  // from_chars rejects leading spaces and a plus sign. Trailing text or overflow also fails, so
  // "80x" is refused.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && p == t.data() + t.size();
}

}  // namespace

Size size(int fd) {
  winsize ws{};
  // A zero column or row count from the ioctl counts as unknown and falls through to the
  // environment.
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return Size{ws.ws_col, ws.ws_row, true};
  }
  const char* c = std::getenv("COLUMNS");
  const char* l = std::getenv("LINES");
  Size out;
  bool okc = c != nullptr && readInt(c, out.columns);
  bool okl = l != nullptr && readInt(l, out.rows);
  // Both variables must parse and be at least 1. Otherwise ok is false, though a value that did
  // parse stays in its field.
  out.ok = okc && okl && out.columns >= 1 && out.rows >= 1;
  return out;
}

Detected detect(int in, int out) {
  Detected d;
  Size sz = size(in);
  if (sz.ok) {
    d.columns = sz.columns;
    d.rows = sz.rows;
  }
  const char* noColor = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // An empty NO_COLOR leaves colour on. In every other case colour also needs the output to be a
  // character device.
  if ((noColor != nullptr && *noColor != '\0') ||
      (term != nullptr && std::string_view(term) == "dumb")) {
    d.colour = false;
  } else {
    d.colour = isTerminal(out);
  }
  if (d.colour) {
    const char* depth = std::getenv("COLORTERM");
    std::string_view ct = depth != nullptr ? depth : "";
    std::string_view tt = term != nullptr ? term : "";
    // COLORTERM is checked first, so truecolor wins over a TERM such as xterm-256color. With
    // colour off, the palette stays none.
    d.palette = ct == "truecolor" || ct == "24bit" ? palette::rgb
                : tt.ends_with("256color")         ? palette::indexed
                                                   : palette::basic;
  }
  return d;
}

// Inside its handler the signal is blocked. So after the default action is restored, the signal is
// unblocked before raise, and it can be delivered at once. _exit covers a signal whose default
// action does not end the process.
void dieOfSignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace vask::tui
