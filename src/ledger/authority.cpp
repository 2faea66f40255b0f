// The authority step of a verdict: who speaks for the event, and what its verb does to the
// grants and revoked sets. Every failed condition rejects the event; no reason is kept.
#include <algorithm>

#include "ledger/ledger.h"

namespace vask::ledger {

namespace {

bool sameKey(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

Ledger::verdict Ledger::authority(const event::Event& e, const frame::ID& id, idset grants,
                                  idset revoked) const {
  const verdict rejected{ledger::State::rejected, {}, {}, {}};

  // Who speaks: the root key speaks without a grant; any other key presents one that is in its
  // causal past, not revoked there, and names it as subject.
  const event::Grant* presented = nullptr;
  const bool byRoot = sameKey(e.Author, root_);
  if (byRoot) {
    if (e.Authority.has_value()) return rejected;
  } else {
    if (!e.Authority.has_value()) return rejected;
    const frame::ID& a = *e.Authority;
    if (!grants.contains(a) || revoked.contains(a)) return rejected;
    std::uint32_t g = indexOf(a);
    if (g == kNone || nodes_[g].grant == nullptr) return rejected;
    presented = nodes_[g].grant.get();
    if (!sameKey(presented->Subject, e.Author)) return rejected;
    // A reserved verb (merge, grant, revoke) needs the grant but not its scope and verbs.
    if (!event::IsReserved(e.Verb) && !presented->Allows(e.Address, e.Verb)) return rejected;
  }

  // What the verb does.
  if (e.Verb == event::kVerbGrant) {
    auto made = event::DecodeGrant(e.Payload);
    if (!made) return rejected;
    if (presented != nullptr) {
      // A delegate grants only within what it holds.
      if (!presented->CanDelegate) return rejected;
      if (!event::ScopeWithin(made->Scope, presented->Scope)) return rejected;
      if (!event::VerbsWithin(made->Verbs, presented->Verbs)) return rejected;
    }
    return {ledger::State::accepted, grants.add(id), std::move(revoked),
            std::make_shared<const event::Grant>(std::move(*made))};
  }
  if (e.Verb == event::kVerbRevoke) {
    auto r = event::DecodeRevoke(e.Payload);
    if (!r) return rejected;
    if (!grants.contains(r->Target)) return rejected;
    if (!byRoot) {
      // A delegate takes back only the grants it issued itself.
      std::uint32_t t = indexOf(r->Target);
      const event::Signed* target = t == kNone ? nullptr : record(t);
      if (target == nullptr || !sameKey(target->Event.Author, e.Author)) {
        return rejected;
      }
    }
    return {ledger::State::accepted, std::move(grants), revoked.add(r->Target), {}};
  }
  return {ledger::State::accepted, std::move(grants), std::move(revoked), {}};
}

}  // namespace vask::ledger
