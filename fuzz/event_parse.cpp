// Parses arbitrary bytes as an event frame. An accepted frame must come back byte for byte,
// be named by its hash and pass the event check again.
#include <cstdint>
#include <cstdlib>

#include "event/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto s = vask::event::Parse(in);
  if (!s) return 0;
  if (s->Raw.size() != size || !std::equal(s->Raw.begin(), s->Raw.end(), data)) std::abort();
  if (s->ID != vask::frame::Hash(in)) std::abort();
  if (!vask::event::check(s->Event)) std::abort();
  return 0;
}
