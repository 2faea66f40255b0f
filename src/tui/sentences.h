// The table of the eighteen sentences: what the line surface lists for "?" and what the
// screen's sentence menu offers. The grammar does not read it; it is for people.
#pragma once

#include <array>
#include <string_view>

#include "tui/role.h"

namespace vask::tui {

// One sentence as the person says it.
struct Sentence {
  std::string_view Say;   // the sentence with its {placeholders}
  std::string_view Does;  // one line on what it does
  tui::Role Role;         // the colour of the sentence while it is the menu's highlighted choice
  int View;  // the screen view it turns to when picked: 0 ledger, 1 sentence, 2 authority
};

// The eighteen sentences, in the order of every listing.
extern const std::array<Sentence, 18> Sentences;

}  // namespace vask::tui
