/*
 * Builds, checks, encodes and decodes content descriptors and maps them to blob file paths. New
 * hashes the bytes with SHA-256 and then runs Check. Encode and Decode turn a descriptor into a
 * tagged field list and back, and both pass through Check, so a descriptor that fails it is
 * neither written nor accepted. Verify and Matches compare content against the recorded size and
 * hash, and Extension and BlobPath derive the file name the bytes are stored under.
 */
#include "content/content.h"

#include "base/format.h"
#include "crypto/hash.h"

namespace vask::content {

Status Check(const Descriptor& d) {
  if (d.Hash.IsZero()) return Fail(Wrap("%w: no hash", errBadDescriptor));
  if (d.MediaType.empty() || d.MediaType.size() > kMaxMediaType) {
    return Fail(Wrap("%w: media type length (%d)", errBadDescriptor, d.MediaType.size()));
  }
  if (!ValidUTF8(d.MediaType)) {
    return Fail(Wrap("%w: media type is not valid UTF-8", errBadDescriptor));
  }
  // Whether char is signed or not, every byte outside 0x21..0x7e is refused here, including space
  // and controls, so "text/plain; charset=utf-8" fails on its space.
  for (char c : d.MediaType) {
    if (c < 0x21 || c > 0x7e) {
      return Fail(Wrap("%w: media type must be printable ASCII", errBadDescriptor));
    }
  }
  return {};
}

Result<Descriptor> New(ByteView b, std::string_view mediaType) {
  Descriptor d;
  d.Hash.b = crypto::Sha256(b);
  d.Size = b.size();
  d.MediaType = std::string(mediaType);
  VASK_CHECK(Check(d));
  return d;
}

Result<Bytes> Descriptor::Encode() const {
  VASK_CHECK(Check(*this));
  Bytes size(8);
  // The shift for i = 0 is 56, so the most significant byte comes first: a Size of 258 gives 00 00
  // 00 00 00 00 01 02.
  for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(Size >> (56 - 8 * i));
  frame::Fields f{{kTagHash, Bytes(Hash.b.begin(), Hash.b.end())},
                  {kTagSize, std::move(size)},
                  {kTagMediaType, ToBytes(MediaType)}};
  return frame::EncodeFields(f);
}

Result<Descriptor> Decode(ByteView payload) {
  VASK_TRY(frame::Fields fields, frame::DecodeFields(payload));
  Descriptor d;
  bool hash = false, size = false, media = false;
  for (const frame::Field& f : fields) {
    switch (f.tag) {
      case kTagHash:
        if (f.value.size() != 32) return Fail(Wrap("%w: hash size", errBadDescriptor));
        std::copy(f.value.begin(), f.value.end(), d.Hash.b.begin());
        hash = true;
        break;
      case kTagSize:
        if (f.value.size() != 8) {
          return Fail(Wrap("%w: size field must be 8 bytes", errBadDescriptor));
        }
        d.Size = 0;
        // This is the inverse of Encode's loop: each byte is shifted in from the right, so 00 … 01
        // 02 gives 258.
        for (std::uint8_t v : f.value) d.Size = d.Size << 8 | v;
        size = true;
        break;
      case kTagMediaType:
        d.MediaType = AsString(f.value);
        media = true;
        break;
      // Unknown tags are refused. A repeated known tag only overwrites, so its last value is the
      // one kept.
      default:
        return Fail(Wrap("%w: unknown field (tag=%d)", errBadDescriptor, f.tag));
    }
  }
  if (!hash || !size || !media) {
    return Fail(Wrap("%w: a required field is missing", errBadDescriptor));
  }
  VASK_CHECK(Check(d));
  return d;
}

Status Descriptor::Matches(const frame::ID& hash, std::uint64_t size) const {
  if (size != Size) return Fail(Wrap("%w: size %d, want %d", errBadDescriptor, size, Size));
  if (!crypto::Equal(hash.b, Hash.b)) {
    return Fail(Wrap("%w: hash %s, want %s", errBadDescriptor, hash.Short(), Hash.Short()));
  }
  return {};
}

Status Descriptor::Verify(ByteView b) const {
  // When the size differs, Matches is given the recorded hash, so only its size test can fail and
  // no hashing is done.
  if (b.size() != Size) return Matches(Hash, b.size());
  frame::ID got;
  got.b = crypto::Sha256(b);
  return Matches(got, b.size());
}

std::string Descriptor::Extension() const {
  if (MediaType == "text/plain") return ".txt";
  if (MediaType == "text/markdown") return ".md";
  if (MediaType == "application/json") return ".json";
  auto slash = MediaType.find('/');
  if (slash == std::string::npos || slash + 1 == MediaType.size()) return ".bin";
  std::string_view sub = std::string_view(MediaType).substr(slash + 1);
  // The part after the first '+' is used. For kTreeMediaType, sub "vnd.vask.tree+json" becomes
  // "json", giving ".json".
  if (auto plus = sub.find('+'); plus != std::string_view::npos) sub = sub.substr(plus + 1);
  // A media type from another ledger may hold more slashes; such a suffix would turn a file
  // name into a path.
  if (sub.find('/') != std::string_view::npos) return ".bin";
  std::string ext(1, '.');
  ext.append(sub);
  return ext;
}

std::string BlobPath(const std::string& root, const Descriptor& d) {
  std::string hex = d.Hash.String();
  // A hash whose hex begins "ab" is stored in folder root/ab under its other digits plus the
  // extension.
  return root + "/" + hex.substr(0, 2) + "/" + hex.substr(2) + d.Extension();
}

}  // namespace vask::content
