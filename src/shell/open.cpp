#include "shell/open.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "event/event.h"
#include "oracle/oracle.h"
#include "shell/guard.h"
#include "shell/making.h"
#include "shell/payload.h"
#include "shell/reply.h"
#include "shell/seats/seats.h"

namespace vask::shell {

namespace {

constexpr std::string_view kMain = "main";

// Puts the ledger in the session's open map and makes it current.
std::shared_ptr<openLedger> enter(session& s, const std::string& name, const std::string& dir,
                                  carrier::Carrier&& car, ledger::Ledger&& led, bool mirror) {
  auto l = std::make_shared<openLedger>();
  l->name = name;
  l->dir = dir;
  l->car = std::make_shared<carrier::Carrier>(std::move(car));
  l->led = std::make_shared<ledger::Ledger>(std::move(led));
  l->mirror = mirror;
  s.open[name] = l;
  s.current = l;
  return l;
}

// What interrupted runs left in an own ledger's carrier: stale temporary files go, and every
// stored event that verifies but that no branch reaches is taken in, its heads each given a
// free "main-%d". Both under the lock, so that another session's write in progress is taken
// for neither. A ledger without leftovers takes no lock. Failures are told in a note: the
// ledger is open either way.
void tidy(session& s, openLedger& l, const objectsSeen& seen) {
  auto note = [&](const std::string& text) {
    *s.notes << text;
    s.notes->flush();
  };
  // What the replay's listing of the objects told is not looked for again.
  auto look = seen.known ? l.car->LookBesideObjects() : l.car->Look();
  if (!look) {
    note(Sprintf("(could not look for what an interrupted run left: %v)\n", look.error()));
    return;
  }
  const std::size_t files = seen.known ? seen.listed : look->files.size();
  const bool temporaries = !look->temporaries.empty() || (seen.known && seen.temporaries);
  if (files <= l.led->Len() && !temporaries) return;
  // Opening never waits: while another session holds the lock, what looks left over may be
  // its write in flight, and a later opening tidies it.
  auto lock = lockLedger(l, std::chrono::milliseconds(0));
  if (!lock) {
    if (Is(lock.error(), errLocked)) return;
    note(Sprintf("(left what an interrupted run left as it is: %v)\n", lock.error()));
    return;
  }
  auto named = [&]() -> Result<std::int64_t> {
    VASK_CHECK(l.catchUp());
    VASK_TRY(auto now, l.car->Look());  // as it is under the lock
    VASK_CHECK(l.car->RemoveTemporaries(now.temporaries));
    if (now.files.size() <= l.led->Len()) return 0;
    std::set<std::string> held;
    for (const frame::ID& id : l.led->Order()) {
      VASK_TRY(std::string name, l.car->ObjectName(id));
      held.insert(std::move(name));
    }
    std::int64_t taken = 0;
    for (const std::string& name : now.files) {
      if (held.contains(name)) continue;
      auto obj = l.car->ObjectAt(name);
      if (!obj || l.led->Has(obj->first)) continue;  // a damaged file is not an event
      auto st = l.led->Add(obj->second);
      if (st && *st == ledger::State::accepted) ++taken;
    }
    if (taken == 0) return 0;
    VASK_CHECK(nameHeads(l));
    return taken;
  }();
  if (!named) {
    note(Sprintf("(could not name what an interrupted run left: %v)\n", named.error()));
  } else if (*named > 0) {
    note(
        Sprintf("(named %s that an interrupted run had left unnamed)\n", countOf(*named, "event")));
  }
}

}  // namespace

bool goodLedgerName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool plainName(std::string_view name) {
  if (!ValidUTF8(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t n = 0;
    char32_t r = DecodeRune(name, i, n);
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return false;
    i += n;
  }
  return true;
}

Status openByName(session& s, const std::string& name) {
  if (auto it = s.open.find(name); it != s.open.end()) {
    s.current = it->second;
    return {};
  }
  std::string dir;
  bool mirror = false;
  // A name that would leave the ledgers folder names no ledger folder; it can still be a
  // seat's name only if it is one, and seats are matched exactly.
  std::string own = ledgersDir(s) + "/" + name;
  auto st = goodLedgerName(name) ? Fs().Lstat(own) : Result<FileInfo>(FileInfo{});
  if (goodLedgerName(name) && st && st->kind == FileKind::link) {
    return Failf("%s in the ledgers folder is a link, not a ledger; I do not follow it",
                 escapeWord(name));
  }
  if (goodLedgerName(name) && PathExists(own)) {
    dir = own;
  } else {
    std::vector<seat> seats = readSeats(s);
    auto t =
        std::find_if(seats.begin(), seats.end(), [&](const seat& x) { return x.name == name; });
    if (t == seats.end()) {
      return Failf("there is no ledger named %s, and no seat by that name either",
                   escapeWord(name));
    }
    // The seat's folder name is somebody else's: it is shown escaped.
    std::string shown = escapePayload(AsBytes(t->name));
    if (!t->declErr.empty()) return Failf("seat %s: %s", shown, t->declErr);
    if (t->kind == kBerth) {
      return Failf(
          "seat %s is a berth of your own ledger, not a mirror; say \"bring the returned "
          "ledger\"",
          shown);
    }
    if (t->kind != kMirror) {
      return Failf("seat %s has not declared itself; I will not touch it", shown);
    }
    dir = t->dir;
    mirror = true;
  }

  auto store = std::make_shared<carrier::FS>(dir);
  // The object files are read on a thread of their own while the key is derived from the
  // passphrase; with a single thread to use, everything is read after.
  const unsigned threads = s.threads == 0 ? ledger::VerifyThreads() : s.threads;
  std::optional<carrier::Prefetch> ahead;
  if (threads > 1) ahead.emplace(store);
  VASK_TRY(carrier::Carrier car, carrier::Carrier::Open(store, s.pass.Text()));
  progressTask task(s.meter.get(), "opening " + escapePayload(AsBytes(name)),
                    progress::unit::objects);
  objectsSeen seen;
  // The own ledger's record of checked events: those signatures are not checked again.
  carrier::Checked checked;
  if (!mirror) checked = car.ReadChecked();
  auto led = replay(car, &task, threads, ahead ? &*ahead : nullptr, &seen, &checked);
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
  if (mirror && led->Genesis().String() != seatAnchorOf(s, name)) {
    (void)car.Close();
    return Failf("seat %s has a different anchor", escapePayload(AsBytes(name)));
  }
  std::shared_ptr<openLedger> l = enter(s, name, dir, std::move(car), std::move(*led), mirror);
  l->recordedAtOpen = recorded;
  if (!mirror) tidy(s, *l, seen);
  return {};
}

// Making a new ledger. The carrier is built whole in a temporary folder inside the ledgers
// folder, holding its lock, and given its name with one rename that replaces nothing: a name
// exists only once its ledger opens, and a refused or killed making leaves at most that
// temporary folder, which the next making sweeps.
Result<std::shared_ptr<openLedger>> initLedger(session& s, const std::string& name,
                                               const std::string& sentence) {
  if (!goodLedgerName(name) || !plainName(name)) return Failf("%q cannot be a ledger name", name);
  const std::string parent = ledgersDir(s);
  const std::string dir = parent + "/" + name;
  auto exists = [&]() -> Result<std::shared_ptr<openLedger>> {
    return Failf("a ledger named %s already exists; open that one", escapeWord(name));
  };
  // A folder that an older, killed making left holding nothing of value is cleared once the
  // new carrier is whole; anything else at the name stands.
  bool clear = false;
  if (PathExists(dir)) {
    if (IsTemporaryName(name) || !interruptedMaking(dir, s.pass.Text())) {
      // A folder that is no carrier is named with what it holds, which stays as it is.
      if (IsDir(dir) && !PathExists(dir + "/" + std::string(carrier::kDescriptorName))) {
        *s.notes << Sprintf(
            "(%s in the ledgers folder is no ledger: it holds %s; I leave it as it is)\n",
            escapeWord(name), heldIn(dir));
        s.notes->flush();
      }
      return exists();
    }
    clear = true;
  }

  // The genesis is signed before anything is made on disk, so that a sentence that cannot
  // become a genesis leaves nothing behind.
  VASK_TRY(crypto::KeyPair kp, crypto::GenerateKey());
  event::Event g;
  g.Address = std::string(event::kCoreAddress);
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes(sentence);
  g.Attest = oracle::Observe(oracle::Default()).Attest;
  VASK_TRY(event::Signed genesis, event::SignFresh(g, kp.Private));

  const bool hadParent = PathExists(parent);
  if (hadParent) (void)SweepTemporaries(parent, std::string(carrier::kLockName));
  // The ledgers folder, if this made it, goes again with a refused making.
  struct unmake {
    const std::string& parent;
    bool hadParent;
    bool keep = false;
    ~unmake() {
      if (!keep && !hadParent) (void)Fs().RemoveDir(parent);
    }
  } undo{parent, hadParent};
  std::optional<TempFolder> tmp;
  {
    auto made = TempFolder::Beside(dir, std::string(carrier::kLockName));
    if (!made) return Fail(made.error());
    tmp.emplace(std::move(*made));
  }

  carrier::Secrets secrets;
  secrets.emplace(std::string(kRoot), kp.Private);
  // The key that proves the record of checked events, made now so that no later rewrite of
  // the descriptor is needed for it.
  {
    crypto::Secret key(32);
    VASK_CHECK(crypto::RandomFill(std::span(key.data(), key.size())));
    secrets.emplace(std::string(carrier::kRecordSecret), std::move(key));
  }
  auto store = std::make_shared<carrier::FS>(tmp->Path());
  auto created =
      s.rounds > 0 ? carrier::Carrier::Create(store, s.pass.Text(), genesis.ID, secrets, {s.rounds})
                   : carrier::Carrier::Create(store, s.pass.Text(), genesis.ID, secrets);
  if (!created) return Fail(created.error());
  carrier::Carrier car = std::move(*created);

  auto fail = [&](const Error& e) -> Result<std::shared_ptr<openLedger>> {
    (void)car.Close();
    return Fail(e);
  };
  if (auto put = car.Put(genesis.Raw); !put) return fail(put.error());
  if (auto ref = car.SetRef(kMain, genesis.ID); !ref) return fail(ref.error());
  auto led = replay(car);
  if (!led) return fail(led.error());
  if (clear) {
    if (auto gone = RemoveAll(dir); !gone) return fail(gone.error());
  }
  if (auto published = tmp->Publish(); !published) {
    (void)car.Close();
    if (Is(published.error(), errFileExists)) return exists();
    return Fail(published.error());
  }
  // The carrier now lives under its name.
  store->Root = dir;
  undo.keep = true;
  if (clear) {
    *s.notes << Sprintf("(%s held only what an interrupted making had left; I cleared it)\n",
                        escapeWord(name));
    s.notes->flush();
  }
  return enter(s, name, dir, std::move(car), std::move(*led), false);
}

Result<ledger::Ledger> replay(const carrier::Carrier& c, progressTask* task, unsigned threads,
                              carrier::Prefetch* prefetched, objectsSeen* seen,
                              const carrier::Checked* checked) {
  if (threads == 0) threads = ledger::VerifyThreads();
  const bool tell = task != nullptr && *task;
  // Every object is read ahead, in file order and on every thread, since a walk along a chain
  // cannot know the next ID before it has read the current object. The walk then takes each
  // from here, and the ledger keeps each frame where it was read to: the frames are held once.
  // Whatever the reading ahead left out (or all, if the folder could not be listed) is read by
  // Get on the walk, which gives its error in walk order.
  carrier::ReadAhead ahead;
  if (auto all = c.ReadAll(
          threads,
          [&](std::size_t n) {
            if (tell) task->step(n);
          },
          prefetched)) {
    ahead = std::move(*all);
    if (seen != nullptr) *seen = objectsSeen{true, ahead.listed, ahead.temporaries};
  }
  const ledger::Held held{[&](const frame::ID& id) { return ahead.Find(id); }, ahead.blocks};
  std::uint64_t extra = ahead.objects.size();
  auto fetch = [&](const frame::ID& id) -> Result<Bytes> {
    if (tell) task->step(++extra);
    return c.Get(id);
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
  return ledger::Load(
      genesis, fetch, heads, threads, &held,
      checked != nullptr ? std::span<const frame::ID>(checked->ids) : std::span<const frame::ID>());
}

void recordChecked(const session& s, const openLedger& l, std::span<const frame::ID> accepted) {
  if (l.mirror || !l.car || accepted.empty()) return;
  if (l.recordedAtOpen && *l.recordedAtOpen == accepted.size()) return;  // nothing new
  (void)l.car->WriteChecked(accepted, s.pass.Text());
}

Result<std::vector<frame::ID>> carrierHeads(const carrier::Carrier& c) {
  VASK_TRY(auto refs, c.Refs());
  std::vector<frame::ID> heads;
  heads.reserve(refs.size());
  for (const auto& [branch, id] : refs) heads.push_back(id);
  std::sort(heads.begin(), heads.end());
  return heads;
}

Result<signing> openLedger::signer() const {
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

Result<FileLock> lockLedger(const openLedger& l, std::chrono::milliseconds wait) {
  auto lock = l.car->Lock(wait);
  if (lock) return lock;
  const std::string name = escapePayload(AsBytes(l.name));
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

Status nameHeads(openLedger& l) {
  VASK_TRY(auto refs, l.car->Refs());
  std::set<frame::ID> named;
  for (const auto& [branch, id] : refs) named.insert(id);
  auto main = refs.find(std::string(kMain));
  for (const frame::ID& h : l.led->Heads()) {
    if (named.contains(h)) continue;
    // A head that descends from what "main" names continues "main": the branch moves forward
    // to it (what it named stays in its past). Only a head that "main" does not reach gets a
    // name of its own.
    if (main != refs.end() && main->second != h) {
      const frame::ID one[] = {h};
      std::vector<frame::ID> past = l.led->CausalPast(one);
      if (std::find(past.begin(), past.end(), main->second) != past.end()) {
        VASK_CHECK(l.car->SetRef(kMain, h));
        main->second = h;
        continue;
      }
    }
    std::string b = freeBranch(refs);
    VASK_CHECK(l.car->SetRef(b, h));
    refs[b] = h;
  }
  return {};
}

Result<std::size_t> openLedger::catchUp() {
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
    VASK_TRY(Bytes raw, car->Get(id));
    VASK_TRY(ledger::State st, led->Add(raw));
    if (st != ledger::State::pending) continue;
    if (const event::Signed* e = led->Get(id)) {
      for (const frame::ID& p : e->Event.Parents) {
        if (!led->Has(p)) todo.push_back(p);
      }
    }
  }
  return led->Len() - before;
}

Status openLedger::commitLocked(const event::Signed& s) {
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

Status openLedger::undo(const event::Signed& s, const std::optional<frame::ID>& main, bool had,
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
  if (back) return Fail(cause);
  // Neither way is confirmed: no more writing on this carrier until it is opened again, and
  // the session's ledger shows what the branches name now.
  unconfirmed = cause;
  (void)catchUp();
  return Fail(Error::Wrapped(
      Sprintf("the event may be recorded, but the disk did not confirm it: %v; \"read\" shows "
              "whether it is there",
              cause),
      errUnconfirmed));
}

Status openLedger::writable() const {
  if (!unconfirmed) return {};
  return Failf(
      "the disk did not confirm an earlier write to the ledger %s (%v); nothing more is written "
      "to it until it is opened again",
      escapePayload(AsBytes(name)), *unconfirmed);
}

Status openLedger::commit(const event::Signed& s) {
  VASK_TRY(FileLock lock, lockLedger(*this));
  VASK_CHECK(catchUp());
  return commitLocked(s);
}

Result<event::Signed> openLedger::record(std::string_view address, std::string_view verb,
                                         Bytes payload, std::vector<frame::ID> parents) {
  VASK_TRY(signing sg, signer());
  VASK_CHECK(writable());
  VASK_TRY(FileLock lock, lockLedger(*this));
  VASK_CHECK(catchUp());
  VASK_TRY(event::Signed signed_,
           signLocked(sg, address, verb, std::move(payload), std::move(parents)));
  VASK_CHECK(commitLocked(signed_));
  return signed_;
}

Result<event::Signed> openLedger::signLocked(const signing& sg, std::string_view address,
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

std::vector<frame::ID> openLedger::branchHead() const {
  auto main = car->Ref(kMain);
  if (main && *main) return {**main};
  return {led->Genesis()};
}

Result<crypto::PublicKey> openLedger::keyFor(std::string_view who) const {
  crypto::PublicKey pub{};
  if (auto raw = ParseHex(who); raw && raw->size() == pub.size()) {
    std::copy(raw->begin(), raw->end(), pub.begin());
    return pub;
  }
  if (auto key = car->Secret(std::string(kKeyPrefix) + std::string(who));
      key && key->size() == crypto::kPrivateKeySize) {
    std::copy(key->data() + crypto::kSeedSize, key->data() + crypto::kPrivateKeySize, pub.begin());
    return pub;
  }
  return Failf("%q is neither a key at hand nor a well-formed public key", who);
}

}  // namespace vask::shell
