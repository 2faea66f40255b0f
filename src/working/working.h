// Drafts in working state: a sentence that writes leaves a draft here under a short handle
// ("d0", "d1", ...); the draft is previewed, discarded, or closed through a Recorder that
// turns it into an event. The store is pluggable; the shell uses the in-memory Memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "frame/frame.h"

namespace vask::working {

inline const Error errTooManyDrafts = Error::Sentinel("working: too many drafts");
inline const Error errNoSuchDraft = Error::Sentinel("working: no such draft");
// A stored record that is not the JSON of a draft (wrapped with what is wrong).
inline const Error errBadDraft = Error::Sentinel("working: bad draft record");

// A store holds at most this many drafts.
inline constexpr std::size_t kMaxDrafts = 1024;

// Names one draft in the store: "d" and a decimal number without leading zeros.
using Handle = std::string;

// An oracle's attestation carried by a draft (the same shape as the event's).
struct Attestation {
  std::string Oracle;
  Bytes Claim;
  bool operator==(const Attestation&) const = default;
};

// One draft. JSON keys, in this order: "address", "verb", "payload" (standard Base64, left
// out when empty), "attest" (left out when empty; objects with "Oracle" and "Claim").
struct Draft {
  std::string Address;
  std::string Verb;
  Bytes Payload;
  std::vector<Attestation> Attest;
  bool operator==(const Draft&) const = default;
};

// The JSON record of a draft, and its strict reading.
Result<Bytes> EncodeDraft(const Draft& d);
Result<Draft> DecodeDraft(ByteView data);

// A key-value store of drafts.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the name; removing an absent name is not an error.
  virtual Status Delete(const std::string& name) = 0;
  // The bytes under the name, or nullopt when the name is absent.
  virtual Result<std::optional<Bytes>> Get(const std::string& name) = 0;
  // Every name held.
  virtual Result<std::vector<std::string>> List() = 0;
  virtual Status Put(const std::string& name, ByteView value) = 0;
};

// The in-memory store: one map from name to bytes. None of its operations fails; List is
// sorted by byte order; Put keeps a private copy and Get returns a fresh one.
class Memory final : public Store {
 public:
  Status Delete(const std::string& name) override;
  Result<std::optional<Bytes>> Get(const std::string& name) override;
  Result<std::vector<std::string>> List() override;
  Status Put(const std::string& name, ByteView value) override;

 private:
  std::map<std::string, Bytes> m_;
};

// An empty in-memory store.
std::shared_ptr<Memory> NewMemory();

// Turns a draft into an event and returns the event's ID.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual Result<frame::ID> Record(const Draft& d) = 0;
};

// What Preview returns: what the draft would become.
struct DraftView {
  std::string Address;
  std::string Verb;
  std::size_t PayloadBytes = 0;
  std::size_t Attestations = 0;
  std::vector<frame::ID> Parents;
  std::string Authority;
};

// The working state over one store. Used from one thread at a time.
class State {
 public:
  State() = default;  // holds no store; use Open

  // Stores a new draft under a fresh handle. Fails with errTooManyDrafts when the store
  // already lists kMaxDrafts names or more.
  Result<Handle> Write(const Draft& d);
  // The stored draft; "working: no such draft: <handle>" when absent.
  Result<Draft> Read(const Handle& h) const;
  // A view of the draft with the given parents and authority text; changes nothing.
  Result<DraftView> Preview(const Handle& h, std::span<const frame::ID> parents,
                            std::string_view authority) const;
  // Removes the draft; "working: no such draft: <handle>" when absent.
  Status Discard(const Handle& h);
  // Records the draft through the recorder and only then removes it. When recording fails
  // the draft stays. When the event was recorded but removing the draft failed, the store's
  // error is returned and *recorded (when given) receives the event's ID; otherwise
  // *recorded is set to the zero ID on error.
  Result<frame::ID> Close(const Handle& h, Recorder& recorder, frame::ID* recorded = nullptr);

  // The number the next handle will carry.
  std::uint64_t Next() const { return next_; }
  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  friend Result<State> Open(std::shared_ptr<Store> store);
  std::shared_ptr<Store> store_;
  std::uint64_t next_ = 0;
};

// A working state over the store; it continues numbering after the highest handle held
// ("d4" and "d9" give "d10" next). Returns the store's listing error.
Result<State> Open(std::shared_ptr<Store> store);

}  // namespace vask::working
