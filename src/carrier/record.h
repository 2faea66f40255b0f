// The record of checked events: the IDs of an own ledger's events whose frame, rules and
// signature have passed, kept in its carrier so that a later opening need not check those
// signatures again. An ID is the SHA-256 of an event's whole frame, so a signature that held
// once for an ID holds for good. The record is sealed like every carrier file and proved by an
// HMAC under a key that only the ledger's own descriptor keeps (the secret kRecordSecret); a
// record that is missing, damaged, made under another key or for another ledger is as none.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "frame/frame.h"

namespace vask::carrier {

inline constexpr std::string_view kRecordName = ".vask/checked";
// The descriptor's secret that proves the record: 32 random bytes.
inline constexpr std::string_view kRecordSecret = "record";
// The largest record read or written: a million IDs with the record's framing. A larger ledger
// goes without a record, and every opening checks every signature.
inline constexpr std::size_t kRecordLimit = (std::size_t{1} << 20) * 32 + 4096;

// IDs, ascending and without duplicates.
struct Checked {
  std::vector<frame::ID> ids;
  bool Has(const frame::ID& id) const;
  // Whether every one of `more` (ascending) is held already.
  bool Covers(std::span<const frame::ID> more) const;
};

}  // namespace vask::carrier
