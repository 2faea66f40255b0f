// Decodes arbitrary bytes as a grant payload. A grant that decodes and holds no reserved verb
// must encode back to exactly the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "event/grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto g = vask::event::DecodeGrant(in);
  if (!g) return 0;
  if (std::any_of(g->Verbs.begin(), g->Verbs.end(),
                  [](const std::string& v) { return vask::event::IsReserved(v); })) {
    return 0;  // received lists may name a known reserved verb; encoding refuses it
  }
  auto enc = g->Encode();
  if (!enc || *enc != vask::Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
