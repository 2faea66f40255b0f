// Event fields from arbitrary bytes under a valid signature: the input is a field list; the
// author field is set to a fixed test key and the frame is signed with it, so the event
// decoders and rules past the signature check are reached. Never crash; what parses must pass
// the event check and come back byte for byte.
#include <cstdint>
#include <cstdlib>

#include "crypto/ed25519.h"
#include "event/event.h"
#include "frame/frame.h"

namespace {

const vask::crypto::KeyPair& TestKey() {
  static const vask::crypto::KeyPair kp = [] {
    vask::crypto::Secret seed(32);
    for (std::size_t i = 0; i < 32; ++i) seed.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return *vask::crypto::KeyFromSeed(seed);
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vask;
  auto fields = frame::DecodeFields(ByteView(data, size));
  if (!fields) return 0;
  const auto& kp = TestKey();
  frame::Fields fs;
  for (auto& f : *fields) {
    if (f.tag != event::kTagAuthor) fs.push_back(std::move(f));
  }
  fs.push_back(frame::Field{event::kTagAuthor, Bytes(kp.Public.begin(), kp.Public.end())});
  auto region = frame::Build(frame::kKindEvent, fs);
  if (!region) return 0;
  auto sig = crypto::Sign(kp.Private, *region);
  if (!sig) std::abort();
  auto raw = frame::Seal(*region, *sig);
  if (!raw) return 0;
  auto s = event::Parse(*raw);
  if (!s) return 0;
  if (s->Raw != *raw || s->ID != frame::Hash(*raw)) std::abort();
  if (!event::check(s->Event)) std::abort();
  return 0;
}
