// Disk room: free room from statvfs, and the reservation written into a genesis.
#include "shell/reserve.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include "base/disk.h"
#include "base/files.h"
#include "size/size.h"

namespace vask::shell {

// Starts from "." for an empty path and climbs one folder at a time until Stat succeeds. It gives
// up when FolderOf returns the path unchanged, which happens only at the top.
std::optional<std::string> nearestExisting(Disk& disk, const std::string& path) {
  std::string p = path.empty() ? "." : path;
  while (!disk.Stat(p)) {
    std::string parent = FolderOf(p);
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
  return p;
}

std::optional<std::int64_t> freeOn(Disk& disk, const std::string& path) {
  auto p = nearestExisting(disk, path);
  if (!p) return std::nullopt;
  auto st = disk.Space(*p);
  if (!st) return std::nullopt;
  // What an unprivileged writer may still use, in whole 1024-byte blocks.
  if (st->available > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // The check above keeps the cast within int64_t. Dividing and then multiplying by 1024 drops any
  // partial block: 5000 available bytes give 4096.
  return static_cast<std::int64_t>(st->available / 1024 * 1024);
}

std::int64_t reservationIn(ByteView payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;  // the sentence alone
  // The first line is the sentence itself and is skipped; only the lines after it are searched.
  text.remove_prefix(nl + 1);
  constexpr std::string_view kReserving = "reserving ";
  for (;;) {
    nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    if (line.starts_with(kReserving)) {
      // A "reserving" line whose size does not parse is passed over, and the search goes on to
      // later lines.
      auto n = size::Parse(line.substr(kReserving.size()));
      if (n) return *n;
    }
    if (nl == std::string_view::npos) return 0;
    text.remove_prefix(nl + 1);
  }
}

std::string reservingLine(std::int64_t n) {
  std::string written = size::Write(n);
  // The round trip catches a written form that rounds: if size::Write's text parses back to a
  // different count, the exact byte count is written instead.
  if (auto back = size::Parse(written); back && *back == n) return "reserving " + written;
  return "reserving " + std::to_string(n) + " bytes";
}

}  // namespace vask::shell
