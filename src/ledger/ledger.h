// The graph of one ledger's events: the verdict on each (pending, accepted, rejected), the
// heads, one total order of the accepted events, causal pasts and the grants in force.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "event/event.h"
#include "event/grant.h"
#include "frame/frame.h"
#include "ledger/set.h"
#include "ledger/table.h"

namespace vask::ledger {

inline const Error errNotGenesis = Error::Sentinel("ledger: not a genesis event");
inline const Error errGenesisRefused = Error::Sentinel("ledger: genesis was not accepted");
// Wrapped as "%w: %s" with the short ID.
inline const Error errRefused = Error::Sentinel("ledger: that name was refused; it never was");
inline const Error errTwoStrings =
    Error::Sentinel("ledger: two different byte strings under one name");

// The verdict of one event. Accepted and rejected are final.
enum class State : std::uint8_t { pending = 0, accepted = 1, rejected = 2 };

// "pending", "accepted" or "rejected"; any value other than 1 or 2 reads "pending".
std::string_view String(State s);

struct Tallies {
  std::size_t accepted = 0;
  std::size_t pending = 0;
  std::size_t rejected = 0;
  bool operator==(const Tallies&) const = default;
};

// Gives the frame bytes of an event by its ID (the carrier's object reader).
using Fetch = std::function<Result<Bytes>(const frame::ID&)>;

// Frames read ahead into memory that never moves: `find` gives an event's frame there (nullopt
// when it is not there), bytes whose SHA-256 the reader worked out and found to be the ID
// asked for, so that it is not worked out again. A ledger loaded from them keeps each such
// frame where it lies, and `owner` with it, so that a large ledger's frames are never held
// twice.
struct Held {
  std::function<std::optional<ByteView>(const frame::ID&)> find;
  std::shared_ptr<const void> owner;
};

class Ledger {
 public:
  Ledger(Ledger&&) = default;
  Ledger& operator=(Ledger&&) = default;
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Starts a ledger from the frame of its genesis.
  static Result<Ledger> New(ByteView genesis);

  // Adds one event and settles everything that waited on it; returns the event's verdict after
  // settling. An error (a frame that does not parse, a refused name, other bytes under a held
  // name) leaves the ledger unchanged and means the event is rejected.
  Result<ledger::State> Add(ByteView raw);

  // The verdict Add would give the event now, without adding it; an error where Add would
  // fail. A writer learns this before storing, so the graph holds only what was stored.
  Result<ledger::State> Judge(ByteView raw) const;

  // Events held: pending and accepted.
  std::size_t Len() const { return tally_.accepted + tally_.pending; }
  // A held event, or nullptr (rejected or never added). The record stays where it is for the
  // life of the ledger; a pending event that is rejected later has it emptied. An accepted
  // event is kept as its frame alone and decoded again on its first Get.
  const event::Signed* Get(const frame::ID& id) const;
  // A held event's record like Get's, but decoded afresh and not kept by the ledger, for a
  // caller that goes over many events once; nullopt where Get gives nullptr.
  std::optional<event::Signed> Peek(const frame::ID& id) const;
  bool Has(const frame::ID& id) const;
  // The verdict; an ID never added reads pending.
  ledger::State State(const frame::ID& id) const;
  // Counts over every verdict given, rejected events included.
  Tallies Tally() const { return tally_; }
  Bytes Root() const { return root_; }
  frame::ID Genesis() const { return genesis_; }

  // The accepted events, ascending by ID.
  std::vector<frame::ID> Accepted() const;
  // The accepted events without an accepted child, ascending by ID. Never empty.
  std::vector<frame::ID> Heads() const;
  // Every accepted event once, parents before children; among events whose parents are all
  // placed, the smallest ID comes first.
  std::vector<frame::ID> Order() const;
  // The accepted events that are the given heads or their ancestors, in Order's order.
  // Heads that are not accepted are ignored.
  std::vector<frame::ID> CausalPast(std::span<const frame::ID> heads) const;
  // The grants in force at the given heads (the current Heads when none are given): granted
  // on some head's past and revoked on none, ascending by ID.
  std::vector<frame::ID> ActiveGrants(std::span<const frame::ID> heads = {}) const;

  // The number of distinct grants and revoked sets stored (shared between events), and of the
  // IDs they hold in all.
  std::size_t SetCount() const { return pool_.size(); }
  std::size_t SetEntries() const { return pool_.entries(); }

 private:
  friend Result<Ledger> Load(ByteView genesis, const Fetch& fetch, std::span<const frame::ID> heads,
                             unsigned threads, const Held* held, std::span<const frame::ID> checked,
                             std::vector<frame::ID>* absent);

  // What the ledger keeps of an ID beside its place in the graph (ids_, states_ and the edge
  // arrays hold that, flat and compact, so that walks over the graph touch little memory).
  // An ID is known when it was added, or when a held event names it as a parent.
  struct node {
    bool recorded = false;                      // added and parsed: it has a verdict
    bool present = false;                       // held: pending or accepted
    std::uint16_t size = 0;                     // of the frame at raw
    const std::uint8_t* raw = nullptr;          // the held event's frame, in frames_
    event::Signed* held = nullptr;              // its decoded record in records_, if made
    idset grants;                               // accepted only: grant events in the causal past
    idset revoked;                              // accepted only: grants revoked in the causal past
    std::shared_ptr<const event::Grant> grant;  // an accepted grant event's decoded payload
  };
  struct verdict {
    ledger::State state = ledger::State::pending;
    idset grants;
    idset revoked;
    std::shared_ptr<const event::Grant> grant;  // an accepted grant event's payload
  };

  Ledger() = default;
  // Room for n more events, ahead of adding many.
  void reserve(std::size_t n);
  // Add, for an event already parsed and verified. Its frame is copied into the ledger's own
  // blocks, unless `frame` gives where the same bytes already lie for as long as the ledger
  // keeps what it holds in held_.
  Result<ledger::State> addParsed(event::Signed s, const std::uint8_t* frame = nullptr);
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::uint32_t intern(const frame::ID& id);
  std::uint32_t indexOf(const frame::ID& id) const;  // kNone when unknown
  std::span<const std::uint32_t> parentsOf(std::uint32_t i) const {
    return {parentPool_.data() + parentAt_[i], parentCount_[i]};
  }
  template <class F>
  void eachChild(std::uint32_t i, F f) const {
    for (std::uint32_t l = childHead_[i]; l != kNone; l = links_[l].next) f(links_[l].child);
  }
  void settle(std::uint32_t start);
  // The decoded record of a held event, made from its frame the first time it is asked for.
  const event::Signed* record(std::uint32_t i) const;
  ByteView frameOf(const node& n) const { return {n.raw, n.size}; }
  const std::uint8_t* keep(ByteView raw);
  verdict evaluate(std::uint32_t i) const;
  // The verdict of the event with this ID and these parents, from the parents' verdicts.
  verdict judge(const event::Event& e, const frame::ID& id,
                std::span<const std::uint32_t> parents) const;
  // The authority step and the effect of the verb on the gathered sets (authority.cpp).
  verdict authority(const event::Event& e, const frame::ID& id, idset grants, idset revoked) const;
  // Order over every accepted event, or over the accepted events listed in `members` and
  // marked in `in`, a set that holds the parents of each of its events.
  std::vector<frame::ID> order(const std::vector<std::uint32_t>* members,
                               const std::vector<bool>* in) const;

  frame::ID genesis_;
  Bytes root_;
  idindex ids_;  // each known ID, numbered in order of first sight
  std::vector<ledger::State> states_;
  // Parents: parentCount_[i] indices from parentPool_[parentAt_[i]], in the event's (ascending)
  // order. Children: a list through links_ from childHead_[i] to childTail_[i], the events
  // naming it in order of arrival.
  struct link {
    std::uint32_t child;
    std::uint32_t next;
  };
  std::vector<std::uint32_t> parentAt_;
  std::vector<std::uint8_t> parentCount_;
  std::vector<std::uint32_t> parentPool_;
  std::vector<std::uint32_t> childHead_;
  std::vector<std::uint32_t> childTail_;
  std::vector<link> links_;
  // Decoded records: every pending event and every grant from its arrival, any other accepted
  // event from its first Get. A rejected one's record is emptied.
  mutable std::vector<node> nodes_;
  mutable std::deque<event::Signed> records_;
  // The frames of the held events, packed into large blocks that never move.
  std::vector<std::unique_ptr<std::uint8_t[]>> frames_;
  std::uint8_t* frameNext_ = nullptr;
  std::size_t frameRoom_ = 0;
  // Memory read ahead where some held events' frames lie (Load).
  std::vector<std::shared_ptr<const void>> held_;
  interner pool_;
  Tallies tally_;
  std::set<frame::ID> heads_;         // accepted events without an accepted child
  std::vector<std::uint32_t> queue_;  // settle's work queue, kept to reuse its storage
};

// Rebuilds a ledger from a store: walks back from the heads to the genesis, then adds the
// events oldest first. Signatures are checked on `threads` threads (0: VerifyThreads()) while
// the walk reads; the verdicts, the order of adding and the errors do not depend on the number.
// Each frame is taken from `held` when it is there, else from `fetch`. An event whose ID is
// among `checked` (ascending: IDs whose frame, rules and signature passed before, as a proved
// record says) is decoded and checked in every other way, but its signature is not verified,
// and it is never remembered as verified in this process (event::Remember): whatever reads it
// again elsewhere checks its signature. When `absent` is given, an event that `fetch` reports
// as errAbsent is not an error: its ID goes there and the walk goes on, and whatever descends
// from it stays pending.
Result<Ledger> Load(ByteView genesis, const Fetch& fetch, std::span<const frame::ID> heads,
                    unsigned threads = 0, const Held* held = nullptr,
                    std::span<const frame::ID> checked = {},
                    std::vector<frame::ID>* absent = nullptr);

// What a Fetch gives for an event that is not stored (as opposed to one that is damaged).
inline const Error errAbsent = Error::Sentinel("ledger: not stored here");

// The hardware threads, at least 1 and at most 16.
unsigned VerifyThreads();

}  // namespace vask::ledger
