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
#include "base/temporaries.h"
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

// Puts the ledger in the session's open map and makes it current.
std::shared_ptr<openLedger> enter(session& s, const std::string& name, durable::Book&& book) {
  auto l = std::make_shared<openLedger>();
  l->book = std::move(book);
  s.open[name] = l;
  s.current = l;
  return l;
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
  sweepVault(s);
  std::string dir;
  bool mirror = false;
  // A name that would leave the ledgers folder names no ledger folder; it can still be a
  // seat's name only if it is one, and seats are matched exactly.
  std::string own = ledgersDir(s) + "/" + name;
  auto st = goodLedgerName(name) ? s.disk->Lstat(own) : Result<FileInfo>(FileInfo{});
  if (goodLedgerName(name) && st && st->kind == FileKind::link) {
    return Failf("%s in the ledgers folder is a link, not a ledger; I do not follow it",
                 escapeWord(name));
  }
  if (goodLedgerName(name) && PathExists(*s.disk, own)) {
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

  tui::progressTask task(s.meter.get(), "opening " + escapePayload(AsBytes(name)),
                         tui::progress::unit::objects);
  durable::openOptions o;
  o.shown = escapePayload(AsBytes(name));
  o.mirror = mirror;
  o.threads = s.threads;
  if (task) o.step = [&](std::uint64_t n) { task.step(n); };
  o.note = [&](const std::string& text) {
    *s.notes << text;
    s.notes->flush();
  };
  o.named = [&](std::int64_t n) {
    o.note(
        Sprintf("(named %s stored here but not named: an interrupted run, or a copy brought "
                "by a sync)\n",
                countOf(n, "event")));
  };
  VASK_TRY(durable::Book book, durable::Book::Open(*s.disk, dir, s.pass.Text(), o));
  // A book that is not kept closes its carrier, its keys wiped, as it goes.
  if (mirror && book.led().Genesis().String() != seatAnchorOf(s, name)) {
    return Failf("seat %s has a different anchor", escapePayload(AsBytes(name)));
  }
  enter(s, name, std::move(book));
  return {};
}

// Making a new ledger (durable::Book::Create). The carrier is built whole in a temporary folder
// inside the ledgers folder, holding its lock, and given its name with one rename that replaces
// nothing: a name exists only once its ledger opens, and a refused or killed making leaves at
// most that temporary folder, which the next making sweeps here.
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
  if (PathExists(*s.disk, dir)) {
    if (IsTemporaryName(name) || !interruptedMaking(*s.disk, dir, s.pass.Text())) {
      // A folder that is no carrier is named with what it holds, which stays as it is.
      if (IsDir(*s.disk, dir) &&
          !PathExists(*s.disk, dir + "/" + std::string(carrier::kDescriptorName))) {
        *s.notes << Sprintf(
            "(%s in the ledgers folder is no ledger: it holds %s; I leave it as it is)\n",
            escapeWord(name), heldIn(*s.disk, dir));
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

  if (PathExists(*s.disk, parent))
    (void)SweepTemporaries(*s.disk, parent, std::string(carrier::kLockName));
  carrier::Secrets secrets;
  secrets.emplace(std::string(durable::kRoot), kp.Private);
  durable::createOptions o;
  o.shown = escapePayload(AsBytes(name));
  o.rounds = s.rounds;
  o.replace = clear;
  auto made = durable::Book::Create(*s.disk, dir, s.pass.Text(), genesis, secrets, o);
  if (!made) {
    if (Is(made.error(), errFileExists)) return exists();
    return Fail(made.error());
  }
  if (clear) {
    *s.notes << Sprintf("(%s held only what an interrupted making had left; I cleared it)\n",
                        escapeWord(name));
    s.notes->flush();
  }
  return enter(s, name, std::move(*made));
}

Result<crypto::PublicKey> openLedger::keyFor(std::string_view who) const {
  crypto::PublicKey pub{};
  if (auto raw = ParseHex(who); raw && raw->size() == pub.size()) {
    std::copy(raw->begin(), raw->end(), pub.begin());
    return pub;
  }
  if (auto key = book.car().Secret(std::string(durable::kKeyPrefix) + std::string(who));
      key && key->size() == crypto::kPrivateKeySize) {
    std::copy(key->data() + crypto::kSeedSize, key->data() + crypto::kPrivateKeySize, pub.begin());
    return pub;
  }
  return Failf("%q is neither a key at hand nor a well-formed public key", who);
}

}  // namespace vask::shell
