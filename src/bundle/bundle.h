// Disclosure bundles: the events that the live covenants let one reader see, and the file of
// JSON lines that carries them: a "have" line, then one line per disclosed event.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "base/text.h"
#include "frame/frame.h"
#include "ledger/ledger.h"

namespace vask::bundle {

inline const Error errNoCovenant = Error::Sentinel("bundle: no live covenant permits this peer");

// What Disclosable gives, both lists in ledger order.
struct Disclosure {
  std::vector<frame::ID> disclosed;  // the events the reader is given
  // Parents of disclosed events, and grants they present, that are neither disclosed nor
  // already held by the reader.
  std::vector<frame::ID> withheld;
};

// The events that the reader's live covenants (at the current heads) disclose. `after`, when
// not zero, names an event whose causal past the reader holds already; a non-empty `scope`
// narrows the disclosure to that address and below; `wholePast` adds the causal past of every
// disclosed event.
Result<Disclosure> Disclosable(const ledger::Ledger& l, ByteView reader, const frame::ID& after,
                               std::string_view scope, bool wholePast);

// The first line of a bundle.
struct Have {
  frame::ID Ledger;   // the anchor
  frame::ID After;    // left out when zero
  std::string Scope;  // left out when empty
  std::vector<frame::ID> IDs;
};

// The "have" line's JSON text, compact, without the line feed.
Result<std::string> HaveLine(const Have& h);
// One event's line, compact, without the line feed.
std::string EventLine(const frame::ID& id, ByteView raw);

// "vask-bundle-" and the first 12 hex digits of the reader's key, ".jsonl".
std::string FileName(ByteView reader);

// Raised when the bundle file cannot be created (it exists, above all).
inline const Error errCreate = Error::Sentinel("bundle: cannot create the file");

// Makes the file with mode 0600, never over an existing one (errCreate wraps the reason), and
// writes the "have" line and every listed event of the ledger through a 4096-byte buffer. The
// file is written under a temporary name beside it and put in place once whole and flushed:
// a write that fails or is killed part-way leaves nothing at the name. Written on `disk`.
Status Write(Disk& disk, const std::string& path, const ledger::Ledger& l, const Have& have);

}  // namespace vask::bundle
