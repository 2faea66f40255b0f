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

// The escape form of one span: the text alone when colour is off or nothing is to be added,
// otherwise SGR codes, the text and a full reset.
std::string paint(std::string_view text, Role role, bool bold, bool colour);
// The same, appended to out (the repaint path: no temporary string per span).
void paintTo(std::string& out, std::string_view text, Role role, bool bold, bool colour);

// True when fd's status can be read and it is a character device.
bool isTerminal(int fd);

// Runs "stty" (found on the search path) with args, fd as its standard input; gives its trimmed
// standard output, or an error holding its trimmed standard error.
Result<std::string> stty(int fd, const std::vector<std::string>& args);

// Puts the terminal in raw mode (no echo, reads return after at most a tenth of a second) and
// gives a function that puts it back as it was.
Result<std::function<void()>> raw(int fd);

struct Size {
  int columns = 0;
  int rows = 0;
  bool ok = false;
};
// The window's size from "stty size", else from COLUMNS and LINES.
Size size(int fd);

struct Detected {
  int columns = 80;
  int rows = 26;
  bool colour = false;
};
// The size of the terminal on in (80 by 26 when unknown) and whether out may be coloured.
Detected detect(int in, int out);

}  // namespace vask::tui
