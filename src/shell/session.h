// The shell's state between sentences: the vault it serves, the passphrase, the ledgers
// opened so far and the current one, the waiting draft, what a reunion leaves for
// "reconcile", and where side remarks go.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk.h"
#include "base/error.h"
#include "carrier/carrier.h"
#include "covenant/covenant.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "durable/book.h"
#include "event/event.h"
#include "frame/frame.h"
#include "ledger/ledger.h"
#include "tui/keys.h"
#include "tui/snapshot.h"
#include "working/working.h"

namespace vask::tui {
class progress;
}  // namespace vask::tui

namespace vask::shell {

// One opened ledger: its book (the carrier and the event graph replayed from it, written to
// only through the durable ledger's protocol, durable/book.h), and what the screen keeps of it.
struct openLedger {
  durable::Book book;

  // What the screen's snapshot finds by walking the ledger or its folder, kept between
  // snapshots and brought up to date by the events added since (screen.cpp). It holds for the
  // ledger `led` at `accepted` accepted events and these heads; the room used holds while
  // carrier::Generation() stays what it was.
  struct screenView {
    const ledger::Ledger* led = nullptr;  // the ledger it was found in
    std::uint64_t generation = 0;
    std::size_t accepted = 0;
    std::vector<frame::ID> heads;
    std::vector<frame::ID> newest;                     // the last events of the order, newest first
    std::vector<std::optional<tui::EventItem>> items;  // newest's rows, once made
    std::string itemsFor;  // what the rows' words depend on besides the event (key names)
    std::optional<std::int64_t> used;  // the bytes below the carrier folder
    // The reading covenants in force at the heads, in the order met, and every share withdrawn
    // anywhere in the past.
    std::vector<covenant::Covenant> covenants;
    std::set<frame::ID> withdrawn;
    // Every accepted event's address and the places above it, for Tab.
    std::set<std::string> addresses;
  };
  std::optional<screenView> screen;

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
  // The disk every file of the session is reached through, handed in by whoever made the
  // session and outliving it; never null. Everything below the session that touches files
  // gets it from here.
  Disk* disk = nullptr;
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
  std::shared_ptr<tui::progress> meter;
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

// A session on `disk` with nothing open, an empty working state in memory, and notes on
// standard error. It cannot fail.
session newSession(Disk& disk, std::string vault, std::string mount, std::string library,
                   crypto::Secret pass);

// The vault's "ledgers" folder; a vault without one but with "دفترها" uses that instead.
std::string ledgersDir(const session& s);
// The sub-folders of the ledgers folder, in byte order; empty when it cannot be read.
// Sweeps what killed runs left in the vault, once per process for each vault: temporaries of
// a making in the ledgers folder, of a carrying in the seats folder, and of a bring in the
// library, each only where its owner's lock is free. The first listing of the ledgers calls it.
void sweepVault(const session& s);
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
