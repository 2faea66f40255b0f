// A carrier's objects and branches rebuilt into an event graph, every object read, opened,
// hashed and verified afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "carrier/carrier.h"
#include "frame/frame.h"
#include "ledger/ledger.h"

namespace vask::durable {

// What the listing of a carrier's objects held, as a replay saw it.
struct objectsSeen {
  bool known = false;        // the objects were listed
  std::size_t listed = 0;    // object files, temporary files left out
  bool temporaries = false;  // temporary files lay among them
  // The stamp of each object's file as it was read, ascending by ID (ReadAhead::stamps).
  std::vector<std::pair<frame::ID, FileStamp>> stamps;
  std::vector<std::string> strays;  // listed files that are not ours (among `listed`)
};

// The ledger rebuilt from the carrier's objects, from its anchor and its branch heads. The
// objects are read, opened and hashed ahead on `threads` threads (0: ledger::VerifyThreads()),
// and the signatures checked on as many; the walk, the verdicts and the first error in walk
// order are the same for any number. `step`, when given, is told how many objects have been
// read. What `ahead` read of the carrier's objects, when given, is read no more; `seen`, when
// given, is told what the listing of the objects held. An event that `checked` holds (the
// carrier's own proved record, for an own ledger) is not verified again. `more` are heads
// besides the branches (those of branch copies a sync engine left). When `absent` is given, an
// event that a branch reaches but that is not stored (a sync still under way) is no error: its
// ID goes there, and what descends from it stays pending.
Result<ledger::Ledger> replay(const carrier::Carrier& c,
                              const std::function<void(std::uint64_t)>& step = {},
                              unsigned threads = 0, carrier::Prefetch* ahead = nullptr,
                              objectsSeen* seen = nullptr,
                              const carrier::Checked* checked = nullptr,
                              std::span<const frame::ID> more = {},
                              std::vector<frame::ID>* absent = nullptr);

// The IDs of every branch reference, ascending (an ID named twice is listed twice).
Result<std::vector<frame::ID>> carrierHeads(const carrier::Carrier& c);

}  // namespace vask::durable
