// Frames and field lists from arbitrary bytes: never crash, and whatever parses re-encodes to
// the same bytes (every frame and field list has exactly one encoding).
#include <cstdlib>

#include "frame/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  if (auto f = vask::frame::Parse(in)) {
    auto again = f->Reencode();
    if (!again || *again != vask::Bytes(in.begin(), in.end())) std::abort();
  }
  if (auto fields = vask::frame::DecodeFields(in)) {
    auto enc = vask::frame::EncodeFields(*fields);
    if (!enc || *enc != vask::Bytes(in.begin(), in.end())) std::abort();
  }
  return 0;
}
