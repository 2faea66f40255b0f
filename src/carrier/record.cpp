/*
 * Reads and writes the record of checked IDs for one ledger in the user's cache folder.
 * WriteChecked lays out the magic, the anchor, a big-endian count and the ascending IDs. It seals
 * them with AES-GCM under a key expanded from the master key, binding the magic and the anchor's
 * hex as associated data, and replaces the file atomically. ReadChecked undoes each step and gives
 * an empty Checked at the first mismatch. Both need an open carrier on a folder store.
 */
#include "carrier/record.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/replace.h"
#include "carrier/carrier.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"

namespace vask::carrier {

namespace {

// The record before sealing: the magic, the ledger's anchor, the count as 8 bytes big-endian,
// then the IDs ascending. Sealed under HKDF(master, "vask/1/record") with the magic and the
// anchor's hex as associated data.
constexpr std::string_view kMagic = "vaskchk2";
// 8 bytes of magic, 32 of anchor and 8 of count: 48 bytes before the first ID.
constexpr std::size_t kHead = 8 + 32 + 8;
constexpr std::size_t kKey = 32;

}  // namespace

std::string RecordFolder() {
  // Only an absolute path counts; a relative XDG_CACHE_HOME falls through to HOME.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') {
    return std::string(x) + "/vask-shell/checked";
  }
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    return std::string(h) + "/.cache/vask-shell/checked";
  }
  return {};
}

bool Checked::Has(const frame::ID& id) const {
  // Binary search relies on `ids` being strictly ascending, which ReadChecked enforces.
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool Checked::Covers(std::span<const frame::ID> more) const {
  // std::includes needs both ranges sorted; an empty `more` is always covered.
  return std::includes(ids.begin(), ids.end(), more.begin(), more.end());
}

std::string Carrier::RecordPath() const {
  const std::string folder = RecordFolder();
  if (folder.empty()) return {};
  return folder + "/" + anchor.String();
}

Disk* Carrier::recordDisk() const {
  // Only a folder store has a disk; any other store gives null, so no record is kept.
  if (auto* fs = dynamic_cast<const FS*>(store.get())) return &fs->disk();
  return nullptr;
}

Checked Carrier::ReadChecked() const {
  Checked out;
  // A closed carrier has an empty master key; reading then gives an empty record, never an error.
  if (store == nullptr || master.empty()) return out;
  const std::string path = RecordPath();
  Disk* disk = recordDisk();
  if (path.empty() || disk == nullptr) return out;
  auto key = crypto::HkdfExpandSha256(master, AsBytes("vask/1/record"), kKey);
  if (!key) return out;
  const std::string bound = std::string(kMagic) + anchor.String();
  Bytes plain;
  {
    auto raw = disk->ReadAll(path, kRecordLimit);
    // A file too short for a nonce and a tag cannot open, so it is treated as no record.
    if (!raw || raw->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) return out;
    auto opened = crypto::OpenAesGcm(*key, *raw, AsBytes(bound));
    if (!opened) return out;
    plain = std::move(*opened);
  }
  ByteView p(plain);
  // The body must hold whole IDs: for example, 48 + 64 bytes holds two IDs.
  if (p.size() < kHead || (p.size() - kHead) % 32 != 0) return out;
  if (!std::equal(kMagic.begin(), kMagic.end(), p.begin())) return out;
  if (!std::equal(anchor.b.begin(), anchor.b.end(), p.begin() + 8)) return out;
  std::uint64_t n = 0;
  // The count is big-endian in bytes 40 to 47, as WriteChecked writes it.
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | p[40 + i];
  const std::size_t body = p.size() - kHead;
  if (n != body / 32) return out;
  std::vector<frame::ID> ids;
  ids.reserve(body / 32);
  for (std::size_t at = kHead; at < kHead + body; at += 32) {
    frame::ID id;
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(at), 32, id.b.begin());
    // A duplicate or out-of-order ID discards the whole record.
    if (!ids.empty() && !(ids.back() < id)) return out;
    ids.push_back(id);
  }
  out.ids = std::move(ids);
  return out;
}

Status Carrier::WriteChecked(std::span<const ID> ids) {
  if (store == nullptr || master.empty()) return Failf("carrier: closed");
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (!(ids[i - 1] < ids[i])) return Failf("carrier: the checked IDs are not ascending");
  }
  // The 64 spare bytes leave room for the sealing overhead, so ReadChecked's limit still admits
  // the file.
  if (kHead + ids.size() * 32 + 64 > kRecordLimit) {
    return Failf("carrier: too many checked IDs to record");
  }
  const std::string path = RecordPath();
  if (path.empty()) return Failf("carrier: no cache folder for the record");
  Disk* disk = recordDisk();
  if (disk == nullptr) return Failf("carrier: no disk for the record");
  VASK_TRY(crypto::Secret key, crypto::HkdfExpandSha256(master, AsBytes("vask/1/record"), kKey));
  Bytes plain;
  plain.reserve(kHead + ids.size() * 32);
  plain.insert(plain.end(), kMagic.begin(), kMagic.end());
  plain.insert(plain.end(), anchor.b.begin(), anchor.b.end());
  const std::uint64_t n = ids.size();
  for (int i = 7; i >= 0; --i) plain.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const ID& id : ids) plain.insert(plain.end(), id.b.begin(), id.b.end());
  const std::string bound = std::string(kMagic) + anchor.String();
  VASK_TRY(Bytes sealed, crypto::SealAesGcm(key, plain, AsBytes(bound)));
  // Swapping with an empty vector frees the plaintext before the disk work starts.
  Bytes{}.swap(plain);
  const std::string folder = FolderOf(path);
  VASK_CHECK(MakeDirs(*disk, folder));
  // What a killed writer left: a record is worth no more than a cache, so a temporary file of
  // another writer that is removed meanwhile only costs that writer its record.
  if (auto names = disk->List(folder)) {
    for (const std::string& n : *names) {
      // Leftovers of killed writers are removed; a failed unlink is ignored.
      if (n.starts_with(kTmpPrefix)) (void)disk->Unlink(folder + "/" + n);
    }
  }
  // The same temporary prefix lets the sweep above find this write if it is interrupted.
  return WriteFileAtomic(*disk, path, sealed, std::string(kTmpPrefix));
}

}  // namespace vask::carrier
