// Keys and hand-made frames for the event tests.
#pragma once

#include <string>

#include "base/text.h"
#include "crypto/ed25519.h"
#include "event/event.h"
#include "frame/frame.h"

namespace vask::event::testing {

// A fixed key pair, different for each n.
inline crypto::KeyPair TestKey(std::uint8_t n = 1) {
  crypto::Secret seed(crypto::kSeedSize);
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(n + i);
  return *crypto::KeyFromSeed(seed);
}

inline Bytes PublicBytes(const crypto::KeyPair& kp) {
  return Bytes(kp.Public.begin(), kp.Public.end());
}

inline frame::ID IDOf(std::uint8_t first, std::uint8_t fill = 0) {
  frame::ID id;
  id.b.fill(fill);
  id.b[0] = first;
  return id;
}

// A kind-1 frame of arbitrary fields, truly signed by the key: lets tests reach the event
// checks that follow the frame layer.
inline Bytes SignFields(const frame::Fields& fields, const crypto::KeyPair& kp) {
  Bytes region = *frame::Build(frame::kKindEvent, fields);
  auto sig = *crypto::Sign(kp.Private, region);
  return *frame::Seal(region, sig);
}

}  // namespace vask::event::testing
