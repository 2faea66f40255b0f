#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vask::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::span<const std::uint8_t> data);

// Incremental SHA-256, for large inputs read in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::span<const std::uint8_t> data);
  Digest Final();

 private:
  void* ctx_;
};

// Constant-time equality of two byte strings of the same length (false if lengths differ).
bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace vask::crypto
