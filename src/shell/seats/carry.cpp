// "carry the ledger to {path}": a berth, a keyless copy of the current ledger sealed under its
// own master key, verified by reopening and replaying it before it declares itself.
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "shell/guard.h"
#include "shell/open.h"
#include "shell/reply.h"
#include "shell/seats/replicate.h"
#include "shell/seats/seats.h"

namespace vask::shell {

Result<std::string> doCarryLedger(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  const std::string& p = r.path;
  // Even an empty folder or a dangling link counts: nothing is ever written over.
  if (PathExists(p)) {
    return Failf("there is something at %s; I will not write over it", escapeWord(p));
  }
  VASK_CHECK(outsideCarriers(s, p));
  VASK_CHECK(MakeDirs(p));

  const frame::ID anchor = l->led->Genesis();
  std::vector<frame::ID> carried = l->led->Heads();  // what the copy must hold, verified
  auto store = std::make_shared<carrier::FS>(p);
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

  auto reopened = carrier::Carrier::Open(std::make_shared<carrier::FS>(p), s.pass.Text());
  if (!reopened) return Fail(Wrap("the copy would not open: %w", reopened.error()));
  carrier::Carrier copy = std::move(*reopened);
  progressTask check(s.meter.get(), "checking the copy", progress::unit::objects);
  auto led = replay(copy, &check);
  if (!led) return Fail(Wrap("the copy did not verify: %w", led.error()));
  ledger::Tallies got = led->Tally();
  bool whole = got.rejected == 0 && got.pending == 0 && led->Genesis() == anchor;
  for (const frame::ID& h : carried) {
    if (led->State(h) != ledger::State::accepted) whole = false;
  }
  if (!whole) return Failf("the copy does not match the original");
  if (!copy.SecretNames().empty()) return Failf("the copy holds key material; refusing");
  check.done();

  seatDecl d{anchor.String(), std::string(kBerth), std::string(TrimSpace(r.sentence))};
  VASK_CHECK(writeSeatDecl(p, d));
  *s.notes << Sprintf("(went: %s, the branches and the berth's declaration; did not go: any key)\n",
                      countOf(static_cast<std::int64_t>(got.accepted), "event"));
  s.notes->flush();
  return Sprintf(
      "carried; a whole copy at %s. The keys did not go — writing there needs a new "
      "entrusting.",
      escapeWord(p));
}

}  // namespace vask::shell
