// The terminal: whether a file is one, raw mode and size through the external "stty", whether
// colour may be used, and the escape form of one styled span.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tui/role.h"

namespace vask::tui {

struct RGB {
  std::uint8_t R = 0, G = 0, B = 0;
};

// The foreground colours of roles 1 to 6; roles 0 and 7 and all other values have no entry.
extern const std::map<Role, RGB> roleColours;

// Written once when the screen starts: alternate screen, hide the cursor, home, erase.
inline constexpr std::string_view kEnterScreen = "\033[?1049h\033[?25l\033[H\033[2J";
// Written once when the screen ends: show the cursor, normal screen, reset attributes.
inline constexpr std::string_view kLeaveScreen = "\033[?25h\033[?1049l\033[0m";

// How colours are written: not at all, as the nearest of the 256 indexed colours, as 24-bit
// colour, or as the 16 basic colours every colour terminal has. A colour flag of yes means
// 24-bit colour.
enum class palette { none, indexed, rgb, basic };

// The nearest of the xterm 256-colour palette's cube and grey ramp (16 to 255) to a colour;
// the first sixteen are left out, since terminals give them colours of their own.
int nearest256(RGB c);

// The escape form of one span: the text alone when colour is off or nothing is to be added,
// otherwise SGR codes, the text and a full reset.
std::string paint(std::string_view text, Role role, bool bold, bool colour);
std::string paint(std::string_view text, Role role, bool bold, palette p);
// The same, appended to out (the repaint path: no temporary string per span).
void paintTo(std::string& out, std::string_view text, Role role, bool bold, bool colour);
void paintTo(std::string& out, std::string_view text, Role role, bool bold, palette p);

// True when fd's status can be read and it is a character device.
bool isTerminal(int fd);

// Puts the terminal in raw mode through termios (no echo, no line editing, no signals from
// keys; reads return after at most a tenth of a second) and gives a function that puts the
// saved settings back.
Result<std::function<void()>> raw(int fd);

struct Size {
  int columns = 0;
  int rows = 0;
  bool ok = false;
};
// The window's size from the terminal (TIOCGWINSZ), else from COLUMNS and LINES.
Size size(int fd);

struct Detected {
  int columns = 80;
  int rows = 26;
  bool colour = false;
  tui::palette palette = tui::palette::none;  // how colour is written when colour is on
};
// The size of the terminal on in (80 by 26 when unknown) and whether out may be coloured:
// not with NO_COLOR set or TERM "dumb"; 24-bit when COLORTERM is "truecolor" or "24bit",
// else the nearest of 256 colours when TERM ends in "256color", else the 16 basic colours.
Detected detect(int in, int out);

// The end of a handler that put the terminal back: the signal's default action, taken again
// (so the parent sees the signal), and 128 + sig should it not end the process. Only
// async-signal-safe calls.
[[noreturn]] void dieOfSignal(int sig);

}  // namespace vask::tui
