// Decodes arbitrary bytes as a seat declaration ("seat.json", found on somebody else's disk).
// A declaration that decodes, written in the file form, decodes to the same declaration; the
// file form holds no raw control character and none of "<", ">" and "&".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "shell/seats/seats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = vask::shell::decodeSeatDecl(vask::ByteView(data, size));
  if (!d) {
    if (d.error().Text() != "seat.json unreadable") std::abort();
    return 0;
  }
  std::string file = vask::shell::encodeSeatDecl(*d);
  if (!file.starts_with("{\n") || !file.ends_with("\n}\n")) std::abort();
  for (std::size_t i = 0; i < file.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(file[i]);
    if ((c < 0x20 && c != '\n') || c == '<' || c == '>' || c == '&') std::abort();
  }
  auto back = vask::shell::decodeSeatDecl(vask::AsBytes(file));
  if (!back || back->Anchor != d->Anchor || back->Kind != d->Kind || back->Ruling != d->Ruling) {
    std::abort();
  }
  return 0;
}
