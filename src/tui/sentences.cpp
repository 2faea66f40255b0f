/*
 * Defines the fixed table of eighteen sentences. Each entry holds its wording, one line on what it
 * does, the colour role it takes while highlighted, and the view it turns to when picked. The
 * table keeps no state and is only read.
 */
#include "tui/sentences.h"

namespace vask::tui {

// The declaration fixes the size at 18, and every listing follows this order. write at, write and
// bring {thing} turn to view 1. see the grants, both entrust sentences, take back and carry the
// bundle turn to view 2. Every other sentence turns to view 0.
const std::array<Sentence, 18> Sentences = {{
    {"open a new ledger named {name}", "makes a new ledger; this sentence becomes its genesis",
     roleLineage, 0},
    {"open the ledger {name}", "verifies its carrier and stands at its head", roleAccent, 0},
    {"write at {address}: {text}", "puts a sentence in working state; nothing is recorded yet",
     roleWaiting, 1},
    {"write", "closes the waiting sentence and appends one event; there is no way back",
     roleCaution, 1},
    {"read {address}", "what was written at that address and beneath it", roleSettled, 0},
    {"see the ledger", "how many events, how many heads, all verified", roleSettled, 0},
    {"see the ledgers", "the ledgers in this vault, their anchors, custody and seats", roleAccent,
     0},
    {"see the grants", "the writing you have entrusted and the reading you have opened",
     roleAuthority, 2},
    {"bring {thing} to {address}", "hashes and checks a file, then records its descriptor",
     roleLineage, 1},
    {"bring the returned ledger",
     "offers a same-anchor copy that went out and came back to both sides", roleLineage, 0},
    {"entrust writing at {place} to {who}", "gives one key a narrow right to write there",
     roleAuthority, 2},
    {"entrust reading {place} to {who}", "opens one scope to one reader; nothing is sent",
     roleAuthority, 2},
    {"take back the grant {id}", "closes that authority from here on; the past is not erased",
     roleCaution, 2},
    {"carry the ledger to {path}", "makes a verified keyless copy with the same anchor",
     roleLineage, 0},
    {"carry {address} to {path}", "puts checked content out as files; moves no event", roleLineage,
     0},
    {"carry the bundle for {who}", "prepares only what one live disclosure permits", roleLineage,
     2},
    {"reconcile", "joins two clean heads of one ledger; erases and crowns neither", roleLineage, 0},
    {"go", "closes the ledger and leaves; flushes no unasked-for event", roleAccent, 0},
}};

}  // namespace vask::tui
