// Text that reaches the screen (payloads, addresses, names from other keys) must stay on its
// line and inside its box: escaping leaves no control, cutting and filling keep their widths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "tui/render.h"

using namespace vask;
using namespace vask::tui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int n = static_cast<int>(data[0] % 40) - 2;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string out = inlineText(in);
  if (!ValidUTF8(out)) std::abort();
  if (inlineText(out) != out) std::abort();
  for (std::size_t i = 0; i < out.size();) {
    std::size_t sz = 0;
    char32_t r = DecodeRune(out, i, sz);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2066 && r <= 0x2069)) {
      std::abort();
    }
    i += sz;
  }

  // Split the input into three spans to exercise cutting across span boundaries.
  std::size_t a = in.size() / 3, b = 2 * in.size() / 3;
  line l{{s(in.substr(0, a), roleAccent), sb(in.substr(a, b - a), roleCaution),
          s(in.substr(b), rolePlain)}};
  line cut = l.truncate(n);
  if (cut.width() > std::max(n, 0)) std::abort();
  if (n >= 1 && n >= l.width() && !(cut == l)) std::abort();
  if (l.pad(n).width() != std::max(n, 0)) std::abort();
  for (const line& f : frame(in, roleLineage, {l, cut}, n)) {
    if (f.width() != std::max(n, 0)) std::abort();
  }
  return 0;
}
