// "reconcile": one merge event whose parents are the heads the last reunion saw, committed at
// home and then on the berth (a berth step that fails is told in a note). No branch on either
// side is moved off an event unless that event is in the merge's past.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "base/cause.h"
#include "base/format.h"
#include "base/lock.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "event/event.h"
#include "shell/guard.h"
#include "shell/open.h"
#include "shell/seats/replicate.h"
#include "shell/seats/seats.h"

namespace vask::shell {

namespace {

// The IDs of the accepted events in the heads' causal past.
std::set<frame::ID> pastOf(const ledger::Ledger& l, const std::vector<frame::ID>& heads) {
  std::vector<frame::ID> past = l.CausalPast(heads);
  return std::set<frame::ID>(past.begin(), past.end());
}

// Whether the branch may be pointed into the past of `past`: it is unset, or what it names
// lies in that past already, so that nothing it reaches now is left behind.
bool mayMove(const carrier::Carrier& c, const std::string& branch,
             const std::set<frame::ID>& past) {
  auto cur = c.Ref(branch);
  if (!cur) return false;
  return !*cur || past.contains(**cur);
}

// The berth's side: the merge added, verified and stored there, and the berth's branches
// moved to it where that loses nothing, under the berth's lock. A berth that is gone or no
// longer this ledger's is left alone; a step that failed is the error.
Status mergeOnBerth(Disk& disk, const pendingMerge& pm, const frame::ID& anchor,
                    const event::Signed& merge) {
  // The berth may have been swapped since the reunion: it must still declare itself a berth
  // of this ledger.
  seat t = readSeat(disk, pm.berthDir, "");
  if (!t.declErr.empty() || t.kind != kBerth || t.anchor != anchor.String()) {
    return Failf("its seat no longer holds a berth of this ledger");
  }
  auto opened =
      carrier::Carrier::Open(std::make_shared<carrier::FS>(pm.berthDir, disk), pm.berthPass.Text());
  if (!opened) return Fail(Wrap("the berth would not open: %w", opened.error()));
  carrier::Carrier car = std::move(*opened);
  if (car.Anchor() != anchor) return Failf("its seat no longer holds a berth of this ledger");
  VASK_TRY(FileLock lock, car.Lock());

  // The berth as its branches show it, plus the pending heads it stores but no longer names.
  VASK_TRY(Bytes genesis, car.Get(anchor));
  VASK_TRY(std::vector<frame::ID> from, carrierHeads(car));
  for (const frame::ID& h : pm.heads) {
    if (car.Get(h)) from.push_back(h);
  }
  std::sort(from.begin(), from.end());
  VASK_TRY(ledger::Ledger led,
           ledger::Load(
               genesis, [&car](const frame::ID& id) { return car.Get(id); }, from));

  // The pending heads named main-0, main-1, ... where that moves no branch off its past.
  for (std::size_t i = 0; i < pm.heads.size(); ++i) {
    const frame::ID& h = pm.heads[i];
    if (led.State(h) != ledger::State::accepted) continue;
    std::string b = Sprintf("main-%d", static_cast<std::int64_t>(i));
    if (mayMove(car, b, pastOf(led, {h}))) VASK_CHECK(car.SetRef(b, h));
  }

  VASK_TRY(ledger::State st, led.Add(merge.Raw));
  if (st != ledger::State::accepted) {
    return Failf("the merge was %s there", ledger::String(st));
  }
  VASK_CHECK(car.Put(merge.Raw));
  std::set<frame::ID> past = pastOf(led, {merge.ID});
  std::vector<std::string> branches = {"main"};
  for (std::size_t i = 0; i < pm.heads.size(); ++i) {
    branches.push_back(Sprintf("main-%d", static_cast<std::int64_t>(i)));
  }
  bool leftOne = false;
  for (const std::string& b : branches) {
    if (mayMove(car, b, past)) {
      VASK_CHECK(car.SetRef(b, merge.ID));
    } else {
      leftOne = true;  // it names something written there since: left where it is
    }
  }
  if (!leftOne) return {};
  VASK_TRY(auto refs, car.Refs());
  return car.SetRef(freeBranch(refs), merge.ID);
}

}  // namespace

Result<std::string> doReconcile(session& s, const request&) {
  // Used at most once: cleared before anything can fail.
  std::shared_ptr<pendingMerge> pm = std::move(s.pending);
  s.pending.reset();
  std::shared_ptr<openLedger> l;
  if (pm) {
    auto it = s.open.find(pm->ledgerName);
    if (it == s.open.end() || !it->second) return Failf("that ledger is no longer open");
    l = it->second;
  } else {
    // No reunion is waiting: the heads of the ledger itself, when it has several, are joined
    // all the same, so that nobody needs a carried copy to join their own heads.
    auto own = requireOwn(s);
    if (!own) return Failf("there is nothing left to reconcile");
    l = *own;
    VASK_CHECK(l->catchUp());
    if (l->led->Heads().size() < 2) return Failf("there is nothing left to reconcile");
  }
  openLedger& home = *l;

  VASK_TRY(signing sg, home.signer());  // a cold ledger names nothing and merges nothing
  VASK_CHECK(home.writable());
  // One hold of the lock: every head of the home ledger keeps a branch before "main" moves to
  // the merge (an event written between the reunion and the reconcile is not a parent of the
  // merge and must stay reachable; "main" itself is handled by the commit, which names the
  // head it leaves before it moves), then the merge is recorded.
  VASK_TRY(FileLock lock, home.lock());
  VASK_CHECK(home.catchUp());
  VASK_CHECK(storeMissing(*home.car, *home.led));
  VASK_CHECK(home.nameHeads());
  std::vector<frame::ID> heads = pm ? pm->heads : home.led->Heads();
  if (heads.size() < 2) return Failf("there is nothing left to reconcile");
  VASK_TRY(event::Signed merge,
           home.signLocked(sg, event::kCoreAddress, event::kVerbMerge, {}, heads));
  VASK_CHECK(home.commitLocked(merge));
  lock.Release();

  if (pm) {
    if (Status st = mergeOnBerth(*s.disk, *pm, home.car->Anchor(), merge); !st) {
      // Told by the seat's name and the cause in words, never by a temporary or lock file.
      std::string seatName(BaseOf(pm->berthDir));
      *s.notes << Sprintf("(the berth in seat %s did not take the merge: %s)\n",
                          escapeWord(seatName), escapeWord(CauseInWords(st.error())));
      s.notes->flush();
    }
  }
  return Sprintf("they met; neither was erased and neither won. %s", merge.ID.String());
}

}  // namespace vask::shell
