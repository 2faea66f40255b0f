/*
 * Builds the default oracles and collects their answers: each oracle is asked once, in order, and
 * its claim becomes an attestation only when it is nonempty and at most kMaxClaim bytes; otherwise
 * an error naming the oracle is kept and the rest go on.
 */
#include "oracle/oracle.h"

#include <chrono>

#include "base/format.h"
#include "crypto/random.h"

namespace vask::oracle {

inline constexpr std::size_t kChanceSize = 16;

Result<Bytes> Func::Observe() { return F(); }

std::string ClockText(std::time_t t) {
  std::tm tm{};
  // gmtime_r breaks the time into UTC fields; tm_year counts from 1900 and tm_mon from 0, hence
  // the additions below.
  gmtime_r(&t, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Func Clock() {
  return Func("clock", []() -> Result<Bytes> {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return ToBytes(ClockText(now));
  });
}

Func Chance() {
  return Func("chance", []() -> Result<Bytes> { return crypto::RandomBytes(kChanceSize); });
}

Oracles Default() { return {std::make_shared<Func>(Clock()), std::make_shared<Func>(Chance())}; }

Observations Observe(const Oracles& oracles) {
  Observations out;
  for (const auto& o : oracles) {
    std::string name = o->Name();
    auto claim = o->Observe();
    if (!claim) {
      out.Errors.push_back(Errorf("oracle %s: %w", name, claim.error()));
    } else if (claim->empty() || claim->size() > kMaxClaim) {
      out.Errors.push_back(Errorf("oracle %s: bad claim size (%d)", name, claim->size()));
    } else {
      out.Attest.push_back(event::Attestation{std::move(name), std::move(*claim)});
    }
  }
  return out;
}

}  // namespace vask::oracle
