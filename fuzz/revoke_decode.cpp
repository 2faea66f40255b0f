// Decodes arbitrary bytes as a revoke payload; what decodes must encode back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "event/grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto r = vask::event::DecodeRevoke(in);
  if (!r) return 0;
  auto enc = r->Encode();
  if (!enc || *enc != vask::Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
