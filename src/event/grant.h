// Grants and revocations: the payloads of "vask.grant" and "vask.revoke" events, and the pure
// rules that say what a grant permits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "event/event.h"
#include "frame/frame.h"

namespace vask::event {

// Grant payload tags.
inline constexpr frame::Tag kGrantSubject = 1;
inline constexpr frame::Tag kGrantScope = 2;
inline constexpr frame::Tag kGrantVerbs = 3;
inline constexpr frame::Tag kGrantCanDelegate = 4;
// Revoke payload tag.
inline constexpr frame::Tag kRevokeTarget = 1;

inline constexpr std::size_t kMaxGrantVerbs = 32;

struct Grant {
  Bytes Subject;                   // Ed25519 public key, 32 bytes
  std::string Scope;               // an address; empty means the whole ledger
  std::vector<std::string> Verbs;  // empty means every verb that is not reserved
  bool CanDelegate = false;
  bool operator==(const Grant&) const = default;

  // Validates and encodes the payload (verbs sorted on a copy).
  Result<Bytes> Encode() const;
  // The scope covers the address and the verb is allowed (never a reserved verb).
  bool Allows(std::string_view address, std::string_view verb) const;
};

struct Revoke {
  frame::ID Target;  // the grant event taken back
  bool operator==(const Revoke&) const = default;

  Result<Bytes> Encode() const;
};

Result<Grant> DecodeGrant(ByteView payload);
Result<Revoke> DecodeRevoke(ByteView payload);

// At least 5 bytes long and beginning with "vask.".
bool IsReserved(std::string_view verb);
// The scope is empty, or equals the address, or the address begins with scope + "/".
bool ScopeCovers(std::string_view scope, std::string_view address);
// Whether inner lies inside outer (an empty outer holds everything; an empty inner is the
// whole ledger and lies inside no non-empty outer).
bool ScopeWithin(std::string_view inner, std::string_view outer);
// Whether every verb that inner allows is allowed by outer.
bool VerbsWithin(const std::vector<std::string>& inner, const std::vector<std::string>& outer);

}  // namespace vask::event
