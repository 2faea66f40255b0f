// "bring the returned ledger": events cross between the home ledger and its returned berth in
// both directions, each verified by the side that receives it; nothing is overwritten.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/lock.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "shell/guard.h"
#include "shell/open.h"
#include "shell/payload.h"
#include "shell/reply.h"
#include "shell/seats/replicate.h"
#include "shell/seats/seats.h"

namespace vask::shell {

namespace {

// The branch that pinHeads gives the head at position i.
std::string headBranch(std::size_t i) {
  if (i == 0) return "main";
  return Sprintf("main-%d", static_cast<std::int64_t>(i + 1));
}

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

// Stores what the home ledger accepted but its carrier lacks, then names its heads.
Status settleHome(openLedger& home) {
  VASK_CHECK(storeMissing(*home.car, *home.led));
  return pinHeads(*home.car, *home.led);
}

}  // namespace

Status storeMissing(carrier::Carrier& c, const ledger::Ledger& l) {
  for (const frame::ID& id : l.Order()) {
    VASK_TRY(bool has, c.Has(id));
    if (has) continue;
    const event::Signed* e = l.Get(id);
    if (e == nullptr) continue;
    VASK_CHECK(c.Put(e->Raw));
  }
  return {};
}

namespace {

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

}  // namespace

// Branches are moved one file at a time, so the order matters: a branch is moved only when
// what it named stays reachable from another branch (or from its own new head). A kill
// between two moves then never leaves stored events unnamed. When the moves only swap heads,
// one old head is first given a free branch name of its own.
Status pinHeads(carrier::Carrier& c, const ledger::Ledger& l) {
  std::vector<frame::ID> heads = l.Heads();
  VASK_TRY(auto refs, c.Refs());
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
      VASK_CHECK(c.SetRef(moves[i].first, moves[i].second));
      refs[moves[i].first] = moves[i].second;
      moves.erase(moves.begin() + static_cast<std::ptrdiff_t>(i));
      moved = true;
      break;
    }
    if (moved) continue;
    // Every move would drop an old head for a moment: keep the first one's under a free name.
    const frame::ID keep = refs.at(moves.front().first);
    for (std::int64_t n = 2;; ++n) {
      std::string b = Sprintf("main-%d", n);
      if (!refs.contains(b)) {
        VASK_CHECK(c.SetRef(b, keep));
        refs[b] = keep;
        break;
      }
    }
  }
  return {};
}

Result<std::string> unite(session& s, openLedger& home, const seat& berth) {
  auto opened =
      carrier::Carrier::Open(std::make_shared<carrier::FS>(berth.dir, *s.disk), s.pass.Text());
  if (!opened) return Fail(Wrap("the berth would not open: %w", opened.error()));
  // The berth as a book of its own, so that what it takes is stored, named or taken back by
  // the same floor as home's; its carrier is closed (its keys wiped) on every way out.
  durable::Book there;
  there.disk = &*s.disk;
  there.dir = berth.dir;
  there.shown = escapeWord(berth.name);
  there.car = std::make_shared<carrier::Carrier>(std::move(*opened));
  carrier::Carrier& car = *there.car;
  {
    VASK_TRY(ledger::Ledger read, replay(car));
    there.led = std::make_shared<ledger::Ledger>(std::move(read));
  }
  const ledger::Ledger& theirs = *there.led;
  if (theirs.Genesis() != home.led->Genesis()) {
    return Failf("the berth would not open: its ledger is another one");
  }

  // Both carriers are written under their locks, home's after catching up with what other
  // sessions wrote there.
  VASK_TRY(FileLock homeLock, home.lock());
  VASK_TRY(FileLock berthLock, car.Lock());
  // What killed writes left on the berth goes: under its lock no writer is in the middle.
  if (auto look = car.Look()) (void)car.RemoveTemporaries(look->temporaries);
  VASK_CHECK(home.catchUp());
  // Whatever home holds accepted that its carrier lacks is stored and named first.
  VASK_CHECK(settleHome(home));

  // An earlier waiting merge stays when this reunion, however it ends, changes neither side;
  // once either side took an event, its heads are not the ones that merge was made for.
  struct forgetIfChanged {
    session& s;
    const ledger::Ledger& home;
    const ledger::Ledger& theirs;
    std::shared_ptr<pendingMerge> earlier = s.pending;
    std::size_t homeBefore = home.Tally().accepted, theirsBefore = theirs.Tally().accepted;
    ~forgetIfChanged() {
      bool changed = home.Tally().accepted != homeBefore || theirs.Tally().accepted != theirsBefore;
      if (changed && s.pending == earlier) s.pending.reset();
    }
  } forget{s, *home.led, *there.led};

  // Each side takes what the other offers all at once or not at all (durable::Book::adopt):
  // a refusal on either side leaves that side as it was.
  std::map<std::string, std::int64_t> tally;
  VASK_TRY(std::int64_t fromThem, home.adopt(unjudged(theirs, *home.led), &tally,
                                             [&home] { return pinHeads(*home.car, *home.led); }));
  auto toBerth = there.adopt(unjudged(*home.led, *there.led), &tally,
                             [&there] { return pinHeads(*there.car, *there.led); });
  if (!toBerth) {
    if (fromThem == 0) return Fail(toBerth.error());
    // Home kept what came from the berth: that is said, not refused.
    if (Is(toBerth.error(), durable::errUnconfirmed)) {
      return Sprintf(
          "brought %s home; the berth did not confirm what it was given (%v); say it "
          "again to finish.",
          countOf(fromThem, "event"), toBerth.error());
    }
    return Sprintf(
        "brought %s home; none of ours reached the berth (%v); say it again to "
        "finish.",
        countOf(fromThem, "event"), toBerth.error());
  }
  const std::int64_t fromUs = *toBerth;

  std::string outcome = "all accepted";
  if (tally["rejected"] > 0 || tally["pending"] > 0) {
    outcome = Sprintf("%d rejected, %d waiting", tally["rejected"], tally["pending"]);
  }
  std::vector<frame::ID> heads = home.led->Heads();
  ledger::Tallies t = home.led->Tally();
  if (heads.size() < 2 || t.rejected > 0 || t.pending > 0) {
    return Sprintf("%s new from them, %d from us; %s. %s.", countOf(fromThem, "event"), fromUs,
                   outcome, countOf(static_cast<std::int64_t>(heads.size()), "head"));
  }
  auto pm = std::make_shared<pendingMerge>();
  pm->ledgerName = home.name;
  pm->heads = std::move(heads);
  pm->berthDir = berth.dir;
  pm->berthPass = s.pass;
  s.pending = std::move(pm);
  return Sprintf(
      "%s new from them, %d from us; %s. Two open heads — say \"reconcile\" to make them one.",
      countOf(fromThem, "event"), fromUs, outcome);
}

Result<std::string> doReunite(session& s, const request&) {
  // What an older reunion left for "reconcile" stays unless this one changes a side (unite).
  VASK_TRY(std::shared_ptr<openLedger> home, requireOwn(s));
  std::vector<seat> seats = readSeats(s);
  // A seats folder that is there but holds no seat is not a missing one.
  if (seats.empty() && (s.mount.empty() || !IsDir(*s.disk, s.mount))) {
    return Failf("there is no seats folder; say where it is with --mount");
  }
  const std::string anchor = home->led->Genesis().String();
  // Seat names come from somebody else's disk: escaped wherever they are shown.
  auto shown = [](const std::string& name) { return escapeWord(name); };
  // A berth of another ledger is named only when no berth of this one is among the seats.
  const seat* other = nullptr;
  for (const seat& t : seats) {
    if (!t.declErr.empty()) {
      *s.notes << Sprintf("(seat %s: %s)\n", shown(t.name), t.declErr);
    } else if (t.kind == kBerth) {
      if (t.anchor == anchor) {
        s.notes->flush();
        return unite(s, *home, t);
      }
      if (!t.anchor.empty()) {
        if (other == nullptr) other = &t;
      } else if (PathExists(*s.disk, t.dir + "/" + std::string(carrier::kDescriptorName))) {
        *s.notes << Sprintf(
            "(seat %s: its vask.json is damaged or unreadable; I cannot tell whose berth it is)\n",
            shown(t.name));
      } else {
        *s.notes << Sprintf(
            "(seat %s: its vask.json is missing; I cannot tell whose berth it is)\n",
            shown(t.name));
      }
    } else if (t.kind == kMirror) {
      *s.notes << Sprintf("(seat %s is a mirror; read-only, never made one with this)\n",
                          shown(t.name));
    } else if (!t.kind.empty()) {
      *s.notes << Sprintf("(seat %s declares a kind I do not know)\n", shown(t.name));
    } else {
      *s.notes << Sprintf("(seat %s has not declared itself; I will not touch it)\n",
                          shown(t.name));
      if (!t.declNote.empty()) *s.notes << Sprintf("(seat %s: %s)\n", shown(t.name), t.declNote);
    }
  }
  if (other != nullptr) {
    s.notes->flush();
    return Sprintf("this is another ledger; its anchor is different — they do not meet. (seat %s)",
                   shown(other->name));
  }
  // Links in the seats folder are never followed; say so, or a berth behind one seems lost.
  if (auto entries = ListDir(*s.disk, s.mount)) {
    for (const std::string& name : *entries) {
      auto st = s.disk->Lstat(s.mount + "/" + name);
      if (st && st->kind == FileKind::link) {
        *s.notes << Sprintf("(%s in the seats folder is a link, not a seat; I do not follow it)\n",
                            shown(name));
      }
    }
  }
  s.notes->flush();
  return Failf("no berth of this ledger is among the seats");
}

}  // namespace vask::shell
