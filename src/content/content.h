// Content descriptors: what a "content.put" event records about brought bytes (hash, size,
// media type), and where those bytes live as a blob below a content root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "frame/frame.h"

namespace vask::content {

// Every error of this package wraps this one (beside those passed through from frame and
// canon).
inline const Error errBadDescriptor = Error::Sentinel("content: bad descriptor");

inline constexpr std::string_view kTreeMediaType = "application/vnd.vask.tree+json";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::size_t kMaxMediaType = 64;

inline constexpr frame::Tag kTagHash = 1;
inline constexpr frame::Tag kTagSize = 2;
inline constexpr frame::Tag kTagMediaType = 3;

struct Descriptor {
  frame::ID Hash;
  std::uint64_t Size = 0;
  std::string MediaType;

  // The payload: hash, size (8 bytes, big-endian) and media type as a field list.
  Result<Bytes> Encode() const;
  // Whether the bytes are the described content: size first, then hash.
  Status Verify(ByteView b) const;
  // Verify for content that was measured and hashed as it streamed past.
  Status Matches(const frame::ID& hash, std::uint64_t size) const;
  // The file extension of the media type, with its dot; ".bin" when none can be derived, or
  // when the derived one would hold a "/" and so could not be part of one file name.
  std::string Extension() const;
};

// The descriptor of the bytes under the media type.
Result<Descriptor> New(ByteView b, std::string_view mediaType);
Result<Descriptor> Decode(ByteView payload);
// The checks every descriptor passes: a hash, a media type of 1 to 64 printable ASCII bytes.
Status Check(const Descriptor& d);

// root/<first 2 hex digits of the hash>/<other 62 digits><extension>.
std::string BlobPath(const std::string& root, const Descriptor& d);

}  // namespace vask::content
