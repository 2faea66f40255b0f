// The authority step of a verdict: who speaks for the event, and what its verb does to the
// grants and revoked sets. Every failed condition rejects the event; no reason is kept.
#include <algorithm>

#include "ledger/ledger.h"

namespace vask::ledger {

namespace {

bool sameKey(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

}  // namespace

Ledger::verdict Ledger::authority(const node& n, idset grants, idset revoked) const {
  const verdict rejected{ledger::State::rejected, {}, {}};
  const event::Event& e = n.held->Event;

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
    const node* g = find(a);
    if (g == nullptr || g->grant == nullptr) return rejected;
    if (!sameKey(g->grant->Subject, e.Author)) return rejected;
    // A reserved verb (merge, grant, revoke) needs the grant but not its scope and verbs.
    if (!event::IsReserved(e.Verb) && !g->grant->Allows(e.Address, e.Verb)) return rejected;
    presented = g->grant.get();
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
    return {ledger::State::accepted, grants.add(n.id), std::move(revoked),
            std::make_shared<const event::Grant>(std::move(*made))};
  }
  if (e.Verb == event::kVerbRevoke) {
    auto r = event::DecodeRevoke(e.Payload);
    if (!r) return rejected;
    if (!grants.contains(r->Target)) return rejected;
    if (!byRoot) {
      // A delegate takes back only the grants it issued itself.
      const node* t = find(r->Target);
      if (t == nullptr || t->held == nullptr || !sameKey(t->held->Event.Author, e.Author)) {
        return rejected;
      }
    }
    return {ledger::State::accepted, std::move(grants), revoked.add(r->Target)};
  }
  return {ledger::State::accepted, std::move(grants), std::move(revoked)};
}

}  // namespace vask::ledger
