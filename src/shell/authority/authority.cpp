#include "shell/authority/authority.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/lock.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "bundle/bundle.h"
#include "carrier/carrier.h"
#include "covenant/covenant.h"
#include "event/event.h"
#include "event/grant.h"
#include "oracle/oracle.h"
#include "shell/guard.h"
#include "shell/open.h"
#include "shell/payload.h"
#include "shell/reply.h"
#include "shell/screen.h"

namespace vask::shell {

namespace {

constexpr std::string_view kWholeLedger = "(the whole ledger)";

// Records one event of the ledger's own authority; the caller has made sure the root key is
// at hand (rootSigner), and the signer then gives it.
Result<frame::ID> recordByRoot(openLedger& l, std::string_view address, std::string_view verb,
                               Bytes payload) {
  VASK_TRY(event::Signed s, l.book.record(address, verb, std::move(payload)));
  return s.ID;
}

Bytes keyBytes(const crypto::PublicKey& k) { return Bytes(k.begin(), k.end()); }

// A minted key and its grant are kept in the sealed descriptor, which opening reads only up
// to carrier::kDescriptorLimit bytes. So that the ledger never writes what it would refuse to
// read, the name is bounded, the number of kept keys is bounded, and the descriptor's size
// with the two new secrets is worked out before the grant is recorded.
constexpr std::size_t kMaxWhoBytes = 256;
constexpr std::size_t kMaxKeptKeys = 64;

Status roomForKey(const openLedger& l, std::string_view who) {
  if (who.size() > kMaxWhoBytes) {
    return Failf("a key is kept under a name of at most %d bytes; this one has %d",
                 static_cast<std::uint64_t>(kMaxWhoBytes), static_cast<std::uint64_t>(who.size()));
  }
  std::size_t kept = 0;
  for (const std::string& n : l.book.car().SecretNames()) {
    if (n.starts_with(durable::kKeyPrefix)) ++kept;
  }
  constexpr std::string_view kInstead = "entrust to a public key (64 hexadecimal digits) instead";
  if (kept >= kMaxKeptKeys) {
    return Failf("this ledger already keeps %d keys for others, as many as it can; %s",
                 static_cast<std::uint64_t>(kept), kInstead);
  }
  carrier::Secrets add;
  add.emplace(std::string(durable::kKeyPrefix) + std::string(who),
              crypto::Secret(crypto::kPrivateKeySize));
  add.emplace(std::string(durable::kAuthorityPrefix) + std::string(who),
              crypto::Secret(std::string(64, '0')));
  VASK_TRY(std::size_t size, l.book.car().DescriptorSizeWith(add));
  if (size > carrier::kDescriptorLimit) {
    return Failf("this ledger's vask.json has no room for another key; %s", kInstead);
  }
  return {};
}

}  // namespace

Result<crypto::Secret> rootSigner(const openLedger& l) {
  if (!l.book.mirror()) {
    if (auto root = l.book.car().Secret(std::string(durable::kRoot))) return std::move(*root);
  }
  return Failf("the root key is not in this ledger; a cold ledger cannot do this");
}

Result<resolved> resolveOrMint(const openLedger& l, std::string_view who) {
  auto known = l.keyFor(who);
  if (known) return resolved{*known, false, {}};
  // The new key would be kept under "key:" + who in the sealed descriptor, whose JSON holds
  // only valid UTF-8: such a name would fail only after the grant is recorded.
  if (!ValidUTF8(who)) return Fail(known.error());
  VASK_CHECK(roomForKey(l, who));
  VASK_TRY(crypto::KeyPair kp, crypto::GenerateKey());
  return resolved{kp.Public, true, std::move(kp.Private)};
}

Result<std::string> doEntrustWrite(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  VASK_CHECK(rootSigner(*l));
  VASK_CHECK(l->book.writable());
  // Every record of the sentence is made under one hold of the lock: every check first, then
  // the key, then the grant; a grant that is refused takes the key back with it.
  VASK_TRY(FileLock lock, l->book.lock());
  VASK_CHECK(l->book.catchUp());
  VASK_TRY(resolved key, resolveOrMint(*l, r.who));
  event::Grant g{keyBytes(key.pub), r.address, {"note"}, false};
  VASK_TRY(Bytes payload, g.Encode());
  VASK_TRY(durable::signing sg, l->book.signer());
  VASK_TRY(event::Signed grant,
           l->book.signLocked(sg, event::kCoreAddress, event::kVerbGrant, std::move(payload)));

  // The secrets this sentence changes: a minted key and its authority; or, for a key kept by
  // name whose recorded authority is no grant of this ledger (an earlier sentence that was
  // refused after the key was kept), its authority.
  const std::string keyName = std::string(durable::kKeyPrefix) + r.who;
  const std::string authName = std::string(durable::kAuthorityPrefix) + r.who;
  carrier::Secrets add;
  if (key.minted) {
    add.emplace(keyName, std::move(key.priv));
  }
  std::optional<crypto::Secret> oldAuth = l->book.car().Secret(authName);
  const bool byName = !key.minted && l->book.car().Secret(keyName).has_value() &&
                      !(ParseHex(r.who) && ParseHex(r.who)->size() == crypto::PublicKey{}.size());
  bool stale = byName;
  if (byName && oldAuth) {
    if (auto id = frame::ParseID(oldAuth->Text())) {
      stale = l->book.led().State(*id) != ledger::State::accepted;
    }
  }
  if (key.minted || stale) add.emplace(authName, crypto::Secret(grant.ID.String()));
  // The secrets and the grant are one step with one undo: a refused grant leaves the secrets
  // as they were, so that no key of a refused grant stays.
  VASK_CHECK(l->book.commitWithSecrets(grant, add, s.pass.Text(), [&](const Error& e) {
    *s.notes << Sprintf("(the key kept for %s could not be taken back: %v)\n", escapeWord(r.who),
                        e);
    s.notes->flush();
  }));
  return Sprintf("entrusted. %s", grant.ID.String());
}

Result<std::string> doEntrustRead(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, requireOwn(s));
  VASK_CHECK(rootSigner(*l));
  VASK_TRY(crypto::PublicKey pub, l->keyFor(r.who));
  covenant::Share sh{keyBytes(pub), r.address, {}, {}};
  VASK_TRY(Bytes payload, sh.Encode());
  VASK_TRY(frame::ID id,
           recordByRoot(*l, covenant::kPeerAddress, covenant::kVerbShare, std::move(payload)));
  return Sprintf("opened to them. %s", id.String());
}

Result<std::string> doTakeBack(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  auto id = frame::ParseID(r.id);
  if (!id) return Failf("the id must be whole; a shortened one is not accepted");
  const event::Signed* held = l->book.led().Get(*id);
  if (held == nullptr || l->book.led().State(*id) != ledger::State::accepted) {
    // A key where a grant was wanted: say whose it is and which grants it holds.
    const ByteView asKey(id->b.data(), id->b.size());
    std::string name = keptName(*l, asKey);
    std::vector<std::string> grants;
    for (const frame::ID& g : l->book.led().ActiveGrants()) {
      const event::Signed* e = l->book.led().Get(g);
      if (e == nullptr) continue;
      auto grant = event::DecodeGrant(e->Event.Payload);
      if (!grant ||
          !std::equal(grant->Subject.begin(), grant->Subject.end(), asKey.begin(), asKey.end())) {
        continue;
      }
      grants.push_back(Sprintf("%s (at %s)", g.String(),
                               grant->Scope.empty() ? std::string(kWholeLedger) : grant->Scope));
    }
    if (!name.empty() || !grants.empty()) {
      std::string whose = name.empty() ? std::string("a key") : escapeWord(name) + "'s key";
      if (grants.empty()) {
        return Failf("that is %s, not a grant; no grant to it is in force", whose);
      }
      std::string list;
      for (const std::string& g : grants) list += (list.empty() ? "" : ", ") + g;
      return Failf("that is %s, not a grant; its grants are %s", whose, list);
    }
    return Failf("there is no such event in this ledger");
  }
  VASK_CHECK(rootSigner(*l));
  const std::string& verb = held->Event.Verb;
  if (verb == covenant::kVerbShare) {
    VASK_TRY(Bytes payload, covenant::Unshare{*id}.Encode());
    VASK_CHECK(
        recordByRoot(*l, covenant::kPeerAddress, covenant::kVerbUnshare, std::move(payload)));
  } else if (verb == event::kVerbGrant) {
    VASK_TRY(Bytes payload, event::Revoke{*id}.Encode());
    VASK_CHECK(recordByRoot(*l, event::kCoreAddress, event::kVerbRevoke, std::move(payload)));
  } else {
    return Failf("this is neither a grant nor an opening; there is nothing to take back");
  }
  // What was taken back, in words, under the reply.
  if (verb == event::kVerbGrant) {
    if (auto g = event::DecodeGrant(held->Event.Payload)) {
      std::string who = keptName(*l, g->Subject);
      *s.notes << Sprintf("(took back the grant %s: %s may note at %s)\n", id->Short(),
                          who.empty() ? shortKey(g->Subject) : escapeWord(who),
                          g->Scope.empty() ? std::string(kWholeLedger) : g->Scope);
      s.notes->flush();
    }
  }
  return std::string("taken back; from here on, not over what is past.");
}

Result<std::string> doSeeGrants(session& s, const request&) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  std::string out;
  std::int64_t lines = 0;
  for (const frame::ID& id : l->book.led().ActiveGrants()) {
    const event::Signed* held = l->book.led().Get(id);
    if (held == nullptr) continue;
    auto g = event::DecodeGrant(held->Event.Payload);
    if (!g) continue;
    out +=
        Sprintf("— a grant to write %s · to %s · at %s\n", id.Short(), keyWithName(*l, g->Subject),
                g->Scope.empty() ? std::string(kWholeLedger) : g->Scope);
    ++lines;
  }
  for (const covenant::Covenant& c : covenant::ActiveAt(l->book.led())) {
    // A room opens one event, not the whole ledger: it is named as that event.
    std::string reach = c.Reach().IsRoom() ? Sprintf("the one event %s", c.Room.Short())
                        : c.Scope.empty()  ? std::string(kWholeLedger)
                                           : c.Scope;
    out += Sprintf("— opened to %s %s · at %s\n", keyWithName(*l, c.Subject), c.ID.Short(), reach);
    ++lines;
  }
  if (lines == 0) return std::string("nothing entrusted, nothing opened to anyone.");
  return out + Sprintf("%s alive.", countOf(lines, "covenant"));
}

Result<std::string> doCarryBundle(session& s, const request& r) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  VASK_TRY(crypto::PublicKey pub, l->keyFor(r.who));
  auto d = bundle::Disclosable(l->book.led(), pub, frame::ID{}, "", false);
  if (!d) {
    if (Is(d.error(), bundle::errNoCovenant)) {
      return Failf("nothing is opened to them to read; first \"entrust reading <place> to <who>\"");
    }
    return Fail(d.error());
  }
  if (d->disclosed.empty()) return Failf("there is nothing under that opening to carry");
  std::string name = bundle::FileName(pub);
  VASK_CHECK(outsideCarriers(s, name));
  // What killed bundlings left beside it goes first.
  (void)SweepTemporaries(*s.disk, FolderOf(name), std::string(carrier::kLockName));
  bundle::Have have{l->book.led().Genesis(), {}, "", d->disclosed};
  if (auto st = bundle::Write(*s.disk, name, l->book.led(), have); !st) {
    // Only a file already there is called one; any other failure says what it was.
    if (Is(st.error(), bundle::errCreate) && PathExists(*s.disk, name)) {
      return Failf("the bundle %s already exists; I will not write over it", name);
    }
    return Fail(st.error());
  }
  *s.notes << Sprintf("(bundled at %s)\n", name);
  s.notes->flush();
  std::string withheld =
      d->withheld.empty()
          ? std::string("nothing")
          : Sprintf("ancestors that were never entrusted (%s)",
                    countOf(static_cast<std::int64_t>(d->withheld.size()), "event"));
  return Sprintf(
      "bundled to carry: %s, under the same grant whose reading you entrusted to them. %s did "
      "not go.",
      countOf(static_cast<std::int64_t>(d->disclosed.size()), "event"), withheld);
}

}  // namespace vask::shell
