#include "shell/payload.h"

#include <algorithm>

#include "base/format.h"
#include "content/content.h"
#include "content/tree.h"
#include "covenant/covenant.h"
#include "event/grant.h"
#include "library/blobs.h"
#include "shell/content/library.h"
#include "shell/guard.h"
#include "shell/open.h"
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
  auto root = contentRoot(s, l.book.car().Anchor());
  if (!root) return Sprintf("a file, %d bytes %s; no library, so unread", d->Size, d->MediaType);
  const std::string notThere =
      Sprintf("a file, %d bytes %s; not in the library", d->Size, d->MediaType);
  std::string path = content::BlobPath(*root, *d);
  if (!library::staysUnder(*root, path)) return notThere;
  const bool tree = d->MediaType == content::kTreeMediaType;
  const bool hold = d->Size <= kShown || (tree && d->Size <= content::kMaxTreeBytes);
  Bytes held;
  auto c = library::readBlob(*s.disk, path, *d, [&](ByteView b) -> Status {
    if (hold) held.insert(held.end(), b.begin(), b.end());
    return {};
  });
  if (!c || c->found == library::blobCheck::state::missing) return notThere;
  if (c->found == library::blobCheck::state::mismatch) {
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

std::string keyShort(ByteView k) {
  if (k.size() > 3) return Hex(k.first(4)) + "…";
  return Hex(k);
}

std::string scopeWords(const std::string& scope) {
  return scope.empty() ? std::string("(the whole ledger)") : escapePayload(AsBytes(scope));
}

// A grant, a take-back, an opening or its closing in words, keys with the names the ledger
// keeps them under; none when the verb is none of them or the payload does not decode.
std::optional<std::string> authorityWords(const openLedger& l, const event::Event& ev) {
  if (ev.Verb == event::kVerbGrant) {
    auto g = event::DecodeGrant(ev.Payload);
    if (!g) return std::nullopt;
    std::string verbs;
    for (const std::string& v : g->Verbs) {
      if (!verbs.empty()) verbs += ", ";
      verbs += escapePayload(AsBytes(v));
    }
    return Sprintf("grant to %s · may %s at %s · %s", keyWithName(l, g->Subject),
                   verbs.empty() ? std::string("write any verb that is not reserved") : verbs,
                   scopeWords(g->Scope), g->CanDelegate ? "may hand on" : "may not hand on");
  }
  if (ev.Verb == event::kVerbRevoke) {
    auto r = event::DecodeRevoke(ev.Payload);
    if (!r) return std::nullopt;
    // What was taken back, when the grant is in this ledger.
    std::string what;
    if (const event::Signed* held = l.book.led().Get(r->Target)) {
      if (auto g = event::DecodeGrant(held->Event.Payload)) what = " (" + grantCovers(l, *g) + ")";
    }
    return "takes back the grant " + r->Target.Short() + what;
  }
  if (ev.Verb == covenant::kVerbShare) {
    auto sh = covenant::DecodeShare(ev.Payload);
    if (!sh) return std::nullopt;
    std::string reach =
        sh->Reach().IsRoom() ? "the one event " + sh->Room.Short() : "at " + scopeWords(sh->Scope);
    return Sprintf("opening to %s · may receive %s", keyWithName(l, sh->Subject), reach);
  }
  if (ev.Verb == covenant::kVerbUnshare) {
    auto u = covenant::DecodeUnshare(ev.Payload);
    if (!u) return std::nullopt;
    return "takes back the opening " + u->Target.Short();
  }
  return std::nullopt;
}

}  // namespace

std::string describePayload(session& s, const openLedger& l, const event::Signed& e) {
  const event::Event& ev = e.Event;
  if (ev.Verb == kVerbContentPut) return describeContent(s, l, ev.Payload);
  if (ev.Payload.empty()) return "«" + ev.Verb + "»";
  if (s.authorityInWords) {
    if (auto words = authorityWords(l, ev)) return *words;
  }
  return escapePayload(ev.Payload);
}

std::string keptName(const openLedger& l, ByteView pub) {
  if (!l.book.isOpen() || pub.size() != crypto::PublicKey{}.size()) return {};
  for (const std::string& name : l.book.car().SecretNames()) {
    if (!name.starts_with(durable::kKeyPrefix)) continue;
    std::optional<crypto::Secret> key = l.book.car().Secret(name);
    // A private key's last 32 bytes are its public key.
    if (!key || key->size() != 64) continue;
    if (std::equal(pub.begin(), pub.end(), key->data() + 32)) {
      return name.substr(durable::kKeyPrefix.size());
    }
  }
  return {};
}

std::string keyWithName(const openLedger& l, ByteView pub) {
  std::string name = keptName(l, pub);
  return name.empty() ? keyShort(pub) : keyShort(pub) + " (" + escapeWord(name) + ")";
}

// "alice may note at notes/shared": whom a grant names, and what it lets them do where.
std::string grantCovers(const openLedger& l, const event::Grant& g) {
  std::string who = keptName(l, g.Subject);
  std::string verbs;
  for (const std::string& v : g.Verbs) {
    if (!verbs.empty()) verbs += ", ";
    verbs += escapePayload(AsBytes(v));
  }
  return Sprintf("%s may %s at %s", who.empty() ? keyShort(g.Subject) : escapeWord(who),
                 verbs.empty() ? std::string("write") : verbs, scopeWords(g.Scope));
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
