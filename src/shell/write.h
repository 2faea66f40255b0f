// Writing in two sentences: "write at {address}: {text}" puts a draft in working state and
// says what it would become; the bare "write" closes it into one signed event.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "frame/frame.h"
#include "shell/grammar.h"
#include "shell/session.h"
#include "working/working.h"

namespace vask::shell {

// Replaces any waiting draft with a note at the request's address and answers with its
// preview. Nothing changes when no key is at hand.
Result<std::string> doWrite(session& s, const request& r);

// Records the waiting draft on the current ledger: "written. " and the event's ID. On error
// the draft stays waiting and nothing is on the carrier.
Result<std::string> doWriteClose(session& s);

// Closes drafts into events of one ledger: signed by its signer, on its branch head, with the
// default oracles' attestations, and committed.
class recorder final : public working::Recorder {
 public:
  explicit recorder(std::shared_ptr<openLedger> ledger) : l(std::move(ledger)) {}
  Result<frame::ID> Record(const working::Draft& d) override;

  std::shared_ptr<openLedger> l;
};

// The authority text of replies: "the ledger's own owner", or the grant's short ID.
std::string authorityText(const durable::signing& sg);

}  // namespace vask::shell
