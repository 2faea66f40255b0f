#include "ledger/ledger.h"

#include <algorithm>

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

Result<State> Ledger::addParsed(event::Signed s, const std::uint8_t* frame) {
  if (std::uint32_t k = indexOf(s.ID); k != kNone) {
    const node& n = nodes_[k];
    if (n.recorded && states_[k] == State::rejected) {
      return Fail(Wrap("%w: %s", errRefused, s.ID.Short()));
    }
    if (n.present) {
      if (!std::ranges::equal(frameOf(n), s.Raw)) {
        return Fail(Wrap("%w: %s", errTwoStrings, s.ID.Short()));
      }
      return states_[k];  // the same bytes again: nothing changes
    }
    // Otherwise only named as a parent so far: it arrives now.
  }
  std::uint32_t i = intern(s.ID);
  parentAt_[i] = static_cast<std::uint32_t>(parentPool_.size());
  parentCount_[i] = static_cast<std::uint8_t>(s.Event.Parents.size());  // at most 16
  for (const auto& p : s.Event.Parents) {
    std::uint32_t pi = intern(p);
    parentPool_.push_back(pi);
    std::uint32_t l = static_cast<std::uint32_t>(links_.size());
    links_.push_back({i, kNone});
    if (childHead_[pi] == kNone) {
      childHead_[pi] = l;
    } else {
      links_[childTail_[pi]].next = l;
    }
    childTail_[pi] = l;
  }
  node& n = nodes_[i];
  n.raw = frame != nullptr ? frame : keep(s.Raw);
  n.size = static_cast<std::uint16_t>(s.Raw.size());  // a frame is at most 8192 bytes
  n.held = &records_.emplace_back(std::move(s));
  n.recorded = true;
  n.present = true;
  const event::Signed* mine = n.held;
  ++tally_.pending;
  settle(i);
  // Settled at once and no grant (whose record the authority of later events reads): only the
  // frame is kept, and a rejected event keeps nothing. Settling makes no record, so this one
  // is still the last.
  node& m = nodes_[i];
  if (states_[i] != ledger::State::pending && m.grant == nullptr && mine == &records_.back()) {
    records_.pop_back();
    m.held = nullptr;
  }
  return states_[i];
}

const std::uint8_t* Ledger::keep(ByteView raw) {
  constexpr std::size_t kBlock = 256 * 1024;
  if (raw.size() > frameRoom_) {
    std::size_t size = std::max(kBlock, raw.size());
    frames_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
    frameNext_ = frames_.back().get();
    frameRoom_ = size;
  }
  std::uint8_t* at = frameNext_;
  std::copy(raw.begin(), raw.end(), at);
  frameNext_ += raw.size();
  frameRoom_ -= raw.size();
  return at;
}

const event::Signed* Ledger::record(std::uint32_t i) const {
  node& n = nodes_[i];
  if (!n.present) return nullptr;
  if (n.held == nullptr) {
    // These bytes parsed and verified when they were added; their ID is remembered, so this
    // decodes without checking the signature again.
    auto s = event::Parse(frameOf(n));
    if (!s) return nullptr;
    n.held = &records_.emplace_back(std::move(*s));
  }
  return n.held;
}

void Ledger::reserve(std::size_t n) {
  n += nodes_.size();
  ids_.reserve(n);
  states_.reserve(n);
  parentAt_.reserve(n);
  parentCount_.reserve(n);
  parentPool_.reserve(parentPool_.size() + n);
  childHead_.reserve(n);
  childTail_.reserve(n);
  links_.reserve(links_.size() + n);
  nodes_.reserve(n);
}

std::uint32_t Ledger::intern(const frame::ID& id) {
  auto [i, fresh] = ids_.intern(id);
  if (fresh) {
    states_.push_back(State::pending);
    parentAt_.push_back(0);
    parentCount_.push_back(0);
    childHead_.push_back(kNone);
    childTail_.push_back(kNone);
    nodes_.emplace_back();
  }
  return i;
}

std::uint32_t Ledger::indexOf(const frame::ID& id) const { return ids_.find(id); }

const event::Signed* Ledger::Get(const frame::ID& id) const {
  std::uint32_t i = indexOf(id);
  return i == kNone ? nullptr : record(i);
}

std::optional<event::Signed> Ledger::Peek(const frame::ID& id) const {
  std::uint32_t i = indexOf(id);
  if (i == kNone) return std::nullopt;
  const node& n = nodes_[i];
  if (!n.present) return std::nullopt;
  if (n.held != nullptr) return *n.held;
  auto s = event::Parse(frameOf(n));
  if (!s) return std::nullopt;
  return std::move(*s);
}

bool Ledger::Has(const frame::ID& id) const {
  std::uint32_t i = indexOf(id);
  return i != kNone && nodes_[i].present;
}

State Ledger::State(const frame::ID& id) const {
  std::uint32_t i = indexOf(id);
  return i == kNone ? ledger::State::pending : states_[i];
}

// Settles breadth-first, with a queue rather than recursion, every waiting event that the
// given one completes; a rejection spreads down the same way.
void Ledger::settle(std::uint32_t start) {
  auto& q = queue_;
  q.clear();
  q.push_back(start);
  for (std::size_t head = 0; head < q.size(); ++head) {
    std::uint32_t i = q[head];
    if (states_[i] != ledger::State::pending) continue;
    verdict v = evaluate(i);
    if (v.state == ledger::State::pending) continue;
    states_[i] = v.state;
    --tally_.pending;
    node& n = nodes_[i];
    if (v.state == ledger::State::accepted) {
      ++tally_.accepted;
      n.grants = pool_.canon(v.grants);
      n.revoked = pool_.canon(v.revoked);
      n.grant = std::move(v.grant);  // kept for those who present the grant
      // Its parents have an accepted child now; it has none yet.
      for (std::uint32_t p : parentsOf(i)) heads_.erase(ids_[p]);
      heads_.insert(ids_[i]);
    } else {
      ++tally_.rejected;
      *n.held = event::Signed{};  // the record is dropped; the verdict stays
      n.held = nullptr;
      n.present = false;
    }
    eachChild(i, [&](std::uint32_t c) { q.push_back(c); });
  }
  q.clear();
  if (q.capacity() > 4096) q.shrink_to_fit();
}

Ledger::verdict Ledger::evaluate(std::uint32_t i) const {
  return judge(nodes_[i].held->Event, ids_[i], parentsOf(i));
}

Ledger::verdict Ledger::judge(const event::Event& e, const frame::ID& id,
                              std::span<const std::uint32_t> parents) const {
  if (!e.Carrier.has_value()) {
    // Only this ledger's own genesis stands without a carrier.
    if (id == genesis_) return {ledger::State::accepted, {}, {}, {}};
    return {ledger::State::rejected, {}, {}, {}};
  }
  if (*e.Carrier != genesis_) return {ledger::State::rejected, {}, {}, {}};
  if (parents.empty()) return {ledger::State::rejected, {}, {}, {}};  // checked events have some
  idset grants, revoked;
  for (std::uint32_t p : parents) {
    if (states_[p] == ledger::State::pending) return {ledger::State::pending, {}, {}, {}};
    if (states_[p] == ledger::State::rejected) return {ledger::State::rejected, {}, {}, {}};
    grants = unionOf(grants, nodes_[p].grants);
    revoked = unionOf(revoked, nodes_[p].revoked);
  }
  return authority(e, id, std::move(grants), std::move(revoked));
}

Result<State> Ledger::Judge(ByteView raw) const {
  VASK_TRY(auto s, event::Parse(raw));
  if (std::uint32_t k = indexOf(s.ID); k != kNone && nodes_[k].recorded) {
    const node& n = nodes_[k];
    if (states_[k] == State::rejected) return Fail(Wrap("%w: %s", errRefused, s.ID.Short()));
    if (n.present && !std::ranges::equal(frameOf(n), s.Raw)) {
      return Fail(Wrap("%w: %s", errTwoStrings, s.ID.Short()));
    }
    return states_[k];
  }
  std::vector<std::uint32_t> parents;
  for (const frame::ID& p : s.Event.Parents) {
    std::uint32_t i = indexOf(p);
    if (i == kNone) return State::pending;  // a parent never seen
    parents.push_back(i);
  }
  return judge(s.Event, s.ID, parents).state;
}

std::vector<frame::ID> Ledger::Heads() const { return {heads_.begin(), heads_.end()}; }

std::vector<frame::ID> Ledger::Accepted() const {
  std::vector<frame::ID> out;
  out.reserve(tally_.accepted);
  for (std::uint32_t i = 0; i < states_.size(); ++i) {
    if (states_[i] == ledger::State::accepted) out.push_back(ids_[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<frame::ID> Ledger::order(const std::vector<std::uint32_t>* members,
                                     const std::vector<bool>* in) const {
  // Kahn's topological sort with a min-heap on ID. Every parent of an accepted event is
  // accepted, and a restricted set holds the parents of its members, so each member's
  // in-degree is its parent count.
  auto member = [&](std::uint32_t i) {
    return states_[i] == ledger::State::accepted && (in == nullptr || (*in)[i]);
  };
  std::vector<std::uint32_t> indegree(ids_.size(), 0);
  // Heap entries carry the first 8 bytes of the ID, big-endian, so that comparing two of them
  // rarely needs to look the IDs up.
  struct entry {
    std::uint64_t key;
    std::uint32_t i;
  };
  auto prefix = [&](std::uint32_t i) {
    std::uint64_t k = 0;
    for (int b = 0; b < 8; ++b) k = (k << 8) | ids_[i].b[b];
    return entry{k, i};
  };
  auto greater = [&](const entry& a, const entry& b) {
    if (a.key != b.key) return a.key > b.key;
    return ids_[b.i] < ids_[a.i];
  };
  std::vector<entry> heap;
  std::size_t count = 0;
  auto start = [&](std::uint32_t i) {
    ++count;
    indegree[i] = parentCount_[i];
    if (indegree[i] == 0) heap.push_back(prefix(i));
  };
  if (members != nullptr) {
    for (std::uint32_t i : *members) start(i);
  } else {
    for (std::uint32_t i = 0; i < ids_.size(); ++i)
      if (states_[i] == ledger::State::accepted) start(i);
  }
  std::make_heap(heap.begin(), heap.end(), greater);
  std::vector<frame::ID> out;
  out.reserve(count);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    std::uint32_t i = heap.back().i;
    heap.pop_back();
    out.push_back(ids_[i]);
    eachChild(i, [&](std::uint32_t c) {
      if (member(c) && --indegree[c] == 0) {
        heap.push_back(prefix(c));
        std::push_heap(heap.begin(), heap.end(), greater);
      }
    });
  }
  return out;
}

std::vector<frame::ID> Ledger::Order() const { return order(nullptr, nullptr); }

std::vector<frame::ID> Ledger::CausalPast(std::span<const frame::ID> heads) const {
  std::vector<bool> seen(ids_.size(), false);
  std::vector<std::uint32_t> members, stack;
  for (const auto& h : heads) {
    std::uint32_t i = indexOf(h);
    if (i == kNone || states_[i] != ledger::State::accepted || seen[i]) continue;
    seen[i] = true;
    stack.push_back(i);
  }
  while (!stack.empty()) {
    std::uint32_t i = stack.back();
    stack.pop_back();
    members.push_back(i);
    for (std::uint32_t p : parentsOf(i)) {
      if (states_[p] == ledger::State::accepted && !seen[p]) {
        seen[p] = true;
        stack.push_back(p);
      }
    }
  }
  // The smallest-ID-first topological sort of a set closed under parents places its members in
  // the same relative order as the sort of all accepted events, so sorting only the past gives
  // Order filtered to it.
  return order(&members, &seen);
}

std::vector<frame::ID> Ledger::ActiveGrants(std::span<const frame::ID> heads) const {
  std::vector<frame::ID> current;
  if (heads.empty()) {
    current = Heads();
    heads = current;
  }
  idset grants, revoked;
  for (const auto& h : heads) {
    std::uint32_t i = indexOf(h);
    if (i == kNone || states_[i] != ledger::State::accepted) continue;
    grants = unionOf(grants, nodes_[i].grants);
    revoked = unionOf(revoked, nodes_[i].revoked);
  }
  std::vector<frame::ID> out;
  for (const auto& g : grants.ids()) {
    if (!revoked.contains(g)) out.push_back(g);
  }
  return out;
}

}  // namespace vask::ledger
