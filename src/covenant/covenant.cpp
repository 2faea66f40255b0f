/*
 * Encodes and decodes share and unshare payloads as tagged frame fields, checks what a covenant
 * reaches, and works out which covenants are live in a ledger. ActiveAt walks the causal past of
 * the heads. It turns share events into covenants and collects the targets of unshare events, then
 * drops every covenant whose share event was withdrawn. DisclosesEvent then picks the first of
 * those covenants that belongs to a subject and covers an event. Share encoding and decoding both
 * run the Reach check, so a payload never carries both a scope and a room.
 */
#include "covenant/covenant.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "event/event.h"
#include "event/grant.h"

namespace vask::covenant {

namespace {

// The subject, seal key, room and unshare target are each checked against this size before use.
constexpr std::size_t kKeySize = 32;

// Callers check the size of v before calling, and only the leading bytes that fit the ID are
// copied.
frame::ID idOf(ByteView v) {
  frame::ID id;
  std::copy_n(v.begin(), id.b.size(), id.b.begin());
  return id;
}

}  // namespace

bool Covers(std::string_view scope, std::string_view address) {
  return event::ScopeCovers(scope, address);
}

Status Reach::Check() const {
  // This is tested before the scope is validated, so a reach naming both reports errScopeAndRoom
  // even when the scope is itself invalid.
  if (!Scope.empty() && IsRoom()) return Fail(errScopeAndRoom);
  // An empty scope needs no check, because it stands for the whole ledger or for a room reach.
  if (!Scope.empty()) VASK_CHECK(event::ValidAddress(Scope));
  return {};
}

bool Reach::CoversAddress(std::string_view address) const {
  // A room reach opens one event, never a range of addresses, so it covers no address.
  if (IsRoom()) return false;
  return covenant::Covers(Scope, address);
}

bool Reach::Covers(const frame::ID& id, std::string_view address) const {
  // For a room only the event's ID counts, and the address is ignored.
  if (IsRoom()) return id == Room;
  return CoversAddress(address);
}

bool Covenant::For(ByteView key) const {
  // The sizes are compared first so that std::equal never reads past Subject; an empty key matches
  // only an empty subject.
  return key.size() == Subject.size() && std::equal(key.begin(), key.end(), Subject.begin());
}

Result<Bytes> Share::Encode() const {
  if (Subject.size() != kKeySize) return Fail(Wrap("%w: subject key size", errBadPayload));
  VASK_CHECK(Reach().Check());
  if (!SealTo.empty() && SealTo.size() != kKeySize) {
    return Fail(Wrap("%w: seal key size", errBadPayload));
  }
  frame::Fields fields;
  // The subject is always written; the optional fields follow only when set, so a share of the
  // whole ledger carries just the subject.
  fields.push_back({kShareSubject, Subject});
  if (!Scope.empty()) fields.push_back({kShareScope, ToBytes(Scope)});
  if (!SealTo.empty()) fields.push_back({kShareSealTo, SealTo});
  // A zero Room means no room, so it is left out rather than written as zero bytes.
  if (!Room.IsZero()) fields.push_back({kShareRoom, Bytes(Room.b.begin(), Room.b.end())});
  return frame::EncodeFields(fields);
}

Result<Share> DecodeShare(ByteView payload) {
  VASK_TRY(frame::Fields fields, frame::DecodeFields(payload));
  Share s;
  bool subject = false;
  // Fields may come in any order. A repeated tag overwrites the earlier value, and any unknown tag
  // fails the whole payload.
  for (frame::Field& fd : fields) {
    ByteView v = fd.value;
    switch (fd.tag) {
      case kShareSubject:
        if (v.size() != kKeySize) return Fail(Wrap("%w: subject key size", errBadPayload));
        s.Subject = std::move(fd.value);
        subject = true;
        break;
      case kShareScope: {
        std::string_view scope(reinterpret_cast<const char*>(v.data()), v.size());
        VASK_CHECK(event::ValidAddress(scope));
        s.Scope.assign(scope);
        break;
      }
      case kShareSealTo:
        if (v.size() != kKeySize) return Fail(Wrap("%w: seal key size", errBadPayload));
        s.SealTo = std::move(fd.value);
        break;
      case kShareRoom:
        if (v.size() != kKeySize) return Fail(Wrap("%w: room size", errBadPayload));
        s.Room = idOf(v);
        // An all-zero room would read back as no room and widen the share to its scope or the
        // whole ledger, so it is refused.
        if (s.Room.IsZero()) return Fail(errRoomZero);
        break;
      default:
        return Fail(Wrap("%w: unknown field (tag=%d)", errBadPayload, fd.tag));
    }
  }
  if (!subject) return Fail(Wrap("%w: share without a subject", errBadPayload));
  // This check runs after every field is read, since scope and room may arrive in either order.
  VASK_CHECK(s.Reach().Check());
  return s;
}

Result<Bytes> Unshare::Encode() const {
  if (Target.IsZero()) return Fail(Wrap("%w: unshare without a target", errBadPayload));
  return frame::EncodeFields({{kUnshareTarget, Bytes(Target.b.begin(), Target.b.end())}});
}

Result<Unshare> DecodeUnshare(ByteView payload) {
  VASK_TRY(frame::Fields fields, frame::DecodeFields(payload));
  Unshare u;
  for (const frame::Field& fd : fields) {
    if (fd.tag != kUnshareTarget) {
      return Fail(Wrap("%w: unknown field (tag=%d)", errBadPayload, fd.tag));
    }
    if (fd.value.size() != kKeySize) return Fail(Wrap("%w: target size", errBadPayload));
    // When there is more than one target field, the last one wins.
    u.Target = idOf(fd.value);
  }
  // This catches a payload with no fields as well as one whose target bytes are all zero.
  if (u.Target.IsZero()) return Fail(Wrap("%w: unshare without a target", errBadPayload));
  return u;
}

std::vector<Covenant> ActiveAt(const ledger::Ledger& l, std::span<const frame::ID> heads) {
  std::vector<frame::ID> current;
  if (heads.empty()) {
    // current holds the ledger's heads so that the span has storage to point into for the rest of
    // the call.
    current = l.Heads();
    heads = current;
  }
  const Bytes root = l.Root();
  std::vector<Covenant> met;
  std::unordered_set<frame::ID> withdrawn;
  // Shares and unshares are gathered in one pass, so an unshare withdraws its target wherever
  // either sits in the walk.
  for (const frame::ID& id : l.CausalPast(heads)) {
    const event::Signed* s = l.Get(id);
    if (s == nullptr) continue;
    const event::Event& e = s->Event;
    // Only events at the peer address authored by the ledger root count; shares by any other
    // author are ignored.
    if (e.Address != kPeerAddress || e.Author != root) continue;
    if (e.Verb == kVerbShare) {
      auto sh = DecodeShare(e.Payload);
      if (!sh) continue;
      met.push_back(Covenant{id, std::move(sh->Subject), std::move(sh->Scope),
                             std::move(sh->SealTo), sh->Room});
    } else if (e.Verb == kVerbUnshare) {
      auto un = DecodeUnshare(e.Payload);
      if (un) withdrawn.insert(un->Target);
    }
  }
  // Example: shares A and B plus an unshare targeting A leave only B, still in the order met.
  std::erase_if(met, [&](const Covenant& c) { return withdrawn.contains(c.ID); });
  return met;
}

std::pair<Covenant, bool> DisclosesEvent(const std::vector<Covenant>& covenants, ByteView subject,
                                         const frame::ID& id, std::string_view address) {
  // The first match wins, so when covenants overlap the result follows the order in which ActiveAt
  // met them.
  for (const Covenant& c : covenants) {
    if (c.For(subject) && c.Reach().Covers(id, address)) return {c, true};
  }
  return {Covenant{}, false};
}

}  // namespace vask::covenant
