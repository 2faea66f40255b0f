// The entry point's work: the command line, the choice of surface, and the line surface that
// reads sentences one per line and answers in plain lines.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shell/session.h"

namespace vask::app {

// The longest line the line surface reads, not counting its line feed.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;

// The whole life of the program; returns the exit status: 0 success, 1 a failure after the
// command line was accepted, 2 a rejected command line or a missing vault. Every file is
// reached through `disk`.
int Run(Disk& disk, std::string_view name, const std::vector<std::string>& args);

// Writes the usage text.
void Usage(std::ostream& w);

// The text shown when no vault is named and there is no terminal to ask on.
std::string noTerminal(std::string_view name);

// The arguments with the vault lifted out, so that flags may stand before or after it.
struct splitArgs {
  std::string vault;
  std::vector<std::string> flags;
};
splitArgs split(const std::vector<std::string>& args);

// Runs one sentence and writes its reply and a line break on out. Returns the sentence's
// error, or "I do not know that sentence ..." for a line that is no sentence.
Status runLine(shell::session& s, std::string_view line, std::ostream& out);

// True when the open file is a character device (a terminal, or the like).
bool interactive(int fd);

// Reads sentences from the file until "go", the end of input, or a line that is too long;
// replies on out, the prompt, lists and errors on err. Returns the exit status.
int lineSurface(shell::session& s, int in, std::ostream& out, std::ostream& err);

}  // namespace vask::app
