// Decodes arbitrary bytes as a content descriptor. One that decodes must encode back to exactly
// the same bytes, and its blob path must stay below the root whatever its media type says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "content/content.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vask::ByteView in(data, size);
  auto d = vask::content::Decode(in);
  if (!d) return 0;
  auto enc = d->Encode();
  if (!enc || *enc != vask::Bytes(in.begin(), in.end())) std::abort();
  std::string ext = d->Extension();
  if (ext.empty() || ext[0] != '.' || ext.find('/') != std::string::npos) std::abort();
  const std::string root = "/root";
  std::string path = vask::content::BlobPath(root, *d);
  if (path.rfind('/') != root.size() + 3) std::abort();
  return 0;
}
