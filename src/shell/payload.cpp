#include "shell/payload.h"

#include "base/format.h"

namespace vask::shell {

std::string describePayload(session& s, const openLedger& l, const event::Signed& e) {
  (void)s;
  (void)l;
  const event::Event& ev = e.Event;
  if (ev.Verb == kVerbContentPut) {
    // Brought content is described from the library once the content package reads its
    // descriptors; until then the event says only what it is.
    return "a file brought to the library; not described yet";
  }
  if (ev.Payload.empty()) return "«" + ev.Verb + "»";
  return escapePayload(ev.Payload);
}

std::string escapePayload(ByteView b) {
  std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size();) {
    std::size_t size = 0;
    char32_t r = DecodeRune(t, i, size);
    if (r == U'\n') {
      out += '\n';
    } else if (r == U'\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7f) {
      out += Sprintf("\\x%02x", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9f) || (r >= 0x202a && r <= 0x202e) ||
               (r >= 0x2066 && r <= 0x2069) || r == 0xfffd) {
      out += Sprintf("\\u%04x", static_cast<unsigned>(r));
    } else {
      out.append(t.substr(i, size));
    }
    i += size;
  }
  return out;
}

}  // namespace vask::shell
