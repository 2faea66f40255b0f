#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "ledger/ledger.h"
#include "ledger/table.h"

namespace vask::ledger {

namespace {

// One event met on the walk back from the heads.
struct visited {
  frame::ID asked;  // the ID it was fetched by
  event::Unchecked u;
  bool verified = false;
};

// Signatures waiting to be checked, taken by the helper threads a few at a time while the
// walk goes on reading; the walking thread joins in once the walk is over.
class verifier {
 public:
  explicit verifier(unsigned threads) {
    for (unsigned t = 1; t < threads; ++t) helpers_.emplace_back([this] { work(); });
  }
  ~verifier() { finish(); }

  void add(visited* v) {
    if (helpers_.empty()) return;  // checked by finish, on this thread
    {
      std::lock_guard lock(mu_);
      todo_.push_back(v);
    }
    cv_.notify_one();
  }
  // Checks whatever is left, here and on the helpers, and waits for all of it.
  void finish(std::deque<visited>* all = nullptr) {
    if (helpers_.empty()) {
      if (all != nullptr) {
        for (visited& v : *all)
          if (!v.verified) v.verified = v.u.Verify();
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    work();
    for (auto& t : helpers_) t.join();
    helpers_.clear();
  }

 private:
  static constexpr std::size_t kBatch = 16;

  void work() {
    std::vector<visited*> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return next_ < todo_.size() || closed_; });
        if (next_ == todo_.size()) return;
        std::size_t end = std::min(todo_.size(), next_ + kBatch);
        batch.assign(todo_.begin() + static_cast<std::ptrdiff_t>(next_),
                     todo_.begin() + static_cast<std::ptrdiff_t>(end));
        next_ = end;
      }
      for (visited* v : batch) v->verified = v->u.Verify();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<visited*> todo_;
  std::size_t next_ = 0;
  bool closed_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace

unsigned VerifyThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 16u);
}

Result<Ledger> Load(ByteView genesis, const Fetch& fetch, std::span<const frame::ID> heads,
                    unsigned threads) {
  VASK_TRY(Ledger l, Ledger::New(genesis));
  if (threads == 0) threads = VerifyThreads();

  // Walk back from the heads, breadth-first, reading and decoding each event once. Signatures
  // are checked alongside by the verifier; the first event in walk order that fails, or the
  // first read or decoding failure, whichever comes first, is the error, as if each event had
  // been fully checked the moment it was read.
  std::deque<frame::ID> queue(heads.begin(), heads.end());
  idindex seen;
  seen.intern(l.Genesis());
  std::deque<visited> visit;
  std::optional<Error> stop;
  {
    verifier check(threads);
    while (!queue.empty()) {
      frame::ID id = queue.front();
      queue.pop_front();
      if (!seen.intern(id).second) continue;
      auto raw = fetch(id);
      if (!raw) {
        stop = Errorf("the reference names %s, which is not there: %w", id.Short(), raw.error());
        break;
      }
      auto u = event::Decode(*raw);
      if (!u) {
        stop = Errorf("event %s: %w", id.Short(), u.error());
        break;
      }
      queue.insert(queue.end(), u->s.Event.Parents.begin(), u->s.Event.Parents.end());
      visited& v = visit.emplace_back(visited{id, std::move(*u), false});
      if (v.u.remembered) {
        v.verified = true;
      } else {
        check.add(&v);
      }
    }
    check.finish(&visit);
  }
  for (visited& v : visit) {
    auto s = event::Finish(std::move(v.u), v.verified);
    if (!s) return Failf("event %s: %w", v.asked.Short(), s.error());
    v.u.s = std::move(*s);
  }
  if (stop) return Fail(*stop);

  // Replay oldest first, so that ancestors mostly come before their descendants; whatever
  // arrives early waits, and the verdicts are the same in any order. The events were verified
  // on the walk, so they are added as they are rather than read and verified a second time.
  // Each is let go of as it is added.
  l.reserve(visit.size());
  while (!visit.empty()) {
    event::Signed s = std::move(visit.back().u.s);
    visit.pop_back();
    frame::ID id = s.ID;
    auto st = l.addParsed(std::move(s));
    if (!st) return Failf("event %s: %w", id.Short(), st.error());
  }
  return l;
}

}  // namespace vask::ledger
