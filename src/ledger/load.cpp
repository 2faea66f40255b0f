#include <deque>

#include "base/format.h"
#include "ledger/ledger.h"
#include "ledger/table.h"

namespace vask::ledger {

Result<Ledger> Load(ByteView genesis, const Fetch& fetch, std::span<const frame::ID> heads) {
  VASK_TRY(Ledger l, Ledger::New(genesis));

  // Walk back from the heads, breadth-first, reading and verifying each event once.
  std::deque<frame::ID> queue(heads.begin(), heads.end());
  idindex seen;
  seen.intern(l.Genesis());
  std::deque<event::Signed> visit;
  while (!queue.empty()) {
    frame::ID id = queue.front();
    queue.pop_front();
    if (!seen.intern(id).second) continue;
    auto raw = fetch(id);
    if (!raw)
      return Failf("the reference names %s, which is not there: %w", id.Short(), raw.error());
    auto s = event::Parse(*raw);
    if (!s) return Failf("event %s: %w", id.Short(), s.error());
    queue.insert(queue.end(), s->Event.Parents.begin(), s->Event.Parents.end());
    visit.push_back(std::move(*s));
  }

  // Replay oldest first, so that ancestors mostly come before their descendants; whatever
  // arrives early waits, and the verdicts are the same in any order. The events were verified
  // on the walk, so they are added as they are rather than read and verified a second time.
  l.reserve(visit.size());
  for (auto it = visit.rbegin(); it != visit.rend(); ++it) {
    frame::ID id = it->ID;
    auto st = l.addParsed(std::move(*it));
    if (!st) return Failf("event %s: %w", id.Short(), st.error());
  }
  return l;
}

}  // namespace vask::ledger
