/*
 * Builds and parses frames: 4 magic bytes, a kind byte, a field list, and a 64-byte signature at
 * the end. Each field is a 2-byte big-endian tag, a 4-byte big-endian length and a non-empty
 * value, with tags strictly ascending, so one field set has one encoding. Build makes the signed
 * region and Seal appends the signature. Parse checks and splits received bytes and names them by
 * the SHA-256 of all their bytes. Reencode rebuilds bytes from the parsed parts. IDs also get hex
 * and JSON text forms and a keyed hash for hash tables.
 */
#include "frame/frame.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace vask::frame {
namespace {

// Most significant byte first, the order DecodeFields reads back.
void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutU32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The full 128-bit product is folded by XOR of its halves, so high input bits reach the result.
// For example, a = b = 2^32 gives m = 2^64, with low half 0 and high half 1, so the result is 1.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  __extension__ typedef unsigned __int128 u128;
  u128 m = static_cast<u128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// The key is drawn once per process, since KeyedHash holds it in a function-local static.
struct HashKey {
  std::uint64_t k[4];
  HashKey() {
    if (!crypto::RandomFill(
            std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(k), sizeof k))) {
      // Without the random source hashing still works; only its spread is predictable.
      k[0] = 0x9e3779b97f4a7c15ull, k[1] = 0xbf58476d1ce4e5b9ull;
      k[2] = 0x94d049bb133111ebull, k[3] = 0x2545f4914f6cdd1dull;
    }
    for (auto& w : k) w |= 1;
  }
};

}  // namespace

// All 32 bytes are read as four native-order words. Each is XORed with its key word, the pairs are
// mixed, and the two results are XORed.
std::size_t KeyedHash(const ID& id) noexcept {
  static const HashKey key;
  std::uint64_t w[4];
  std::memcpy(w, id.b.data(), sizeof w);
  return static_cast<std::size_t>(Mix(w[0] ^ key.k[0], w[1] ^ key.k[1]) ^
                                  Mix(w[2] ^ key.k[2], w[3] ^ key.k[3]));
}

ID Hash(ByteView data) { return ID{crypto::Sha256(data)}; }

Result<ID> ParseID(std::string_view text) {
  // Length and characters are checked first, so the error names the offending character and its
  // offset; either case of hex is accepted.
  if (text.size() != 64) return Failf("id: bad length (%d, want %d)", text.size(), 64);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return Failf("id: %w",
                   Errorf("hex: invalid character %q at offset %d", std::string(1, c), i));
    }
  }
  auto b = ParseHex(text);
  ID id;
  std::copy(b->begin(), b->end(), id.b.begin());
  return id;
}

void to_json(nlohmann::json& j, const ID& id) { j = id.String(); }

// A non-string is refused with its JSON type name; a string goes through ParseID.
Result<ID> IDFromJSON(const nlohmann::json& j) {
  if (!j.is_string()) {
    return Failf("json: cannot read %s as an ID, want a string", std::string(j.type_name()));
  }
  return ParseID(j.get_ref<const std::string&>());
}

// Pointers are sorted, not fields, so callers may pass fields in any order without copying values.
Result<Bytes> EncodeFields(const Fields& fields) {
  if (fields.size() > kMaxFields) return Fail(errTooManyFields);
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  std::size_t total = 0;
  for (const Field& f : fields) {
    sorted.push_back(&f);
    // 6 bytes of header per field: a 2-byte tag and a 4-byte length.
    total += 6 + f.value.size();
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->tag < b->tag; });
  // Once sorted, a repeated tag sits next to its twin, so one neighbour comparison finds it.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Field& f = *sorted[i];
    if (f.value.empty()) return Fail(Wrap("%w (tag=%d)", errEmptyField, f.tag));
    if (i > 0 && sorted[i - 1]->tag == f.tag) {
      return Failf("frame: duplicate field (tag=%d)", f.tag);
    }
    if (f.value.size() > kMaxValue) return Fail(errOverLimit);
  }
  Bytes out;
  out.reserve(total);
  for (const Field* f : sorted) {
    PutU16(out, f->tag);
    PutU32(out, static_cast<std::uint32_t>(f->value.size()));
    out.insert(out.end(), f->value.begin(), f->value.end());
  }
  return out;
}

// The bytes 00 01 00 00 00 02 AA BB give one field, tag 1 with value AA BB, and leave pos at 8.
Result<Fields> DecodeFields(ByteView data) {
  Fields out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < 6) return Fail(errTruncated);
    Tag tag = static_cast<Tag>(data[pos] << 8 | data[pos + 1]);
    std::uint32_t len = static_cast<std::uint32_t>(data[pos + 2]) << 24 |
                        static_cast<std::uint32_t>(data[pos + 3]) << 16 |
                        static_cast<std::uint32_t>(data[pos + 4]) << 8 | data[pos + 5];
    if (len == 0) return Fail(Wrap("%w (tag=%d)", errEmptyField, tag));
    if (len > kMaxValue) return Fail(errOverLimit);
    // Cannot wrap: at least 6 bytes remain, per the check above.
    if (len > data.size() - pos - 6) return Fail(errTruncated);
    // Using <= refuses a repeated tag as well as a falling one.
    if (!out.empty() && tag <= out.back().tag) {
      return Fail(Wrap("%w (tag=%d after %d)", errNotAscending, tag, out.back().tag));
    }
    // Checked before adding, so a 17th field is refused.
    if (out.size() == kMaxFields) return Fail(errTooManyFields);
    pos += 6;
    out.push_back(Field{tag, Bytes(data.begin() + pos, data.begin() + pos + len)});
    pos += len;
  }
  return out;
}

Result<Bytes> Build(Kind kind, const Fields& fields) {
  if (kind != kKindEvent) return Failf("frame: unknown kind (0x%02x)", kind);
  VASK_TRY(Bytes enc, EncodeFields(fields));
  // The 64-byte signature is counted before it exists, so sealing this region with it stays within
  // kMaxFrame.
  if (kMagic.size() + 1 + enc.size() + kSigSize > kMaxFrame) return Fail(errOverLimit);
  Bytes out;
  out.reserve(kMagic.size() + 1 + enc.size() + kSigSize);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kind);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

Result<Bytes> Seal(ByteView signedRegion, ByteView sig) {
  if (sig.size() != kSigSize) return Failf("frame: bad signature size (%d)", sig.size());
  // Checked again because any region may be passed in, not only one from Build.
  if (signedRegion.size() + sig.size() > kMaxFrame) return Fail(errOverLimit);
  Bytes out;
  out.reserve(signedRegion.size() + sig.size());
  out.insert(out.end(), signedRegion.begin(), signedRegion.end());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Result<Frame> Parse(ByteView data, const ID* known) {
  if (data.size() > kMaxFrame) return Fail(errOverLimit);
  // 69 is magic (4) plus kind (1) plus signature (64), a frame with an empty field list. Passing
  // this check keeps raw[4] and the subspan below in range.
  if (data.size() < kMinFrame) return Fail(errShort);
  Frame f;
  f.raw.assign(data.begin(), data.end());
  if (!std::equal(kMagic.begin(), kMagic.end(), f.raw.begin())) {
    return Fail(Wrap("%w: %q", errUnknownMagic, AsString(ByteView(f.raw).first(4))));
  }
  if (f.raw[4] != kKindEvent) return Failf("frame: unknown kind (0x%02x)", f.raw[4]);
  // The fields lie between the kind byte and the signature: a 100-byte frame decodes bytes 5 to
  // 35, 31 bytes.
  VASK_TRY(f.fields, DecodeFields(ByteView(f.raw).subspan(5, f.raw.size() - 5 - kSigSize)));
  f.kind = f.raw[4];
  // The ID covers every byte, the signature included; a given known ID is taken as is.
  f.id = known != nullptr ? *known : Hash(f.raw);
  return f;
}

Result<Bytes> Frame::Reencode() const {
  VASK_TRY(Bytes region, Build(kind, fields));
  return Seal(region, Sig());
}

// After DecodeFields the tags are distinct, so the first match is the only one. The view points
// into fields and lives only as long as fields does.
std::optional<ByteView> Get(const Fields& fields, Tag tag) {
  for (const Field& f : fields) {
    if (f.tag == tag) return ByteView(f.value);
  }
  return std::nullopt;
}

bool Has(const Fields& fields, Tag tag) { return Get(fields, tag).has_value(); }

}  // namespace vask::frame
