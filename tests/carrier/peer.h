// Access to a carrier's keys for tests that check the files independently of the code.
#pragma once

#include "carrier/carrier.h"

namespace vask::carrier {

struct CarrierTestPeer {
  static const crypto::Secret& Master(const Carrier& c) { return c.master; }
  static const crypto::Secret& ObjKey(const Carrier& c) { return c.objKey; }
  static const crypto::Secret& NameKey(const Carrier& c) { return c.nameKey; }
  static Result<Bytes> Seal(const Carrier& c, ByteView plain, std::string_view name) {
    return c.seal(plain, name);
  }
};

}  // namespace vask::carrier
