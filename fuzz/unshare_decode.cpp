// Decodes arbitrary bytes as an unshare payload; what decodes names a share and must encode
// back to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "covenant/covenant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto u = vask::covenant::DecodeUnshare(in);
  if (!u) return 0;
  if (u->Target.IsZero()) std::abort();
  auto enc = u->Encode();
  if (!enc || *enc != vask::Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
