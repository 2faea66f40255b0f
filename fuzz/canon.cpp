// Rewrites arbitrary bytes as canonical JSON. Whatever comes out must be valid UTF-8 and
// canonical already: rewriting it again gives the same bytes.
#include "canon/canon.h"

#include <cstdint>
#include <cstdlib>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto out = vask::canon::Canon(in);
  if (!out) return 0;
  if (!vask::ValidUTF8(vask::AsString(*out))) std::abort();
  auto again = vask::canon::Canon(*out);
  if (!again || *again != *out) std::abort();
  return 0;
}
