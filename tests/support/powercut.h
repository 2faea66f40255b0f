// A power cut at every sync point of a step, over disks in memory: the step runs once whole to
// count its sync points, then once for each of them on a fresh disk that stops after it (every
// later call fails, as on a machine that has lost power); the power then goes (what was not
// synced is dropped) and the test checks what survived.
//
//   int syncs = support::CutAtEverySync(
//       [&] { return base.Clone(); },                       // a fresh disk for each run
//       [&](FaultDisk& d, const support::CutPoint& at) {    // the work, through the faulty disk
//         return Carrier::Open(..., d, ...) ...;            // what it answered (any type)
//       },
//       [&](MemDisk& d, const support::CutPoint& at, auto& answered) { ... });
//
// A step that opens things through the disk before the part under test runs with
// .startsHere = true and calls support::StartHere(d, at) there: the count starts afresh and the
// stop is armed from that point.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/faultdisk.h"
#include "base/memdisk.h"

namespace vask::support {

// How the power goes: everything not synced is dropped, or each unsynced change is kept or
// dropped at random (MemDisk::PowerCut(seed)).
enum class PowerLoss { all, random };

// One run of the step: the disk stops after `after` of the `of` sync points the whole run
// passes; after == of is the run that reaches its end. `after` is -1 on the counting run.
struct CutPoint {
  int after = -1;
  int of = 0;
  PowerLoss loss = PowerLoss::all;
  std::uint64_t seed = 0;  // for a random loss
  // Whether the step passed every sync point of the whole run before the power went.
  bool whole() const { return after == of; }
  // Whether the disk is stopped at all (not on the counting run, nor at the end unless asked).
  bool stops = false;
  std::string describe() const {
    std::string s = "cut after sync " + std::to_string(after) + " of " + std::to_string(of);
    if (loss == PowerLoss::random)
      s += ", unsynced changes kept at random, seed " + std::to_string(seed);
    return s;
  }
};

struct CutOptions {
  // The kinds of loss tried at each point, in order.
  std::vector<PowerLoss> losses = {PowerLoss::all};
  // A random loss at point k uses seed + k.
  std::uint64_t seed = 0;
  // Whether the run that passes every sync point is stopped there too (so that whatever the
  // step does after its last sync fails), or left to finish.
  bool stopAtTheEnd = true;
  // Whether the step arms the stop itself (StartHere) after opening things through the disk;
  // otherwise the disk is stopped from its first call.
  bool startsHere = false;
};

// Starts the disk's counts afresh and arms the point's stop from here: for a step that opens
// things through the disk before the part under test.
inline void StartHere(FaultDisk& d, const CutPoint& at) {
  d.Restart();
  if (at.stops) d.StopAfterSyncs(at.after);
}

// Runs the step at every sync point as the header says, and gives the number of sync points of
// the whole run (which must be at least one). A step whose answer converts to bool must
// answer true on the counting run.
template <class Fresh, class Step, class Check>
int CutAtEverySync(Fresh&& fresh, Step&& step, Check&& check, const CutOptions& o = {}) {
  int syncs = 0;
  {
    auto d = fresh();
    FaultDisk count(*d);
    CutPoint counting;
    auto got = step(count, counting);
    if constexpr (std::is_constructible_v<bool, decltype(got)>) {
      EXPECT_TRUE(static_cast<bool>(got)) << "the step fails without a cut";
    }
    syncs = count.Syncs();
    EXPECT_GT(syncs, 0) << "the step passes no sync point";
  }
  for (int k = 0; k <= syncs; ++k) {
    for (PowerLoss loss : o.losses) {
      CutPoint at{
          .after = k, .of = syncs, .loss = loss, .seed = o.seed + static_cast<std::uint64_t>(k)};
      at.stops = k < syncs || o.stopAtTheEnd;
      SCOPED_TRACE(at.describe());
      auto d = fresh();
      auto answered = [&] {
        FaultDisk f(*d);
        if (at.stops && !o.startsHere) f.StopAfterSyncs(k);
        return step(f, at);
      }();
      if (loss == PowerLoss::random) {
        d->PowerCut(at.seed);
      } else {
        d->PowerCut();
      }
      check(*d, at, answered);
    }
  }
  return syncs;
}

}  // namespace vask::support
