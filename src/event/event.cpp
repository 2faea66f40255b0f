/*
 * Events are checked, signed, encoded and decoded here, and text, addresses and verbs are
 * validated against a table of refused code points. Sign checks an event and sorts its parents and
 * attestations, then builds the frame fields, signs and seals them, and reparses the result
 * through Parse. Decoding runs in three steps: decode parses the frame, checks that it re-encodes
 * to the same bytes, takes the fields by tag and applies check; Verify checks the signature;
 * Finish turns either failure into an error. Each ID that passes is added to a process-wide set,
 * and bytes with a remembered ID skip the re-encoding, the rule check and the signature.
 */
#include "event/event.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/format.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "event/grant.h"

namespace vask::event {
namespace {

// Inclusive bounds: a code point r is in the range when lo <= r <= hi.
struct Range {
  char32_t lo, hi;
};

// Code points refused in addresses, verbs and oracle names: controls, the replacement
// character, combining marks, zero-width, direction and invisible format characters,
// variation selectors and tag characters. Sorted and disjoint.
constexpr Range kDisallowed[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
    {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8},
    {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x2069}, {0x20D0, 0x20F0},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFFD, 0xFFFD}, {0xE0000, 0xE007F},
};

// Disallowed finds a range by binary search, so each range must have lo <= hi and start after the
// previous one ends; a table edit that breaks this fails the build.
constexpr bool SortedDisjoint() {
  for (std::size_t i = 0; i < std::size(kDisallowed); ++i) {
    if (kDisallowed[i].lo > kDisallowed[i].hi) return false;
    if (i > 0 && kDisallowed[i - 1].hi >= kDisallowed[i].lo) return false;
  }
  return true;
}
static_assert(SortedDisjoint());

// Reads four bytes at pos as a big-endian value; the caller must make sure pos + 4 <= size.
// Example: bytes 00 00 01 02 give 258.
std::uint32_t GetU32(ByteView b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) << 24 | static_cast<std::uint32_t>(b[pos + 1]) << 16 |
         static_cast<std::uint32_t>(b[pos + 2]) << 8 | b[pos + 3];
}

// Writes most significant byte first, the inverse of GetU32.
void PutU32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The text is not checked here; the decoded address and verb go through check unless the bytes are
// remembered.
std::string_view AsText(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Copies the first id.b.size() bytes; every caller checks the slice length first.
frame::ID ToID(ByteView b) {
  frame::ID id;
  std::copy_n(b.begin(), id.b.size(), id.b.begin());
  return id;
}

// Strict order by oracle name, then by claim bytes, so a list that passes the pairwise test in
// DecodeAttest is sorted and has no repeats.
bool AttestLess(const Attestation& a, const Attestation& b) {
  if (int c = a.Oracle.compare(b.Oracle); c != 0) return c < 0;
  return a.Claim < b.Claim;
}

// Decodes the attestation list of a received event (tag 8) by the wire rules only.
Result<std::vector<Attestation>> DecodeAttest(ByteView v) {
  std::vector<Attestation> out;
  std::size_t pos = 0;
  while (pos < v.size()) {
    // Each record is a one-byte name length, the name, a four-byte big-endian claim length and the
    // claim. pos < size here, so the subtraction cannot wrap. Example: size 5, n = 4 passes; pos
    // becomes 5, and only 0 bytes are left for the claim length, so the record is reported as a
    // truncated attestation.
    std::size_t n = v[pos];
    if (n == 0 || n > v.size() - pos - 1) {
      return Fail(Wrap("%w: truncated oracle name", errBadShape));
    }
    std::string_view name = AsText(v.subspan(pos + 1, n));
    pos += 1 + n;
    if (v.size() - pos < 4) return Fail(Wrap("%w: truncated attestation", errBadShape));
    std::size_t c = GetU32(v, pos);
    pos += 4;
    // c is compared with what remains rather than adding it to pos, so a huge claim length cannot
    // overflow. An empty claim is refused, as Normalise refuses it.
    if (c == 0 || c > v.size() - pos) return Fail(Wrap("%w: truncated claim", errBadShape));
    ByteView claim = v.subspan(pos, c);
    pos += c;
    // A ninth record is refused once it is read whole: a truncated one is reported as such.
    if (out.size() == kMaxAttest) return Fail(Wrap("%w: too many attestations", errBadShape));
    out.push_back(Attestation{std::string(name), Bytes(claim.begin(), claim.end())});
  }
  // The order is checked, not restored, so a received list out of order or with repeats is
  // refused.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (!AttestLess(out[i - 1], out[i])) {
      return Fail(Wrap("%w: attestations not ordered and distinct", errBadShape));
    }
  }
  return out;
}

// Each name length is written as one byte; Sign calls this only after Normalise has limited name
// lengths.
Bytes EncodeAttest(const std::vector<Attestation>& list) {
  Bytes out;
  for (const Attestation& a : list) {
    out.push_back(static_cast<std::uint8_t>(a.Oracle.size()));
    out.insert(out.end(), a.Oracle.begin(), a.Oracle.end());
    PutU32(out, static_cast<std::uint32_t>(a.Claim.size()));
    out.insert(out.end(), a.Claim.begin(), a.Claim.end());
  }
  return out;
}

// Sorted copies of the parents and attestations, with the signing-time limits.
Status Normalise(Event& e) {
  // Sorting puts equal IDs next to each other, so adjacent_find finds any duplicate. Example: {B,
  // A, B} sorts to {A, B, B}, and the two Bs are found.
  if (e.Parents.size() > kMaxParents) {
    return Fail(Wrap("%w: too many parents (%d)", errBadShape, e.Parents.size()));
  }
  std::sort(e.Parents.begin(), e.Parents.end());
  if (std::adjacent_find(e.Parents.begin(), e.Parents.end()) != e.Parents.end()) {
    return Fail(Wrap("%w: duplicate parent", errBadShape));
  }
  if (e.Attest.size() > kMaxAttest) {
    return Fail(Wrap("%w: too many attestations (%d)", errBadShape, e.Attest.size()));
  }
  for (const Attestation& a : e.Attest) {
    if (a.Oracle.empty() || a.Oracle.size() > kMaxOracleName) {
      return Fail(Wrap("%w: oracle name length (%d)", errBadShape, a.Oracle.size()));
    }
    VASK_CHECK(ValidText(a.Oracle));
    if (a.Claim.empty() || a.Claim.size() > kMaxClaim) {
      return Fail(Wrap("%w: claim size (%d)", errBadShape, a.Claim.size()));
    }
  }
  // Equal attestations are adjacent after sorting by AttestLess, so one pass with == finds any
  // duplicate.
  std::sort(e.Attest.begin(), e.Attest.end(), AttestLess);
  for (std::size_t i = 1; i < e.Attest.size(); ++i) {
    if (e.Attest[i - 1] == e.Attest[i]) return Fail(Wrap("%w: duplicate attestation", errBadShape));
  }
  return {};
}

}  // namespace

// Printable ASCII is allowed without a search. upper_bound gives the first range with lo > r, so
// only the range before it can hold r. Example: for 0x200C that is {0x200B, 0x200F}, which holds
// it, so the code point is refused; 0x2010 lies above hi and is allowed.
bool Disallowed(char32_t r) {
  if (r >= 0x20 && r < 0x7F) return false;
  auto it = std::upper_bound(std::begin(kDisallowed), std::end(kDisallowed), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kDisallowed)) return false;
  --it;
  return r <= it->hi;
}

// UTF-8 is validated first, so DecodeRune only meets well-formed sequences, and n is the byte
// length of each one. Control bytes below 0x20 and 0x7F skip the ASCII shortcut and are refused
// through Disallowed.
Status ValidText(std::string_view text) {
  if (!ValidUTF8(text)) return Fail(Wrap("%w: invalid UTF-8", errBadName));
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    std::size_t n;
    char32_t r = DecodeRune(text, i, n);
    if (Disallowed(r)) {
      return Fail(Wrap("%w: disallowed rune U+%04X", errBadName, static_cast<std::uint32_t>(r)));
    }
    i += n;
  }
  return {};
}

// An address is made of components split by '/'. A leading, trailing or doubled slash gives an
// empty component and is refused. Example: "a//b" yields "a", "" and "b", and fails on the second.
Status ValidAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxAddress) {
    return Fail(Wrap("%w: address length (%d)", errBadName, address.size()));
  }
  VASK_CHECK(ValidText(address));
  std::size_t start = 0;
  while (true) {
    std::size_t end = address.find('/', start);
    std::string_view c =
        address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c.empty()) return Fail(Wrap("%w: empty address component", errBadName));
    if (c.size() > kMaxComponent) {
      return Fail(Wrap("%w: address component too long (%d)", errBadName, c.size()));
    }
    if (c == "." || c == "..") return Fail(Wrap("%w: address component %q", errBadName, c));
    if (c.front() == ' ' || c.back() == ' ') {
      return Fail(Wrap("%w: leading or trailing space in address component", errBadName));
    }
    // The last component has no slash after it; otherwise the scan resumes just past the slash.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

bool IsKnownReserved(std::string_view verb) {
  return verb == kVerbGenesis || verb == kVerbGrant || verb == kVerbRevoke || verb == kVerbMerge;
}

// A verb that IsReserved accepts but that is not one of the four verbs known here is refused.
Status ValidVerb(std::string_view verb) {
  if (verb.empty() || verb.size() > kMaxVerb) {
    return Fail(Wrap("%w: verb length (%d)", errBadName, verb.size()));
  }
  VASK_CHECK(ValidText(verb));
  if (verb.find('/') != std::string_view::npos) return Fail(Wrap("%w: \"/\" in verb", errBadName));
  if (IsReserved(verb) && !IsKnownReserved(verb)) {
    return Fail(Wrap("%w: unknown reserved verb %q", errBadName, verb));
  }
  return {};
}

// For an event that passed check, a missing carrier and the genesis verb always occur together.
bool Signed::IsGenesis() const { return !Event.Carrier && Event.Verb == kVerbGenesis; }

// These rules run at signing and when new bytes are decoded. Reserved verbs may only be used at
// the core address, and no other verb may use an address under it. An event with a carrier must
// have parents and may not be genesis. Genesis has no carrier, authority or parents. A merge needs
// at least two parents and no payload, and the payload of a grant or revoke must decode.
Status check(const Event& e) {
  if (e.Author.size() != kKeySize) {
    return Fail(Wrap("%w: author key size (%d)", errBadShape, e.Author.size()));
  }
  VASK_CHECK(ValidAddress(e.Address));
  VASK_CHECK(ValidVerb(e.Verb));
  if (e.Payload.size() > kMaxPayload) {
    return Fail(Wrap("%w: payload over limit (%d)", errBadShape, e.Payload.size()));
  }
  if (IsReserved(e.Verb)) {
    if (e.Address != kCoreAddress) {
      return Fail(Wrap("%w: reserved verb must sit at address %q", errBadShape, kCoreAddress));
    }
  } else if (ScopeCovers(kCoreAddress, e.Address)) {
    return Fail(Wrap("%w: address %q is core territory", errBadShape, kCoreAddress));
  }
  if (e.Carrier) {
    if (e.Verb == kVerbGenesis) {
      return Fail(Wrap("%w: a second genesis is not allowed", errBadShape));
    }
    if (e.Parents.empty()) {
      return Fail(Wrap("%w: a non-genesis event must have parents", errBadShape));
    }
  } else {
    if (e.Verb != kVerbGenesis) {
      return Fail(Wrap("%w: an event without a carrier must be genesis", errBadShape));
    }
    if (e.Authority) return Fail(Wrap("%w: genesis takes no external authority", errBadShape));
    if (!e.Parents.empty()) return Fail(Wrap("%w: genesis has no parents", errBadShape));
  }
  if (e.Verb == kVerbMerge) {
    if (e.Parents.size() < 2) {
      return Fail(Wrap("%w: merge with fewer than two parents", errBadShape));
    }
    if (!e.Payload.empty()) return Fail(Wrap("%w: merge carries no payload", errBadShape));
  } else if (e.Verb == kVerbGrant) {
    VASK_CHECK(DecodeGrant(e.Payload));
  } else if (e.Verb == kVerbRevoke) {
    VASK_CHECK(DecodeRevoke(e.Payload));
  }
  return {};
}

Result<Fresh> NewFresh() {
  Fresh f;
  VASK_CHECK(crypto::RandomFill(f));
  return f;
}

// Rules are checked before Normalise sorts the copy, and the caller's event is left unchanged.
// Fields that are empty or absent are left out, and decode leaves those members empty, so the
// result matches after reparsing.
Result<Signed> Sign(const Event& in, const crypto::Secret& privateKey) {
  if (privateKey.size() != kPrivateKeySize) {
    return Fail(Wrap("%w: private key size", errBadShape));
  }
  // The public key is taken from the last kKeySize bytes of the private key.
  ByteView pub(privateKey.data() + (kPrivateKeySize - kKeySize), kKeySize);
  Event e = in;
  if (e.Author.empty()) {
    e.Author.assign(pub.begin(), pub.end());
  } else if (!std::equal(e.Author.begin(), e.Author.end(), pub.begin(), pub.end())) {
    return Fail(Wrap("%w: private key does not match author", errBadShape));
  }
  VASK_CHECK(check(e));
  VASK_CHECK(Normalise(e));

  frame::Fields fields;
  fields.reserve(9);
  if (e.Carrier) fields.push_back({kTagCarrier, Bytes(e.Carrier->b.begin(), e.Carrier->b.end())});
  fields.push_back({kTagAuthor, e.Author});
  if (e.Authority) {
    fields.push_back({kTagAuthority, Bytes(e.Authority->b.begin(), e.Authority->b.end())});
  }
  if (!e.Parents.empty()) {
    Bytes parents;
    parents.reserve(e.Parents.size() * 32);
    for (const frame::ID& p : e.Parents) parents.insert(parents.end(), p.b.begin(), p.b.end());
    fields.push_back({kTagParents, std::move(parents)});
  }
  fields.push_back({kTagAddress, ToBytes(e.Address)});
  fields.push_back({kTagVerb, ToBytes(e.Verb)});
  if (!e.Payload.empty()) fields.push_back({kTagPayload, e.Payload});
  if (!e.Attest.empty()) fields.push_back({kTagAttest, EncodeAttest(e.Attest)});
  fields.push_back({kTagFresh, Bytes(e.Fresh.begin(), e.Fresh.end())});

  VASK_TRY(Bytes region, frame::Build(frame::kKindEvent, fields));
  VASK_TRY(crypto::Signature sig, crypto::Sign(privateKey, region));
  VASK_TRY(Bytes raw, frame::Seal(region, sig));
  // Reparsing gives the signed event its ID and raw bytes through the same checks that received
  // bytes pass, and Finish remembers the ID.
  return Parse(raw);
}

namespace {

// IDs of frames whose signature verified in this process. An ID is the SHA-256 of the whole
// frame, signature included, computed here from the bytes: the same ID means the same bytes,
// so their signature need not be checked again.
struct verifiedSet {
  // Guards ids, which any thread may read or change.
  std::mutex mu;
  std::unordered_set<frame::ID> ids;
};

verifiedSet& verified() {
  static verifiedSet* v = new verifiedSet;  // never destroyed: used up to the very exit
  return *v;
}

}  // namespace

bool Remembered(const frame::ID& id) {
  verifiedSet& v = verified();
  std::lock_guard lock(v.mu);
  return v.ids.contains(id);
}

void Remember(const frame::ID& id) {
  verifiedSet& v = verified();
  std::lock_guard lock(v.mu);
  v.ids.insert(id);
}

// After this, every decode re-encodes, checks and verifies again.
void ForgetVerified() {
  verifiedSet& v = verified();
  std::lock_guard lock(v.mu);
  v.ids = {};
}

// Any nonzero freshness byte is refused; otherwise random freshness is drawn, so each call signs a
// distinct frame.
Result<Signed> SignFresh(const Event& in, const crypto::Secret& privateKey) {
  if (std::any_of(in.Fresh.begin(), in.Fresh.end(), [](std::uint8_t b) { return b != 0; })) {
    return Fail(
        Wrap("%w: this event already carries freshness; SignFresh is for a new act", errBadShape));
  }
  auto fresh = NewFresh();
  if (!fresh) return Failf("event: no freshness available: %w", fresh.error());
  Event e = in;
  e.Fresh = *fresh;
  return Sign(e, privateKey);
}

namespace {

// Decode; `hashed` is the ID worked out from these very bytes, when the caller has it, and
// `known` says that it is remembered.
Result<Unchecked> decode(ByteView data, const frame::ID* hashed, bool known) {
  VASK_TRY(frame::Frame f, frame::Parse(data, hashed));

  // Bytes remembered passed every check of this function before, the canonical form and the
  // event's rules included; those two are not worked out again.
  const bool remembered = known || Remembered(f.id);
  // The canonical form is computed before the field values are moved out of the frame; a
  // difference is reported after the signature check.
  bool canonical = remembered;
  // A failed Reencode counts as non-canonical, just like different bytes.
  if (!remembered) {
    auto again = f.Reencode();
    canonical = again && *again == f.raw;
  }

  Unchecked u;
  u.canonical = canonical;
  u.remembered = remembered;
  Signed& s = u.s;
  Event& e = s.Event;
  bool author = false, address = false, verb = false, fresh = false;
  for (frame::Field& fd : f.fields) {
    ByteView v = fd.value;
    switch (fd.tag) {
      case kTagCarrier:
        if (v.size() != 32) return Fail(Wrap("%w: carrier size", errBadShape));
        e.Carrier = ToID(v);
        break;
      case kTagAuthor:
        if (v.size() != kKeySize) return Fail(Wrap("%w: author key size", errBadShape));
        e.Author = std::move(fd.value);
        author = true;
        break;
      case kTagAuthority:
        if (v.size() != 32) return Fail(Wrap("%w: authority size", errBadShape));
        e.Authority = ToID(v);
        break;
      case kTagParents: {
        if (v.size() % 32 != 0) return Fail(Wrap("%w: parents length", errBadShape));
        std::size_t n = v.size() / 32;
        // An empty parents field is refused because Sign leaves the field out when there are no
        // parents. The comparison needs each ID to be strictly greater than the previous one,
        // which is the sorted, distinct form that Normalise produces.
        if (n < 1 || n > kMaxParents) return Fail(Wrap("%w: parent count (%d)", errBadShape, n));
        e.Parents.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          frame::ID id = ToID(v.subspan(i * 32, 32));
          if (i > 0 && !(e.Parents.back() < id)) {
            return Fail(Wrap("%w: parents not ascending and distinct", errBadShape));
          }
          e.Parents.push_back(id);
        }
        break;
      }
      case kTagAddress:
        e.Address.assign(AsText(v));
        address = true;
        break;
      case kTagVerb:
        e.Verb.assign(AsText(v));
        verb = true;
        break;
      case kTagPayload:
        e.Payload = std::move(fd.value);
        break;
      case kTagAttest: {
        VASK_TRY(e.Attest, DecodeAttest(v));
        break;
      }
      case kTagFresh:
        if (v.size() != kFreshSize) {
          return Fail(
              Wrap("%w: freshness is %d bytes, want %d", errBadShape, v.size(), kFreshSize));
        }
        std::copy_n(v.begin(), kFreshSize, e.Fresh.begin());
        fresh = true;
        break;
      // Any tag not handled above rejects the whole frame.
      default:
        return Fail(Wrap("%w (tag=%d)", errUnknownField, fd.tag));
    }
  }
  if (!fresh) return Fail(Wrap("%w: no freshness", errBadShape));
  if (!author || !address || !verb) return Fail(Wrap("%w: required field missing", errBadShape));
  // Remembered bytes have already passed these rules, so they are not checked again.
  if (!remembered) VASK_CHECK(check(e));
  s.ID = f.id;
  s.Raw = std::move(f.raw);
  return u;
}

}  // namespace

Result<Unchecked> Decode(ByteView data) { return decode(data, nullptr, false); }

Result<Unchecked> Decode(ByteView data, const frame::ID& hashed) {
  return decode(data, &hashed, false);
}

// Nothing is checked again here, neither the encoding, the rules nor the signature, so the caller
// must pass only bytes whose ID was verified before.
Result<Signed> ParseRemembered(ByteView data, const frame::ID& id) {
  VASK_TRY(Unchecked u, decode(data, &id, true));
  return std::move(u.s);
}

// The signature is the last kSigSize bytes of Raw and covers everything before it, the region that
// Sign sealed.
bool Unchecked::Verify() const {
  if (remembered) return true;
  ByteView raw(s.Raw);
  return crypto::Verify(s.Event.Author, raw.first(raw.size() - frame::kSigSize),
                        raw.last(frame::kSigSize));
}

// The signature is judged before the encoding, so a frame with both faults reports errSignature.
// An ID is remembered only after both pass, and a remembered one skips the lock.
Result<Signed> Finish(Unchecked u, bool verified) {
  if (!verified) return Fail(errSignature);
  if (!u.canonical) return Fail(Wrap("%w: non-canonical encoding", errBadShape));
  if (!u.remembered) Remember(u.s.ID);
  return std::move(u.s);
}

// Parse runs Decode, Verify and Finish in that order.
Result<Signed> Parse(ByteView data) {
  VASK_TRY(Unchecked u, Decode(data));
  bool ok = u.Verify();
  return Finish(std::move(u), ok);
}

}  // namespace vask::event
