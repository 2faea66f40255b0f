// Disk room: the free room of the disk under a path, and the room that a vault's first
// ledger set aside, read back from its genesis sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/disk.h"
#include "base/text.h"

namespace vask::shell {

// The free room, in bytes, of the disk that holds `path` (or its nearest existing
// ancestor), as "df -Pk" tells it (the blocks available to an unprivileged writer, in whole
// 1024-byte blocks) but asked of statvfs; nullopt when it cannot be told.
std::optional<std::int64_t> freeOn(Disk& disk, const std::string& path);

// The path itself when it can be inspected, else its nearest ancestor that can; nullopt when
// not even the root can.
std::optional<std::string> nearestExisting(Disk& disk, const std::string& path);

// The reserved room in a genesis payload: the first line after the first that reads
// "reserving <size>"; 0 when there is none.
std::int64_t reservationIn(ByteView payload);

// The line a genesis records the reservation with: "reserving " and the size as size::Write
// gives it when that reads back to the same count, else the exact count ("... bytes").
std::string reservingLine(std::int64_t n);

}  // namespace vask::shell
