// "carry the ledger to {path}": a berth, a keyless copy of the current ledger sealed under its
// own master key, built beside its place, verified by reopening and replaying it, declared,
// and only then given its name.
#include <memory>
#include <optional>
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

  const frame::ID anchor = l->book.led().Genesis();
  std::optional<tui::progressTask> task;
  task.emplace(s.meter.get(), "carrying the ledger", tui::progress::unit::objects);
  durable::copyProgress told;
  told.copied = [&](std::uint64_t done, std::uint64_t total) { task->step(done, total); };
  told.checking = [&] {
    task.reset();
    task.emplace(s.meter.get(), "checking the copy", tui::progress::unit::objects);
  };
  told.checked = [&](std::uint64_t n) { task->step(n); };
  VASK_TRY(std::uint64_t went, l->book.copyTo(*s.disk, tmp.Path(), s.pass.Text(), s.rounds, told));
  task->done();
  task.reset();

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
