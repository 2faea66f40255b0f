#include "shell/ops.h"

#include <string_view>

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
  const ledger::Ledger& l = *s.current->led;
  return Sprintf("opened; I am standing at the head of the chain. %s, %s.",
                 countOf(static_cast<std::int64_t>(l.Tally().accepted), "event"),
                 countOf(static_cast<std::int64_t>(l.Heads().size()), "head"));
}

Result<std::string> doOpenNew(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, initLedger(s, r.name, r.sentence));
  return Sprintf("a new ledger is open; its anchor is %s.", l->led->Genesis().String());
}

Result<std::string> doClose(session& s, const request&) {
  VASK_CHECK(closeAll(s));
  // After a close that failed, nothing may say that everything is where it was.
  if (s.closeFailed) return std::string("gone. The ledger is closed.");
  return std::string("gone. The ledger is closed, everything where it was.");
}

Result<std::string> write(session& s, const request& r) { return doWrite(s, r); }
Result<std::string> writeClose(session& s, const request&) { return doWriteClose(s); }
Result<std::string> read(session& s, const request& r) { return doRead(s, r); }
Result<std::string> seeLedger(session& s, const request&) { return doSeeLedger(s); }
Result<std::string> seeLedgers(session& s, const request&) { return doSeeLedgers(s); }

// Every operation of the grammar, by its name.
struct route {
  std::string_view op;
  handler fn;
};
constexpr route routes[] = {
    {"open", doOpen},
    {"open_new", doOpenNew},
    {"close", doClose},
    {"write", write},
    {"write_close", writeClose},
    {"read", read},
    {"see_ledger", seeLedger},
    {"see_ledgers", seeLedgers},
    {"see_grants", doSeeGrants},
    {"import", doImport},
    {"carry_address", doCarryAddress},
    {"entrust_write", doEntrustWrite},
    {"entrust_read", doEntrustRead},
    {"take_back", doTakeBack},
    {"carry_bundle", doCarryBundle},
    {"carry_ledger", doCarryLedger},
    {"reunite", doReunite},
    {"reconcile", doReconcile},
};

}  // namespace

Result<std::string> execute(session& s, const request& r) {
  for (const route& e : routes) {
    if (e.op == r.op) return e.fn(s, r);
  }
  return Failf("unhandled op %q", r.op);
}

}  // namespace vask::shell
