// Pieces of replies shared by the sentence handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vask::shell {

// A count with its noun: "1 event", "0 events", "2 heads".
std::string countOf(std::int64_t n, std::string_view noun);

}  // namespace vask::shell
