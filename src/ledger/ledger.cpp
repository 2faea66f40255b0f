#include "ledger/ledger.h"

#include <algorithm>
#include <queue>

#include "base/format.h"

namespace vask::ledger {

std::string_view String(State s) {
  switch (s) {
    case State::accepted:
      return "accepted";
    case State::rejected:
      return "rejected";
    default:
      return "pending";
  }
}

Result<Ledger> Ledger::New(ByteView genesis) {
  VASK_TRY(auto s, event::Parse(genesis));
  if (s.Event.Carrier.has_value() || s.Event.Verb != event::kVerbGenesis) {
    return Fail(errNotGenesis);
  }
  Ledger l;
  l.genesis_ = s.ID;
  l.root_ = s.Event.Author;
  VASK_TRY(auto st, l.addParsed(std::move(s)));
  if (st != State::accepted) return Fail(errGenesisRefused);
  return l;
}

Result<State> Ledger::Add(ByteView raw) {
  // A frame that does not parse has no trustworthy name: nothing is recorded.
  VASK_TRY(auto s, event::Parse(raw));
  return addParsed(std::move(s));
}

Result<State> Ledger::addParsed(event::Signed s) {
  if (const node* n = find(s.ID)) {
    if (n->recorded && n->state == State::rejected) {
      return Fail(Wrap("%w: %s", errRefused, s.ID.Short()));
    }
    if (n->held) {
      if (n->held->Raw != s.Raw) return Fail(Wrap("%w: %s", errTwoStrings, s.ID.Short()));
      return n->state;  // the same bytes again: nothing changes
    }
    // Otherwise only named as a parent so far: it arrives now.
  }
  std::uint32_t i = intern(s.ID);
  std::vector<std::uint32_t> parents;
  parents.reserve(s.Event.Parents.size());
  for (const auto& p : s.Event.Parents) {
    std::uint32_t pi = intern(p);
    nodes_[pi].children.push_back(i);
    parents.push_back(pi);
  }
  node& n = nodes_[i];
  n.parents = std::move(parents);
  n.held = &records_.emplace_back(std::move(s));
  n.recorded = true;
  n.state = State::pending;
  ++tally_.pending;
  settle(i);
  return nodes_[i].state;
}

void Ledger::reserve(std::size_t n) {
  nodes_.reserve(nodes_.size() + n);
  index_.reserve(index_.size() + n);
}

std::uint32_t Ledger::intern(const frame::ID& id) {
  auto [it, fresh] = index_.try_emplace(id, static_cast<std::uint32_t>(nodes_.size()));
  if (fresh) {
    nodes_.emplace_back();
    nodes_.back().id = id;
  }
  return it->second;
}

const Ledger::node* Ledger::find(const frame::ID& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &nodes_[it->second];
}

const event::Signed* Ledger::Get(const frame::ID& id) const {
  const node* n = find(id);
  return n ? n->held : nullptr;
}

State Ledger::State(const frame::ID& id) const {
  const node* n = find(id);
  return n ? n->state : ledger::State::pending;
}

// Settles breadth-first, with a queue rather than recursion, every waiting event that the
// given one completes; a rejection spreads down the same way.
void Ledger::settle(std::uint32_t start) {
  auto& q = queue_;
  q.clear();
  q.push_back(start);
  for (std::size_t head = 0; head < q.size(); ++head) {
    std::uint32_t i = q[head];
    if (nodes_[i].state != ledger::State::pending) continue;
    verdict v = evaluate(i);
    if (v.state == ledger::State::pending) continue;
    node& n = nodes_[i];
    n.state = v.state;
    --tally_.pending;
    if (v.state == ledger::State::accepted) {
      ++tally_.accepted;
      n.grants = pool_.canon(v.grants);
      n.revoked = pool_.canon(v.revoked);
      n.grant = std::move(v.grant);  // kept for those who present the grant
    } else {
      ++tally_.rejected;
    }
    q.insert(q.end(), n.children.begin(), n.children.end());
    if (v.state == ledger::State::rejected) {
      *n.held = event::Signed{};  // the record is dropped; the verdict stays
      n.held = nullptr;
    }
  }
  q.clear();
  if (q.capacity() > 4096) q.shrink_to_fit();
}

Ledger::verdict Ledger::evaluate(std::uint32_t i) const {
  const node& n = nodes_[i];
  const event::Event& e = n.held->Event;
  if (!e.Carrier.has_value()) {
    // Only this ledger's own genesis stands without a carrier.
    if (n.id == genesis_) return {ledger::State::accepted, {}, {}};
    return {ledger::State::rejected, {}, {}};
  }
  if (*e.Carrier != genesis_) return {ledger::State::rejected, {}, {}};
  idset grants, revoked;
  for (std::uint32_t p : n.parents) {
    const node& pn = nodes_[p];
    if (pn.state == ledger::State::pending) return {ledger::State::pending, {}, {}};
    if (pn.state == ledger::State::rejected) return {ledger::State::rejected, {}, {}};
    grants = unionOf(grants, pn.grants);
    revoked = unionOf(revoked, pn.revoked);
  }
  if (n.parents.empty()) return {ledger::State::rejected, {}, {}};  // a checked event has some
  return authority(n, std::move(grants), std::move(revoked));
}

std::vector<frame::ID> Ledger::Heads() const {
  std::vector<frame::ID> out;
  for (const node& n : nodes_) {
    if (n.state != ledger::State::accepted) continue;
    bool head = true;
    for (std::uint32_t c : n.children) {
      if (nodes_[c].state == ledger::State::accepted) {
        head = false;
        break;
      }
    }
    if (head) out.push_back(n.id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<frame::ID> Ledger::order(const std::vector<bool>& in) const {
  const bool all = in.empty();
  auto member = [&](std::uint32_t i) {
    return nodes_[i].state == ledger::State::accepted && (all || in[i]);
  };
  // Kahn's topological sort with a min-heap on ID. Every parent of an accepted event is
  // accepted, and the marked set holds the parents of its members, so each member's in-degree
  // is its parent count.
  std::vector<std::uint32_t> indegree(nodes_.size(), 0);
  auto greater = [&](std::uint32_t a, std::uint32_t b) { return nodes_[b].id < nodes_[a].id; };
  std::vector<std::uint32_t> heap;
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
    if (!member(i)) continue;
    ++count;
    indegree[i] = static_cast<std::uint32_t>(nodes_[i].parents.size());
    if (indegree[i] == 0) heap.push_back(i);
  }
  std::make_heap(heap.begin(), heap.end(), greater);
  std::vector<frame::ID> out;
  out.reserve(count);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    std::uint32_t i = heap.back();
    heap.pop_back();
    out.push_back(nodes_[i].id);
    for (std::uint32_t c : nodes_[i].children) {
      if (!member(c)) continue;
      if (--indegree[c] == 0) {
        heap.push_back(c);
        std::push_heap(heap.begin(), heap.end(), greater);
      }
    }
  }
  return out;
}

std::vector<frame::ID> Ledger::Order() const { return order({}); }

std::vector<frame::ID> Ledger::CausalPast(std::span<const frame::ID> heads) const {
  std::vector<bool> seen(nodes_.size(), false);
  std::vector<std::uint32_t> stack;
  bool any = false;
  for (const auto& h : heads) {
    auto it = index_.find(h);
    if (it == index_.end()) continue;
    std::uint32_t i = it->second;
    if (nodes_[i].state != ledger::State::accepted || seen[i]) continue;
    seen[i] = true;
    stack.push_back(i);
    any = true;
  }
  if (!any) return {};
  while (!stack.empty()) {
    std::uint32_t i = stack.back();
    stack.pop_back();
    for (std::uint32_t p : nodes_[i].parents) {
      if (nodes_[p].state == ledger::State::accepted && !seen[p]) {
        seen[p] = true;
        stack.push_back(p);
      }
    }
  }
  // The smallest-ID-first topological sort of a set closed under parents places its members in
  // the same relative order as the sort of all accepted events, so sorting only the past gives
  // Order filtered to it.
  return order(seen);
}

std::vector<frame::ID> Ledger::ActiveGrants(std::span<const frame::ID> heads) const {
  std::vector<frame::ID> current;
  if (heads.empty()) {
    current = Heads();
    heads = current;
  }
  idset grants, revoked;
  for (const auto& h : heads) {
    const node* n = find(h);
    if (n == nullptr || n->state != ledger::State::accepted) continue;
    grants = unionOf(grants, n->grants);
    revoked = unionOf(revoked, n->revoked);
  }
  std::vector<frame::ID> out;
  for (const auto& g : grants.ids()) {
    if (!revoked.contains(g)) out.push_back(g);
  }
  return out;
}

}  // namespace vask::ledger
