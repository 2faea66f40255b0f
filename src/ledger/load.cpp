#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/threads.h"
#include "crypto/ed25519.h"
#include "ledger/ledger.h"
#include "ledger/table.h"

namespace vask::ledger {

namespace {

// One event met on the walk back from the heads: what checking its signature needs, and no
// more, so that a long walk holds little. It is decoded again when it is added.
struct visited {
  frame::ID asked;  // the ID it was fetched by
  frame::ID id;     // the hash of its frame
  ByteView raw;     // in the memory read ahead, or in the walk's own copies
  crypto::PublicKey author{};
  bool held = false;  // raw lies in the memory read ahead
  bool canonical = false;
  bool remembered = false;
  bool trusted = false;  // taken on the record's word, not verified here
  bool verified = false;

  bool Verify() const {
    if (remembered) return true;
    ByteView all(raw);
    return crypto::Verify(author, all.first(all.size() - frame::kSigSize),
                          all.last(frame::kSigSize));
  }
};

// Signatures waiting to be checked, taken by the helper threads a few at a time while the
// walk goes on reading; the walking thread joins in once the walk is over.
class verifier {
 public:
  // Should the system give fewer threads, those that started share the work, or this thread
  // does it.
  explicit verifier(unsigned threads)
      : helpers_(StartHelpers(threads > 0 ? threads - 1 : 0, [this](unsigned) { work(); })) {}
  ~verifier() { finish(); }

  void add(visited* v) {
    if (helpers_.empty()) return;  // checked by finish, on this thread
    bool wake;
    {
      std::lock_guard lock(mu_);
      todo_.push_back(v);
      wake = todo_.size() - next_ >= kBatch;  // a helper wakes for a batch, not for each
    }
    if (wake) cv_.notify_one();
  }
  // Checks whatever is left, here and on the helpers, and waits for all of it.
  void finish(std::deque<visited>* all = nullptr) {
    if (helpers_.empty()) {
      if (all != nullptr) {
        for (visited& v : *all)
          if (!v.verified) v.verified = v.Verify();
      }
      return;
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    work();
    JoinHelpers(helpers_);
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
      for (visited* v : batch) v->verified = v->Verify();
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
                    unsigned threads, const Held* held, std::span<const frame::ID> checked,
                    std::vector<frame::ID>* absent) {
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
  std::deque<Bytes> fetched;  // frames that were not read ahead; a deque never moves them
  bool used = false;          // some frame was taken from `held`
  std::optional<Error> stop;
  {
    verifier check(threads);
    while (!queue.empty()) {
      frame::ID id = queue.front();
      queue.pop_front();
      if (!seen.intern(id).second) continue;
      std::optional<ByteView> raw;
      if (held != nullptr) raw = held->find(id);
      const bool ahead = raw.has_value();
      if (!ahead) {
        auto got = fetch(id);
        if (!got && absent != nullptr && Is(got.error(), errAbsent)) {
          absent->push_back(id);
          continue;
        }
        if (!got) {
          stop = Errorf("the reference names %s, which is not there: %w", id.Short(), got.error());
          break;
        }
        raw = fetched.emplace_back(std::move(*got));
      }
      // A frame read ahead hashed to its ID there; one fetched is hashed here.
      auto u = ahead ? event::Decode(*raw, id) : event::Decode(*raw);
      if (!u) {
        stop = Errorf("event %s: %w", id.Short(), u.error());
        break;
      }
      const event::Event& e = u->s.Event;
      queue.insert(queue.end(), e.Parents.begin(), e.Parents.end());
      visited& v = visit.emplace_back();
      v.asked = id;
      v.id = u->s.ID;
      // The bytes are kept where they lie, not the decoder's copy of them.
      v.raw = *raw;
      v.held = ahead;
      used = used || ahead;
      u->s.Raw = Bytes{};
      std::copy_n(e.Author.begin(), v.author.size(), v.author.begin());  // checked: 32 bytes
      v.canonical = u->canonical;
      v.remembered = u->remembered;
      if (v.remembered) {
        v.verified = true;
      } else if (!checked.empty() && std::binary_search(checked.begin(), checked.end(), v.id)) {
        // Its signature held when the record was made; the ID is the hash of these bytes.
        v.verified = true;
        v.trusted = true;
      } else {
        check.add(&v);
      }
    }
    check.finish(&visit);
  }
  for (visited& v : visit) {
    if (v.verified && v.canonical) {
      // Only a signature verified here is remembered for the process: one taken on the
      // record's word is checked again wherever it is read next (a carried copy, a reunion).
      if (!v.remembered && !v.trusted) event::Remember(v.id);
      continue;
    }
    // The error Parse gives for these bytes.
    auto u = event::Decode(v.raw);
    if (!u) return Failf("event %s: %w", v.asked.Short(), u.error());
    auto s = event::Finish(std::move(*u), v.verified);
    if (!s) return Failf("event %s: %w", v.asked.Short(), s.error());
  }
  if (stop) return Fail(*stop);

  // Replay oldest first, so that ancestors mostly come before their descendants; whatever
  // arrives early waits, and the verdicts are the same in any order. The events were verified
  // on the walk and are remembered, so decoding them again checks no signature, and their IDs
  // are known. Each is let go of as it is added; a frame read ahead stays where it lies, and
  // the ledger keeps the memory it lies in.
  l.reserve(visit.size());
  if (used) l.held_.push_back(held->owner);
  while (!visit.empty()) {
    const visited& v = visit.back();
    auto s = event::ParseRemembered(v.raw, v.id);
    if (!s) return Failf("event %s: %w", v.asked.Short(), s.error());
    frame::ID id = s->ID;
    auto st = l.addParsed(std::move(*s), v.held ? v.raw.data() : nullptr);
    if (!st) return Failf("event %s: %w", id.Short(), st.error());
    // The walk's own copies were made in walk order, one for each frame not read ahead.
    if (!v.held) fetched.pop_back();
    visit.pop_back();
  }
  return l;
}

}  // namespace vask::ledger
