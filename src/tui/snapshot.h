// What the screen knows: the session's picture (Snapshot) and the key loop's state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tui/reader.h"

namespace vask::tui {

// One event as a row of the ledger view.
struct EventItem {
  std::string ID;       // short identifier
  std::string Verdict;  // "accepted", "pending" or "rejected"
  std::string Verb;
  std::string Address;
  std::string Payload;    // one-line description
  std::string Parent;     // short identifier of the first parent; empty for the genesis
  std::string Authority;  // short identifier of the grant, or "the ledger's own owner"
  bool operator==(const EventItem&) const = default;
};

// One grant of writing or covenant of reading in force.
struct AuthorityItem {
  std::string ID;       // short identifier
  std::string Subject;  // short form of the key it names
  std::string Scope;    // the place, or "(the whole ledger)"
  std::string Detail;   // "may note, ..." or "may receive"
  bool operator==(const AuthorityItem&) const = default;
};

// The sentence waiting in working state.
struct Draft {
  std::string Sentence;
  std::string Address;
  std::string Verb;
  long long PayloadBytes = 0;
  std::string Authority;
  std::string Parent;
  bool operator==(const Draft&) const = default;
};

// The session as the screen shows it. With LedgerName empty every field but Vault is zero.
struct Snapshot {
  std::string Vault;
  std::string LedgerName;
  std::string Anchor;
  std::string Head;
  int Heads = 0;
  std::string Custody;   // "warm" or "cold"
  std::string Reserved;  // a size; empty when the genesis reserves nothing
  std::string Used;      // a size; filled only together with Reserved
  bool Over = false;
  bool Verified = false;
  int Accepted = 0;
  int Pending = 0;
  int Rejected = 0;
  std::vector<EventItem> Events;  // accepted events, newest first, at most 40
  std::optional<tui::Draft> Draft;
  std::vector<AuthorityItem> Grants;
  std::vector<AuthorityItem> Covenants;
  bool operator==(const Snapshot&) const = default;
};

// The key loop's state.
struct screenState {
  int view = 0;  // 0 "ledger", 1 "sentence", 2 "authority"
  bool finding = false;
  int chosen = 0;
  std::string query;
  std::string input;
  std::vector<std::string> reply;
  bool replyFailed = false;

  // Beyond the first seven: editing, history, paste, reply scrolling and the busy mark.
  std::size_t cursor = std::string::npos;  // byte offset into input; npos: at its end
  std::vector<std::string> history;        // the sentences said in this session, oldest first
  std::size_t recalled = 0;                // the history entry shown; history.size(): none
  std::string stash;                       // what was typed before Up walked the history
  bool pasting = false;                    // between the two marks of a bracketed paste
  int scroll = 0;                          // the first reply line shown
  int replyRows = 4;                       // the rows of the reply box at this size
  bool busy = false;                       // the sentence at the prompt is running
  std::string progress;                    // how far long work has come, while busy
  // The reader, open over the whole of a reply or of a view; the terminal's size as last
  // detected (0: not known, taken as 80 by 26).
  bool reading = false;
  readerState reader;
  int columns = 0;
  int rows = 0;
  std::string killed;    // what control-U, K or W took last, for control-Y
  bool hunting = false;  // control-R: the history searched backwards for hunt
  std::string hunt;
};

}  // namespace vask::tui
