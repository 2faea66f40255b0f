// Secret bytes: keys, the master key, derived keys, the passphrase. Wiped with
// OPENSSL_cleanse when destroyed or cleared; there is no way to print one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vask::crypto {

void Wipe(void* p, std::size_t n);

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t n) : b_(n) {}
  explicit Secret(std::span<const std::uint8_t> b) : b_(b.begin(), b.end()) {}
  explicit Secret(std::string_view s) : b_(s.begin(), s.end()) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      Clear();
      b_ = o.b_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      Clear();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~Secret() { Clear(); }

  // Overwrites the bytes with zeros and empties the secret.
  void Clear() {
    if (!b_.empty()) Wipe(b_.data(), b_.size());
    b_.clear();
    b_.shrink_to_fit();
  }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  std::span<const std::uint8_t> View() const { return b_; }
  std::string_view Text() const { return {reinterpret_cast<const char*>(b_.data()), b_.size()}; }

 private:
  std::vector<std::uint8_t> b_;
};

}  // namespace vask::crypto
