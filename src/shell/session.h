// The shell's state between sentences: the vault it serves, the passphrase, the ledgers
// opened so far and the current one, the waiting draft, what a reunion leaves for
// "reconcile", and where side remarks go.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "carrier/carrier.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "event/event.h"
#include "frame/frame.h"
#include "ledger/ledger.h"
#include "tui/keys.h"
#include "tui/snapshot.h"
#include "working/working.h"

namespace vask::shell {

class progress;

// A write was refused, but taking it back was not confirmed by the disk either: the event may
// be part of the ledger. The reply says so; a waiting draft is not offered again.
inline const Error errUnconfirmed =
    Error::Sentinel("the event may be recorded, but the disk did not confirm it");

// The key to sign with and the authority to name: none for the ledger's own authority.
struct signing {
  crypto::Secret key;  // 64 bytes: seed, then public key
  std::optional<frame::ID> authority;
};

// One opened ledger: its carrier and the event graph replayed from it.
struct openLedger {
  std::string name;  // the name it was opened under: a ledger folder or a seat
  std::string dir;   // the carrier folder
  std::shared_ptr<carrier::Carrier> car;
  std::shared_ptr<ledger::Ledger> led;
  bool mirror = false;  // somebody else's ledger from a mirror seat: read, never written
  // How many accepted events the carrier's record of checked events held at opening, when it
  // held every one; otherwise none. Closing records the checked events again only when the
  // session has more (carrier/record.h).
  std::optional<std::size_t> recordedAtOpen;

  // What the screen's snapshot finds by walking the ledger or its folder, kept between
  // snapshots and brought up to date as events are added (screen.cpp). It holds while the
  // ledger's tallies and carrier::Generation() stay what they were.
  struct screenView {
    const ledger::Ledger* led = nullptr;  // the ledger it was found in
    std::uint64_t generation = 0;
    ledger::Tallies tally;
    std::vector<frame::ID> heads;
    std::vector<frame::ID> newest;     // the last events of the order, newest first
    std::optional<std::int64_t> used;  // the bytes below the carrier folder
    std::optional<std::vector<tui::AuthorityItem>> covenants;  // in force at the heads
  };
  std::optional<screenView> screen;

  // The root key and no authority on a warm ledger; on a cold one the delegated key
  // ("device" first, else the only one) and the grant recorded for it.
  Result<signing> signer() const;
  // Signs and records one event on this ledger: with the signer's key and authority, the
  // default oracles' attestations, and as parents the given ones, or when none are given the
  // branch "main" as it stands under the carrier's lock. Every handler's event goes this way.
  Result<event::Signed> record(std::string_view address, std::string_view verb, Bytes payload,
                               std::vector<frame::ID> parents = {});
  // The event built and signed as record does it, "main" read as it stands: for a caller
  // that holds the carrier's lock and has caught up.
  Result<event::Signed> signLocked(const signing& sg, std::string_view address,
                                   std::string_view verb, Bytes payload,
                                   std::vector<frame::ID> parents = {}) const;
  // Takes the carrier's lock, catches up with other sessions and commits the signed event.
  Status commit(const event::Signed& s);
  // The steps of commit under the lock, for a caller that holds it: only when the ledger
  // would accept the event is it stored and "main" moved to it (a head that "main" named
  // and the event does not descend from first gets a branch of its own), and only once
  // both are done does the in-memory ledger hold it. A failure takes back what was stored
  // ("main" put back, the object removed), so that the event never becomes part of the
  // ledger; where the disk confirms neither way, the error is errUnconfirmed and the carrier
  // takes no more writes from this session (writable).
  Status commitLocked(const event::Signed& s);
  // An error once a write to this carrier could not be confirmed either way.
  Status writable() const;
  // Set when a refused write could not be taken back: the disk's cause.
  std::optional<Error> unconfirmed;
  // Adds to the in-memory ledger, verified, the events that other sessions stored and named
  // by branches since this one last looked (their objects are stored before any branch names
  // them, so this needs no lock). Gives how many were added.
  Result<std::size_t> catchUp();
  // Takes back a commit that failed with `cause` (see commitLocked).
  Status undo(const event::Signed& s, const std::optional<frame::ID>& main, bool had,
              const Error& cause);
  // The parent of the next event: the branch "main", or the genesis when "main" is missing
  // or unreadable. Always exactly one ID.
  std::vector<frame::ID> branchHead() const;
  // The public key named by 64 hex digits, or by the name of a delegated key at hand.
  Result<crypto::PublicKey> keyFor(std::string_view who) const;
};

// What "bring the returned ledger" leaves for the next "reconcile".
struct pendingMerge {
  std::string ledgerName;
  std::vector<frame::ID> heads;
  std::string berthDir;
  crypto::Secret berthPass;
};

// One session lives for the whole program; every sentence handler receives it.
struct session {
  std::string vault;    // absolute path of the vault folder
  std::string mount;    // the seats folder, or empty: no seats
  std::string library;  // the -library folder, or empty
  crypto::Secret pass;  // opens every carrier of this vault; the default for new ones
  std::map<std::string, std::shared_ptr<openLedger>> open;  // by the name used to open it
  std::shared_ptr<openLedger> current;                      // what sentences act on, or none
  std::shared_ptr<pendingMerge> pending;                    // left by a reunion, or none
  working::State work;      // the drafts, held in memory for the life of the program
  working::Handle drafted;  // the draft waiting for "write", or empty
  std::string draftLine;    // the sentence line that made the waiting draft, or empty
  std::ostream* notes;      // side remarks: standard error, or the screen's buffer
  // What the screen's first reply box shows (the gate's receipt after making), or empty.
  std::string welcome;
  // Grants, take-backs, openings and their closing are described in words rather than as
  // their bytes (the screen sets this).
  bool authorityInWords = false;
  // The progress line of long work on a terminal's standard error, or none (the default).
  std::shared_ptr<progress> meter;
  // The key-derivation cost of carriers made here; 0 means the carrier's default. Only tests
  // lower it.
  std::int64_t rounds = 0;
  // The threads that read ahead and check signatures when a ledger is opened and when it is
  // replayed at closing; 0 means the hardware's (ledger::VerifyThreads). Only tests set it.
  unsigned threads = 0;
  // Set once a close failed: from then on no reply claims that everything is where it was,
  // and the program's exit status is 1.
  bool closeFailed = false;

  // One sentence for the screen: its reply, and quit set when it was "go" (screen.cpp).
  Result<tui::said> say(std::string_view line);
  // The screen's picture of the session and its current ledger (screen.cpp).
  tui::Snapshot snapshot();

  session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  session(session&&) = default;
  session& operator=(session&&) = default;
};

// A session with nothing open, an empty working state in memory, and notes on standard
// error. It cannot fail.
session newSession(std::string vault, std::string mount, std::string library, crypto::Secret pass);

// The vault's "ledgers" folder; a vault without one but with "دفترها" uses that instead.
std::string ledgersDir(const session& s);
// The sub-folders of the ledgers folder, in byte order; empty when it cannot be read.
std::vector<std::string> ledgerNames(const session& s);

// The current ledger, opening the only ledger of the vault when none is current.
Result<std::shared_ptr<openLedger>> require(session& s);
// Like require, but refuses a mirror.
Result<std::shared_ptr<openLedger>> requireOwn(session& s);

// Verifies and closes every open ledger and empties the session's ledger state, whatever
// fails on the way; returns the first error met (and marks the session's closeFailed). A
// carrier may hold more than the session did (other sessions write to it too); it has
// diverged when something the session held is gone from it or no longer verifies. With
// nothing open it succeeds. The waiting draft is left alone.
Status closeAll(session& s);

}  // namespace vask::shell
