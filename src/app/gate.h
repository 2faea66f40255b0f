// The vault gate: on a terminal it finds out which folder is the person's vault, makes a new
// one in an empty folder or unlocks an existing one, and hands back a ready session. Also the
// path functions that the command line uses.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/secret.h"
#include "shell/session.h"

namespace vask::app {

// The person declined, or chose no folder; the program ends quietly.
inline const Error errNothingChosen = Error::Sentinel("nothing chosen; nothing opened");

// What a path holds.
enum pathKind : int { absent = 0, notFolder = 1, vaultHere = 2, emptyFolder = 3, occupied = 4 };

// The gate. w takes the remarks; questions go to the terminal device. vault may be empty
// (then the folder is asked for).
Result<shell::session> enter(Disk& disk, std::ostream& w, const std::string& vault,
                             const std::string& mount, const std::string& library);

// What the absolute path holds. Only a path that does not exist is absent; a folder that
// cannot be inspected or listed is occupied.
pathKind inspect(Disk& disk, const std::string& path);

// Whether the folder's "ledgers" (or "دفترها") folder holds a folder with a "vask.json" file.
bool isVask(Disk& disk, const std::string& dir);

// Asks for the passphrase (at most three times, once when it comes from the environment) and
// tests it on a ledger of the vault. With exactly one ledger that ledger is opened.
Result<shell::session> unlock(Disk& disk, std::ostream& w, const std::string& vault,
                              const std::string& seats, const std::string& library);

// Opens the carrier in dir with the passphrase and closes it at once.
Status tryPass(Disk& disk, const std::string& dir, const crypto::Secret& pass);

// Offers to make a vault at path (an existing empty folder when exists is set).
Result<shell::session> offerToMake(Disk& disk, std::ostream& w, const std::string& path,
                                   const std::string& seats, const std::string& library,
                                   bool exists);

// Makes a vault at path once the person said yes: the reservation, the passphrase twice, the
// name, then the vault and its first ledger.
Result<shell::session> makeHere(Disk& disk, std::ostream& w, const std::string& path,
                                const std::string& seats, const std::string& library);

// Asks for a new passphrase twice, hidden. An empty answer or two that differ are refused with
// the reason, and the pair is asked again, three times in all.
Result<crypto::Secret> askNewPassphrase(std::ostream& w);

// Whether the text can be the first ledger's name: not empty ("no name was given; nothing was
// made"), one word, no "/" or "\", no control characters ("%q cannot be a name").
Status checkName(const std::string& name);

// Asks how much room to set aside; 0 for none.
Result<std::int64_t> askReserve(Disk& disk, std::ostream& w, const std::string& path);

// Makes the vault folder and its first ledger, whose genesis is the sentence that makes it
// and, when reserve is above 0, the reservation. rounds: the key-derivation cost (0: the
// carrier's default; only tests lower it).
Result<shell::session> makeVask(Disk& disk, const std::string& path, const std::string& seats,
                                const std::string& library, crypto::Secret pass,
                                const std::string& name, std::int64_t reserve,
                                std::int64_t rounds = 0);

// Asks a question on the terminal device and gives the answer, edited with the screen's line
// editor (no escape code ever lands in it). Control-C, or control-D on an empty answer, is
// errNothingChosen. Where the device cannot be put in raw mode, the answer is read as a line.
Result<std::string> askLine(std::string_view prompt);

// The vault a bare start offers at "folder [...]: ": VASK_VAULT when set, else the one
// remembered; either only while it is still a vault.
std::optional<std::string> offeredVault(Disk& disk);
// Remembers the vault: its path alone in $XDG_STATE_HOME/vask-shell/vault (by default
// ~/.local/state/vask-shell/vault), mode 0600, replaced atomically. A failure is not the
// person's concern and is ignored.
void rememberVault(Disk& disk, const std::string& path);
// Where the vault is remembered; empty when no home folder is known.
std::string rememberedAt();

// Whether the answer, trimmed and in lower case, is "y" or "yes".
bool yes(std::string_view answer);

// A folder chosen with the desktop's picker or typed at "folder: ", made absolute;
// errNothingChosen when none was chosen. An empty answer asks again, or takes the offered
// vault when there is one ("folder [~/MyVask]: ").
Result<std::string> chooseFolder(Disk& disk);

// A desktop folder picker to run: the program and its arguments (without the program).
struct picker {
  std::string program;
  std::vector<std::string> args;
};
// The picker for this desktop, or none without a display or without zenity and kdialog.
std::optional<picker> dialog(Disk& disk);

// Whether a picker's wait status says that it ended normally with status 1 (cancelled).
bool isCancel(int waitStatus);

// The path made absolute and cleaned. "~" alone or a leading "~/" stands for the home
// folder; "~name" is left as it is.
Result<std::string> absolute(Disk& disk, const std::string& path);

// The seats folder of a vault: the -mount value when given, else the vault's "Mount" folder
// when there is one, else empty (no seats).
std::string seatsFor(Disk& disk, const std::string& vault, const std::string& mount);

}  // namespace vask::app
