#include "shell/see.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/disk.h"
#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "content/content.h"
#include "content/tree.h"
#include "library/blobs.h"
#include "shell/grammar.h"
#include "shell/guard.h"
#include "shell/making.h"
#include "shell/open.h"
#include "shell/payload.h"
#include "shell/reply.h"
#include "shell/seats/seats.h"
#include "size/size.h"

namespace vask::shell {

namespace {

// The scope rule: an address covers itself and everything below it.
bool under(std::string_view address, std::string_view scope) {
  if (address == scope) return true;
  return address.size() > scope.size() && address.starts_with(scope) &&
         address[scope.size()] == '/';
}

// What a failed opening shows in its parentheses: the cause it wraps, or its own text when it
// wraps nothing (as the wrong passphrase does).
std::string shutReason(const Error& e) {
  if (e.HasCause()) return e.Cause().Text();
  return e.Text();
}

// The first n characters of the text (an invalid byte counts as one).
std::string_view firstChars(std::string_view t, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < n && end < t.size(); ++i) {
    std::size_t size = 0;
    (void)DecodeRune(t, end, size);
    end += size;
  }
  return t.substr(0, end);
}

// The place written at, or above a place written at, nearest to the address by a slip or
// two of typing; empty when none is that near.
std::string nearestPlace(const ledger::Ledger& led, std::string_view address) {
  if (address.empty()) return {};
  std::set<std::string> places;
  for (const frame::ID& id : led.Order()) {
    std::optional<event::Signed> e = led.Peek(id);
    if (!e) continue;
    const std::string& a = e->Event.Address;
    for (std::size_t slash = a.find('/'); slash != std::string::npos;
         slash = a.find('/', slash + 1)) {
      places.insert(a.substr(0, slash));
    }
    places.insert(a);
  }
  const std::size_t allowed = address.size() <= 4 ? 1 : 2;
  std::size_t best = allowed + 1;
  std::string out;
  for (const std::string& p : places) {
    if (p.size() + allowed < address.size() || p.size() > address.size() + allowed) continue;
    // A place above the address, or below it, is not a slip of typing.
    if (address.starts_with(p + "/") || p.starts_with(std::string(address) + "/")) continue;
    const std::size_t d = editDistance(p, address);
    if (d > 0 && d < best) {
      best = d;
      out = p;
    }
  }
  return out;
}

}  // namespace

Result<std::string> doRead(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  std::string out;
  std::int64_t matches = 0;
  // Each record is decoded for its line and let go of: a listing of a large ledger does not
  // leave every event decoded in the session.
  for (const frame::ID& id : l->book.led().Order()) {
    std::optional<event::Signed> e = l->book.led().Peek(id);
    if (!e || (!r.address.empty() && !under(e->Event.Address, r.address))) continue;
    out += renderEvent(s, *l, id, *e);
    out += '\n';
    ++matches;
  }
  if (matches == 0) {
    std::string out = Sprintf("there is nothing at %s.", escapeWord(r.address));
    std::string near = nearestPlace(l->book.led(), r.address);
    if (!near.empty()) out += Sprintf(" Did you mean \"read %s\"?", escapeWord(near));
    return out;
  }
  out += Sprintf("%s at %s.", countOf(matches, "event"), escapeWord(r.address));
  return out;
}

std::string renderEvent(session& s, const openLedger& l, const frame::ID& id,
                        const event::Signed& e) {
  // A note of several lines: its later lines indented under the first.
  std::string text = describePayload(s, l, e);
  if (e.Event.Verb == "note") {
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
      text.insert(nl + 1, "    ");
    }
  }
  return Sprintf("— %s (%s): ", escapeWord(e.Event.Address), id.Short()) + text;
}

Result<std::string> doSeeLedger(session& s) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  ledger::Tallies t = l->book.led().Tally();
  if (t.rejected > 0) {
    return Failf("%s in the ledger rejected; the verify did not pass",
                 countOf(static_cast<std::int64_t>(t.rejected), "event"));
  }
  if (t.pending > 0) {
    *s.notes << Sprintf("(%s waiting on ancestors — not arrived, not absent)\n",
                        countOf(static_cast<std::int64_t>(t.pending), "event"));
    s.notes->flush();
  }
  return Sprintf("%s, %s, all verified.", countOf(static_cast<std::int64_t>(t.accepted), "event"),
                 countOf(static_cast<std::int64_t>(l->book.led().Heads().size()), "head"));
}

namespace {

// The blobs in a ledger's part of the library that none of its events names, directly or as
// an entry of a tree it names: what a bring that was killed or refused after storing them
// left. Nothing is made or removed, and nothing is read through a link.
struct unnamedBlobs {
  std::int64_t count = 0;
  std::uint64_t bytes = 0;
  std::string root;
  std::vector<std::string> first;  // the first few, by their path below the root
};
constexpr std::size_t kUnnamedShown = 3;
unnamedBlobs unnamedIn(const session& s, const ledger::Ledger& led) {
  unnamedBlobs u;
  if (s.library.empty()) return u;
  u.root = s.library + "/vask/" + led.Genesis().String();
  auto folder = [&](const std::string& path) {
    auto info = s.disk->Lstat(path);
    return info && info->kind == FileKind::folder;
  };
  if (!folder(u.root)) return u;
  std::set<std::string> named;
  for (const frame::ID& id : led.Order()) {
    const event::Signed* e = led.Get(id);
    if (e == nullptr || e->Event.Verb != kVerbContentPut) continue;
    auto d = content::Decode(e->Event.Payload);
    if (!d) continue;
    const std::string path = content::BlobPath(u.root, *d);
    named.insert(path);
    if (d->MediaType != content::kTreeMediaType || d->Size > content::kMaxTreeBytes ||
        !library::staysUnder(u.root, path)) {
      continue;
    }
    Bytes doc;
    auto c = library::readBlob(*s.disk, path, *d, [&](ByteView b) -> Status {
      doc.insert(doc.end(), b.begin(), b.end());
      return {};
    });
    if (!c || c->found != library::blobCheck::state::ok) continue;
    auto tree = content::DecodeTree(doc);
    if (!tree) continue;
    for (const content::TreeEntry& entry : tree->Entries) {
      named.insert(content::BlobPath(
          u.root, content::Descriptor{entry.Hash, entry.Size, std::string(content::kOctetStream)}));
    }
  }
  for (const std::string& sub : ListDir(*s.disk, u.root).value_or(std::vector<std::string>{})) {
    const std::string dir = u.root + "/" + sub;
    if (IsTemporaryName(sub) || !folder(dir)) continue;
    for (const std::string& name : ListDir(*s.disk, dir).value_or(std::vector<std::string>{})) {
      const std::string path = dir + "/" + name;
      auto info = s.disk->Lstat(path);
      if (IsTemporaryName(name) || !info || info->kind != FileKind::file || named.contains(path)) {
        continue;
      }
      ++u.count;
      u.bytes += info->size;
      if (u.first.size() < kUnnamedShown) u.first.push_back(sub + "/" + name);
    }
  }
  return u;
}

}  // namespace

Result<std::string> doSeeLedgers(session& s) {
  std::vector<std::string> names = ledgerNames(s);
  if (names.empty() && s.mount.empty()) return std::string("there is no ledger.");
  std::string dir = ledgersDir(s);
  std::string out;
  std::map<std::string, std::string> ownAnchors;  // the full anchor, the name as shown
  for (const std::string& name : names) {
    // A vault may come from elsewhere: its folder names reach the reply only escaped, and a
    // line feed, which escapePayload keeps, as "\n" so that a name stays on its own line.
    std::string shown;
    for (char c : escapePayload(AsBytes(name))) {
      if (c == '\n') {
        shown += "\\n";
      } else {
        shown += c;
      }
    }
    // What a killed making of an older run left is said as such, with what clears it.
    auto interrupted = [&]() {
      out += Sprintf(
          "— %s: an interrupted making, not a ledger; \"open a new ledger named %s\" clears it "
          "and makes the ledger afresh\n",
          shown, shown);
    };
    auto car = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir + "/" + name, *s.disk),
                                      s.pass.Text());
    if (!car) {
      if (interruptedMaking(*s.disk, dir + "/" + name, s.pass.Text())) {
        interrupted();
      } else {
        out += Sprintf("— %s: shut (%s)\n", shown, shutReason(car.error()));
      }
      continue;
    }
    auto led = durable::replay(*car);
    if (!led) {
      (void)car->Close();
      if (interruptedMaking(*s.disk, dir + "/" + name, s.pass.Text())) {
        interrupted();
      } else {
        // Which object and why, as opening says it; the text may name folders of the vault.
        std::string why;
        for (char c : escapePayload(AsBytes(led.error().Text()))) {
          if (c == '\n') {
            why += "\\n";
          } else {
            why += c;
          }
        }
        out += Sprintf("— %s: unreadable (%s)\n", shown, why);
      }
      continue;
    }
    ownAnchors.emplace(led->Genesis().String(), shown);
    std::vector<std::string> secrets = car->SecretNames();
    bool warm = std::find(secrets.begin(), secrets.end(), durable::kRoot) != secrets.end();
    out += Sprintf("— %s · anchor %s · %s · %s · %s\n", shown, led->Genesis().Short(),
                   countOf(static_cast<std::int64_t>(led->Tally().accepted), "event"),
                   countOf(static_cast<std::int64_t>(led->Heads().size()), "head"),
                   warm ? "warm" : "cold");
    (void)car->Close();
    if (unnamedBlobs u = unnamedIn(s, *led); u.count > 0) {
      std::string which;
      for (const std::string& f : u.first) {
        which += (which.empty() ? "" : ", ") + escapePayload(AsBytes(f));
      }
      if (static_cast<std::size_t>(u.count) > u.first.size()) {
        which += Sprintf(" and %d more", u.count - static_cast<std::int64_t>(u.first.size()));
      }
      out += Sprintf(
          "   (the library holds %s, %s, that no event of %s names, left by brings that were "
          "killed or refused: %s in %s. Nothing needs them; to clear them, remove them while no "
          "session brings anything)\n",
          countOf(u.count, "blob"), size::Write(static_cast<std::int64_t>(u.bytes)), shown, which,
          escapePayload(AsBytes(u.root)));
    }
  }
  for (const seat& t : readSeats(s)) {
    // The folder's name, the anchor and the kind come from somebody else's disk: like the
    // ruling, they reach the reply only escaped.
    std::string kind = t.kind.empty() ? "undeclared" : escapePayload(AsBytes(t.kind));
    std::string anchor = escapePayload(AsBytes(firstChars(t.anchor, 8)));
    std::string ruling = t.ruling.empty() ? "—" : escapePayload(AsBytes(t.ruling));
    out += Sprintf("— seat %s · anchor %s · %s · ruling: %s\n", escapePayload(AsBytes(t.name)),
                   anchor, kind, ruling);
    if (!t.declErr.empty()) out += Sprintf("   (%s)\n", t.declErr);
    if (!t.declNote.empty()) out += Sprintf("   (%s)\n", t.declNote);
    // A copy of an own ledger that never declared itself is what an older, killed carrying
    // left: carrying that ledger to the same place again clears it. It is offered only where
    // the carrying would clear it: not where a "seat.json" of any kind, or a file of somebody's,
    // is there.
    if (auto own = ownAnchors.find(t.anchor); t.kind.empty() && t.declErr.empty() &&
                                              own != ownAnchors.end() &&
                                              looksHalfCarried(*s.disk, t.dir)) {
      out += Sprintf(
          "   (an interrupted carrying of the ledger %s; \"carry the ledger to %s\" with it "
          "open clears it and carries afresh)\n",
          own->second, escapePayload(AsBytes(t.dir)));
    }
  }
  out += "the names belong to this house; the identity is the anchor.";
  return out;
}

}  // namespace vask::shell
