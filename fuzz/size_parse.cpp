// Sizes typed by people: Parse never crashes, accepts only positive counts, and what it
// accepts and writes back reads again as no more than it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "size/size.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto n = vask::size::Parse(text);
  if (!n) {
    if (n.error().Text().empty()) std::abort();
    return 0;
  }
  if (*n <= 0) std::abort();
  if (*n < vask::size::KB) return 0;  // "5 bytes" is written for people, not read back
  std::string w = vask::size::Write(*n);
  // Write keeps one truncated decimal, so reading it back never gives more than n.
  auto back = vask::size::Parse(w);
  if (!back || *back > *n) std::abort();
  return 0;
}
