// Opening a carrier over arbitrary "vask.json" bytes: never crash, never accept a descriptor
// without the passphrase. The first byte picks what the rest is:
//   0: the descriptor file itself (round counts above 1000 are skipped, so that key
//      derivation does not bind the fuzzer);
//   1: the plaintext of the sealed block, sealed properly under a known passphrase, so that
//      the block's decoder is reached.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "carrier/carrier.h"
#include "mem_store.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"

using namespace vask;
using namespace vask::carrier;

namespace {

constexpr std::string_view kPass = "fuzz";
constexpr std::int64_t kMaxFuzzRounds = 1000;

bool CheapRounds(ByteView in) {
  auto j = nlohmann::json::parse(in.begin(), in.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return true;
  auto k = j.find("kdf");
  if (k == j.end() || !k->is_object()) return true;
  auto it = k->find("iter");
  if (it == k->end() || !it->is_number_integer()) return true;
  return it->get<std::int64_t>() <= kMaxFuzzRounds;
}

std::string SealedDescriptor(ByteView block) {
  static const Bytes salt(32, 7);
  static const crypto::Secret key = *crypto::Pbkdf2Sha256(AsBytes(kPass), salt, 1, 32);
  std::string anchor(64, 'a');
  auto sealed = crypto::SealAesGcm(key, block, AsBytes(anchor));
  if (!sealed) std::abort();
  nlohmann::ordered_json j;
  j["vask"] = 1;
  j["anchor"] = anchor;
  j["kdf"] = {{"alg", "pbkdf2-hmac-sha256"}, {"salt", Base64(salt)}, {"iter", 1}};
  j["sealed"] = Base64(*sealed);
  return j.dump(1) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ByteView in(data + 1, size - 1);
  auto store = std::make_shared<MemStore>();
  if (data[0] % 2 == 0) {
    if (!CheapRounds(in)) return 0;
    store->Set("vask.json", Bytes(in.begin(), in.end()));
    // Nobody knows a passphrase for these bytes: opening must fail.
    auto c = Carrier::Open(store, "");
    if (c) {
      // Only a descriptor sealed under the empty passphrase could open; the fuzzer cannot
      // forge one without breaking AES-GCM.
      std::abort();
    }
    if (c.error().Text().empty()) std::abort();
    return 0;
  }
  std::string desc = SealedDescriptor(in);
  store->Set("vask.json", ToBytes(desc));
  auto c = Carrier::Open(store, kPass);
  if (!c) {
    if (!Is(c.error(), errWrongPassphrase)) std::abort();
    return 0;
  }
  // What opened must survive a rewrite and open again to the same secrets.
  auto names = c->SecretNames();
  if (!c->SetSecrets({}, kPass)) return 0;  // e.g. a name the encoder refuses
  auto again = Carrier::Open(store, kPass);
  if (!again) std::abort();
  auto names2 = again->SecretNames();
  if (names != names2) std::abort();
  for (const auto& n : names) {
    if (c->Secret(n)->Text() != again->Secret(n)->Text()) std::abort();
  }
  return 0;
}
