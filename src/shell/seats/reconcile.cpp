// "reconcile": one merge event whose parents are the heads the last reunion saw, committed at
// home and then, best effort, on the berth. No branch on either side is moved off an event
// unless that event is in the merge's past.
#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "base/format.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "event/event.h"
#include "oracle/oracle.h"
#include "shell/open.h"
#include "shell/seats/replicate.h"
#include "shell/seats/seats.h"

namespace vask::shell {

namespace {

// After the merge is committed at home ("main" names it), every other head is named too,
// in ascending order from "main-2": an event written between the reunion and the reconcile
// is not a parent of the merge and must stay reachable.
Status nameHomeHeads(openLedger& home, const frame::ID& merge) {
  VASK_CHECK(storeMissing(*home.car, *home.led));
  std::int64_t n = 2;
  for (const frame::ID& h : home.led->Heads()) {
    if (h == merge) continue;
    VASK_CHECK(home.car->SetRef(Sprintf("main-%d", n++), h));
  }
  return {};
}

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
// moved to it where that loses nothing. Every failure ends it quietly.
void mergeOnBerth(const pendingMerge& pm, const frame::ID& anchor, const event::Signed& merge) {
  // The berth may have been swapped since the reunion: it must still declare itself a berth
  // of this ledger.
  seat t = readSeat(pm.berthDir, "");
  if (!t.declErr.empty() || t.kind != kBerth || t.anchor != anchor.String()) return;
  auto opened =
      carrier::Carrier::Open(std::make_shared<carrier::FS>(pm.berthDir), pm.berthPass.Text());
  if (!opened) return;
  carrier::Carrier car = std::move(*opened);
  if (car.Anchor() != anchor) return;

  // The berth as its branches show it, plus the pending heads it stores but no longer names.
  auto genesis = car.Get(anchor);
  auto heads = carrierHeads(car);
  if (!genesis || !heads) return;
  std::vector<frame::ID> from = *heads;
  for (const frame::ID& h : pm.heads) {
    if (car.Get(h)) from.push_back(h);
  }
  std::sort(from.begin(), from.end());
  auto led = ledger::Load(
      *genesis, [&car](const frame::ID& id) { return car.Get(id); }, from);
  if (!led) return;

  // The pending heads named main-0, main-1, ... where that moves no branch off its past.
  for (std::size_t i = 0; i < pm.heads.size(); ++i) {
    const frame::ID& h = pm.heads[i];
    if (led->State(h) != ledger::State::accepted) continue;
    std::string b = Sprintf("main-%d", static_cast<std::int64_t>(i));
    if (mayMove(car, b, pastOf(*led, {h}))) (void)car.SetRef(b, h);
  }

  auto st = led->Add(merge.Raw);
  if (!st || *st != ledger::State::accepted) return;
  if (!car.Put(merge.Raw)) return;
  std::set<frame::ID> past = pastOf(*led, {merge.ID});
  std::vector<std::string> branches = {"main"};
  for (std::size_t i = 0; i < pm.heads.size(); ++i) {
    branches.push_back(Sprintf("main-%d", static_cast<std::int64_t>(i)));
  }
  bool leftOne = false;
  for (const std::string& b : branches) {
    if (mayMove(car, b, past)) {
      (void)car.SetRef(b, merge.ID);
    } else {
      leftOne = true;  // it names something written there since: left where it is
    }
  }
  if (!leftOne) return;
  auto refs = car.Refs();
  if (!refs) return;
  for (std::int64_t n = 2;; ++n) {
    std::string b = Sprintf("main-%d", n);
    if (!refs->contains(b)) {
      (void)car.SetRef(b, merge.ID);
      return;
    }
  }
}

}  // namespace

Result<std::string> doReconcile(session& s, const request&) {
  if (!s.pending) return Failf("there is nothing left to reconcile");
  // Used at most once: cleared before anything can fail.
  std::shared_ptr<pendingMerge> pm = std::move(s.pending);
  s.pending.reset();
  auto it = s.open.find(pm->ledgerName);
  if (it == s.open.end() || !it->second) return Failf("that ledger is no longer open");
  openLedger& home = *it->second;

  VASK_TRY(signing sg, home.signer());
  event::Event e;
  e.Carrier = home.car->Anchor();
  e.Authority = sg.authority;
  e.Parents = pm->heads;
  e.Address = std::string(event::kCoreAddress);
  e.Verb = std::string(event::kVerbMerge);
  e.Attest = oracle::Observe(oracle::Default()).Attest;
  VASK_TRY(event::Signed merge, event::SignFresh(e, sg.key));
  VASK_CHECK(home.commit(merge));
  VASK_CHECK(nameHomeHeads(home, merge.ID));

  mergeOnBerth(*pm, home.car->Anchor(), merge);
  return Sprintf("they met; neither was erased and neither won. %s", merge.ID.String());
}

}  // namespace vask::shell
