// Events: the signed record a ledger is made of. Validation, normalisation, signing and the
// parsing of received frames into verified events.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "crypto/secret.h"
#include "frame/frame.h"

namespace vask::event {

// Every failure of the text, address and verb rules wraps errBadName; every other structural
// failure wraps errBadShape.
inline const Error errBadName = Error::Sentinel("event: bad name");
inline const Error errBadShape = Error::Sentinel("event: bad shape");
inline const Error errSignature = Error::Sentinel("event: signature does not verify");
inline const Error errUnknownField = Error::Sentinel("event: unknown field");

// Frame field tags of an event.
inline constexpr frame::Tag kTagCarrier = 1;
inline constexpr frame::Tag kTagAuthor = 2;
inline constexpr frame::Tag kTagAuthority = 3;
inline constexpr frame::Tag kTagParents = 4;
inline constexpr frame::Tag kTagAddress = 5;
inline constexpr frame::Tag kTagVerb = 6;
inline constexpr frame::Tag kTagPayload = 7;
inline constexpr frame::Tag kTagAttest = 8;
inline constexpr frame::Tag kTagFresh = 9;

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kPrivateKeySize = 64;
inline constexpr std::size_t kMaxPayload = 4096;
inline constexpr std::size_t kMaxParents = 16;
inline constexpr std::size_t kMaxAttest = 8;
inline constexpr std::size_t kFreshSize = 4;
inline constexpr std::size_t kMaxAddress = 255;
inline constexpr std::size_t kMaxComponent = 64;
inline constexpr std::size_t kMaxVerb = 64;
inline constexpr std::size_t kMaxOracleName = 32;  // when signing; the wire allows 255
inline constexpr std::size_t kMaxClaim = 256;      // when signing

// The core address; "vask" and everything below "vask/" is core territory.
inline constexpr std::string_view kCoreAddress = "vask";
inline constexpr std::string_view kReservedPrefix = "vask.";
inline constexpr std::string_view kVerbGenesis = "vask.genesis";
inline constexpr std::string_view kVerbGrant = "vask.grant";
inline constexpr std::string_view kVerbRevoke = "vask.revoke";
inline constexpr std::string_view kVerbMerge = "vask.merge";

using Fresh = std::array<std::uint8_t, kFreshSize>;

struct Attestation {
  std::string Oracle;  // the oracle's name
  Bytes Claim;         // what it attests
  bool operator==(const Attestation&) const = default;
};

struct Event {
  std::optional<frame::ID> Carrier;    // the ledger's genesis ID; absent only in the genesis
  Bytes Author;                        // Ed25519 public key, 32 bytes
  std::optional<frame::ID> Authority;  // the grant invoked; absent for the root authority
  std::vector<frame::ID> Parents;      // 1 to 16, none for the genesis
  std::string Address;
  std::string Verb;
  Bytes Payload;                    // up to 4096 bytes; empty means none
  std::vector<Attestation> Attest;  // at most 8
  event::Fresh Fresh{};             // all zero until SignFresh gives it
  bool operator==(const Event&) const = default;
};

// An event whose frame parsed, checked and verified.
struct Signed {
  frame::ID ID;  // SHA-256 of Raw
  Bytes Raw;     // the complete frame, exactly as stored and sent
  event::Event Event;

  // No carrier and the verb "vask.genesis".
  bool IsGenesis() const;
};

// The address rule: 1 to 255 bytes of allowed text, "/"-separated components of 1 to 64
// bytes, none "." or "..", none with a leading or trailing space.
Status ValidAddress(std::string_view address);
// The verb rule: 1 to 64 bytes of allowed text, no "/", and a reserved verb must be known.
Status ValidVerb(std::string_view verb);
// The text rule shared by addresses, verbs and oracle names: valid UTF-8 and no disallowed
// code point (controls, invisible and direction characters, combining marks, variation
// selectors, tags).
Status ValidText(std::string_view text);
// Whether a code point is refused by the text rule.
bool Disallowed(char32_t r);

// Whether the verb is one of the four known reserved verbs.
bool IsKnownReserved(std::string_view verb);

// Validation of an event, used both when signing and when parsing.
Status check(const Event& e);

// Four bytes from the secure random source.
Result<Fresh> NewFresh();

// Validates, normalises (sorted parents and attestations), encodes and signs with the 64-byte
// private key, and returns the parse of the frame it made.
Result<Signed> Sign(const Event& e, const crypto::Secret& privateKey);
// For a new act: the event must carry no freshness yet; it gets new freshness and is signed.
Result<Signed> SignFresh(const Event& e, const crypto::Secret& privateKey);

// Turns received frame bytes into a verified event, or refuses them. A frame whose signature
// verified earlier in this process (the same ID, so the same bytes) is not verified again.
Result<Signed> Parse(ByteView data);

// Parse for bytes that parsed in full earlier in this process, whose ID `id` was computed from
// these same bytes and remembered: the ID is neither worked out nor looked up again.
Result<Signed> ParseRemembered(ByteView data, const frame::ID& id);

// Parse in three steps, so that the signatures of many frames can be checked side by side:
// Decode does every check but the signature's, Verify checks the signature (and may run on any
// thread), Finish gives Parse's result from the two.
struct Unchecked {
  Signed s;
  bool canonical = false;   // the bytes are the one encoding of the event
  bool remembered = false;  // it parsed in full earlier in this process

  // Whether the signature verifies; true without a check when remembered.
  bool Verify() const;
};
Result<Unchecked> Decode(ByteView data);
// Decode for bytes whose SHA-256 the caller worked out from these very bytes: `hashed`, which
// is not worked out again.
Result<Unchecked> Decode(ByteView data, const frame::ID& hashed);
// The signature error, then the non-canonical one, else the event; a verified ID is remembered.
Result<Signed> Finish(Unchecked u, bool verified);

// The IDs of frames that parsed in full (signature, canonical form and rules) in this process.
// Decode skips the signature, the canonical re-encoding and the rules for them.
bool Remembered(const frame::ID& id);
// Only for the ID of a frame that passed every check of Parse.
void Remember(const frame::ID& id);
// Forgets them all, so that every signature is checked again.
void ForgetVerified();

}  // namespace vask::event
