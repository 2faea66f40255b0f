// Frames, tagged field lists and the 32-byte ID that names frames, objects and content.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vask::frame {

inline const Error errUnknownMagic = Error::Sentinel("frame: unknown magic");
inline const Error errShort = Error::Sentinel("frame: shorter than minimum");
inline const Error errOverLimit = Error::Sentinel("frame: over limit");
inline const Error errNotAscending = Error::Sentinel("frame: fields not strictly ascending");
inline const Error errEmptyField =
    Error::Sentinel("frame: empty field, a field is present or absent");
inline const Error errTruncated = Error::Sentinel("frame: truncated field");
inline const Error errTooManyFields = Error::Sentinel("frame: too many fields");

inline constexpr std::size_t kMaxFrame = 8192;
inline constexpr std::size_t kMinFrame = 69;
inline constexpr std::size_t kMaxValue = 8192;
inline constexpr std::size_t kMaxFields = 16;
inline constexpr std::size_t kSigSize = 64;
inline constexpr std::string_view kMagic = "VSK2";

using Tag = std::uint16_t;
using Kind = std::uint8_t;
inline constexpr Kind kKindEvent = 1;

struct ID {
  std::array<std::uint8_t, 32> b{};

  std::string String() const { return Hex(b); }
  std::string Short() const { return Hex(ByteView(b.data(), 4)); }
  bool IsZero() const {
    for (auto v : b)
      if (v != 0) return false;
    return true;
  }
  // Byte-wise unsigned lexicographic order: -1, 0 or +1.
  int Compare(const ID& o) const {
    auto c = *this <=> o;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // Byte-wise unsigned lexicographic order, eight bytes at a time read as big-endian words:
  // the ledger sorts and searches IDs by the million, and this is several times faster than
  // comparing byte arrays.
  std::strong_ordering operator<=>(const ID& o) const {
    for (std::size_t i = 0; i < b.size(); i += 8) {
      const std::uint64_t x = word(i), y = o.word(i);
      if (x != y) return x <=> y;
    }
    return std::strong_ordering::equal;
  }
  bool operator==(const ID& o) const {
    return word(0) == o.word(0) && word(8) == o.word(8) && word(16) == o.word(16) &&
           word(24) == o.word(24);
  }
  ByteView View() const { return b; }

 private:
  // The eight bytes from `at` as a big-endian number.
  std::uint64_t word(std::size_t at) const {
    std::uint64_t w;
    std::memcpy(&w, b.data() + at, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    return w;
  }
};

Result<ID> ParseID(std::string_view text);
// JSON form: a string of 64 lowercase hex digits.
void to_json(nlohmann::json& j, const ID& id);
Result<ID> IDFromJSON(const nlohmann::json& j);

struct Field {
  Tag tag = 0;
  Bytes value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct Frame {
  Kind kind = 0;
  Fields fields;
  Bytes raw;  // all bytes of the frame; Signed and Sig are views into it
  ID id;

  ByteView Signed() const { return ByteView(raw).first(raw.size() - kSigSize); }
  ByteView Sig() const { return ByteView(raw).last(kSigSize); }
  ByteView Raw() const { return raw; }
  // Build from kind and fields, then Seal with Sig.
  Result<Bytes> Reencode() const;
};

ID Hash(ByteView data);
Result<Bytes> EncodeFields(const Fields& fields);
Result<Fields> DecodeFields(ByteView data);
Result<Bytes> Build(Kind kind, const Fields& fields);
Result<Bytes> Seal(ByteView signedRegion, ByteView sig);
// `known`, when given, is the ID already computed from these same bytes: it is not worked out
// again.
Result<Frame> Parse(ByteView data, const ID* known = nullptr);

// First value with the tag, or nullopt.
std::optional<ByteView> Get(const Fields& fields, Tag tag);
bool Has(const Fields& fields, Tag tag);

}  // namespace vask::frame

namespace vask::frame {
// A hash of all 32 bytes under a key drawn once per process: IDs named by others (parents in
// received events cost nothing to choose) cannot be made to pile up in one bucket.
std::size_t KeyedHash(const ID& id) noexcept;
}  // namespace vask::frame

template <>
struct std::hash<vask::frame::ID> {
  std::size_t operator()(const vask::frame::ID& id) const noexcept {
    return vask::frame::KeyedHash(id);
  }
};
