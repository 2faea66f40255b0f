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
  b.disk = &disk;
  b.dir = dir;
  b.shown = o.shown;
  b.car = std::make_shared<carrier::Carrier>(std::move(car));
  b.led = std::make_shared<ledger::Ledger>(std::move(*led));
  b.mirror = o.mirror;
  b.recordedAtOpen = recorded;
  b.found = std::move(found);
  if (!o.mirror) b.tidy(seen, pass, o.note, o.named);
  // Only what the replay read from a file whose stamp it saw counts as read at opening.
  std::vector<frame::ID> accepted = b.led->Accepted();
  std::vector<std::pair<frame::ID, FileStamp>> read;
  read.reserve(accepted.size());
  auto at = seen.stamps.begin();
  for (const frame::ID& id : accepted) {
    while (at != seen.stamps.end() && at->first < id) ++at;
    if (at != seen.stamps.end() && at->first == id) read.push_back(*at);
  }
  b.readAtOpen = std::move(read);
  return b;
}

Result<signing> Book::signer() const {
  if (auto root = car->Secret(std::string(kRoot))) return signing{std::move(*root), std::nullopt};
  std::vector<std::string> names;
  for (const std::string& n : car->SecretNames()) {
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
  auto key = car->Secret(std::string(kKeyPrefix) + chosen);
  if (!key) return Failf("no key is at hand; this ledger is cold");
  auto auth = car->Secret(std::string(kAuthorityPrefix) + chosen);
  if (!auth) return Failf("no authority is recorded for the key %s", chosen);
  VASK_TRY(frame::ID authority, frame::ParseID(auth->Text()));
  return signing{std::move(*key), authority};
}

Result<FileLock> Book::lock(std::chrono::milliseconds wait) const {
  auto lock = car->Lock(wait);
  if (lock) return lock;
  const std::string& name = shown;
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
  VASK_TRY(auto refs, car->Refs());
  std::set<frame::ID> named;
  for (const auto& [branch, id] : refs) named.insert(id);
  auto main = refs.find(std::string(kMain));
  for (const frame::ID& h : led->Heads()) {
    if (named.contains(h)) continue;
    // A head that descends from what "main" names continues "main": the branch moves forward
    // to it (what it named stays in its past). Only a head that "main" does not reach gets a
    // name of its own.
    if (main != refs.end() && main->second != h) {
      const frame::ID one[] = {h};
      std::vector<frame::ID> past = led->CausalPast(one);
      if (std::find(past.begin(), past.end(), main->second) != past.end()) {
        VASK_CHECK(car->SetRef(kMain, h));
        main->second = h;
        continue;
      }
    }
    std::string b = freeBranch(refs);
    VASK_CHECK(car->SetRef(b, h));
    refs[b] = h;
  }
  return {};
}

Result<std::size_t> Book::catchUp() {
  VASK_TRY(auto refs, car->Refs());
  std::vector<frame::ID> todo;
  for (const auto& [branch, id] : refs) {
    if (!led->Has(id) && led->State(id) != ledger::State::rejected) todo.push_back(id);
  }
  const std::size_t before = led->Len();
  std::set<frame::ID> seen;
  // A child may come before its parents: it waits in the ledger until they arrive.
  while (!todo.empty()) {
    frame::ID id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second || led->Has(id)) continue;
    auto raw = car->Get(id);
    // Not here yet: a sync engine may bring a branch before the event it names.
    if (!raw && Is(raw.error(), carrier::errNotFound)) continue;
    if (!raw) return Fail(raw.error());
    VASK_TRY(ledger::State st, led->Add(*raw));
    if (st != ledger::State::pending) continue;
    if (const event::Signed* e = led->Get(id)) {
      for (const frame::ID& p : e->Event.Parents) {
        if (!led->Has(p)) todo.push_back(p);
      }
    }
  }
  return led->Len() - before;
}

Status Book::commitLocked(const event::Signed& s) {
  VASK_CHECK(writable());
  VASK_TRY(ledger::State st, led->Judge(s.Raw));
  if (st != ledger::State::accepted) {
    return Failf("the event was %s and did not settle on the carrier", ledger::String(st));
  }
  // Everything the writing depends on is read before anything is stored, so that a failure
  // here leaves nothing behind.
  VASK_TRY(std::optional<frame::ID> main, car->Ref(kMain));
  // A head that "main" names and the event does not descend from keeps a branch of its own
  // before "main" moves off it.
  std::optional<std::string> keep;
  if (main && *main != s.ID &&
      std::find(s.Event.Parents.begin(), s.Event.Parents.end(), *main) == s.Event.Parents.end()) {
    std::vector<frame::ID> past = led->CausalPast(s.Event.Parents);
    if (std::find(past.begin(), past.end(), *main) == past.end()) {
      VASK_TRY(auto refs, car->Refs());
      keep = freeBranch(refs);
    }
  }
  VASK_TRY(bool had, car->Has(s.ID));
  Status stored = [&]() -> Status {
    VASK_CHECK(car->Put(s.Raw));
    if (keep) VASK_CHECK(car->SetRef(*keep, *main));
    return car->SetRef(kMain, s.ID);
  }();
  if (!stored) return undo(s, main, had, stored.error());
  // Stored and named: only now does the session's ledger hold it.
  VASK_TRY(ledger::State added, led->Add(s.Raw));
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
    VASK_TRY(std::optional<frame::ID> now, car->Ref(kMain));
    if (now && *now == s.ID) {
      if (!main) return Failf("\"main\" named nothing before");
      VASK_CHECK(car->SetRef(kMain, *main));
    }
    if (!had) VASK_CHECK(car->Forget(s.ID));
    return {};
  }();
  if (back) return Fail(toldAs(cause, ledgerName()));
  // Neither way is confirmed: no more writing on this carrier until it is opened again, and
  // the session's ledger shows what the branches name now. What they name is not the answer
  // yet: an object left stored but unnamed is taken in by the next opening, so only that
  // opening settles whether the event is there.
  unconfirmed = cause;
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
    if (auto v = car->Secret(n)) {
      before.emplace(n, std::move(*v));
    } else {
      absent.push_back(n);
    }
  };
  for (const auto& [n, v] : add) remember(n);
  for (const std::string& n : drop) remember(n);
  Status st = car->SetSecrets(add, pass, drop);
  if (st) return {};
  // The carrier keeps the secrets it had in memory; on disk the new descriptor may have taken
  // the old one's place (a rename whose folder was not flushed): the old is written again.
  if (car->SetSecrets(before, pass, absent)) return Fail(toldAs(st.error(), ledgerName()));
  unconfirmed = st.error();
  return Fail(Error::Wrapped(
      Sprintf("the key may be kept, but the disk did not confirm it: %s; nothing more is "
              "written to the ledger %s until it is opened again",
              unsureCause(st.error(), ledgerName()), ledgerName()),
      errUnconfirmed));
}

std::string Book::ledgerName() const {
  if (!shown.empty()) return shown;
  return !name.empty() ? name : dir;
}

Result<std::int64_t> Book::adopt(const std::vector<const event::Signed*>& events,
                                 std::map<std::string, std::int64_t>* tally,
                                 const std::function<Status()>& name) {
  VASK_CHECK(writable());
  // Everything the undoing needs is read before anything is stored.
  VASK_TRY(auto before, car->Refs());
  std::vector<frame::ID> added;  // objects this call stored that were not there before
  std::int64_t accepted = 0;
  Status stored = [&]() -> Status {
    for (const event::Signed* e : events) {
      VASK_TRY(ledger::State judged, led->Judge(e->Raw));
      if (judged == ledger::State::accepted) {
        VASK_TRY(bool had, car->Has(e->ID));
        // Counted before the store: a store that fails part-way may still leave the object.
        if (!had) added.push_back(e->ID);
        VASK_CHECK(car->Put(e->Raw));
      }
      VASK_TRY(ledger::State st, led->Add(e->Raw));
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
    VASK_TRY(auto now, car->Refs());
    for (const auto& [branch, id] : before) {
      auto it = now.find(branch);
      if (it == now.end() || it->second != id) VASK_CHECK(car->SetRef(branch, id));
    }
    for (const auto& [branch, id] : now) {
      if (before.contains(branch)) continue;
      VASK_TRY(std::string file, car->RefName(branch));
      VASK_CHECK(car->GetStore().Remove(file));
    }
    for (const frame::ID& id : added) VASK_CHECK(car->Forget(id));
    return {};
  }();
  // The session's ledger holds only what the carrier holds.
  if (auto again = replay(*car)) *led = std::move(*again);
  const std::string ledger = ledgerName();
  if (back) return Fail(toldAs(stored.error(), ledger));
  unconfirmed = stored.error();
  return Fail(Error::Wrapped(
      Sprintf("the events may be recorded, but the disk did not confirm it: %s; the next "
              "opening of the ledger %s shows whether they are there",
              unsureCause(stored.error(), ledger), ledger),
      errUnconfirmed));
}

Status Book::writable() const {
  if (!unconfirmed) return {};
  return Failf(
      "the disk did not confirm an earlier write to the ledger %s (%v); nothing more is written "
      "to it until it is opened again",
      shown, *unconfirmed);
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
    auto main = car->Ref(kMain);
    if (main && *main && led->State(**main) != ledger::State::accepted) {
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
  e.Carrier = car->Anchor();
  e.Authority = sg.authority;
  e.Parents = parents.empty() ? branchHead() : std::move(parents);
  e.Address = std::string(address);
  e.Verb = std::string(verb);
  e.Payload = std::move(payload);
  e.Attest = oracle::Observe(oracle::Default()).Attest;
  return event::SignFresh(e, sg.key);
}

std::vector<frame::ID> Book::branchHead() const {
  auto main = car->Ref(kMain);
  if (main && *main) return {**main};
  return {led->Genesis()};
}

Status Book::mergeBranchCopies(const std::function<void(const std::string&)>& note) {
  if (found.branches.empty()) return {};
  VASK_TRY(auto refs, car->Refs());
  std::vector<frame::ID> named;
  for (const auto& [branch, id] : refs) named.push_back(id);
  std::vector<frame::ID> reached = led->CausalPast(named);
  std::sort(reached.begin(), reached.end());
  std::vector<carrier::BranchCopy> left;
  for (carrier::BranchCopy& c : found.branches) {
    VASK_TRY(bool stored, car->Has(c.id));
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
      VASK_CHECK(car->SetRef(b, c.id));
      refs[b] = c.id;
      named.push_back(c.id);
    }
    VASK_CHECK(car->RemoveCopy(c.file));
  }
  found.branches = std::move(left);
  return {};
}

Status Book::mergeDescriptorCopies(std::string_view pass,
                                   const std::function<void(const std::string&)>& note) {
  std::vector<std::string> left;
  for (const std::string& file : found.descriptors) {
    auto copy = car->OpenCopy(file, pass);
    if (!copy || copy->Anchor() != car->Anchor()) {
      left.push_back(file);
      continue;
    }
    // Every secret the copy holds that the descriptor lacks is added; a key that differs
    // from the one here under the same name is kept beside it under a free name.
    carrier::Secrets add;
    std::set<std::string> names;
    for (const std::string& n : car->SecretNames()) names.insert(n);
    auto differs = [&](const std::string& n) {
      auto ours = car->Secret(n), theirs = copy->Secret(n);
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
      VASK_TRY(std::size_t size, car->DescriptorSizeWith(add));
      if (size > carrier::kDescriptorLimit) {
        note(Sprintf("(the keys in %q do not fit in %s; I leave that copy as it is)\n", file,
                     carrier::kDescriptorName));
        left.push_back(file);
        continue;
      }
      // One atomic replace, synced, before the copy goes.
      VASK_CHECK(car->SetSecrets(add, pass));
    }
    VASK_CHECK(car->RemoveCopy(file));
  }
  found.descriptors = std::move(left);
  return {};
}

void Book::tidy(const objectsSeen& seen, std::string_view pass,
                const std::function<void(const std::string&)>& tell,
                const std::function<void(std::int64_t)>& taken) {
  auto note = [&](const std::string& text) {
    if (tell) tell(text);
  };
  // What is not ours is told once, in words, and left as it is.
  std::vector<std::string> foreign = found.foreign;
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
        "(the ledger %s holds %s that %s not mine, left as %s: %s)\n", shown,
        foreign.size() == 1 ? std::string("a file")
                            : Sprintf("%d files", static_cast<std::uint64_t>(foreign.size())),
        foreign.size() == 1 ? "is" : "are", foreign.size() == 1 ? "it is" : "they are", list));
  }
  // What the replay's listing of the objects told is not looked for again.
  auto look = seen.known ? car->LookBesideObjects() : car->Look();
  if (!look) {
    note(Sprintf("(could not look for what an interrupted run left: %v)\n", look.error()));
    return;
  }
  const std::size_t files =
      seen.known ? seen.listed - std::min(seen.listed, seen.strays.size()) : look->files.size();
  const bool temporaries = !look->temporaries.empty() || (seen.known && seen.temporaries);
  const bool copies = !found.branches.empty() || !found.descriptors.empty();
  if (files <= led->Len() && !temporaries && !copies) return;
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
    VASK_TRY(auto now, car->Look());  // as it is under the lock
    VASK_CHECK(car->RemoveTemporaries(now.temporaries));
    std::erase_if(now.files, [](const std::string& f) { return !carrier::IsObjectFile(f); });
    if (now.files.size() <= led->Len()) return 0;
    std::set<std::string> known;
    for (const frame::ID& id : led->Order()) {
      VASK_TRY(std::string name, car->ObjectName(id));
      known.insert(std::move(name));
    }
    std::int64_t taken = 0;
    for (const std::string& name : now.files) {
      if (known.contains(name)) continue;
      auto obj = car->ObjectAt(name);
      if (!obj || led->Has(obj->first)) continue;  // a damaged file is not an event
      auto st = led->Add(obj->second);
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
  if (!car || closed) return {};
  if (threads == 0) threads = ledger::VerifyThreads();
  // The session's ledger is let go of before the carrier is read again: only its heads and
  // the IDs of its accepted events are kept, and a large ledger is then never held twice.
  // Every event the session held accepted is a head or in a head's past, and a verdict
  // depends only on the past: the carrier holds all of it, verified as before, when every
  // head is accepted there.
  std::vector<frame::ID> held, accepted;
  if (led) {
    held = led->Heads();
    accepted = led->Accepted();
  }
  led.reset();
  const bool read = readAtOpen.has_value();
  std::vector<std::pair<frame::ID, FileStamp>> stamped;
  if (read) stamped = std::move(*readAtOpen);
  readAtOpen.reset();
  // The signatures checked in this session are recorded for the next opening. A record that
  // cannot be written (a medium that refuses, a lock held) is left as it is: it is no error.
  // Never on a cold ledger (see Open). The record lies in the cache folder: nothing in the
  // vault changes.
  (void)pass;
  if (!mirror && car->Secret(std::string(kRoot)) && !accepted.empty() &&
      !(recordedAtOpen && *recordedAtOpen == accepted.size())) {
    (void)car->WriteChecked(accepted);
  }
  Status proved;
  if (!(read && standsAsRead(*car, held, accepted, stamped, threads)) &&
      !replaysAsHeld(*car, held, accepted, threads)) {
    accepted = {};
    // What a sync engine has not brought yet is not there; the heads of branch copies that the
    // tidy could not merge (the lock was busy) are heads as at opening.
    std::vector<frame::ID> absent, copies;
    for (const carrier::BranchCopy& c : found.branches) copies.push_back(c.id);
    auto fresh =
        replay(*car, {}, threads, nullptr, nullptr, nullptr, copies, mirror ? nullptr : &absent);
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
  (void)car->Close();
  closed = true;
  return proved;
}

}  // namespace vask::durable
