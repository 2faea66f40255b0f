#include "shell/session.h"

#include <sys/stat.h>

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
    // A link is not a ledger: it could lead anywhere, and it would count as a second one.
    struct stat st;
    if (::lstat((dir + "/" + e).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      names.push_back(std::move(e));
    }
  }
  return names;  // ListDir sorts by byte order
}

Result<std::shared_ptr<openLedger>> require(session& s) {
  if (s.current) return s.current;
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

// How the verdicts of a ledger fall: accepted, rejected, and everything else.
struct verdictCounts {
  std::size_t accepted, rejected, other;
  bool operator==(const verdictCounts&) const = default;
};

verdictCounts countVerdicts(const ledger::Ledger& l) {
  ledger::Tallies t = l.Tally();
  return {t.accepted, t.rejected, t.pending};
}

}  // namespace

Status closeAll(session& s) {
  std::optional<Error> first;
  for (auto& [name, l] : s.open) {
    if (!l || !l->car) continue;
    // The session's ledger is let go of before the fresh one is built: only its counts are
    // compared, and a large ledger is then never held twice.
    std::optional<verdictCounts> held;
    if (l->led) held = countVerdicts(*l->led);
    l->led.reset();
    auto fresh = replay(*l->car, nullptr, s.threads);
    if (!fresh) {
      if (!first) first = fresh.error();
    } else if (!held || *held != countVerdicts(*fresh)) {
      if (!first) first = Errorf("carrier %s diverged from the session", name);
    }
    // Closing wipes the carrier's keys and secrets; it cannot fail.
    (void)l->car->Close();
  }
  s.open.clear();
  s.current.reset();
  s.pending.reset();
  if (first) return Fail(*first);
  return {};
}

}  // namespace vask::shell
