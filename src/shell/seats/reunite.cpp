// "bring the returned ledger": events cross between the home ledger and its returned berth in
// both directions, each verified by the side that receives it; nothing is overwritten
// (durable::Book::reunite).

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

Result<std::string> unite(session& s, openLedger& home, const seat& berth) {
  // The berth as a book of its own, so that what it takes is stored, named or taken back by
  // the same floor as home's; its carrier is closed (its keys wiped) on every way out.
  VASK_TRY(durable::Book there,
           durable::Book::OpenBerth(*s.disk, berth.dir, s.pass.Text(), escapeWord(berth.name)));

  // An earlier waiting merge stays when this reunion, however it ends, changes neither side;
  // once either side took an event, its heads are not the ones that merge was made for.
  struct forgetIfChanged {
    session& s;
    const ledger::Ledger& home;
    const ledger::Ledger& theirs;
    std::shared_ptr<pendingMerge> earlier = s.pending;
    std::size_t homeBefore = 0, theirsBefore = 0;
    bool armed = false;
    void arm() {
      homeBefore = home.Tally().accepted;
      theirsBefore = theirs.Tally().accepted;
      armed = true;
    }
    ~forgetIfChanged() {
      if (!armed) return;
      bool changed = home.Tally().accepted != homeBefore || theirs.Tally().accepted != theirsBefore;
      if (changed && s.pending == earlier) s.pending.reset();
    }
  } forget{s, home.book.led(), there.led()};

  // Each side takes what the other offers all at once or not at all (durable::Book::reunite):
  // a refusal on either side leaves that side as it was.
  VASK_TRY(durable::reunion met, home.book.reunite(there, [&forget] { forget.arm(); }));
  const std::int64_t fromThem = met.fromThem;
  if (met.berthRefused) {
    // Home kept what came from the berth: that is said, not refused.
    if (Is(*met.berthRefused, durable::errUnconfirmed)) {
      return Sprintf(
          "brought %s home; the berth did not confirm what it was given (%v); say it "
          "again to finish.",
          countOf(fromThem, "event"), *met.berthRefused);
    }
    return Sprintf(
        "brought %s home; none of ours reached the berth (%v); say it again to "
        "finish.",
        countOf(fromThem, "event"), *met.berthRefused);
  }
  const std::int64_t fromUs = met.fromUs;
  std::map<std::string, std::int64_t>& tally = met.tally;

  std::string outcome = "all accepted";
  if (tally["rejected"] > 0 || tally["pending"] > 0) {
    outcome = Sprintf("%d rejected, %d waiting", tally["rejected"], tally["pending"]);
  }
  std::vector<frame::ID> heads = home.book.led().Heads();
  ledger::Tallies t = home.book.led().Tally();
  if (heads.size() < 2 || t.rejected > 0 || t.pending > 0) {
    return Sprintf("%s new from them, %d from us; %s. %s.", countOf(fromThem, "event"), fromUs,
                   outcome, countOf(static_cast<std::int64_t>(heads.size()), "head"));
  }
  auto pm = std::make_shared<pendingMerge>();
  pm->ledgerName = home.book.name();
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
  const std::string anchor = home->book.led().Genesis().String();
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
