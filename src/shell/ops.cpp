/*
 * Route one parsed request to the handler of its operation. routes holds a handler for each Op at
 * the position of its value, which the static_asserts prove at compile time, so execute indexes it
 * directly. Some handlers are written here; others are thin wrappers adapting functions that take
 * fewer arguments to the common handler signature. After any handler runs, notes the disk gathered
 * are written to the session's notes, whether the handler succeeded or failed.
 */
#include "shell/ops.h"

#include <iterator>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "shell/authority/authority.h"
#include "shell/content/content.h"
#include "shell/open.h"
#include "shell/reply.h"
#include "shell/seats/replicate.h"
#include "shell/see.h"
#include "shell/write.h"

namespace vask::shell {

namespace {

using handler = Result<std::string> (*)(session&, const request&);

Result<std::string> doOpen(session& s, const request& r) {
  VASK_CHECK(openByName(s, r.name));
  // openByName sets s.current both when the ledger was already open and when it opens it now.
  const ledger::Ledger& l = s.current->book.led();
  return Sprintf("opened; I am standing at the head of the chain. %s, %s.",
                 countOf(static_cast<std::int64_t>(l.Tally().accepted), "event"),
                 countOf(static_cast<std::int64_t>(l.Heads().size()), "head"));
}

Result<std::string> doOpenNew(session& s, const request& r) {
  // r.sentence is the line exactly as typed; initLedger makes it the genesis payload.
  VASK_TRY(std::shared_ptr<openLedger> l, initLedger(s, r.name, r.sentence));
  return Sprintf("a new ledger is open; its anchor is %s.", l->book.led().Genesis().String());
}

Result<std::string> doClose(session& s, const request&) {
  // A failed closeAll returns its error before any note about the draft.
  VASK_CHECK(closeAll(s));
  // Leaving never records a draft; the person is told which sentence stays unrecorded.
  if (!s.drafted.empty()) {
    *s.notes << Sprintf("(the waiting sentence was not recorded: %q)\n", s.draftLine);
    s.notes->flush();
  }
  // After a close that failed, nothing may say that everything is where it was.
  if (s.closeFailed) return std::string("gone. The ledger is closed.");
  return std::string("gone. The ledger is closed, everything where it was.");
}

// These wrappers drop the argument their function does not take, so every entry fits handler.
Result<std::string> write(session& s, const request& r) { return doWrite(s, r); }
Result<std::string> writeClose(session& s, const request&) { return doWriteClose(s); }
Result<std::string> read(session& s, const request& r) { return doRead(s, r); }
Result<std::string> seeLedger(session& s, const request&) { return doSeeLedger(s); }
Result<std::string> seeLedgers(session& s, const request&) { return doSeeLedgers(s); }

// Every operation of the grammar, in the order of Op.
struct route {
  Op op;
  handler fn;
};
// Position i holds Op i; execute relies on this to pick a handler without searching.
constexpr route routes[] = {
    {Op::open_new, doOpenNew},
    {Op::open, doOpen},
    {Op::write, write},
    {Op::write_close, writeClose},
    {Op::read, read},
    {Op::see_ledger, seeLedger},
    {Op::see_ledgers, seeLedgers},
    {Op::see_grants, doSeeGrants},
    {Op::import, doImport},
    {Op::reunite, doReunite},
    {Op::entrust_write, doEntrustWrite},
    {Op::entrust_read, doEntrustRead},
    {Op::take_back, doTakeBack},
    {Op::carry_ledger, doCarryLedger},
    {Op::carry_address, doCarryAddress},
    {Op::carry_bundle, doCarryBundle},
    {Op::reconcile, doReconcile},
    {Op::close, doClose},
};
static_assert(std::size(routes) == opCount);
// Fails the build if an entry is out of place, so routes[i] always handles Op i.
static_assert(
    [] {
      for (std::size_t i = 0; i < opCount; ++i) {
        if (routes[i].op != static_cast<Op>(i)) return false;
      }
      return true;
    }(),
    "every operation has its handler, in the order of Op");

}  // namespace

Result<std::string> execute(session& s, const request& r) {
  auto i = static_cast<std::size_t>(r.op);
  // A request whose op value lies past the last operation, 18 for one, fails with its number.
  if (i >= opCount) return Failf("unhandled op %q", std::to_string(i));
  // The handler's result, error or reply, is kept unchanged and returned after the disk notes.
  auto out = routes[i].fn(s, r);
  // What the disk had to say on the way (a folder flush it cannot make) goes with the reply.
  if (auto disk = TakeDiskNotes(); !disk.empty()) {
    // Disk notes are written even when the handler failed.
    for (const std::string& n : disk) *s.notes << n;
    s.notes->flush();
  }
  return out;
}

}  // namespace vask::shell
