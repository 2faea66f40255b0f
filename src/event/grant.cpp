/*
 * Encodes and decodes the payloads of grant and revoke events as frame field lists, and gives the
 * pure scope and verb rules that say what a grant permits and whether one grant lies inside
 * another. Grant::Encode sorts the verbs on a copy and writes each as a length byte followed by
 * its bytes. DecodeGrant demands that order back, strictly ascending, so a grant has one encoding.
 * Scopes match on whole "/"-separated components, never on a bare byte prefix.
 */
#include "event/grant.h"

#include <algorithm>

#include "base/format.h"

namespace vask::event {

// "vask" alone (4 bytes) is not reserved, while "vask.merge" is.
bool IsReserved(std::string_view verb) {
  return verb.size() >= kReservedPrefix.size() && verb.starts_with(kReservedPrefix);
}

// The byte after the scope must be "/": scope "a/b" covers "a/b" and "a/b/c" but not "a/bc".
bool ScopeCovers(std::string_view scope, std::string_view address) {
  if (scope.empty() || address == scope) return true;
  return address.size() > scope.size() && address.starts_with(scope) &&
         address[scope.size()] == '/';
}

// An empty inner is the whole ledger, which only an empty outer holds. Otherwise outer must cover
// inner: "a/b" lies within "a", and "a" does not lie within "a/b".
bool ScopeWithin(std::string_view inner, std::string_view outer) {
  if (outer.empty()) return true;
  if (inner.empty()) return false;
  return ScopeCovers(outer, inner);
}

// An empty list means every non-reserved verb. So under an empty outer, inner fits only if it
// names no reserved verb, and an empty inner fits only under an empty outer.
bool VerbsWithin(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  if (outer.empty()) {
    return std::none_of(inner.begin(), inner.end(),
                        [](const std::string& v) { return IsReserved(v); });
  }
  if (inner.empty()) return false;
  return std::all_of(inner.begin(), inner.end(), [&](const std::string& v) {
    return std::find(outer.begin(), outer.end(), v) != outer.end();
  });
}

// Reserved verbs are refused here whatever the list holds; an empty list allows every other verb.
bool Grant::Allows(std::string_view address, std::string_view verb) const {
  if (!ScopeCovers(Scope, address) || IsReserved(verb)) return false;
  return Verbs.empty() || std::find(Verbs.begin(), Verbs.end(), verb) != Verbs.end();
}

// An empty scope is never validated or written: its field is left out, which DecodeGrant reads
// back as the whole ledger.
Result<Bytes> Grant::Encode() const {
  if (Subject.size() != kKeySize) return Fail(Wrap("%w: subject key size", errBadShape));
  if (!Scope.empty()) VASK_CHECK(ValidAddress(Scope));
  frame::Fields fields;
  fields.push_back({kGrantSubject, Subject});
  if (!Scope.empty()) fields.push_back({kGrantScope, ToBytes(Scope)});
  if (!Verbs.empty()) {
    // Sorting puts duplicates side by side, so the neighbour check below catches them.
    std::vector<std::string> sorted = Verbs;
    std::sort(sorted.begin(), sorted.end());
    Bytes list;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      const std::string& v = sorted[i];
      VASK_CHECK(ValidVerb(v));
      if (IsReserved(v)) return Fail(Wrap("%w: reserved verb in grant list (%s)", errBadShape, v));
      if (i > 0 && v == sorted[i - 1]) {
        return Fail(Wrap("%w: duplicate verb in grant", errBadShape));
      }
      // One length byte per verb; ValidVerb keeps a verb within 64 bytes, so the length fits.
      list.push_back(static_cast<std::uint8_t>(v.size()));
      list.insert(list.end(), v.begin(), v.end());
    }
    fields.push_back({kGrantVerbs, std::move(list)});
  }
  // 0x01 is the only value DecodeGrant accepts for this field; false is written as no field.
  if (CanDelegate) fields.push_back({kGrantCanDelegate, Bytes{0x01}});
  return frame::EncodeFields(fields);
}

// DecodeFields already refuses repeated or out-of-order tags, so each case below runs at most
// once.
Result<Grant> DecodeGrant(ByteView payload) {
  VASK_TRY(frame::Fields fields, frame::DecodeFields(payload));
  Grant g;
  bool subject = false;
  for (frame::Field& fd : fields) {
    ByteView v = fd.value;
    switch (fd.tag) {
      case kGrantSubject:
        if (v.size() != kKeySize) return Fail(Wrap("%w: subject key size", errBadShape));
        g.Subject = std::move(fd.value);
        subject = true;
        break;
      case kGrantScope: {
        std::string_view scope(reinterpret_cast<const char*>(v.data()), v.size());
        VASK_CHECK(ValidAddress(scope));
        g.Scope.assign(scope);
        break;
      }
      case kGrantVerbs: {
        std::size_t pos = 0;
        while (pos < v.size()) {
          std::size_t n = v[pos];
          // pos < v.size() keeps the subtraction from wrapping. For a 4-byte list at pos 0, n = 3
          // fits exactly (3 <= 3) and n = 4 is truncated.
          if (n == 0 || n > v.size() - pos - 1) {
            return Fail(Wrap("%w: truncated verb list", errBadShape));
          }
          std::string_view verb(reinterpret_cast<const char*>(v.data()) + pos + 1, n);
          pos += 1 + n;
          VASK_CHECK(ValidVerb(verb));
          // A strict less-than against the last verb refuses both disorder and duplicates,
          // matching what Encode writes.
          if (!g.Verbs.empty() && !(g.Verbs.back() < verb)) {
            return Fail(Wrap("%w: verbs not ordered and distinct", errBadShape));
          }
          // A 33rd verb is refused after its own checks, so a bad one is named as such.
          if (g.Verbs.size() == kMaxGrantVerbs) {
            return Fail(Wrap("%w: too many verbs in grant", errBadShape));
          }
          g.Verbs.emplace_back(verb);
        }
        break;
      }
      case kGrantCanDelegate:
        if (v.size() != 1 || v[0] != 0x01) {
          return Fail(Wrap("%w: can-delegate is 0x01 or absent", errBadShape));
        }
        g.CanDelegate = true;
        break;
      default:
        return Fail(Wrap("%w in grant (tag=%d)", errUnknownField, fd.tag));
    }
  }
  // Only the subject is required; scope, verbs and the delegation flag may be absent.
  if (!subject) return Fail(Wrap("%w: grant without a subject", errBadShape));
  return g;
}

// The zero ID is not refused here, but DecodeRevoke refuses it.
Result<Bytes> Revoke::Encode() const {
  return frame::EncodeFields({{kRevokeTarget, Bytes(Target.b.begin(), Target.b.end())}});
}

Result<Revoke> DecodeRevoke(ByteView payload) {
  VASK_TRY(frame::Fields fields, frame::DecodeFields(payload));
  Revoke r;
  bool target = false;
  for (const frame::Field& fd : fields) {
    if (fd.tag != kRevokeTarget)
      return Fail(Wrap("%w in revoke (tag=%d)", errUnknownField, fd.tag));
    if (fd.value.size() != 32) return Fail(Wrap("%w: revoke target size", errBadShape));
    std::copy_n(fd.value.begin(), 32, r.Target.b.begin());
    target = true;
  }
  // An empty payload gives no fields and so no target.
  if (!target || r.Target.IsZero()) return Fail(Wrap("%w: revoke without a target", errBadShape));
  return r;
}

}  // namespace vask::event
