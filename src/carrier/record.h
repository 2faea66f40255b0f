// The record of checked events: the IDs of an own ledger's events whose frame, rules and
// signature have passed, kept so that a later opening need not check those signatures again.
// An ID is the SHA-256 of an event's whole frame, so a signature that held once for an ID holds
// for good. The record belongs to the machine, not to the vault: it lies in the user's cache
// folder, one file per ledger anchor, so that reading a ledger writes nothing into a vault that
// a sync engine copies between machines. It is sealed (AES-256-GCM) under a key derived from the
// ledger's master key, bound to the anchor: no secret is stored for it, and a record that is
// missing, damaged, made under another key or for another ledger is as none.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/frame.h"

namespace vask::carrier {

// The descriptor's secret that proved the record when it lay in the vault: a descriptor that
// holds it keeps working, and nothing uses it any more.
inline constexpr std::string_view kRecordSecret = "record";
// The largest record read or written: a million IDs with the record's framing. A larger ledger
// goes without a record, and every opening checks every signature.
inline constexpr std::size_t kRecordLimit = (std::size_t{1} << 20) * 32 + 4096;

// The folder of the records: $XDG_CACHE_HOME/vask-shell/checked (an absolute XDG_CACHE_HOME),
// else $HOME/.cache/vask-shell/checked; empty when neither is set, and then there is no record.
std::string RecordFolder();

// IDs, ascending and without duplicates.
struct Checked {
  std::vector<frame::ID> ids;
  bool Has(const frame::ID& id) const;
  // Whether every one of `more` (ascending) is held already.
  bool Covers(std::span<const frame::ID> more) const;
};

}  // namespace vask::carrier
