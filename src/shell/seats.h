// The seats folder: every sub-folder is a seat, a carrier that declares in "seat.json" what
// it is: a berth (a keyless copy of an own ledger) or a mirror (somebody else's ledger).
#pragma once

#include <string>
#include <vector>

#include "shell/session.h"

namespace vask::shell {

// One sub-folder of the seats folder as read.
struct seat {
  std::string name;     // the sub-folder's name
  std::string dir;      // the seats folder joined with the name
  std::string anchor;   // "anchor" of the seat's own "vask.json"; empty when unreadable
  std::string kind;     // the declared kind; empty when undeclared
  std::string ruling;   // the declared ruling; empty when undeclared
  std::string declErr;  // what is wrong with the declaration, or empty
};

// The seats, sorted by name; empty without a seats folder or when it cannot be listed.
// Links to folders are not seats.
std::vector<seat> readSeats(const session& s);

// The anchor of the seat of exactly that name, or empty.
std::string seatAnchorOf(const session& s, const std::string& name);

}  // namespace vask::shell
