// Small hand-made ledgers for the tests: deterministic keys, events signed with a running
// freshness counter so that every event is distinct, and a ledger started from the genesis.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "event/event.h"
#include "event/grant.h"
#include "frame/frame.h"
#include "ledger/ledger.h"

namespace vask::ledger {
// Verdicts print by name in test failures.
inline void PrintTo(State s, std::ostream* os) { *os << String(s); }
}  // namespace vask::ledger

namespace vask::ledger::testing {

// A key pair together with its public key as plain bytes, the form in which a grant names its
// subject.
struct Key {
  crypto::KeyPair pair;
  Bytes pub;
};

// The seed is the 32 bytes n, n+1, n+2 and so on. The same n always gives the same key, and the
// fixture's 1, 40, 80 and 120 give four different keys.
inline Key MakeKey(std::uint8_t n) {
  crypto::Secret seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(n + i);
  auto kp = crypto::KeyFromSeed(seed);
  EXPECT_TRUE(kp.has_value());
  Key k{std::move(*kp), {}};
  k.pub.assign(k.pair.Public.begin(), k.pair.Public.end());
  return k;
}

using IDs = std::vector<frame::ID>;

// Root signs the genesis, and in these tests only root acts without a grant. Alice, bob and carol
// start with no rights.
class Fixture {
 public:
  Key root = MakeKey(1);
  Key alice = MakeKey(40);
  Key bob = MakeKey(80);
  Key carol = MakeKey(120);
  event::Signed genesis;

  // The genesis has no parents, carrier or authority. It takes freshness 1, the counter's first
  // value.
  Fixture() {
    event::Event e;
    e.Address = "vask";
    e.Verb = std::string(event::kVerbGenesis);
    genesis = Sign(root, e);
  }

  // A fresh ledger holding only the genesis.
  Ledger NewLedger() const {
    // Each call builds a separate ledger from the same genesis bytes, so a test may take several.
    auto l = Ledger::New(genesis.Raw);
    EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().Text());
    return std::move(*l);
  }

  event::Signed Sign(const Key& k, event::Event e) {
    // The counter is bumped before use and written as four big-endian bytes, e.g. 258 gives 00 00
    // 01 02. So events alike in every other field still get different IDs.
    std::uint32_t n = ++fresh_;
    e.Fresh = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    auto s = event::Sign(e, k.pair.Private);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
    return std::move(*s);
  }

  event::Signed Make(const Key& k, IDs parents, std::string address, std::string verb,
                     Bytes payload = {}, std::optional<frame::ID> authority = {},
                     std::optional<frame::ID> carrier = {}) {
    event::Event e;
    // An event given no carrier is carried by the genesis.
    e.Carrier = carrier ? carrier : std::optional<frame::ID>(genesis.ID);
    e.Authority = authority;
    e.Parents = std::move(parents);
    e.Address = std::move(address);
    e.Verb = std::move(verb);
    e.Payload = std::move(payload);
    return Sign(k, std::move(e));
  }

  event::Signed Note(const Key& k, IDs parents, std::string address = "notes",
                     std::optional<frame::ID> authority = {}, std::string verb = "note") {
    // Every note carries the payload hello. By default it names no authority, which suits root's
    // notes.
    return Make(k, std::move(parents), std::move(address), std::move(verb), ToBytes("hello"),
                authority);
  }

  event::Signed GrantTo(const Key& by, IDs parents, const Key& subject, std::string scope = "",
                        std::vector<std::string> verbs = {}, bool canDelegate = false,
                        std::optional<frame::ID> authority = {}) {
    // The defaults are an empty scope, no verbs and no delegation, which the tests treat as the
    // whole ledger and every verb.
    event::Grant g{subject.pub, std::move(scope), std::move(verbs), canDelegate};
    auto payload = g.Encode();
    EXPECT_TRUE(payload.has_value());
    return Make(by, std::move(parents), "vask", std::string(event::kVerbGrant), *payload,
                authority);
  }

  event::Signed RevokeOf(const Key& by, IDs parents, const frame::ID& target,
                         std::optional<frame::ID> authority = {}) {
    // The payload names only the target grant; whether the signer may revoke it is judged when the
    // ledger adds the event.
    auto payload = event::Revoke{target}.Encode();
    EXPECT_TRUE(payload.has_value());
    return Make(by, std::move(parents), "vask", std::string(event::kVerbRevoke), *payload,
                authority);
  }

  event::Signed Merge(const Key& by, IDs parents, std::optional<frame::ID> authority = {}) {
    // A merge has an empty payload, and its parents are the branches it joins.
    return Make(by, std::move(parents), "vask", std::string(event::kVerbMerge), {}, authority);
  }

 private:
  // Shared by every event this fixture signs, the genesis included.
  std::uint32_t fresh_ = 0;
};

// Adds an event that must not fail, and returns its verdict.
inline State MustAdd(Ledger& l, const event::Signed& s) {
  // A failed Add records a test failure and returns pending, so any check against accepted or
  // rejected fails as well.
  auto st = l.Add(s.Raw);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
  return st.value_or(State::pending);
}

}  // namespace vask::ledger::testing
