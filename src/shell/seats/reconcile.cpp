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

// The berth's side: the merge added, verified and stored there, and the berth's branches
// moved to it where that loses nothing (durable::Book::MergeOnBerth). A berth that is gone or
// no longer this ledger's is left alone; a step that failed is the error.
Status mergeOnBerth(Disk& disk, const pendingMerge& pm, const frame::ID& anchor,
                    const event::Signed& merge) {
  // The berth may have been swapped since the reunion: it must still declare itself a berth
  // of this ledger.
  seat t = readSeat(disk, pm.berthDir, "");
  if (!t.declErr.empty() || t.kind != kBerth || t.anchor != anchor.String()) {
    return Failf("its seat no longer holds a berth of this ledger");
  }
  return durable::Book::MergeOnBerth(disk, pm.berthDir, pm.berthPass.Text(), anchor, pm.heads,
                                     merge);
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
    VASK_CHECK(l->book.catchUp());
    if (l->book.led().Heads().size() < 2) return Failf("there is nothing left to reconcile");
  }
  openLedger& home = *l;

  // A cold ledger names nothing and merges nothing; the heads the reunion saw, or its own.
  VASK_TRY(event::Signed merge, home.book.merge(pm ? pm->heads : std::vector<frame::ID>{}));

  if (pm) {
    if (Status st = mergeOnBerth(*s.disk, *pm, home.book.car().Anchor(), merge); !st) {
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
