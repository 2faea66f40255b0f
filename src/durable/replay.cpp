#include "durable/replay.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace vask::durable {

Result<ledger::Ledger> replay(const carrier::Carrier& c,
                              const std::function<void(std::uint64_t)>& step, unsigned threads,
                              carrier::Prefetch* prefetched, objectsSeen* seen,
                              const carrier::Checked* checked, std::span<const frame::ID> more,
                              std::vector<frame::ID>* absent) {
  if (threads == 0) threads = ledger::VerifyThreads();
  const bool tell = static_cast<bool>(step);
  // Every object is read ahead, in file order and on every thread, since a walk along a chain
  // cannot know the next ID before it has read the current object. The walk then takes each
  // from here, and the ledger keeps each frame where it was read to: the frames are held once.
  // Whatever the reading ahead left out (or all, if the folder could not be listed) is read by
  // Get on the walk, which gives its error in walk order.
  carrier::ReadAhead ahead;
  if (auto all = c.ReadAll(
          threads,
          [&](std::size_t n) {
            if (tell) step(n);
          },
          prefetched)) {
    ahead = std::move(*all);
    if (seen != nullptr) {
      *seen = objectsSeen{true, ahead.listed, ahead.temporaries, std::move(ahead.stamps),
                          ahead.strays};
    }
    ahead.stamps = {};
  }
  const ledger::Held held{[&](const frame::ID& id) { return ahead.Find(id); }, ahead.blocks};
  std::uint64_t extra = ahead.objects.size();
  auto fetch = [&](const frame::ID& id) -> Result<Bytes> {
    if (tell) step(++extra);
    auto got = c.Get(id);
    // Told apart only when the caller takes what is missing: the error is as it was otherwise.
    if (!got && absent != nullptr && Is(got.error(), carrier::errNotFound)) {
      return Fail(Wrap("%w: %v", ledger::errAbsent, got.error()));
    }
    return got;
  };
  Bytes genesis;
  if (auto g = ahead.Find(c.Anchor())) {
    genesis.assign(g->begin(), g->end());
  } else {
    auto got = fetch(c.Anchor());
    if (!got) return Fail(Wrap("genesis unreadable: %w", got.error()));
    genesis = std::move(*got);
  }
  VASK_TRY(std::vector<frame::ID> heads, carrierHeads(c));
  heads.insert(heads.end(), more.begin(), more.end());
  std::sort(heads.begin(), heads.end());
  return ledger::Load(
      genesis, fetch, heads, threads, &held,
      checked != nullptr ? std::span<const frame::ID>(checked->ids) : std::span<const frame::ID>(),
      absent);
}

Result<std::vector<frame::ID>> carrierHeads(const carrier::Carrier& c) {
  VASK_TRY(auto refs, c.Refs());
  std::vector<frame::ID> heads;
  heads.reserve(refs.size());
  for (const auto& [branch, id] : refs) heads.push_back(id);
  std::sort(heads.begin(), heads.end());
  return heads;
}

}  // namespace vask::durable
