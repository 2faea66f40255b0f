// What the line surface says by itself: the greeting and the list of sentences.
#pragma once

#include <iosfwd>
#include <string_view>

namespace vask::app {

// The greeting of the line surface, naming the vault, then one empty line.
void greet(std::ostream& w, std::string_view vault);

// The eighteen sentences, each with what it does.
void showSentences(std::ostream& w);

}  // namespace vask::app
