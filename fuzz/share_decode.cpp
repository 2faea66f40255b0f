// Decodes arbitrary bytes as a share payload. What decodes must pass its own check, encode back
// to exactly the same bytes, and answer the reach questions without failing.
#include <cstdint>
#include <cstdlib>

#include "covenant/covenant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto s = vask::covenant::DecodeShare(in);
  if (!s) return 0;
  if (!s->Reach().Check()) std::abort();
  if (!s->Scope.empty() && s->Reach().IsRoom()) std::abort();
  auto enc = s->Encode();
  if (!enc || *enc != vask::Bytes(in.begin(), in.end())) std::abort();
  // A scope covers itself; a room covers itself and nothing by address.
  if (s->Reach().IsRoom()) {
    if (!s->Reach().Covers(s->Room, "x") || s->Reach().CoversAddress("x")) std::abort();
  } else if (!s->Scope.empty() && !s->Reach().CoversAddress(s->Scope)) {
    std::abort();
  }
  return 0;
}
