#include "shell/write.h"

#include "base/format.h"
#include "base/text.h"
#include "event/event.h"
#include "shell/guard.h"

namespace vask::shell {

std::string authorityText(const durable::signing& sg) {
  if (!sg.authority) return "the ledger's own owner";
  return sg.authority->Short();
}

Result<std::string> doWrite(session& s, const request& r) {
  // The draft is kept as JSON, whose address must be valid UTF-8: refused here, in these
  // words. The text is any bytes; the draft holds it as Base64.
  VASK_CHECK(utf8Word("the address", r.address));
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  VASK_CHECK(l->book.signer());  // only to learn that a key is at hand

  if (!s.drafted.empty()) {
    (void)s.work.Discard(s.drafted);
    s.drafted.clear();
    s.draftLine.clear();
  }
  working::Draft d;
  d.Address = r.address;
  d.Verb = "note";
  d.Payload = ToBytes(r.text);
  VASK_TRY(working::Handle h, s.work.Write(d));
  s.drafted = h;
  s.draftLine = r.sentence;

  VASK_TRY(durable::signing sg, l->book.signer());
  std::vector<frame::ID> parents = l->book.branchHead();
  VASK_TRY(working::DraftView v, s.work.Preview(h, parents, authorityText(sg)));
  return Sprintf(
      "at %s, %d bytes, under the authority of %s — nothing is recorded yet. \"write\" "
      "closes it.",
      escapeWord(v.Address), v.PayloadBytes, v.Authority);
}

Result<std::string> doWriteClose(session& s) {
  if (s.drafted.empty()) return Failf("no sentence is waiting to be closed");
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  recorder rec(l);
  frame::ID recorded;
  auto id = s.work.Close(s.drafted, rec, &recorded);
  if (!id) {
    // The event exists when it was recorded and only forgetting the draft failed: the draft
    // must not be recorded a second time.
    // Nor when the disk could not confirm whether it was recorded: "read" tells.
    if (!recorded.IsZero() || Is(id.error(), durable::errUnconfirmed)) {
      s.drafted.clear();
      s.draftLine.clear();
    }
    return Fail(id.error());
  }
  s.drafted.clear();
  s.draftLine.clear();
  return Sprintf("written. %s", id->String());
}

Result<frame::ID> recorder::Record(const working::Draft& d) {
  VASK_TRY(event::Signed s, l->book.record(d.Address, d.Verb, d.Payload));
  return s.ID;
}

}  // namespace vask::shell
