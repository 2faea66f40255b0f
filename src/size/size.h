// Sizes as people write them ("500M", "2G", "1.5 TB") and as the system writes them back
// ("1.5 GB", "1 byte"). Units are powers of 1024; sizes are signed 64-bit byte counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vask::size {

// The errors of Parse carry a message for the person and wrap one of these.
inline const Error errNoSize = Error::Sentinel("size: empty");
inline const Error errNoNumber = Error::Sentinel("size: no leading number");
inline const Error errBadNumber = Error::Sentinel("size: unreadable number");
inline const Error errBadUnit = Error::Sentinel("size: unknown unit");
inline const Error errNothing = Error::Sentinel("size: not above zero");
inline const Error errTooLarge = Error::Sentinel("size: too large");

inline constexpr std::int64_t KB = 1024;
inline constexpr std::int64_t MB = KB * 1024;
inline constexpr std::int64_t GB = MB * 1024;
inline constexpr std::int64_t TB = GB * 1024;

// A positive byte count from text such as "500M", "2g", " 1.5 tb ", "10", "10B", "0.5K":
// a decimal number, then optionally K, M, G or T (each optionally followed by B), or B
// alone, or "byte"/"bytes" as Write gives them. Fractions of a byte are cut off. Sizes of 2^63
// bytes or more are refused.
Result<std::int64_t> Parse(std::string_view text);

// "1 byte", "1023 bytes", "1 KB", "1.5 KB", "1.9 GB": the largest unit that fits, with at
// most one decimal, truncated.
std::string Write(std::int64_t n);

}  // namespace vask::size
