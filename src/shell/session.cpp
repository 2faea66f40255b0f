#include "shell/session.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "shell/guard.h"
#include "shell/open.h"

namespace vask::shell {

session::session() : notes(&std::cerr) {}

session newSession(std::string vault, std::string mount, std::string library, crypto::Secret pass) {
  session s;
  s.vault = std::move(vault);
  s.mount = std::move(mount);
  s.library = std::move(library);
  s.pass = std::move(pass);
  // An empty in-memory store lists nothing and cannot fail to open.
  if (auto w = working::Open(working::NewMemory())) s.work = std::move(*w);
  return s;
}

std::string ledgersDir(const session& s) {
  std::string plain = s.vault + "/ledgers";
  if (IsDir(plain)) return plain;
  std::string persian = s.vault + "/دفترها";
  if (IsDir(persian)) return persian;
  return plain;
}

std::vector<std::string> ledgerNames(const session& s) {
  std::string dir = ledgersDir(s);
  auto entries = ListDir(dir);
  if (!entries) return {};
  std::vector<std::string> names;
  for (std::string& e : *entries) {
    // A ledger being made, or one whose making was killed, is only a temporary folder.
    if (IsTemporaryName(e)) continue;
    // A link is not a ledger: it could lead anywhere, and it would count as a second one.
    auto st = Fs().Lstat(dir + "/" + e);
    if (st && st->kind == FileKind::folder) {
      names.push_back(std::move(e));
    }
  }
  return names;  // ListDir sorts by byte order
}

Result<std::shared_ptr<openLedger>> require(session& s) {
  if (s.current) {
    // What other sessions wrote since is seen too; a carrier that cannot be read now is
    // told by the sentence's own reads, or at the close.
    if (s.current->car && s.current->led) (void)s.current->catchUp();
    return s.current;
  }
  std::vector<std::string> names = ledgerNames(s);
  if (names.empty()) {
    return Failf("there is no ledger; first \"open a new ledger named <name>\"");
  }
  if (names.size() > 1) {
    return Failf("there is more than one ledger; first \"open the ledger <name>\"");
  }
  VASK_CHECK(openByName(s, names.front()));
  *s.notes << Sprintf("(opened the ledger %s)\n", escapeWord(names.front()));
  s.notes->flush();
  return s.current;
}

Result<std::shared_ptr<openLedger>> requireOwn(session& s) {
  VASK_TRY(std::shared_ptr<openLedger> l, require(s));
  if (l->mirror) {
    return Failf("%q is a mirror — somebody else's ledger. It can be read from, not written to",
                 l->name);
  }
  return l;
}

namespace {

// Whether a fresh replay of the carrier would accept every head the session held, known
// without building it again: the branches name exactly those heads, and every event the
// session held accepted (`accepted`, ascending) reads back from the carrier afresh, opened and
// hashing to its own ID. A replay would walk from those heads over those same bytes, and a
// verdict depends only on an event's past, so each would have the verdict it had here.
// Anything else is left to the replay itself.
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

}  // namespace

Status closeAll(session& s) {
  std::optional<Error> first;
  const unsigned threads = s.threads == 0 ? ledger::VerifyThreads() : s.threads;
  for (auto& [name, l] : s.open) {
    if (!l || !l->car) continue;
    // The session's ledger is let go of before the carrier is read again: only its heads and
    // the IDs of its accepted events are kept, and a large ledger is then never held twice.
    // Every event the session held accepted is a head or in a head's past, and a verdict
    // depends only on the past: the carrier holds all of it, verified as before, when every
    // head is accepted there.
    std::vector<frame::ID> held, accepted;
    if (l->led) {
      held = l->led->Heads();
      accepted = l->led->Accepted();
    }
    l->led.reset();
    // The signatures checked in this session are recorded for the next opening.
    recordChecked(s, *l, accepted);
    if (replaysAsHeld(*l->car, held, accepted, threads)) {
      (void)l->car->Close();
      continue;
    }
    accepted = {};
    auto fresh = replay(*l->car, nullptr, threads);
    if (!fresh) {
      if (!first) first = fresh.error();
    } else {
      bool kept = !held.empty();
      for (const frame::ID& h : held) {
        if (fresh->State(h) != ledger::State::accepted) kept = false;
      }
      if (!kept && !first) first = Errorf("carrier %s diverged from the session", name);
    }
    // Closing wipes the carrier's keys and secrets; it cannot fail.
    (void)l->car->Close();
  }
  s.open.clear();
  s.current.reset();
  s.pending.reset();
  if (first) {
    s.closeFailed = true;
    return Fail(*first);
  }
  return {};
}

}  // namespace vask::shell
