// "carry the ledger to {path}": a berth, a keyless copy of the current ledger sealed under its
// own master key, built beside its place, verified by reopening and replaying it, declared,
// and only then given its name.
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "shell/guard.h"
#include "shell/making.h"
#include "shell/open.h"
#include "shell/reply.h"
#include "shell/seats/replicate.h"
#include "shell/seats/seats.h"

namespace vask::shell {

Result<std::string> doCarryLedger(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  const std::string& p = r.path;
  // The copy is built whole beside P and given P's name with one rename, its declaration
  // written first: a seat that exists has always declared itself, and a refused or killed
  // carrying leaves only a temporary folder, which the next carrying there sweeps.
  std::string target = p;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  const std::string parent = FolderOf(target);
  // Even an empty folder or a dangling link counts: nothing is ever written over, save a
  // copy of this very ledger that an older, killed carrying left undeclared.
  bool clear = false;
  if (PathExists(*s.disk, target)) {
    if (!halfBerthOf(*s.disk, target, *l, s.pass.Text())) {
      // A folder that has not declared itself is named with what it holds.
      if (IsDir(*s.disk, target) && !PathExists(*s.disk, target + "/seat.json")) {
        *s.notes << Sprintf("(%s has not declared itself; it holds %s, which I leave as it is)\n",
                            escapeWord(p), heldIn(*s.disk, target));
        s.notes->flush();
      }
      return Failf("there is something at %s; I will not write over it", escapeWord(p));
    }
    clear = true;
    VASK_CHECK(outsideCarriers(s, parent));
  } else {
    VASK_CHECK(outsideCarriers(s, p));
  }
  if (IsDir(*s.disk, parent))
    (void)SweepTemporaries(*s.disk, parent, std::string(carrier::kLockName));
  VASK_TRY(TempFolder tmp, TempFolder::Beside(*s.disk, target, std::string(carrier::kLockName)));

  const frame::ID anchor = l->led->Genesis();
  std::vector<frame::ID> carried = l->led->Heads();  // what the copy must hold, verified
  auto store = std::make_shared<carrier::FS>(tmp.Path(), *s.disk);
  auto created = s.rounds > 0
                     ? carrier::Carrier::Create(store, s.pass.Text(), anchor, {}, {s.rounds})
                     : carrier::Carrier::Create(store, s.pass.Text(), anchor, {});
  if (!created) return Fail(created.error());
  {
    // The copy closes (and wipes its keys) when it leaves this block, on every way out.
    carrier::Carrier copy = std::move(*created);
    // The ledger's tally is what the carrier should hold; past it only the count is shown.
    ledger::Tallies t = l->led->Tally();
    const std::uint64_t total = t.accepted + t.pending + t.rejected;
    std::uint64_t done = 0;
    progressTask task(s.meter.get(), "carrying the ledger", progress::unit::objects);
    // The branches are read before the objects: another session may write meanwhile, and
    // what a branch names was stored before the branch named it.
    VASK_TRY(auto refs, l->car->Refs());
    VASK_CHECK(l->car->Each([&](const frame::ID&, ByteView b) -> Status {
      VASK_CHECK(copy.Put(b));
      ++done;
      task.step(done, done <= total ? total : 0);
      return {};
    }));
    for (const auto& [branch, id] : refs) {
      VASK_CHECK(copy.SetRef(branch, id));
      carried.push_back(id);
    }
    if (!copy.SecretNames().empty()) return Failf("the copy holds key material; refusing");
  }

  std::uint64_t went = 0;
  {
    auto reopened = carrier::Carrier::Open(store, s.pass.Text());
    if (!reopened) return Fail(Wrap("the copy would not open: %w", reopened.error()));
    carrier::Carrier copy = std::move(*reopened);
    progressTask check(s.meter.get(), "checking the copy", progress::unit::objects);
    auto led = replay(copy, [&](std::uint64_t n) { check.step(n); });
    if (!led) return Fail(Wrap("the copy did not verify: %w", led.error()));
    ledger::Tallies got = led->Tally();
    bool whole = got.rejected == 0 && got.pending == 0 && led->Genesis() == anchor;
    for (const frame::ID& h : carried) {
      if (led->State(h) != ledger::State::accepted) whole = false;
    }
    if (!whole) return Failf("the copy does not match the original");
    if (!copy.SecretNames().empty()) return Failf("the copy holds key material; refusing");
    check.done();
    went = got.accepted;
  }

  seatDecl d{anchor.String(), std::string(kBerth), std::string(TrimSpace(r.sentence))};
  VASK_CHECK(writeSeatDecl(*s.disk, tmp.Path(), d));
  if (clear) VASK_CHECK(RemoveAll(*s.disk, target));
  if (auto published = tmp.Publish(); !published) {
    if (Is(published.error(), errFileExists)) {
      return Failf("there is something at %s; I will not write over it", escapeWord(p));
    }
    return Fail(published.error());
  }
  if (clear) {
    *s.notes << Sprintf(
        "(%s held an undeclared copy of this ledger that an interrupted carrying had left; I "
        "cleared it)\n",
        escapeWord(p));
  }
  *s.notes << Sprintf("(went: %s, the branches and the berth's declaration; did not go: any key)\n",
                      countOf(static_cast<std::int64_t>(went), "event"));
  s.notes->flush();
  return Sprintf(
      "carried; a whole copy at %s. The keys did not go — writing there needs a new "
      "entrusting.",
      escapeWord(p));
}

}  // namespace vask::shell
