#include "durable/book.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "oracle/oracle.h"

namespace vask::durable {

namespace {

// Whether the carrier proves what the session held without a replay: the branches name
// exactly the session's heads, and every event the session held accepted (`accepted`,
// ascending) reads back from the carrier afresh, opened and hashing to its own ID. A replay
// would walk from those heads over those same bytes, and a verdict depends only on an event's
// past, so each would have the verdict it had here. Anything else is left to the replay itself.
bool replaysAsHeld(const carrier::Carrier& c, const std::vector<frame::ID>& heads,
                   const std::vector<frame::ID>& accepted, unsigned threads) {
  auto named = carrierHeads(c);
  if (!named) return false;
  named->erase(std::unique(named->begin(), named->end()), named->end());
  if (heads.empty() || *named != heads) return false;
  auto intact = c.Intact(threads);
  if (!intact) return false;
  return std::includes(intact->begin(), intact->end(), accepted.begin(), accepted.end());
}

// Whether the carrier still holds what the session held, proved from what the opening read:
// the branches name exactly the session's heads, and every event the session held accepted
// (`accepted`, ascending) either was read at opening from a file that still shows the stamp it
// had then (`stamped`, ascending), or reads back afresh, opened and hashing to its own ID: those
// the opening did not read (recorded or taken in by this session) and those whose file was
// written, replaced or removed since. The others were read, opened and hashed from this carrier
// at opening, and the next opening reads every object again. Anything else is left to the full
// proof.
bool standsAsRead(const carrier::Carrier& c, const std::vector<frame::ID>& heads,
                  const std::vector<frame::ID>& accepted,
                  const std::vector<std::pair<frame::ID, FileStamp>>& stamped, unsigned threads) {
  auto named = carrierHeads(c);
  if (!named) return false;
  named->erase(std::unique(named->begin(), named->end()), named->end());
  if (heads.empty() || *named != heads) return false;
  auto changed = c.Changed(stamped, threads);
  if (!changed) return false;
  std::vector<frame::ID> unchanged;
  unchanged.reserve(stamped.size() - std::min(stamped.size(), changed->size()));
  auto gone = changed->begin();
  for (const auto& [id, stamp] : stamped) {
    while (gone != changed->end() && *gone < id) ++gone;
    if (gone != changed->end() && *gone == id) continue;
    unchanged.push_back(id);
  }
  std::vector<frame::ID> again;
  std::set_difference(accepted.begin(), accepted.end(), unchanged.begin(), unchanged.end(),
                      std::back_inserter(again));
  unchanged = {};
  for (const frame::ID& id : again) {
    if (!c.Get(id)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> causeInWords(const Error& cause, std::string_view ledger) {
  if (Is(cause, errNoSpace)) return std::string("the disk is full");
  if (Is(cause, errReadOnly)) return std::string("the vault is on a read-only medium");
  if (cause.Errno() == EACCES || cause.Errno() == EPERM) {
    return Sprintf("I may not write in the ledger %s", ledger);
  }
  return std::nullopt;
}

Error toldAs(const Error& cause, std::string_view ledger) {
  auto words = causeInWords(cause, ledger);
  if (!words) return cause;
  // The words for a refused permission name the ledger already.
  if (words->ends_with(ledger))
    return Error::Wrapped(*words + "; nothing was written to it", cause);
  return Error::Wrapped(Sprintf("%s; nothing was written to the ledger %s", *words, ledger), cause);
}

namespace {

// The cause of a write that may have happened, in words where it has them.
std::string unsureCause(const Error& cause, std::string_view ledger) {
  if (auto words = causeInWords(cause, ledger)) return *words;
  return cause.Text();
}

// "1 event", "3 events".
std::string events(std::size_t n) {
  return n == 1 ? std::string("1 event") : Sprintf("%d events", static_cast<std::uint64_t>(n));
}

// What lies in an own ledger's carrier beside its own files: the files beside "vask.json" and
// under ".vask" outside the objects folder (what the replay's listing of the objects held is
// added by the tidy). Two ledgers made apart under one folder name are refused here.
Result<strays> survey(const carrier::Carrier& car, const std::shared_ptr<carrier::Store>& store,
                      std::string_view pass, const std::string& shown) {
  strays out;
  VASK_TRY(auto top, store->Top());
  for (const std::string& f : top) {
    if (f == carrier::kDescriptorName) continue;
    auto anchor = carrier::Carrier::AnchorAt(*store, f);
    if (!anchor) {
      out.foreign.push_back(f);
      continue;
    }
    if (*anchor != car.Anchor()) {
      return Failf(
          "the folder of the ledger %s holds two ledgers made apart under one name: %s in %s and "
          "%s in %q; nothing was removed (the README says how to part them)",
          shown, car.Anchor().String(), carrier::kDescriptorName, anchor->String(), f);
    }
    if (carrier::Carrier::OpenAt(store, f, pass)) {
      out.descriptors.push_back(f);
    } else {
      out.foreign.push_back(f);
    }
  }
  VASK_TRY(auto look, store->Look(".vask", "objects"));
  std::vector<std::string> known;
  if (auto refs = car.Refs()) {
    for (const auto& [b, id] : *refs) known.push_back(b);
  }
  const std::string refsDir = std::string(carrier::kRefsDir) + "/";
  for (const std::string& f : look.files) {
    if (f == carrier::kLockName || f == ".vask/checked" || carrier::IsRefFile(f)) continue;
    if (f.starts_with(refsDir)) {
      if (auto copy = car.BranchAt(f, known)) {
        out.branches.push_back(std::move(*copy));
        continue;
      }
    }
    out.foreign.push_back(f);
  }
  return out;
}

}  // namespace

Result<Book> Book::Open(Disk& disk, const std::string& dir, std::string_view pass,
                        const openOptions& o) {
  auto store = std::make_shared<carrier::FS>(dir, disk);
  // The object files are read on a thread of their own while the key is derived from the
  // passphrase; with a single thread to use, everything is read after.
  const unsigned threads = o.threads == 0 ? ledger::VerifyThreads() : o.threads;
  std::optional<carrier::Prefetch> ahead;
  if (threads > 1) ahead.emplace(store);
  VASK_TRY(carrier::Carrier car, carrier::Carrier::Open(store, pass));
  objectsSeen seen;
  // What a sync engine left beside the carrier's own files; a mirror is read as it is.
  strays found;
  std::vector<frame::ID> more;
  if (!o.mirror) {
    auto got = survey(car, store, pass, o.shown);
    if (!got) {
      (void)car.Close();
      return Fail(got.error());
    }
    found = std::move(*got);
    for (const carrier::BranchCopy& c : found.branches) more.push_back(c.id);
  }
  // The own ledger's record of checked events: those signatures are not checked again. A cold
  // ledger (no root key) neither reads nor writes it: whoever holds only its passphrase cannot
  // sign, and a record must not let them have events taken in the root's name.
  const bool warm = car.Secret(std::string(kRoot)).has_value();
  carrier::Checked checked;
  if (!o.mirror && warm) checked = car.ReadChecked();
  // An own ledger opens with what is here: a branch may name an event that a sync engine has
  // not brought yet.
  std::vector<frame::ID> absent;
  auto led = replay(car, o.step, threads, ahead ? &*ahead : nullptr, &seen, &checked, more,
                    o.mirror ? nullptr : &absent);
  std::optional<std::size_t> recorded;
  if (led && !checked.ids.empty()) {
    std::vector<frame::ID> accepted = led->Accepted();
    if (checked.Covers(accepted)) recorded = accepted.size();
  }
  checked = {};
  if (!led) {
    (void)car.Close();
    return Fail(led.error());
  }
  if (!absent.empty() && o.note) {
    std::vector<std::string> waiting;
    if (auto refs = car.Refs()) {
      for (const auto& [branch, id] : *refs) {
        if (led->State(id) != ledger::State::accepted) waiting.push_back(branch);
      }
    }
    for (const carrier::BranchCopy& c : found.branches) {
      if (led->State(c.id) != ledger::State::accepted &&
          std::find(waiting.begin(), waiting.end(), c.branch) == waiting.end()) {
        waiting.push_back(c.branch);
      }
    }
    std::string who = waiting.empty() ? std::string("a branch") : waiting.front();
    for (std::size_t i = 1; i < waiting.size(); ++i) {
      who += (i + 1 == waiting.size() ? " and " : ", ") + waiting[i];
    }
    std::sort(absent.begin(), absent.end());
    absent.erase(std::unique(absent.begin(), absent.end()), absent.end());
    o.note(Sprintf("(%s %s %s that %s not here yet; a sync may still be under way)\n",
                   std::string_view(who), waiting.size() > 1 ? "name" : "names",
                   events(absent.size()), absent.size() == 1 ? "is" : "are"));
  }
  Book b;
  b.named(dir, o.shown);
  b.car_ = std::make_unique<carrier::Carrier>(std::move(car));
  b.led_ = std::make_unique<ledger::Ledger>(std::move(*led));
  b.mirror_ = o.mirror;
  b.recordedAtOpen_ = recorded;
  b.found_ = std::move(found);
  if (!o.mirror) b.tidy(seen, pass, o.note, o.named);
  // Only what the replay read from a file whose stamp it saw counts as read at opening.
  std::vector<frame::ID> accepted = b.led_->Accepted();
  std::vector<std::pair<frame::ID, FileStamp>> read;
  read.reserve(accepted.size());
  auto at = seen.stamps.begin();
  for (const frame::ID& id : accepted) {
    while (at != seen.stamps.end() && at->first < id) ++at;
    if (at != seen.stamps.end() && at->first == id) read.push_back(*at);
  }
  b.readAtOpen_ = std::move(read);
  return b;
}

Book::Book(Book&& o) noexcept { *this = std::move(o); }

Book& Book::operator=(Book&& o) noexcept {
  if (this == &o) return *this;
  // What this book held goes first: its carrier is closed, its keys wiped.
  car_ = std::move(o.car_);
  led_ = std::move(o.led_);
  name_ = std::move(o.name_);
  shown_ = std::move(o.shown_);
  dir_ = std::move(o.dir_);
  mirror_ = o.mirror_;
  recordedAtOpen_ = o.recordedAtOpen_;
  readAtOpen_ = std::move(o.readAtOpen_);
  unconfirmed_ = std::move(o.unconfirmed_);
  closed_ = o.closed_;
  found_ = std::move(o.found_);
  o.release();
  return *this;
}

void Book::release() noexcept {
  car_.reset();
  led_.reset();
  name_.clear();
  shown_.clear();
  dir_.clear();
  mirror_ = false;
  recordedAtOpen_.reset();
  readAtOpen_.reset();
  unconfirmed_.reset();
  found_ = strays{};
  closed_ = true;
}

void Book::named(const std::string& dir, std::string shown) {
  dir_ = dir;
  std::string_view d = dir;
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  const std::size_t slash = d.rfind('/');
  name_ = std::string(slash == std::string_view::npos ? d : d.substr(slash + 1));
  shown_ = std::move(shown);
}

Result<Book> Book::Create(Disk& disk, const std::string& dir, std::string_view pass,
                          const event::Signed& genesis, const carrier::Secrets& secrets,
                          const createOptions& o) {
  const std::string parent = FolderOf(dir);
  const bool hadParent = IsDir(disk, parent);
  // The parent folder, if this made it, goes again with a refused making.
  struct unmake {
    Disk& disk;
    const std::string& parent;
    bool hadParent;
    bool keep = false;
    ~unmake() {
      if (!keep && !hadParent) (void)disk.RemoveDir(parent);
    }
  } undo{disk, parent, hadParent};
  // Built whole under a temporary name, holding the folder's lock: nobody sweeps it meanwhile.
  VASK_TRY(TempFolder tmp, TempFolder::Beside(disk, dir, std::string(carrier::kLockName)));
  auto store = std::make_shared<carrier::FS>(tmp.Path(), disk);
  // The carrier closes (and wipes its keys) on every way out that does not hand it on.
  VASK_TRY(carrier::Carrier car,
           o.rounds > 0 ? carrier::Carrier::Create(store, pass, genesis.ID, secrets, {o.rounds})
                        : carrier::Carrier::Create(store, pass, genesis.ID, secrets));
  // The genesis before the branch that names it; each is synced before the call returns.
  VASK_CHECK(car.Put(genesis.Raw));
  VASK_CHECK(car.SetRef(kMain, genesis.ID));
  VASK_TRY(ledger::Ledger led, replay(car));
  // An interrupted making's folder goes only now that the new carrier is whole.
  if (o.replace) VASK_CHECK(RemoveAll(disk, dir));
  VASK_CHECK(tmp.Publish());
  // The carrier now lives under its name.
  store->Root = dir;
  undo.keep = true;
  Book b;
  b.named(dir, o.shown);
  b.car_ = std::make_unique<carrier::Carrier>(std::move(car));
  b.led_ = std::make_unique<ledger::Ledger>(std::move(led));
  return b;
}

Result<Book> Book::OpenBerth(Disk& disk, const std::string& dir, std::string_view pass,
                             std::string shown) {
  auto opened = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), pass);
  if (!opened) return Fail(Wrap("the berth would not open: %w", opened.error()));
  Book b;
  b.named(dir, std::move(shown));
  b.car_ = std::make_unique<carrier::Carrier>(std::move(*opened));
  VASK_TRY(ledger::Ledger led, replay(*b.car_));
  b.led_ = std::make_unique<ledger::Ledger>(std::move(led));
  return b;
}

Status Book::commitWithSecrets(const event::Signed& s, const carrier::Secrets& add,
                               std::string_view pass,
                               const std::function<void(const Error&)>& notTakenBack) {
  VASK_CHECK(writable());
  // The undo is read before anything is written: each secret as it was, or that it was not.
  carrier::Secrets restore;
  std::vector<std::string> drop;
  for (const auto& [n, v] : add) {
    if (auto old = car_->Secret(n)) {
      restore.emplace(n, std::move(*old));
    } else {
      drop.push_back(n);
    }
  }
  // A refused rewrite of the descriptor is taken back by setSecrets itself.
  if (!add.empty()) VASK_CHECK(setSecrets(add, pass));
  Status st = commitLocked(s);
  // An event that may be recorded keeps its secrets; a refused one leaves them as they were.
  if (st || add.empty() || Is(st.error(), errUnconfirmed)) return st;
  if (auto back = setSecrets(restore, pass, drop); !back && notTakenBack) {
    notTakenBack(back.error());
  }
  return st;
}

Result<std::uint64_t> Book::copyTo(Disk& disk, const std::string& dir, std::string_view pass,
                                   std::int64_t rounds, const copyProgress& p) const {
  const frame::ID anchor = led_->Genesis();
  std::vector<frame::ID> carried = led_->Heads();  // what the copy must hold, verified
  auto store = std::make_shared<carrier::FS>(dir, disk);
  {
    // The copy closes (and wipes its keys) when it leaves this block, on every way out.
    VASK_TRY(carrier::Carrier copy,
             rounds > 0 ? carrier::Carrier::Create(store, pass, anchor, {}, {rounds})
                        : carrier::Carrier::Create(store, pass, anchor, {}));
    // The ledger's tally is what the carrier should hold; past it only the count is told.
    ledger::Tallies t = led_->Tally();
    const std::uint64_t total = t.accepted + t.pending + t.rejected;
    std::uint64_t done = 0;
    // The branches are read before the objects: another session may write meanwhile, and
    // what a branch names was stored before the branch named it.
    VASK_TRY(auto refs, car_->Refs());
    VASK_CHECK(car_->Each([&](const frame::ID&, ByteView b) -> Status {
      VASK_CHECK(copy.Put(b));
      ++done;
      if (p.copied) p.copied(done, done <= total ? total : 0);
      return {};
    }));
    for (const auto& [branch, id] : refs) {
      VASK_CHECK(copy.SetRef(branch, id));
      carried.push_back(id);
    }
    if (!copy.SecretNames().empty()) return Failf("the copy holds key material; refusing");
  }
  if (p.checking) p.checking();
  auto reopened = carrier::Carrier::Open(store, pass);
  if (!reopened) return Fail(Wrap("the copy would not open: %w", reopened.error()));
  carrier::Carrier copy = std::move(*reopened);
  auto led = replay(copy, [&](std::uint64_t n) {
    if (p.checked) p.checked(n);
  });
  if (!led) return Fail(Wrap("the copy did not verify: %w", led.error()));
  ledger::Tallies got = led->Tally();
  bool whole = got.rejected == 0 && got.pending == 0 && led->Genesis() == anchor;
  for (const frame::ID& h : carried) {
    if (led->State(h) != ledger::State::accepted) whole = false;
  }
  if (!whole) return Failf("the copy does not match the original");
  if (!copy.SecretNames().empty()) return Failf("the copy holds key material; refusing");
  return static_cast<std::uint64_t>(got.accepted);
}

namespace {

// Whether the ledger has already judged the event: it holds it, or refused it once (a
// refused event is refused again, and offering it would stop the whole exchange).
bool judged(const ledger::Ledger& l, const frame::ID& id) {
  return l.Has(id) || l.State(id) == ledger::State::rejected;
}

// Every accepted event of `from` that `to` has not judged, in `from`'s order (parents first).
std::vector<const event::Signed*> unjudged(const ledger::Ledger& from, const ledger::Ledger& to) {
  std::vector<const event::Signed*> out;
  for (const frame::ID& id : from.Order()) {
    if (judged(to, id)) continue;
    if (from.State(id) != ledger::State::accepted) continue;
    if (const event::Signed* e = from.Get(id)) out.push_back(e);
  }
  return out;
}

// The branch that pinHeads gives the head at position i.
std::string headBranch(std::size_t i) {
  if (i == 0) return std::string(kMain);
  return Sprintf("main-%d", static_cast<std::int64_t>(i + 1));
}

// Whether `a` is `b` or one of its ancestors in the ledger.
bool leadsTo(const ledger::Ledger& l, const frame::ID& a, const frame::ID& b) {
  std::set<frame::ID> seen;
  std::vector<frame::ID> todo{b};
  while (!todo.empty()) {
    frame::ID id = todo.back();
    todo.pop_back();
    if (id == a) return true;
    if (!seen.insert(id).second) continue;
    if (const event::Signed* e = l.Get(id)) {
      todo.insert(todo.end(), e->Event.Parents.begin(), e->Event.Parents.end());
    }
  }
  return false;
}

// The IDs of the accepted events in the heads' causal past.
std::set<frame::ID> pastOf(const ledger::Ledger& l, const std::vector<frame::ID>& heads) {
  std::vector<frame::ID> past = l.CausalPast(heads);
  return std::set<frame::ID>(past.begin(), past.end());
}

// Whether the branch may be pointed into the past of `past`: it is unset, or what it names
// lies in that past already, so that nothing it reaches now is left behind.
bool mayMove(const carrier::Carrier& c, const std::string& branch,
             const std::set<frame::ID>& past) {
  auto cur = c.Ref(branch);
  if (!cur) return false;
  return !*cur || past.contains(**cur);
}

}  // namespace

Status Book::storeMissing() {
  for (const frame::ID& id : led_->Order()) {
    VASK_TRY(bool has, car_->Has(id));
    if (has) continue;
    const event::Signed* e = led_->Get(id);
    if (e == nullptr) continue;
    VASK_CHECK(car_->Put(e->Raw));
  }
  return {};
}

Status Book::pinHeads() {
  const ledger::Ledger& l = *led_;
  std::vector<frame::ID> heads = l.Heads();
  VASK_TRY(auto refs, car_->Refs());
  std::vector<std::pair<std::string, frame::ID>> moves;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    auto it = refs.find(headBranch(i));
    if (it == refs.end() || it->second != heads[i]) moves.emplace_back(headBranch(i), heads[i]);
  }
  auto safe = [&](const std::string& branch, const frame::ID& to) {
    auto it = refs.find(branch);
    if (it == refs.end() || leadsTo(l, it->second, to)) return true;
    for (const auto& [name, id] : refs) {
      if (name != branch && leadsTo(l, it->second, id)) return true;
    }
    return false;
  };
  while (!moves.empty()) {
    bool moved = false;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (!safe(moves[i].first, moves[i].second)) continue;
      VASK_CHECK(car_->SetRef(moves[i].first, moves[i].second));
      refs[moves[i].first] = moves[i].second;
      moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
      moved = true;
      break;
    }
    if (moved) continue;
    // Every move would drop an old head for a moment: keep the first one's under a free name.
    const frame::ID keep = refs.at(moves.front().first);
    std::string b = freeBranch(refs);
    VASK_CHECK(car_->SetRef(b, keep));
    refs[b] = keep;
  }
  return {};
}

Result<reunion> Book::reunite(Book& there, const std::function<void()>& settled) {
  if (there.led_->Genesis() != led_->Genesis()) {
    return Failf("the berth would not open: its ledger is another one");
  }
  // Both carriers are written under their locks, this one's after catching up with what other
  // sessions wrote here.
  VASK_TRY(FileLock homeLock, lock());
  VASK_TRY(FileLock berthLock, there.car_->Lock());
  // What killed writes left on the berth goes: under its lock no writer is in the middle.
  if (auto look = there.car_->Look()) (void)there.car_->RemoveTemporaries(look->temporaries);
  VASK_CHECK(catchUp());
  // Whatever this ledger holds accepted that its carrier lacks is stored and named first.
  VASK_CHECK(storeMissing());
  VASK_CHECK(pinHeads());
  if (settled) settled();
  reunion r;
  VASK_TRY(r.fromThem,
           adopt(unjudged(*there.led_, *led_), &r.tally, [this] { return pinHeads(); }));
  auto toBerth =
      there.adopt(unjudged(*led_, *there.led_), &r.tally, [&there] { return there.pinHeads(); });
  if (!toBerth) {
    if (r.fromThem == 0) return Fail(toBerth.error());
    r.berthRefused = toBerth.error();
    return r;
  }
  r.fromUs = *toBerth;
  return r;
}

Result<event::Signed> Book::merge(std::vector<frame::ID> heads) {
  VASK_TRY(signing sg, signer());  // a cold ledger names nothing and merges nothing
  VASK_CHECK(writable());
  // One hold of the lock: every head keeps a branch before "main" moves to the merge (an event
  // written since the heads were seen is not a parent of the merge and must stay reachable;
  // "main" itself is handled by the commit, which names the head it leaves before it moves),
  // then the merge is recorded.
  VASK_TRY(FileLock held, lock());
  VASK_CHECK(catchUp());
  VASK_CHECK(storeMissing());
  VASK_CHECK(nameHeads());
  if (heads.empty()) heads = led_->Heads();
  if (heads.size() < 2) return Failf("there is nothing left to reconcile");
  VASK_TRY(event::Signed m,
           signLocked(sg, event::kCoreAddress, event::kVerbMerge, {}, std::move(heads)));
  VASK_CHECK(commitLocked(m));
  return m;
}

Status Book::MergeOnBerth(Disk& disk, const std::string& dir, std::string_view pass,
                          const frame::ID& anchor, const std::vector<frame::ID>& heads,
                          const event::Signed& merge) {
  auto opened = carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), pass);
  if (!opened) return Fail(Wrap("the berth would not open: %w", opened.error()));
  carrier::Carrier car = std::move(*opened);
  if (car.Anchor() != anchor) return Failf("its seat no longer holds a berth of this ledger");
  VASK_TRY(FileLock lock, car.Lock());

  // The berth as its branches show it, plus the pending heads it stores but no longer names.
  VASK_TRY(Bytes genesis, car.Get(anchor));
  VASK_TRY(std::vector<frame::ID> from, carrierHeads(car));
  for (const frame::ID& h : heads) {
    if (car.Get(h)) from.push_back(h);
  }
  std::sort(from.begin(), from.end());
  VASK_TRY(ledger::Ledger led,
           ledger::Load(
               genesis, [&car](const frame::ID& id) { return car.Get(id); }, from));

  // The pending heads named main-0, main-1, ... where that moves no branch off its past.
  for (std::size_t i = 0; i < heads.size(); ++i) {
    const frame::ID& h = heads[i];
    if (led.State(h) != ledger::State::accepted) continue;
    std::string b = Sprintf("main-%d", static_cast<std::int64_t>(i));
    if (mayMove(car, b, pastOf(led, {h}))) VASK_CHECK(car.SetRef(b, h));
  }

  VASK_TRY(ledger::State st, led.Add(merge.Raw));
  if (st != ledger::State::accepted) {
    return Failf("the merge was %s there", ledger::String(st));
  }
  // Stored before any branch names it.
  VASK_CHECK(car.Put(merge.Raw));
  std::set<frame::ID> past = pastOf(led, {merge.ID});
  std::vector<std::string> branches = {std::string(kMain)};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    branches.push_back(Sprintf("main-%d", static_cast<std::int64_t>(i)));
  }
  bool leftOne = false;
  for (const std::string& b : branches) {
    if (mayMove(car, b, past)) {
      VASK_CHECK(car.SetRef(b, merge.ID));
    } else {
      leftOne = true;  // it names something written there since: left where it is
    }
  }
  if (!leftOne) return {};
  VASK_TRY(auto refs, car.Refs());
  return car.SetRef(freeBranch(refs), merge.ID);
}

Result<signing> Book::signer() const {
  if (auto root = car_->Secret(std::string(kRoot))) return signing{std::move(*root), std::nullopt};
  std::vector<std::string> names;
  for (const std::string& n : car_->SecretNames()) {
    if (n.starts_with(kKeyPrefix)) names.push_back(n.substr(kKeyPrefix.size()));
  }
  std::sort(names.begin(), names.end());
  std::string chosen;
  if (std::find(names.begin(), names.end(), "device") != names.end()) {
    chosen = "device";
  } else if (names.size() == 1) {
    chosen = names.front();
  } else {
    return Failf("no key is at hand; this ledger is cold");
  }
  auto key = car_->Secret(std::string(kKeyPrefix) + chosen);
  if (!key) return Failf("no key is at hand; this ledger is cold");
  auto auth = car_->Secret(std::string(kAuthorityPrefix) + chosen);
  if (!auth) return Failf("no authority is recorded for the key %s", chosen);
  VASK_TRY(frame::ID authority, frame::ParseID(auth->Text()));
  return signing{std::move(*key), authority};
}

Result<FileLock> Book::lock(std::chrono::milliseconds wait) const {
  auto lock = car_->Lock(wait);
  if (lock) return lock;
  const std::string& name = shown_;
  // Told in the person's words, and still the same error by identity.
  if (Is(lock.error(), errLocked)) {
    return Fail(Error::Wrapped(
        Sprintf("the ledger %s is busy — another session has been writing to it for %d seconds; "
                "nothing was written",
                name, static_cast<std::int64_t>(wait.count() / 1000)),
        lock.error()));
  }
  if (Is(lock.error(), errReadOnly)) {
    return Fail(Error::Wrapped(
        Sprintf("the ledger %s is on a read-only file system; nothing can be written to it", name),
        lock.error()));
  }
  if (lock.error().Errno() == EACCES || lock.error().Errno() == EPERM) {
    return Fail(Error::Wrapped(
        Sprintf("I am not permitted to make or open the lock file of the ledger %s (%v); nothing "
                "can be written to it",
                name, lock.error()),
        lock.error()));
  }
  return lock;
}

std::string freeBranch(const std::map<std::string, frame::ID>& refs) {
  for (std::int64_t n = 2;; ++n) {
    std::string b = Sprintf("main-%d", n);
    if (!refs.contains(b)) return b;
  }
}

Status Book::nameHeads() {
  VASK_TRY(auto refs, car_->Refs());
  std::set<frame::ID> named;
  for (const auto& [branch, id] : refs) named.insert(id);
  auto main = refs.find(std::string(kMain));
  for (const frame::ID& h : led_->Heads()) {
    if (named.contains(h)) continue;
    // A head that descends from what "main" names continues "main": the branch moves forward
    // to it (what it named stays in its past). Only a head that "main" does not reach gets a
    // name of its own.
    if (main != refs.end() && main->second != h) {
      const frame::ID one[] = {h};
      std::vector<frame::ID> past = led_->CausalPast(one);
      if (std::find(past.begin(), past.end(), main->second) != past.end()) {
        VASK_CHECK(car_->SetRef(kMain, h));
        main->second = h;
        continue;
      }
    }
    std::string b = freeBranch(refs);
    VASK_CHECK(car_->SetRef(b, h));
    refs[b] = h;
  }
  return {};
}

Result<std::size_t> Book::catchUp() {
  VASK_TRY(auto refs, car_->Refs());
  std::vector<frame::ID> todo;
  for (const auto& [branch, id] : refs) {
    if (!led_->Has(id) && led_->State(id) != ledger::State::rejected) todo.push_back(id);
  }
  const std::size_t before = led_->Len();
  std::set<frame::ID> seen;
  // A child may come before its parents: it waits in the ledger until they arrive.
  while (!todo.empty()) {
    frame::ID id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second || led_->Has(id)) continue;
    auto raw = car_->Get(id);
    // Not here yet: a sync engine may bring a branch before the event it names.
    if (!raw && Is(raw.error(), carrier::errNotFound)) continue;
    if (!raw) return Fail(raw.error());
    VASK_TRY(ledger::State st, led_->Add(*raw));
    if (st != ledger::State::pending) continue;
    if (const event::Signed* e = led_->Get(id)) {
      for (const frame::ID& p : e->Event.Parents) {
        if (!led_->Has(p)) todo.push_back(p);
      }
    }
  }
  return led_->Len() - before;
}

Status Book::commitLocked(const event::Signed& s) {
  VASK_CHECK(writable());
  VASK_TRY(ledger::State st, led_->Judge(s.Raw));
  if (st != ledger::State::accepted) {
    return Failf("the event was %s and did not settle on the carrier", ledger::String(st));
  }
  // Everything the writing depends on is read before anything is stored, so that a failure
  // here leaves nothing behind.
  VASK_TRY(std::optional<frame::ID> main, car_->Ref(kMain));
  // A head that "main" names and the event does not descend from keeps a branch of its own
  // before "main" moves off it.
  std::optional<std::string> keep;
  if (main && *main != s.ID &&
      std::find(s.Event.Parents.begin(), s.Event.Parents.end(), *main) == s.Event.Parents.end()) {
    std::vector<frame::ID> past = led_->CausalPast(s.Event.Parents);
    if (std::find(past.begin(), past.end(), *main) == past.end()) {
      VASK_TRY(auto refs, car_->Refs());
      keep = freeBranch(refs);
    }
  }
  VASK_TRY(bool had, car_->Has(s.ID));
  Status stored = [&]() -> Status {
    VASK_CHECK(car_->Put(s.Raw));
    if (keep) VASK_CHECK(car_->SetRef(*keep, *main));
    return car_->SetRef(kMain, s.ID);
  }();
  if (!stored) return undo(s, main, had, stored.error());
  // Stored and named: only now does the session's ledger hold it.
  VASK_TRY(ledger::State added, led_->Add(s.Raw));
  if (added != ledger::State::accepted) {
    return Failf("the event was %s and did not settle on the carrier", ledger::String(added));
  }
  return {};
}

Status Book::undo(const event::Signed& s, const std::optional<frame::ID>& main, bool had,
                  const Error& cause) {
  // A refused event is no part of the ledger, now or after the next opening's tidy (which
  // would name an unnamed object): "main" goes back where it was if it may have moved (a
  // rename whose folder was not flushed), then the object goes, each confirmed by the disk.
  Status back = [&]() -> Status {
    VASK_TRY(std::optional<frame::ID> now, car_->Ref(kMain));
    if (now && *now == s.ID) {
      if (!main) return Failf("\"main\" named nothing before");
      VASK_CHECK(car_->SetRef(kMain, *main));
    }
    if (!had) VASK_CHECK(car_->Forget(s.ID));
    return {};
  }();
  if (back) return Fail(toldAs(cause, ledgerName()));
  // Neither way is confirmed: no more writing on this carrier until it is opened again, and
  // the session's ledger shows what the branches name now. What they name is not the answer
  // yet: an object left stored but unnamed is taken in by the next opening, so only that
  // opening settles whether the event is there.
  unconfirmed_ = cause;
  (void)catchUp();
  return Fail(Error::Wrapped(
      Sprintf("the event may be recorded, but the disk did not confirm it: %s; the next opening "
              "of the ledger shows whether it is there",
              unsureCause(cause, ledgerName())),
      errUnconfirmed));
}

Status Book::setSecrets(const carrier::Secrets& add, std::string_view pass,
                        const std::vector<std::string>& drop) {
  VASK_CHECK(writable());
  // What the secrets it changes were, to write back when the rewrite is refused.
  carrier::Secrets before;
  std::vector<std::string> absent;
  auto remember = [&](const std::string& n) {
    if (before.contains(n) || std::find(absent.begin(), absent.end(), n) != absent.end()) {
      return;
    }
    if (auto v = car_->Secret(n)) {
      before.emplace(n, std::move(*v));
    } else {
      absent.push_back(n);
    }
  };
  for (const auto& [n, v] : add) remember(n);
  for (const std::string& n : drop) remember(n);
  Status st = car_->SetSecrets(add, pass, drop);
  if (st) return {};
  // The carrier keeps the secrets it had in memory; on disk the new descriptor may have taken
  // the old one's place (a rename whose folder was not flushed): the old is written again.
  if (car_->SetSecrets(before, pass, absent)) return Fail(toldAs(st.error(), ledgerName()));
  unconfirmed_ = st.error();
  return Fail(Error::Wrapped(
      Sprintf("the key may be kept, but the disk did not confirm it: %s; nothing more is "
              "written to the ledger %s until it is opened again",
              unsureCause(st.error(), ledgerName()), ledgerName()),
      errUnconfirmed));
}

std::string Book::ledgerName() const {
  if (!shown_.empty()) return shown_;
  return !name_.empty() ? name_ : dir_;
}

Result<std::int64_t> Book::adopt(const std::vector<const event::Signed*>& events,
                                 std::map<std::string, std::int64_t>* tally,
                                 const std::function<Status()>& name) {
  VASK_CHECK(writable());
  // Everything the undoing needs is read before anything is stored.
  VASK_TRY(auto before, car_->Refs());
  std::vector<frame::ID> added;  // objects this call stored that were not there before
  std::int64_t accepted = 0;
  Status stored = [&]() -> Status {
    for (const event::Signed* e : events) {
      VASK_TRY(ledger::State judged, led_->Judge(e->Raw));
      if (judged == ledger::State::accepted) {
        VASK_TRY(bool had, car_->Has(e->ID));
        // Counted before the store: a store that fails part-way may still leave the object.
        if (!had) added.push_back(e->ID);
        VASK_CHECK(car_->Put(e->Raw));
      }
      VASK_TRY(ledger::State st, led_->Add(e->Raw));
      if (tally != nullptr) ++(*tally)[std::string(ledger::String(st))];
      if (st == ledger::State::accepted) ++accepted;
    }
    return name ? name() : nameHeads();
  }();
  if (stored) return accepted;
  if (tally != nullptr) tally->clear();
  // Taken back: every branch named again as it was before the branches this call made go, so
  // that each head stays named at every step; then the objects go, each confirmed by the disk.
  Status back = [&]() -> Status {
    VASK_TRY(auto now, car_->Refs());
    for (const auto& [branch, id] : before) {
      auto it = now.find(branch);
      if (it == now.end() || it->second != id) VASK_CHECK(car_->SetRef(branch, id));
    }
    for (const auto& [branch, id] : now) {
      if (before.contains(branch)) continue;
      VASK_TRY(std::string file, car_->RefName(branch));
      VASK_CHECK(car_->GetStore().Remove(file));
    }
    for (const frame::ID& id : added) VASK_CHECK(car_->Forget(id));
    return {};
  }();
  // The session's ledger holds only what the carrier holds.
  if (auto again = replay(*car_)) *led_ = std::move(*again);
  const std::string ledger = ledgerName();
  if (back) return Fail(toldAs(stored.error(), ledger));
  unconfirmed_ = stored.error();
  return Fail(Error::Wrapped(
      Sprintf("the events may be recorded, but the disk did not confirm it: %s; the next "
              "opening of the ledger %s shows whether they are there",
              unsureCause(stored.error(), ledger), ledger),
      errUnconfirmed));
}

Status Book::writable() const {
  if (!unconfirmed_) return {};
  return Failf(
      "the disk did not confirm an earlier write to the ledger %s (%v); nothing more is written "
      "to it until it is opened again",
      shown_, *unconfirmed_);
}

Status Book::commit(const event::Signed& s) {
  VASK_TRY(FileLock held, lock());
  VASK_CHECK(catchUp());
  return commitLocked(s);
}

Result<event::Signed> Book::record(std::string_view address, std::string_view verb, Bytes payload,
                                   std::vector<frame::ID> parents) {
  VASK_TRY(signing sg, signer());
  VASK_CHECK(writable());
  VASK_TRY(FileLock held, lock());
  VASK_CHECK(catchUp());
  if (parents.empty()) {
    // "main" may name an event that a sync engine has not brought yet: nothing is written on
    // top of what is not here.
    auto main = car_->Ref(kMain);
    if (main && *main && led_->State(**main) != ledger::State::accepted) {
      return Failf(
          "the branch main names an event that is not here yet (a sync may still be under way); "
          "nothing was written");
    }
  }
  VASK_TRY(event::Signed signed_,
           signLocked(sg, address, verb, std::move(payload), std::move(parents)));
  VASK_CHECK(commitLocked(signed_));
  return signed_;
}

Result<event::Signed> Book::signLocked(const signing& sg, std::string_view address,
                                       std::string_view verb, Bytes payload,
                                       std::vector<frame::ID> parents) const {
  event::Event e;
  e.Carrier = car_->Anchor();
  e.Authority = sg.authority;
  e.Parents = parents.empty() ? branchHead() : std::move(parents);
  e.Address = std::string(address);
  e.Verb = std::string(verb);
  e.Payload = std::move(payload);
  e.Attest = oracle::Observe(oracle::Default()).Attest;
  return event::SignFresh(e, sg.key);
}

std::vector<frame::ID> Book::branchHead() const {
  auto main = car_->Ref(kMain);
  if (main && *main) return {**main};
  return {led_->Genesis()};
}

Status Book::mergeBranchCopies(const std::function<void(const std::string&)>& note) {
  if (found_.branches.empty()) return {};
  VASK_TRY(auto refs, car_->Refs());
  std::vector<frame::ID> named;
  for (const auto& [branch, id] : refs) named.push_back(id);
  std::vector<frame::ID> reached = led_->CausalPast(named);
  std::sort(reached.begin(), reached.end());
  std::vector<carrier::BranchCopy> left;
  for (carrier::BranchCopy& c : found_.branches) {
    VASK_TRY(bool stored, car_->Has(c.id));
    if (!stored) {
      note(
          Sprintf("(%q is a copy of the branch %s naming an event that is not here yet; I keep "
                  "it until the event arrives)\n",
                  c.file, c.branch));
      left.push_back(std::move(c));
      continue;
    }
    // A head that no branch reaches yet gets a name of its own, synced before the copy goes.
    if (!std::binary_search(reached.begin(), reached.end(), c.id) &&
        std::find(named.begin(), named.end(), c.id) == named.end()) {
      std::string b = freeBranch(refs);
      VASK_CHECK(car_->SetRef(b, c.id));
      refs[b] = c.id;
      named.push_back(c.id);
    }
    VASK_CHECK(car_->RemoveCopy(c.file));
  }
  found_.branches = std::move(left);
  return {};
}

Status Book::mergeDescriptorCopies(std::string_view pass,
                                   const std::function<void(const std::string&)>& note) {
  std::vector<std::string> left;
  for (const std::string& file : found_.descriptors) {
    auto copy = car_->OpenCopy(file, pass);
    if (!copy || copy->Anchor() != car_->Anchor()) {
      left.push_back(file);
      continue;
    }
    // Every secret the copy holds that the descriptor lacks is added; a key that differs
    // from the one here under the same name is kept beside it under a free name.
    carrier::Secrets add;
    std::set<std::string> names;
    for (const std::string& n : car_->SecretNames()) names.insert(n);
    auto differs = [&](const std::string& n) {
      auto ours = car_->Secret(n), theirs = copy->Secret(n);
      if (!ours || !theirs) return false;
      return !crypto::Equal(ours->View(), theirs->View());
    };
    std::set<std::string> done;
    for (const std::string& n : copy->SecretNames()) {
      if (n == carrier::kRecordSecret || done.contains(n)) continue;
      if (!names.contains(n)) {
        add.emplace(n, *copy->Secret(n));
        continue;
      }
      if (!differs(n)) continue;
      // A delegated key and its grant go together under one new key name.
      std::string person;
      if (n.starts_with(kKeyPrefix)) person = n.substr(kKeyPrefix.size());
      if (n.starts_with(kAuthorityPrefix)) person = n.substr(kAuthorityPrefix.size());
      std::vector<std::string> pair =
          person.empty() ? std::vector<std::string>{n}
                         : std::vector<std::string>{std::string(kKeyPrefix) + person,
                                                    std::string(kAuthorityPrefix) + person};
      const std::string base = person.empty() ? n : person;
      std::string fresh;
      for (std::int64_t k = 2;; ++k) {
        fresh = Sprintf("%s-%d", base, k);
        bool taken = false;
        for (const std::string& p : pair) {
          std::string to = person.empty() ? fresh : p.substr(0, p.size() - person.size()) + fresh;
          if (names.contains(to) || add.contains(to) || copy->Secret(to)) taken = true;
        }
        if (!taken) break;
      }
      for (const std::string& p : pair) {
        done.insert(p);
        auto theirs = copy->Secret(p);
        if (!theirs) continue;
        std::string to = person.empty() ? fresh : p.substr(0, p.size() - person.size()) + fresh;
        add.emplace(std::move(to), std::move(*theirs));
      }
      note(Sprintf("(a copy of %s held another key named %s; both are kept, that one as %s)\n",
                   carrier::kDescriptorName, base, fresh));
    }
    if (!add.empty()) {
      VASK_TRY(std::size_t size, car_->DescriptorSizeWith(add));
      if (size > carrier::kDescriptorLimit) {
        note(Sprintf("(the keys in %q do not fit in %s; I leave that copy as it is)\n", file,
                     carrier::kDescriptorName));
        left.push_back(file);
        continue;
      }
      // One atomic replace, synced, before the copy goes.
      VASK_CHECK(car_->SetSecrets(add, pass));
    }
    VASK_CHECK(car_->RemoveCopy(file));
  }
  found_.descriptors = std::move(left);
  return {};
}

void Book::tidy(const objectsSeen& seen, std::string_view pass,
                const std::function<void(const std::string&)>& tell,
                const std::function<void(std::int64_t)>& taken) {
  auto note = [&](const std::string& text) {
    if (tell) tell(text);
  };
  // What is not ours is told once, in words, and left as it is.
  std::vector<std::string> foreign = found_.foreign;
  foreign.insert(foreign.end(), seen.strays.begin(), seen.strays.end());
  if (!foreign.empty()) {
    std::string list;
    for (std::size_t i = 0; i < foreign.size() && i < 5; ++i) {
      list += (i == 0 ? "" : ", ") + Sprintf("%q", foreign[i]);
    }
    if (foreign.size() > 5) {
      list += Sprintf(" and %d more", static_cast<std::uint64_t>(foreign.size() - 5));
    }
    note(Sprintf(
        "(the ledger %s holds %s that %s not mine, left as %s: %s)\n", shown_,
        foreign.size() == 1 ? std::string("a file")
                            : Sprintf("%d files", static_cast<std::uint64_t>(foreign.size())),
        foreign.size() == 1 ? "is" : "are", foreign.size() == 1 ? "it is" : "they are", list));
  }
  // What the replay's listing of the objects told is not looked for again.
  auto look = seen.known ? car_->LookBesideObjects() : car_->Look();
  if (!look) {
    note(Sprintf("(could not look for what an interrupted run left: %v)\n", look.error()));
    return;
  }
  const std::size_t files =
      seen.known ? seen.listed - std::min(seen.listed, seen.strays.size()) : look->files.size();
  const bool temporaries = !look->temporaries.empty() || (seen.known && seen.temporaries);
  const bool copies = !found_.branches.empty() || !found_.descriptors.empty();
  if (files <= led_->Len() && !temporaries && !copies) return;
  // Opening never waits: while another session holds the lock, what looks left over may be
  // its write in flight, and a later opening tidies it.
  auto held = lock(std::chrono::milliseconds(0));
  if (!held) {
    if (Is(held.error(), errLocked)) return;
    note(Sprintf("(left what an interrupted run left as it is: %v)\n", held.error()));
    return;
  }
  auto named = [&]() -> Result<std::int64_t> {
    VASK_CHECK(catchUp());
    VASK_CHECK(mergeDescriptorCopies(pass, note));
    VASK_CHECK(mergeBranchCopies(note));
    VASK_TRY(auto now, car_->Look());  // as it is under the lock
    VASK_CHECK(car_->RemoveTemporaries(now.temporaries));
    std::erase_if(now.files, [](const std::string& f) { return !carrier::IsObjectFile(f); });
    if (now.files.size() <= led_->Len()) return 0;
    std::set<std::string> known;
    for (const frame::ID& id : led_->Order()) {
      VASK_TRY(std::string name, car_->ObjectName(id));
      known.insert(std::move(name));
    }
    std::int64_t taken = 0;
    for (const std::string& name : now.files) {
      if (known.contains(name)) continue;
      auto obj = car_->ObjectAt(name);
      if (!obj || led_->Has(obj->first)) continue;  // a damaged file is not an event
      auto st = led_->Add(obj->second);
      if (st && *st == ledger::State::accepted) ++taken;
    }
    if (taken == 0) return 0;
    VASK_CHECK(nameHeads());
    return taken;
  }();
  if (!named) {
    note(Sprintf("(could not name what was stored here but not named: %v)\n", named.error()));
  } else if (*named > 0 && taken) {
    taken(*named);
  }
}

Status Book::close(std::string_view pass, unsigned threads) {
  if (!car_ || closed_) return {};
  if (threads == 0) threads = ledger::VerifyThreads();
  // The session's ledger is let go of before the carrier is read again: only its heads and
  // the IDs of its accepted events are kept, and a large ledger is then never held twice.
  // Every event the session held accepted is a head or in a head's past, and a verdict
  // depends only on the past: the carrier holds all of it, verified as before, when every
  // head is accepted there.
  std::vector<frame::ID> held, accepted;
  if (led_) {
    held = led_->Heads();
    accepted = led_->Accepted();
  }
  led_.reset();
  const bool read = readAtOpen_.has_value();
  std::vector<std::pair<frame::ID, FileStamp>> stamped;
  if (read) stamped = std::move(*readAtOpen_);
  readAtOpen_.reset();
  // The signatures checked in this session are recorded for the next opening. A record that
  // cannot be written (a medium that refuses, a lock held) is left as it is: it is no error.
  // Never on a cold ledger (see Open). The record lies in the cache folder: nothing in the
  // vault changes.
  (void)pass;
  if (!mirror_ && car_->Secret(std::string(kRoot)) && !accepted.empty() &&
      !(recordedAtOpen_ && *recordedAtOpen_ == accepted.size())) {
    (void)car_->WriteChecked(accepted);
  }
  Status proved;
  if (!(read && standsAsRead(*car_, held, accepted, stamped, threads)) &&
      !replaysAsHeld(*car_, held, accepted, threads)) {
    accepted = {};
    // What a sync engine has not brought yet is not there; the heads of branch copies that the
    // tidy could not merge (the lock was busy) are heads as at opening.
    std::vector<frame::ID> absent, copies;
    for (const carrier::BranchCopy& c : found_.branches) copies.push_back(c.id);
    auto fresh =
        replay(*car_, {}, threads, nullptr, nullptr, nullptr, copies, mirror_ ? nullptr : &absent);
    if (!fresh) {
      proved = Fail(fresh.error());
    } else {
      bool kept = !held.empty();
      for (const frame::ID& h : held) {
        if (fresh->State(h) != ledger::State::accepted) kept = false;
      }
      if (!kept) proved = Failf("carrier %s diverged from the session", ledgerName());
    }
  }
  // Closing wipes the carrier's keys and secrets; it cannot fail. A closed book stays closed:
  // closing it again does nothing.
  (void)car_->Close();
  closed_ = true;
  return proved;
}

}  // namespace vask::durable
