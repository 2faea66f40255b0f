// Shared records for the screen's tests: a snapshot of a small ledger and helpers to look at lines.
#pragma once

#include <string>
#include <vector>

#include "tui/render.h"
#include "tui/snapshot.h"

namespace vask::tui::testing {

inline EventItem Event(std::string id, std::string verb, std::string address, std::string payload,
                       std::string parent, std::string authority = "the ledger's own owner") {
  return EventItem{std::move(id),      "accepted",        std::move(verb),     std::move(address),
                   std::move(payload), std::move(parent), std::move(authority)};
}

// A warm, verified ledger of five events with a waiting draft, one grant and one covenant.
inline Snapshot Ledger() {
  Snapshot s;
  s.Vault = "/home/ana/Vask";
  s.LedgerName = "diary";
  s.Anchor = "3f9a0c12";
  s.Head = "b7e41d09";
  s.Heads = 1;
  s.Custody = "warm";
  s.Reserved = "500M";
  s.Used = "1.2M";
  s.Verified = true;
  s.Accepted = 5;
  s.Pending = 1;
  s.Rejected = 0;
  s.Events = {
      Event("b7e41d09", "note", "notes/today", "hello, world", "e02d5f44"),
      Event("e02d5f44", "content.put", "photos/sea", "sea.jpg, 2.1M", "5c2e8a71", "5c2e8a71"),
      Event("5c2e8a71", "vask.grant", "vask/grants", "grant to 9d8c7b6a… at notes", "a41b9e3c"),
      Event("a41b9e3c", "note", "notes/first", "the first line", "3f9a0c12"),
      Event("3f9a0c12", "vask.genesis", "vask", "genesis of diary", ""),
  };
  s.Draft = tui::Draft{"write at notes/tomorrow: buy bread",
                       "notes/tomorrow",
                       "note",
                       9,
                       "the ledger's own owner",
                       "b7e41d09"};
  s.Grants = {{"5c2e8a71", "9d8c7b6a…", "notes", "may note"}};
  s.Covenants = {{"77aa1100", "0a1b2c3d…", "(the whole ledger)", "may receive"}};
  return s;
}

inline Snapshot NoLedger() {
  Snapshot s;
  s.Vault = "/home/ana/Vask";
  return s;
}

inline std::vector<std::string> Plains(const std::vector<line>& ls) {
  std::vector<std::string> out;
  for (const line& l : ls) out.push_back(l.plain());
  return out;
}

// The lines as text, one per row, without styles.
inline std::string Screen(const std::vector<line>& ls) {
  std::string out;
  for (const line& l : ls) out += l.plain() + "\n";
  return out;
}

}  // namespace vask::tui::testing
