// The panels of the screen: header, counts, tabs, the three main views with their no-ledger
// form, and the standing panel. Pure functions of the records and a size.
#pragma once

#include <string_view>
#include <vector>

#include "tui/render.h"
#include "tui/snapshot.h"

namespace vask::tui {

// The tab names, in order.
inline constexpr std::string_view kTabNames[3] = {"ledger", "sentence", "authority"};

// The header box, 5 lines of width w.
std::vector<line> header(const Snapshot& snap, const screenState& state, int w);
// The counts of verdicts and heads; the short form leaves out the heads and the nouns.
line tally(const Snapshot& snap);
line shortTally(const Snapshot& snap);
// The three tabs, the front one marked unless the finder is open.
line tabs(const screenState& state);
// What the main views show when no ledger is open, fitted to h.
std::vector<line> noLedger(int h);
// A label (values line up at cell 11) and a bold value.
line field(std::string_view label, std::string_view value, Role role);
// pending 2, accepted 3, rejected 4, anything else 7.
Role verdictRole(std::string_view verdict);

// The main views and the standing panel, each exactly h lines.
std::vector<line> ledgerBody(const Snapshot& snap, int h);
std::vector<line> sentenceBody(const Snapshot& snap, int h);
std::vector<line> narrowSentenceBody(const Snapshot& snap, int h);
std::vector<line> authorityBody(const Snapshot& snap, int h);
std::vector<line> standingBody(const Snapshot& snap, int h);

}  // namespace vask::tui
