// Reading arbitrary object and reference files of an open carrier: never crash, and never
// hand back bytes that do not hash to the ID asked for. The first byte picks what the rest
// is:
//   0: the raw file of an object;  1: the raw file of the reference "main";
//   2: the plaintext of an object, sealed properly at some object's name;
//   3: the plaintext of a reference box, sealed properly at the name of "main";
//   4: bytes to Put and Get back.
#include <cstdlib>

#include "carrier/carrier.h"
#include "mem_store.h"
#include "crypto/hash.h"

namespace vask::carrier {
// Seals with the carrier's own key, as a writer holding the passphrase would.
struct CarrierTestPeer {
  static Result<Bytes> Seal(const Carrier& c, ByteView plain, std::string_view name) {
    return c.seal(plain, name);
  }
};
}  // namespace vask::carrier

using namespace vask;
using namespace vask::carrier;

namespace {

struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  std::optional<Carrier> c;
  Bytes descriptor;
  ID known = frame::Hash(AsBytes("a known object"));

  Fixture() {
    auto made = Carrier::Create(store, "fuzz", frame::Hash(AsBytes("anchor")), {}, {1});
    if (!made) std::abort();
    c.emplace(std::move(*made));
    descriptor = store->Get("vask.json");
  }
  void Reset() {
    store->Clear();
    store->Set("vask.json", descriptor);
  }
};

void CheckObjects(const Carrier& c, const ID& id) {
  if (auto got = c.Get(id)) {
    if (frame::Hash(*got) != id) std::abort();
  }
  (void)c.Each([&](const ID& each, ByteView b) -> Status {
    if (frame::Hash(b) != each) std::abort();
    auto name = c.ObjectName(each);
    if (!name) std::abort();
    return {};
  });
}

void CheckRefs(const Carrier& c) {
  auto one = c.Ref("main");
  auto all = c.Refs();
  if (all) {
    for (const auto& [name, id] : *all) {
      auto r = c.Ref(name);
      if (!r || !r->has_value() || **r != id) std::abort();
    }
  }
  if (one && one->has_value() && all && (!all->count("main") || all->at("main") != **one)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  if (size < 1) return 0;
  f.Reset();
  ByteView in(data + 1, size - 1);
  Carrier& c = *f.c;
  switch (data[0] % 5) {
    case 0:
      f.store->Set(*c.ObjectName(f.known), Bytes(in.begin(), in.end()));
      CheckObjects(c, f.known);
      break;
    case 1:
      f.store->Set(*c.RefName("main"), Bytes(in.begin(), in.end()));
      CheckRefs(c);
      break;
    case 2: {
      std::string name = *c.ObjectName(f.known);
      auto sealed = CarrierTestPeer::Seal(c, in, name);
      if (!sealed) std::abort();
      f.store->Set(name, *sealed);
      CheckObjects(c, f.known);
      break;
    }
    case 3: {
      std::string name = *c.RefName("main");
      auto sealed = CarrierTestPeer::Seal(c, in, name);
      if (!sealed) std::abort();
      f.store->Set(name, *sealed);
      CheckRefs(c);
      break;
    }
    default: {
      auto id = c.Put(in);
      if (!id) {
        if (!Is(id.error(), errOverLimit)) std::abort();
        break;
      }
      auto got = c.Get(*id);
      if (!got || *got != Bytes(in.begin(), in.end())) std::abort();
      CheckObjects(c, *id);
      break;
    }
  }
  return 0;
}
