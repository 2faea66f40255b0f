#include "carrier/record.h"

#include <algorithm>

#include "carrier/carrier.h"
#include "crypto/hash.h"
#include "crypto/mac.h"
#include "crypto/random.h"

namespace vask::carrier {

namespace {

// The record before sealing: the magic, the ledger's anchor, the count as 8 bytes big-endian,
// the IDs ascending, then HMAC-SHA-256 under the record key over all that precedes it.
constexpr std::string_view kMagic = "vaskchk1";
constexpr std::size_t kHead = 8 + 32 + 8;
constexpr std::size_t kMac = 32;
constexpr std::size_t kKey = 32;

}  // namespace

bool Checked::Has(const frame::ID& id) const {
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool Checked::Covers(std::span<const frame::ID> more) const {
  return std::includes(ids.begin(), ids.end(), more.begin(), more.end());
}

Checked Carrier::ReadChecked() const {
  Checked out;
  if (store == nullptr || objKey.empty()) return out;
  auto key = secrets.find(std::string(kRecordSecret));
  if (key == secrets.end() || key->second.size() != kKey) return out;
  Bytes plain;
  {
    auto raw = store->Read(std::string(kRecordName), kRecordLimit);
    if (!raw) return out;
    auto opened = open(*raw, kRecordName);
    if (!opened) return out;
    plain = std::move(*opened);
  }
  ByteView p(plain);
  if (p.size() < kHead + kMac || (p.size() - kHead - kMac) % 32 != 0) return out;
  if (!std::equal(kMagic.begin(), kMagic.end(), p.begin())) return out;
  if (!std::equal(anchor.b.begin(), anchor.b.end(), p.begin() + 8)) return out;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | p[40 + i];
  const std::size_t body = p.size() - kHead - kMac;
  if (n != body / 32) return out;
  auto mac = crypto::HmacSha256(key->second, p.first(p.size() - kMac));
  if (!mac || !crypto::Equal(*mac, p.last(kMac))) return out;
  std::vector<frame::ID> ids;
  ids.reserve(body / 32);
  for (std::size_t at = kHead; at < kHead + body; at += 32) {
    frame::ID id;
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), 32, id.b.begin());
    if (!ids.empty() && !(ids.back() < id)) return out;
    ids.push_back(id);
  }
  out.ids = std::move(ids);
  return out;
}

Status Carrier::WriteChecked(std::span<const ID> ids, std::string_view passphrase) {
  if (store == nullptr || objKey.empty()) return Failf("carrier: closed");
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (!(ids[i - 1] < ids[i])) return Failf("carrier: the checked IDs are not ascending");
  }
  if (kHead + ids.size() * 32 + kMac + 64 > kRecordLimit) {
    return Failf("carrier: too many checked IDs to record");
  }
  // Only when nobody writes: this record is worth no wait.
  VASK_TRY(FileLock lock, Lock(std::chrono::milliseconds(0)));
  auto key = secrets.find(std::string(kRecordSecret));
  if (key == secrets.end() || key->second.size() != kKey) {
    Secrets add;
    crypto::Secret made(kKey);
    VASK_CHECK(crypto::RandomFill(std::span(made.data(), made.size())));
    add.emplace(std::string(kRecordSecret), std::move(made));
    VASK_TRY(std::size_t size, DescriptorSizeWith(add));
    if (size > kDescriptorLimit) return Failf("carrier: no room for the record key");
    VASK_CHECK(SetSecrets(add, passphrase));
    key = secrets.find(std::string(kRecordSecret));
    if (key == secrets.end()) return Failf("carrier: no record key");
  }
  Bytes plain;
  plain.reserve(kHead + ids.size() * 32 + kMac);
  plain.insert(plain.end(), kMagic.begin(), kMagic.end());
  plain.insert(plain.end(), anchor.b.begin(), anchor.b.end());
  const std::uint64_t n = ids.size();
  for (int i = 7; i >= 0; --i) plain.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const ID& id : ids) plain.insert(plain.end(), id.b.begin(), id.b.end());
  VASK_TRY(crypto::Digest mac, crypto::HmacSha256(key->second, plain));
  plain.insert(plain.end(), mac.begin(), mac.end());
  VASK_TRY(Bytes sealed, seal(plain, kRecordName));
  Bytes{}.swap(plain);
  return store->Write(std::string(kRecordName), sealed);
}

}  // namespace vask::carrier
