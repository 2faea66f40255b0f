#include "shell/payload.h"

#include "base/format.h"
#include "content/content.h"
#include "content/tree.h"
#include "shell/content/library.h"
#include "shell/reply.h"

namespace vask::shell {
namespace {

// The largest content whose bytes are shown; larger content is only named.
constexpr std::uint64_t kShown = 4096;

// Brought content, looked up in the library and checked before anything is said about it.
// Only bytes that may be shown, or a tree that may be counted, are held in memory.
std::string describeContent(session& s, const openLedger& l, ByteView payload) {
  auto d = content::Decode(payload);
  if (!d) return "a payload that cannot be read";
  auto root = contentRoot(s, l.car->Anchor());
  if (!root) return Sprintf("a file, %d bytes %s; no library, so unread", d->Size, d->MediaType);
  const std::string notThere =
      Sprintf("a file, %d bytes %s; not in the library", d->Size, d->MediaType);
  std::string path = content::BlobPath(*root, *d);
  if (!staysUnder(*root, path)) return notThere;
  const bool tree = d->MediaType == content::kTreeMediaType;
  const bool hold = d->Size <= kShown || (tree && d->Size <= content::kMaxTreeBytes);
  Bytes held;
  auto c = readBlob(path, *d, [&](ByteView b) -> Status {
    if (hold) held.insert(held.end(), b.begin(), b.end());
    return {};
  });
  if (!c || c->found == blobCheck::state::missing) return notThere;
  if (c->found == blobCheck::state::mismatch) {
    return "the file is there but does not match its witness — I will not show it";
  }
  if (tree && hold) {
    if (auto t = content::DecodeTree(held)) {
      return Sprintf("a tree of %s; checked",
                     countOf(static_cast<std::int64_t>(t->Entries.size()), "file"));
    }
  }
  if (d->Size <= kShown) return escapePayload(held) + "  (checked)";
  return Sprintf("a file, %d bytes %s; checked", d->Size, d->MediaType);
}

}  // namespace

std::string describePayload(session& s, const openLedger& l, const event::Signed& e) {
  const event::Event& ev = e.Event;
  if (ev.Verb == kVerbContentPut) return describeContent(s, l, ev.Payload);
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
