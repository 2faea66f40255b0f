// What a run killed while making a ledger or carrying one out left behind, told apart from
// anything that holds data: only such leftovers are ever cleared to make room for a retry.
#pragma once

#include <string>
#include <string_view>

#include "shell/session.h"

namespace vask::shell {

// Whether the folder holds nothing but what an interrupted making of a ledger left: it is
// empty, or holds only this program's temporaries and carrier folders without any object or
// branch, and, when it holds a descriptor, that descriptor opens with the passphrase and its
// genesis is missing. Anything else, links included, is not a leftover.
bool interruptedMaking(Disk& disk, const std::string& dir, std::string_view pass);

// Whether the folder is a copy of the ledger that a carrying left undeclared: no "seat.json",
// a carrier that opens with the passphrase and is anchored at the ledger's genesis, and every
// object in it one the ledger holds, so that clearing it loses nothing.
bool halfBerthOf(Disk& disk, const std::string& dir, const openLedger& l, std::string_view pass);
// The checks of halfBerthOf that need no passphrase: a folder with no "seat.json" of any kind
// (a FIFO or a link counts) and nothing beside the carrier's own files.
bool looksHalfCarried(Disk& disk, const std::string& dir);

// What the folder holds, for a refusal to name: its first entries, escaped, and how many
// more ("notes, photos and 2 more"); "nothing" when it is empty or cannot be listed.
std::string heldIn(Disk& disk, const std::string& dir);

}  // namespace vask::shell
