// The shell's state between sentences: the vault it serves, the passphrase, the ledgers
// opened so far, the waiting draft, and where side remarks go.
#pragma once

#include <iosfwd>
#include <string>

#include "base/error.h"
#include "crypto/secret.h"
#include "working/working.h"

namespace vask::shell {

// One session lives for the whole program; every sentence handler receives it.
struct session {
  std::string vault;    // absolute path of the vault folder
  std::string mount;    // the seats folder, or empty: no seats
  std::string library;  // the -library folder, or empty
  crypto::Secret pass;  // opens every carrier of this vault; the default for new ones
  // The opened ledgers (open, current) and what a reunion leaves for "reconcile"
  // (pending) join here.
  working::State work;      // the drafts, held in memory for the life of the program
  working::Handle drafted;  // the draft waiting for "write", or empty
  std::string draftLine;    // the sentence line that made the waiting draft, or empty
  std::ostream* notes;      // side remarks: standard error, or the screen's buffer

  session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  session(session&&) = default;
  session& operator=(session&&) = default;
};

// A session with nothing open, an empty working state in memory, and notes on standard
// error. It cannot fail.
session newSession(std::string vault, std::string mount, std::string library, crypto::Secret pass);

// Verifies and closes every open ledger and empties the session's ledger state, whatever
// fails on the way; returns the first error met. With nothing open it succeeds. The waiting
// draft is left alone.
Status closeAll(session& s);

}  // namespace vask::shell
