// How an event's payload is shown: one description per event, and any stored bytes made safe
// to print.
#pragma once

#include <string>

#include "base/text.h"
#include "event/event.h"
#include "event/grant.h"
#include "shell/session.h"

namespace vask::shell {

// The verb that records brought content.
inline constexpr std::string_view kVerbContentPut = "content.put";

// The description of an event's payload. Never fails: every problem becomes part of the text.
// An empty payload shows the verb in guillemets ("«note»"); any other payload of a verb that
// is not brought content is shown through escapePayload.
std::string describePayload(session& s, const openLedger& l, const event::Signed& e);

// The bytes as UTF-8 text that cannot move the cursor or reorder the line: line feeds stay;
// tab is "\t"; other C0 controls and DEL are "\xNN"; C1 controls and the bidirectional
// embeddings, overrides and isolates are "\uNNNN"; every invalid byte and U+FFFD is "\ufffd".
std::string escapePayload(ByteView b);

// The name under which the ledger keeps the private key whose public half is pub (its secret
// "key:" and that name), or empty when it keeps none.
std::string keptName(const openLedger& l, ByteView pub);
// A key's short form, and beside it in parentheses the name it is kept under, if any:
// "4ff6c4f1… (alice)".
std::string keyWithName(const openLedger& l, ByteView pub);
// Whom a grant names (its kept name, else its key's short form) and what it lets them do
// where: "alice may note at notes/shared".
std::string grantCovers(const openLedger& l, const event::Grant& g);

}  // namespace vask::shell
