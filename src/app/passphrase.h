// The passphrase and questions on the terminal. The passphrase comes from the file named by
// VASK_PASSPHRASE_FILE, else from VASK_PASSPHRASE, else from the terminal with echo off. It
// is held in crypto::Secret only and never written anywhere.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secret.h"

namespace vask::app {

// The device that questions are asked on: "/dev/tty". Tests point it at a pseudo-terminal.
extern std::string ttyDevice;

// The passphrase: the content of the file VASK_PASSPHRASE_FILE names (trailing carriage
// returns and line feeds removed; the file is only read), else VASK_PASSPHRASE unchanged,
// else asked on the terminal with the prompt "passphrase: ". The file may be a pipe (a named
// one, or /dev/fd/N from a process substitution), waited on for at most 10 seconds; a folder,
// a device or a socket is refused. Read straight into secure memory, nothing copied.
Result<crypto::Secret> Passphrase();

// Asks on the terminal with echo off; an empty answer fails with "no passphrase was given".
Result<crypto::Secret> ask(std::string_view prompt);

// Asks on the terminal device even when standard input and output are redirected, hiding
// the answer when `hide` is set. Returns the answer line without its line break. The answer
// is a Secret either way; callers of plain questions take its Text().
Result<crypto::Secret> fromTTY(std::string_view prompt, bool hide);

// While on (the vault gate), control-C at a hidden question ends the program as declining
// does: "nothing chosen; nothing opened" on standard error and status 0.
void interruptChoosesNothing(bool on);

// Turns the terminal's echo off through termios; true when that worked.
bool hush(int tty);
// Turns the echo back on; the result is ignored.
void speak(int tty);

}  // namespace vask::app
