// Oracles: named sources of a small claim about the moment an event is made (the clock and
// fresh chance), and the collector that turns their answers into attestations.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "event/event.h"

namespace vask::oracle {

class Oracle {
 public:
  virtual ~Oracle() = default;
  virtual std::string Name() const = 0;
  virtual Result<Bytes> Observe() = 0;
};

// An oracle made of a name and a function; Observe calls F once.
class Func final : public Oracle {
 public:
  Func(std::string n, std::function<Result<Bytes>()> f) : N(std::move(n)), F(std::move(f)) {}
  std::string Name() const override { return N; }
  Result<Bytes> Observe() override;

  std::string N;
  std::function<Result<Bytes>()> F;
};

using Oracles = std::vector<std::shared_ptr<Oracle>>;

inline constexpr std::size_t kMaxClaim = 256;

// "clock": the current UTC time as RFC 3339 to the second with "Z"; never fails.
Func Clock();
// "chance": 16 bytes from the secure random source.
Func Chance();
// A fresh list of the default oracles: clock, then chance.
Oracles Default();

// The RFC 3339 form the clock attests, for a given time: 2025-03-01T09:30:00Z.
std::string ClockText(std::time_t t);

struct Observations {
  std::vector<event::Attestation> Attest;  // in the order of the oracles that succeeded
  std::vector<Error> Errors;               // in the order of the oracles that failed
};

// Asks every oracle once, in order; a failure never stops the others.
Observations Observe(const Oracles& oracles);

}  // namespace vask::oracle
