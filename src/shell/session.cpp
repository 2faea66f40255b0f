#include "shell/session.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/temporaries.h"
#include "carrier/carrier.h"
#include "shell/guard.h"
#include "shell/open.h"

namespace vask::shell {

session::session() : notes(&std::cerr) {}

session newSession(Disk& disk, std::string vault, std::string mount, std::string library,
                   crypto::Secret pass) {
  session s;
  s.disk = &disk;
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
  if (IsDir(*s.disk, plain)) return plain;
  std::string persian = s.vault + "/دفترها";
  if (IsDir(*s.disk, persian)) return persian;
  return plain;
}

void sweepVault(const session& s) {
  // Once per vault, library and seats folder in a process: the first listing of the ledgers.
  static std::mutex mu;
  static std::set<std::string> swept;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!swept.insert(s.vault + '\0' + s.mount + '\0' + s.library).second) return;
  }
  const std::string lock(carrier::kLockName);
  // A killed making's folder, whose descriptor holds the sealed root key.
  (void)SweepTemporaries(*s.disk, ledgersDir(s), lock);
  // A killed carrying's copy.
  if (!s.mount.empty()) (void)SweepTemporaries(*s.disk, s.mount, lock);
  // Killed brings' staging folders, in each ledger's content root (never through a link).
  if (!s.library.empty()) {
    const std::string top = s.library + "/vask";
    if (auto info = s.disk->Lstat(top); info && info->kind == FileKind::folder) {
      for (const std::string& name : ListDir(*s.disk, top).value_or(std::vector<std::string>{})) {
        const std::string root = top + "/" + name;
        if (auto in = s.disk->Lstat(root); in && in->kind == FileKind::folder) {
          (void)SweepTemporaries(*s.disk, root, lock);
        }
      }
    }
  }
}

std::vector<std::string> ledgerNames(const session& s) {
  sweepVault(s);
  std::string dir = ledgersDir(s);
  auto entries = ListDir(*s.disk, dir);
  if (!entries) return {};
  std::vector<std::string> names;
  for (std::string& e : *entries) {
    // A ledger being made, or one whose making was killed, is only a temporary folder.
    if (IsTemporaryName(e)) continue;
    // A link is not a ledger: it could lead anywhere, and it would count as a second one.
    auto st = s.disk->Lstat(dir + "/" + e);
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
    if (s.current->book.isOpen()) (void)s.current->book.catchUp();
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
  if (l->book.mirror()) {
    return Failf("%q is a mirror — somebody else's ledger. It can be read from, not written to",
                 l->book.name());
  }
  return l;
}

Status closeAll(session& s) {
  std::optional<Error> first;
  for (auto& [name, l] : s.open) {
    if (!l) continue;
    if (auto closed = l->book.close(s.pass.Text(), s.threads); !closed && !first) {
      first = closed.error();
    }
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
