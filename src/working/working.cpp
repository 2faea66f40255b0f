// The working state: drafts as JSON records under handles "d0", "d1", ... in a store.
#include "working/working.h"

#include <charconv>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"

namespace vask::working {
namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// The store is null only in a default-constructed State or when Open is given null; Write, Read
// and Discard check it first, and Preview and Close reach the store only after Read has passed
// this check.
inline const Error errNoStore = Error::Sentinel("working: no store");

// Wraps the sentinel, so callers can still match errBadDraft with Is while the text also says what
// is wrong.
Error badDraft(std::string_view what) { return Wrap("%w: %s", errBadDraft, what); }

Error noSuchDraft(const Handle& h) { return Wrap("%w: %s", errNoSuchDraft, h); }

// The number a stored name carries: one leading "d" dropped, the rest decimal digits.
// Names that carry no number, or one too large to count past, give nullopt.
std::optional<std::uint64_t> handleNumber(std::string_view name) {
  if (!name.empty() && name.front() == 'd') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  // Open sets the next number to n + 1, which would wrap to 0 for the largest value, so that name
  // is treated as carrying no number.
  if (n == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return n;
}

// An empty string is refused. Because the encoder leaves an empty payload out, a stored payload is
// either absent or non-empty.
Result<Bytes> decodeBase64Field(const json& v, std::string_view key) {
  if (!v.is_string()) return Fail(badDraft(Sprintf("%s is not a string", key)));
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty()) return Fail(badDraft(Sprintf("%s is empty", key)));
  auto b = ParseBase64(s);
  if (!b) return Fail(badDraft(Sprintf("%s is not standard Base64", key)));
  return std::move(*b);
}

}  // namespace

// ordered_json keeps insertion order, so keys come out as address, verb, payload, attest. For
// example, a draft with address "a", verb "v" and nothing else encodes as
// {"address":"a","verb":"v"}.
Result<Bytes> EncodeDraft(const Draft& d) {
  ordered j = ordered::object();
  j["address"] = d.Address;
  j["verb"] = d.Verb;
  if (!d.Payload.empty()) j["payload"] = Base64(d.Payload);
  if (!d.Attest.empty()) {
    ordered list = ordered::array();
    for (const auto& a : d.Attest) {
      ordered o = ordered::object();
      o["Oracle"] = a.Oracle;
      o["Claim"] = Base64(a.Claim);
      list.push_back(std::move(o));
    }
    j["attest"] = std::move(list);
  }
  // nlohmann's dump throws when a string is not valid UTF-8.
  try {
    return ToBytes(j.dump());
  } catch (const std::exception&) {
    // Text that is not valid UTF-8 cannot be written as JSON (the payload goes as Base64); the
    // library's own words do not reach the person.
    return Failf(
        "working: cannot encode draft: its address, verb or an oracle name is not valid UTF-8");
  }
}

Result<Draft> DecodeDraft(ByteView data) {
  // With exceptions off, a syntax error gives a discarded value instead of throwing. Plain json is
  // enough here because key order in the input does not matter.
  json j = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(badDraft("not valid JSON"));
  if (!j.is_object()) return Fail(badDraft("not an object"));
  Draft d;
  bool haveAddress = false, haveVerb = false;
  // Reading is strict: any key besides the four named ones fails the whole record.
  for (const auto& [key, v] : j.items()) {
    if (key == "address" || key == "verb") {
      if (!v.is_string()) return Fail(badDraft(Sprintf("%s is not a string", key)));
      (key == "address" ? d.Address : d.Verb) = v.get<std::string>();
      (key == "address" ? haveAddress : haveVerb) = true;
    } else if (key == "payload") {
      VASK_TRY(d.Payload, decodeBase64Field(v, "payload"));
    } else if (key == "attest") {
      // The encoder leaves out an empty attest list instead of writing [], so [] is refused.
      if (!v.is_array() || v.empty()) return Fail(badDraft("attest is not a non-empty list"));
      for (const auto& a : v) {
        // Exactly the two members, so an extra member fails as much as a missing one.
        if (!a.is_object() || a.size() != 2 || !a.contains("Oracle") || !a.contains("Claim")) {
          return Fail(badDraft("an attestation is not {Oracle, Claim}"));
        }
        if (!a["Oracle"].is_string()) return Fail(badDraft("Oracle is not a string"));
        Attestation at;
        at.Oracle = a["Oracle"].get<std::string>();
        VASK_TRY(at.Claim, decodeBase64Field(a["Claim"], "Claim"));
        d.Attest.push_back(std::move(at));
      }
    } else {
      return Fail(badDraft(Sprintf("unknown key %q", key)));
    }
  }
  // Both keys are required, but either may hold an empty string.
  if (!haveAddress) return Fail(badDraft("no address"));
  if (!haveVerb) return Fail(badDraft("no verb"));
  return d;
}

// Names that carry no number are skipped. For example, "d4", "d9" and "notes" leave next_ at 10.
// An empty store leaves it at 0.
Result<State> Open(std::shared_ptr<Store> store) {
  if (!store) return Fail(errNoStore);
  VASK_TRY(auto names, store->List());
  State s;
  s.store_ = std::move(store);
  for (const auto& name : names) {
    auto n = handleNumber(name);
    if (n && *n >= s.next_) s.next_ = *n + 1;
  }
  return s;
}

// The cap counts every name the store lists, not only handles.
Result<Handle> State::Write(const Draft& d) {
  if (!store_) return Fail(errNoStore);
  VASK_TRY(auto names, store_->List());
  if (names.size() >= kMaxDrafts) return Fail(errTooManyDrafts);
  Handle h = Sprintf("d%d", next_);
  // The draft is encoded before Put, so a draft that cannot be encoded leaves the store untouched.
  // next_ advances only after Put succeeds, so a failed Put lets the number be used again.
  VASK_TRY(auto record, EncodeDraft(d));
  VASK_CHECK(store_->Put(h, record));
  ++next_;
  return h;
}

Result<Draft> State::Read(const Handle& h) const {
  if (!store_) return Fail(errNoStore);
  VASK_TRY(auto got, store_->Get(h));
  if (!got) return Fail(noSuchDraft(h));
  // A record that is present but malformed returns DecodeDraft's errBadDraft, not errNoSuchDraft.
  return DecodeDraft(*got);
}

// Parents and authority come from the caller and are not stored with the draft. A missing or
// malformed draft fails exactly as in Read.
Result<DraftView> State::Preview(const Handle& h, std::span<const frame::ID> parents,
                                 std::string_view authority) const {
  VASK_TRY(auto d, Read(h));
  DraftView v;
  v.Address = std::move(d.Address);
  v.Verb = std::move(d.Verb);
  v.PayloadBytes = d.Payload.size();
  v.Attestations = d.Attest.size();
  v.Parents.assign(parents.begin(), parents.end());
  v.Authority = std::string(authority);
  return v;
}

// Store::Delete accepts an absent name, so presence is checked first to report errNoSuchDraft.
Status State::Discard(const Handle& h) {
  if (!store_) return Fail(errNoStore);
  VASK_TRY(auto got, store_->Get(h));
  if (!got) return Fail(noSuchDraft(h));
  return store_->Delete(h);
}

// *recorded is reset first, so any failure before the event exists leaves the zero ID. It is set
// to the event's ID before Delete, so a failed Delete still reports the ID.
Result<frame::ID> State::Close(const Handle& h, Recorder& recorder, frame::ID* recorded) {
  if (recorded != nullptr) *recorded = frame::ID{};
  VASK_TRY(auto d, Read(h));
  VASK_TRY(auto id, recorder.Record(d));
  // The draft leaves only after its event exists, so a failure never loses a sentence.
  if (recorded != nullptr) *recorded = id;
  VASK_CHECK(store_->Delete(h));
  return id;
}

}  // namespace vask::working
