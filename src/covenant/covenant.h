// Covenants: shares that open the whole ledger, a scope or one room to a reader's key, and
// unshares that withdraw them; which covenants are alive at a set of heads, and whether a
// covenant discloses an event.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "frame/frame.h"
#include "ledger/ledger.h"

namespace vask::covenant {

// Every payload error wraps this one.
inline const Error errBadPayload = Error::Sentinel("covenant: bad payload");
inline const Error errScopeAndRoom = Error::Wrapped(
    "covenant: bad payload: a covenant names a scope or one room, never both", errBadPayload);
inline const Error errRoomZero =
    Error::Wrapped("covenant: bad payload: a room that names no event", errBadPayload);

// Share payload tags.
inline constexpr frame::Tag kShareSubject = 1;
inline constexpr frame::Tag kShareScope = 2;
inline constexpr frame::Tag kShareSealTo = 3;
inline constexpr frame::Tag kShareRoom = 4;
// Unshare payload tag.
inline constexpr frame::Tag kUnshareTarget = 1;

// The address and verbs of share and unshare events.
inline constexpr std::string_view kPeerAddress = "peer";
inline constexpr std::string_view kVerbShare = "peer.share";
inline constexpr std::string_view kVerbUnshare = "peer.unshare";

// What a covenant opens: a scope, one room, or (neither) the whole ledger.
struct Reach {
  std::string Scope;
  frame::ID Room;
  bool operator==(const Reach&) const = default;

  // A reach may not name both a scope and a room; a scope must be a valid address.
  Status Check() const;
  bool IsRoom() const { return !Room.IsZero(); }
  // False for a room; otherwise the scope rule.
  bool CoversAddress(std::string_view address) const;
  // For a room, whether the ID is the room; otherwise CoversAddress.
  bool Covers(const frame::ID& id, std::string_view address) const;
};

struct Share {
  Bytes Subject;  // the reader's Ed25519 public key, 32 bytes
  std::string Scope;
  Bytes SealTo;  // empty or 32 bytes
  frame::ID Room;
  bool operator==(const Share&) const = default;

  ::vask::covenant::Reach Reach() const { return {Scope, Room}; }
  // Checks the share, then encodes it.
  Result<Bytes> Encode() const;
};

struct Unshare {
  frame::ID Target;  // the share event withdrawn; never zero
  bool operator==(const Unshare&) const = default;

  Result<Bytes> Encode() const;
};

// A live share.
struct Covenant {
  frame::ID ID;  // the share event
  Bytes Subject;
  std::string Scope;
  Bytes SealTo;
  frame::ID Room;
  bool operator==(const Covenant&) const = default;

  ::vask::covenant::Reach Reach() const { return {Scope, Room}; }
  // The subject equals the key byte for byte.
  bool For(ByteView key) const;
};

Result<Share> DecodeShare(ByteView payload);
Result<Unshare> DecodeUnshare(ByteView payload);

// The scope rule: an empty scope covers everything; S covers S and what begins with S + "/".
bool Covers(std::string_view scope, std::string_view address);

// The live covenants at the heads (the ledger's current heads when none are given): shares
// and unshares at "peer" by the root key in the accepted causal past, shares in the order
// met, those withdrawn anywhere in that past left out. Payloads that do not decode are passed
// over.
std::vector<Covenant> ActiveAt(const ledger::Ledger& l, std::span<const frame::ID> heads = {});

// The first covenant for the subject that covers the event, and true; or a zero covenant and
// false.
std::pair<Covenant, bool> DisclosesEvent(const std::vector<Covenant>& covenants, ByteView subject,
                                         const frame::ID& id, std::string_view address);

}  // namespace vask::covenant
