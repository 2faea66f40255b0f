// The sealed block of a descriptor before sealing: the master key and the named secrets as
// compact JSON, {"master":"<Base64>","secrets":{"<name>":"<Base64>",…}}, names ascending.
// The text is written and read in secure memory only, and every key goes from it straight
// into a crypto::Secret: no copy of a key, in Base64 or in bytes, is left in ordinary memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "carrier/carrier.h"
#include "crypto/secret.h"

namespace vask::carrier {

struct sealedBlock {
  crypto::Secret master;
  Secrets secrets;
};

// The block's text. Secret names must be valid UTF-8.
Result<crypto::Secret> EncodeBlock(const crypto::Secret& master, const Secrets& secrets);
// The size of that text for a master key and secrets of these sizes, by name.
Result<std::size_t> BlockSize(std::size_t master, const std::map<std::string, std::size_t>& sizes);

// The block a text holds, or nullopt when it is not JSON of the block's shape: an object
// whose "master" is Base64 text and whose "secrets" (when present and not null) is an object
// of Base64 texts. Other keys are passed over; of a key given twice the last counts.
std::optional<sealedBlock> DecodeBlock(std::span<const std::uint8_t> text);

}  // namespace vask::carrier
