// Colour roles of the screen: how a span is coloured.
#pragma once

namespace vask::tui {

// Role names how a span is coloured. It is a signed integer underneath; values without an
// entry in roleColours (other than rolePlain and roleMuted) are painted bare.
enum Role : int {
  rolePlain = 0,      // nothing added
  roleAccent = 1,     // product mark, ledger names, addresses, active tab, prompt mark
  roleWaiting = 2,    // pending verdicts, the waiting sentence, the finder's query, the cursor
  roleSettled = 3,    // accepted verdicts, replies that are not errors
  roleCaution = 4,    // rejected verdicts, error replies, warnings
  roleAuthority = 5,  // custody, authorities, grants and covenants
  roleLineage = 6,    // anchors, heads, event identifiers, parents
  roleMuted = 7,      // the faint attribute: labels, separators, box lines, hints
  roleMatch = 8,      // reverse video, with or without colour: what a search found
};

}  // namespace vask::tui
