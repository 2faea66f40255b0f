// The seats folder: every sub-folder is a seat, a carrier that declares in "seat.json" what
// it is: a berth (a keyless copy of an own ledger) or a mirror (somebody else's ledger).
// Everything in a seat was written by whoever held the disk: it is read bounded, from regular
// files only, and printed only escaped.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "shell/session.h"

namespace vask::shell {

inline constexpr std::string_view kSeatFile = "seat.json";
inline constexpr std::size_t kSeatFileLimit = 65536;
inline constexpr std::string_view kBerth = "berth";
inline constexpr std::string_view kMirror = "mirror";

// One sub-folder of the seats folder as read.
struct seat {
  std::string name;     // the sub-folder's name
  std::string dir;      // the seats folder joined with the name
  std::string anchor;   // "anchor" of the seat's own "vask.json"; empty when unreadable
  std::string kind;     // the declared kind; empty when undeclared
  std::string ruling;   // the declared ruling; empty when undeclared
  std::string declErr;  // what is wrong with the declaration, or empty
  // Why a "seat.json" that is there was not read (the seat then stays undeclared), or empty.
  std::string declNote;
};

// The content of "seat.json".
struct seatDecl {
  std::string Anchor;  // 64 hex digits; left out of the file when empty
  std::string Kind;    // "berth" or "mirror"
  std::string Ruling;  // for a berth, the sentence that made it
};

// The file form: one key per line indented by one space, "<", ">" and "&" escaped, a final
// line feed.
std::string encodeSeatDecl(const seatDecl& d);
// Reads the content of "seat.json": any JSON object, whose "anchor", "kind" and "ruling" are
// text when present (missing ones read empty; other keys are ignored). Anything else fails
// with "seat.json unreadable".
Result<seatDecl> decodeSeatDecl(ByteView b);
// Writes "seat.json" into the folder atomically, mode 0600.
Status writeSeatDecl(Disk& disk, const std::string& dir, const seatDecl& d);

// The seat in the folder, under that name. "seat.json" missing leaves it undeclared; present
// but not a readable regular file of at most kSeatFileLimit bytes leaves it undeclared too,
// with a note of why; read but not a declaration makes it "seat.json unreadable".
seat readSeat(Disk& disk, const std::string& dir, const std::string& name);

// The seats, sorted by name; empty without a seats folder or when it cannot be listed.
// Links to folders are not seats.
std::vector<seat> readSeats(const session& s);

// The anchor of the seat of exactly that name, or empty.
std::string seatAnchorOf(const session& s, const std::string& name);

}  // namespace vask::shell
