/*
 * Forwards the shell's count-with-noun wording to the tui renderer's countOf.
 */
#include "shell/reply.h"

#include "tui/render.h"

namespace vask::shell {

std::string countOf(std::int64_t n, std::string_view noun) { return tui::countOf(n, noun); }

}  // namespace vask::shell
