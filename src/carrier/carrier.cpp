#include "carrier/carrier.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/threads.h"
#include "carrier/block.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/random.h"

namespace vask::carrier {
namespace {

const Error errBase64 = Error::Sentinel("invalid Base64");
const Error errClosed = Error::Sentinel("carrier: closed");

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kSaltSize = 32;

Result<Bytes> DecodeBase64(std::string_view s) {
  auto b = ParseBase64(s);
  if (!b) return Fail(errBase64);
  return std::move(*b);
}

// Reads the descriptor's fields the way a lenient record decoder does: a missing key or null
// leaves the zero value, unknown keys are ignored, a value of another type is an error.
Status TakeInt(const nlohmann::json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(v);
      return {};
    }
  }
  return Failf("json: cannot read %s %q as an integer", it->type_name(), key);
}

Status TakeString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Failf("json: cannot read %s %q as text", it->type_name(), key);
  out = it->get<std::string>();
  return {};
}

Result<Descriptor> DecodeDescriptor(ByteView raw) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw.begin(), raw.end());
  } catch (const nlohmann::json::exception& e) {
    return Failf("json: %s", e.what());
  }
  if (!j.is_object()) return Failf("json: cannot read %s as a descriptor", j.type_name());
  Descriptor d;
  VASK_CHECK(TakeInt(j, "vask", d.Version));
  VASK_CHECK(TakeString(j, "anchor", d.Anchor));
  if (auto k = j.find("kdf"); k != j.end() && !k->is_null()) {
    if (!k->is_object()) return Failf("json: cannot read %s \"kdf\" as an object", k->type_name());
    VASK_CHECK(TakeString(*k, "alg", d.KDF.Alg));
    VASK_CHECK(TakeString(*k, "salt", d.KDF.Salt));
    VASK_CHECK(TakeInt(*k, "iter", d.KDF.Iter));
  }
  VASK_CHECK(TakeString(j, "sealed", d.Sealed));
  VASK_CHECK(TakeString(j, "note", d.Note));
  return d;
}

Result<std::string> EncodeDescriptor(const Descriptor& d) {
  try {
    nlohmann::ordered_json kdf;
    kdf["alg"] = d.KDF.Alg;
    kdf["salt"] = d.KDF.Salt;
    kdf["iter"] = d.KDF.Iter;
    nlohmann::ordered_json j;
    j["vask"] = d.Version;
    j["anchor"] = d.Anchor;
    j["kdf"] = std::move(kdf);
    j["sealed"] = d.Sealed;
    j["note"] = d.Note;
    return j.dump(1) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Failf("carrier: cannot encode the descriptor: %s", e.what());
  }
}

Status CheckSecretNames(const Secrets& s) {
  for (const auto& [name, value] : s) {
    if (!ValidUTF8(name)) return Failf("carrier: bad secret name %q", name);
  }
  return {};
}

Status CheckBranch(std::string_view branch) {
  if (branch.empty() || branch.find('/') != std::string_view::npos ||
      branch.find('\\') != std::string_view::npos || !ValidUTF8(branch)) {
    return Failf("carrier: bad branch name %q", branch);
  }
  return {};
}

// The branch and ID of a sealed reference; the bare corrupt-object error if it is not one.
Result<std::pair<std::string, ID>> DecodeRefBox(ByteView plain) {
  auto j = nlohmann::json::parse(plain.begin(), plain.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(errCorruptObject);
  std::string name, id;
  if (!TakeString(j, "name", name) || !TakeString(j, "id", id)) return Fail(errCorruptObject);
  auto parsed = frame::ParseID(id);
  if (!parsed) return Fail(errCorruptObject);
  return std::pair{std::move(name), *parsed};
}

std::string HexName(const crypto::Digest& mac) { return Hex(ByteView(mac.data(), 16)); }

std::atomic<std::uint64_t> generation{0};
void bump() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t Generation() { return generation.load(std::memory_order_relaxed); }

namespace {

bool LowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool IsRefFile(std::string_view name) {
  const std::string_view dir = kRefsDir;
  return name.size() == dir.size() + 1 + 32 && name.starts_with(dir) && name[dir.size()] == '/' &&
         LowerHex(name.substr(dir.size() + 1));
}

bool IsObjectFile(std::string_view name) {
  const std::string_view dir = kObjectsDir;
  return name.size() == dir.size() + 1 + 2 + 1 + 30 && name.starts_with(dir) &&
         name[dir.size()] == '/' && name[dir.size() + 3] == '/' &&
         LowerHex(name.substr(dir.size() + 1, 2)) && LowerHex(name.substr(dir.size() + 4));
}

Result<Carrier> Carrier::Create(std::shared_ptr<Store> store, std::string_view passphrase,
                                const ID& anchor, const Secrets& secrets,
                                std::initializer_list<std::int64_t> rounds) {
  std::int64_t iter = RoundsFor(rounds);
  if (store == nullptr) return Failf("carrier: no store");
  VASK_TRY(bool exists, store->Exists(std::string(kDescriptorName)));
  if (exists) return Fail(errAlreadyInitialized);
  if (passphrase.empty()) return Failf("carrier: empty passphrase is not allowed");
  // A count that Open would refuse would make a carrier nobody can open.
  if (iter > kMaxRounds) return Failf("carrier: bad kdf round count (%d)", iter);
  VASK_CHECK(CheckSecretNames(secrets));

  Carrier c;
  c.store = std::move(store);
  c.anchor = anchor;
  c.master = crypto::Secret(kKeySize);
  VASK_CHECK(crypto::RandomFill(std::span(c.master.data(), c.master.size())));
  VASK_TRY(auto salt, crypto::RandomBytes(kSaltSize));
  c.desc.Version = 1;
  c.desc.Anchor = anchor.String();
  c.desc.KDF = kdfParams{std::string(kKDFAlg), Base64(salt), iter};
  c.desc.Note = std::string(kNote);
  c.secrets = secrets;
  VASK_CHECK(c.deriveKeys());
  VASK_CHECK(c.writeDescriptor(passphrase));
  return c;
}

std::int64_t Carrier::RoundsFor(std::initializer_list<std::int64_t> rounds) {
  if (rounds.size() == 1 && *rounds.begin() >= 1) return *rounds.begin();
  return kDefaultRounds;
}

Result<Carrier> Carrier::Open(std::shared_ptr<Store> store, std::string_view passphrase) {
  return OpenAt(std::move(store), std::string(kDescriptorName), passphrase);
}

std::optional<ID> Carrier::AnchorAt(const Store& store, const std::string& file) {
  auto raw = store.Read(file, kDescriptorLimit);
  if (!raw) return std::nullopt;
  auto d = DecodeDescriptor(*raw);
  if (!d || d->Version != 1 || d->Sealed.empty()) return std::nullopt;
  auto anchor = frame::ParseID(d->Anchor);
  if (!anchor) return std::nullopt;
  return *anchor;
}

Result<Carrier> Carrier::OpenAt(std::shared_ptr<Store> store, const std::string& file,
                                std::string_view passphrase) {
  if (store == nullptr) return Failf("carrier: no store");
  auto raw = store->Read(file, kDescriptorLimit);
  if (!raw) {
    if (Is(raw.error(), errNotFound)) return Fail(errNotCarrier);
    return Fail(raw.error());
  }
  auto decoded = DecodeDescriptor(*raw);
  if (!decoded) return Failf("%w: %v", errNotCarrier, decoded.error());
  Descriptor& d = *decoded;
  if (d.Version != 1) return Failf("carrier: unknown version (%d)", d.Version);
  if (d.KDF.Alg != kKDFAlg) return Failf("carrier: unknown kdf (%q)", d.KDF.Alg);
  if (d.KDF.Iter < 1 || d.KDF.Iter > kMaxRounds) {
    return Failf("carrier: bad kdf round count (%d)", d.KDF.Iter);
  }
  auto anchor = frame::ParseID(d.Anchor);
  if (!anchor) return Failf("carrier: bad anchor: %w", anchor.error());
  auto salt = DecodeBase64(d.KDF.Salt);
  if (!salt) return Failf("carrier: bad salt: %w", salt.error());
  auto sealed = DecodeBase64(d.Sealed);
  if (!sealed) return Failf("carrier: bad sealed block: %w", sealed.error());

  VASK_TRY(crypto::Secret key,
           crypto::Pbkdf2Sha256(AsBytes(passphrase), *salt, d.KDF.Iter, kKeySize));
  // The block is opened into secure memory and its keys read from there.
  if (sealed->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) {
    return Fail(errWrongPassphrase);
  }
  crypto::Secret plain(sealed->size() - crypto::kGcmNonceSize - crypto::kGcmTagSize);
  if (!crypto::GcmOpener(key).Open(*sealed, AsBytes(d.Anchor), plain.Span())) {
    return Fail(errWrongPassphrase);
  }
  key.Clear();
  auto opened = DecodeBlock(plain.View());
  plain.Clear();
  if (!opened || opened->master.size() != kKeySize) return Fail(errWrongPassphrase);

  Carrier c;
  c.master = std::move(opened->master);
  c.secrets = std::move(opened->secrets);
  c.store = std::move(store);
  c.anchor = *anchor;
  c.desc = std::move(d);
  VASK_CHECK(c.deriveKeys());
  return c;
}

Status Carrier::Close() {
  master.Clear();
  objKey.Clear();
  nameKey.Clear();
  for (auto& [name, value] : secrets) value.Clear();
  secrets.clear();
  return {};
}

std::optional<crypto::Secret> Carrier::Secret(const std::string& name) const {
  auto it = secrets.find(name);
  if (it == secrets.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Carrier::SecretNames() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : secrets) names.push_back(name);
  return names;
}

Status Carrier::SetSecrets(const Secrets& given, std::string_view passphrase,
                           const std::vector<std::string>& drop) {
  if (master.empty()) return Fail(errClosed);
  if (passphrase.empty()) return Failf("carrier: empty passphrase is not allowed");
  VASK_CHECK(CheckSecretNames(given));
  // Another holder of the carrier may have rewritten the descriptor since this one read it
  // (the caller holds the carrier's lock, so nobody does it now): what it stored is taken in
  // first, so that a secret it added is never dropped by this rewrite.
  Secrets merged = secrets;
  Descriptor base = desc;
  auto raw = store->Read(std::string(kDescriptorName), kDescriptorLimit);
  if (!raw) return Fail(raw.error());
  auto stored = DecodeDescriptor(*raw);
  if (!stored) return Failf("%w: %v", errNotCarrier, stored.error());
  if (stored->Sealed != desc.Sealed) {
    auto fresh = Open(store, passphrase);
    if (!fresh) {
      return Failf(
          "carrier: the descriptor was rewritten meanwhile and does not open (%v); "
          "nothing was written",
          fresh.error());
    }
    if (fresh->anchor != anchor || fresh->master.View().size() != master.View().size() ||
        !std::equal(master.View().begin(), master.View().end(), fresh->master.View().begin())) {
      return Failf(
          "carrier: the descriptor was replaced by another carrier's; nothing was written");
    }
    for (const auto& [name, value] : fresh->secrets) merged[name] = value;
    base = fresh->desc;
  }
  // The secrets in memory change only once the descriptor that holds them is written.
  for (const auto& [name, value] : given) merged[name] = value;
  for (const std::string& name : drop) merged.erase(name);
  std::swap(secrets, merged);
  std::swap(desc, base);
  Status st = writeDescriptor(passphrase);
  if (!st) {
    std::swap(secrets, merged);
    std::swap(desc, base);
  }
  return st;
}

Status Carrier::deriveKeys() {
  VASK_TRY(objKey, crypto::HkdfExpandSha256(master, AsBytes("vask/1/objects"), kKeySize));
  VASK_TRY(nameKey, crypto::HkdfExpandSha256(master, AsBytes("vask/1/names"), kKeySize));
  return {};
}

namespace {

// The length of the Base64 text of a block of n bytes once sealed.
std::size_t SealedBase64Size(std::size_t n) {
  std::size_t sealed = crypto::kGcmNonceSize + n + crypto::kGcmTagSize;
  return (sealed + 2) / 3 * 4;
}

}  // namespace

Result<std::size_t> Carrier::DescriptorSizeWith(const Secrets& given) const {
  if (master.empty()) return Fail(errClosed);
  VASK_CHECK(CheckSecretNames(given));
  // Worked out from the sizes alone: no secret is copied for it.
  std::map<std::string, std::size_t> sizes;
  for (const auto& [name, value] : secrets) sizes[name] = value.size();
  for (const auto& [name, value] : given) sizes[name] = value.size();
  VASK_TRY(const std::size_t n, BlockSize(master.size(), sizes));
  Descriptor next = desc;
  next.Sealed = std::string(SealedBase64Size(n), 'A');
  VASK_TRY(std::string text, EncodeDescriptor(next));
  return text.size();
}

Status Carrier::writeDescriptor(std::string_view passphrase) {
  auto salt = DecodeBase64(desc.KDF.Salt);
  if (!salt) return Failf("carrier: bad salt: %w", salt.error());

  VASK_TRY(crypto::Secret block, EncodeBlock(master, secrets));

  VASK_TRY(crypto::Secret key,
           crypto::Pbkdf2Sha256(AsBytes(passphrase), *salt, desc.KDF.Iter, kKeySize));
  VASK_TRY(Bytes sealed, crypto::SealAesGcm(key, block.View(), AsBytes(desc.Anchor)));
  Descriptor next = desc;
  next.Sealed = Base64(sealed);
  VASK_TRY(std::string text, EncodeDescriptor(next));
  // Open reads at most kDescriptorLimit bytes: a larger descriptor would lock the carrier.
  if (text.size() > kDescriptorLimit) {
    return Failf("%w: %s (%d > %d)", errOverLimit, kDescriptorName,
                 static_cast<std::uint64_t>(text.size()),
                 static_cast<std::uint64_t>(kDescriptorLimit));
  }
  bump();
  VASK_CHECK(store->Write(std::string(kDescriptorName), AsBytes(text)));
  desc = std::move(next);
  return {};
}

Result<Bytes> Carrier::seal(ByteView plain, std::string_view name) const {
  if (objKey.empty()) return Fail(errClosed);
  return crypto::SealAesGcm(objKey, plain, AsBytes(name));
}

Result<Bytes> Carrier::open(ByteView sealed, std::string_view name) const {
  if (objKey.empty()) return Fail(errClosed);
  if (sealed.size() < crypto::kGcmNonceSize) return Fail(errCorruptObject);
  return crypto::OpenAesGcm(objKey, sealed, AsBytes(name));
}

Result<std::string> Carrier::ObjectName(const ID& id) const {
  if (nameKey.empty()) return Fail(errClosed);
  Bytes msg = ToBytes("object:");
  msg.insert(msg.end(), id.b.begin(), id.b.end());
  VASK_TRY(auto mac, crypto::HmacSha256(nameKey, msg));
  std::string h = HexName(mac);
  return std::string(kObjectsDir) + "/" + h.substr(0, 2) + "/" + h.substr(2);
}

Result<std::string> Carrier::RefName(std::string_view branch) const {
  if (nameKey.empty()) return Fail(errClosed);
  Bytes msg = ToBytes("ref:");
  msg.insert(msg.end(), branch.begin(), branch.end());
  VASK_TRY(auto mac, crypto::HmacSha256(nameKey, msg));
  return std::string(kRefsDir) + "/" + HexName(mac);
}

Result<ID> Carrier::Put(ByteView data) {
  ID id = frame::Hash(data);
  VASK_TRY(std::string name, ObjectName(id));
  VASK_TRY(bool exists, store->Exists(name));
  if (!exists) {
    std::size_t size = data.size() + crypto::kGcmNonceSize + crypto::kGcmTagSize;
    if (size > kObjectLimit) {
      return Failf("%w: object %s (%d > %d)", errOverLimit, id.Short(), size, kObjectLimit);
    }
    VASK_TRY(Bytes sealed, seal(data, name));
    bump();
    VASK_CHECK(store->Write(name, sealed));
    return id;
  }
  VASK_TRY(Bytes raw, store->Read(name, kObjectLimit));
  auto plain = open(raw, name);
  if (!plain) return Failf("%w: %s", errCorruptObject, id.Short());
  if (*plain == Bytes(data.begin(), data.end())) return id;
  if (frame::Hash(*plain) == id) return Failf("%w: %s", errCollision, id.Short());
  return Failf("%w: hash mismatch for %s", errCorruptObject, id.Short());
}

Status Carrier::Forget(const ID& id) {
  VASK_TRY(std::string name, ObjectName(id));
  return store->Remove(name);
}

Result<Bytes> Carrier::Get(const ID& id) const {
  VASK_TRY(std::string name, ObjectName(id));
  VASK_TRY(Bytes raw, store->Read(name, kObjectLimit));
  auto plain = open(raw, name);
  if (!plain) return Failf("%w: %s", errCorruptObject, id.Short());
  if (!crypto::Equal(crypto::Sha256(*plain), id.b)) {
    return Failf("%w: hash mismatch for %s", errCorruptObject, id.Short());
  }
  return std::move(*plain);
}

Result<bool> Carrier::Has(const ID& id) const {
  VASK_TRY(std::string name, ObjectName(id));
  return store->Exists(name);
}

std::optional<ByteView> ReadAhead::Find(const ID& id) const {
  auto it = std::lower_bound(objects.begin(), objects.end(), id,
                             [](const Entry& e, const ID& k) { return e.id < k; });
  if (it == objects.end() || it->id != id) return std::nullopt;
  return it->data;
}

namespace {

// A block of memory mapped on its own: letting go of it gives it back to the system at once,
// whichever thread's heap would otherwise have held it, and a page never written costs nothing.
struct unmap {
  std::size_t size;
  void operator()(std::uint8_t* p) const { ::munmap(p, size); }
};
using block = std::unique_ptr<std::uint8_t[], unmap>;

// Bytes packed one after another into blocks that never move; each reading thread fills its
// own, so that nothing is shared while reading.
struct packer {
  static constexpr std::size_t kBlock = 1 << 20;
  static_assert(kObjectLimit <= kBlock);
  std::vector<block> blocks;
  std::uint8_t* next = nullptr;
  std::size_t room = 0;

  // Where the bytes now lie, or nullopt when no memory could be had.
  std::optional<std::span<std::uint8_t>> put(ByteView b) {
    if (b.size() > room) {
      void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return std::nullopt;
      blocks.emplace_back(static_cast<std::uint8_t*>(p), unmap{kBlock});
      next = blocks.back().get();
      room = kBlock;
    }
    std::uint8_t* at = next;
    std::copy(b.begin(), b.end(), at);
    next += b.size();
    room -= b.size();
    return std::span<std::uint8_t>(at, b.size());
  }
};

}  // namespace

struct Prefetch::state {
  std::shared_ptr<Store> store;
  std::unique_ptr<Listing> list;  // null when the folder could not be listed
  // The files [0, count) as read, in `pack`; opening one leaves its plaintext in its place.
  std::vector<std::optional<std::span<std::uint8_t>>> sealed;
  std::vector<std::optional<FileStamp>> stamps;  // beside sealed
  std::size_t count = 0;
  packer pack;
  std::atomic<bool> stop{false};
  std::vector<std::thread> reader;  // the one reading thread, when the system gave it
};

Prefetch::Prefetch(std::shared_ptr<Store> store) : s_(std::make_unique<state>()) {
  s_->store = std::move(store);
  if (s_->store == nullptr) return;
  state* s = s_.get();
  s->reader = StartHelpers(1, [s](unsigned) {
    // Nothing thrown here may end the program: on any failure (memory running out) the
    // reading ahead stops, and ReadAll reads what is left itself.
    try {
      auto list = s->store->ListForReading(std::string(kObjectsDir));
      if (!list) return;
      const std::size_t n = (*list)->Names().size();
      s->sealed.resize(n);
      s->stamps.resize(n);
      s->list = std::move(*list);
      std::vector<std::uint8_t> buf(kObjectLimit + 1);
      for (std::size_t i = 0; i < n && !s->stop.load(std::memory_order_relaxed); ++i) {
        auto got = s->list->ReadStamped(i, buf, s->stamps[i]);
        if (got && *got <= kObjectLimit) s->sealed[i] = s->pack.put(ByteView(buf).first(*got));
        s->count = i + 1;
      }
    } catch (...) {
      if (s->sealed.size() < s->count || s->stamps.size() < s->count) s->count = 0;
    }
  });
  // With no thread to be had, ReadAll reads everything itself.
}

Prefetch::~Prefetch() { Stop(); }

void Prefetch::Finish() {
  if (s_) JoinHelpers(s_->reader);
}

void Prefetch::Stop() {
  if (!s_) return;
  s_->stop.store(true, std::memory_order_relaxed);
  JoinHelpers(s_->reader);
}

bool Carrier::isObjectName(const ID& id, std::string_view name) const {
  // ObjectName's spelling, compared in place: the objects folder, two hex digits, the rest.
  constexpr std::size_t kDir = kObjectsDir.size();
  if (name.size() != kDir + 1 + 2 + 1 + 30 || !name.starts_with(kObjectsDir) || name[kDir] != '/' ||
      name[kDir + 3] != '/') {
    return false;
  }
  std::uint8_t msg[7 + sizeof id.b];
  std::copy_n("object:", 7, msg);
  std::copy(id.b.begin(), id.b.end(), msg + 7);
  auto mac = crypto::HmacSha256(nameKey, msg);
  if (!mac) return false;
  constexpr char kDigits[] = "0123456789abcdef";
  std::size_t at = kDir + 1;
  for (std::size_t i = 0; i < 16; ++i) {
    if (at == kDir + 3) ++at;  // the slash after the first two digits
    if (name[at++] != kDigits[(*mac)[i] >> 4]) return false;
    if (at == kDir + 3) ++at;
    if (name[at++] != kDigits[(*mac)[i] & 15]) return false;
  }
  return true;
}

Status Carrier::readObjects(const Listing& list, Prefetch::state* ahead, unsigned threads,
                            const eachObject& each,
                            const std::function<void(std::size_t)>& read) const {
  const std::vector<std::string>& names = list.Names();
  threads = std::max(1u, threads);
  // The threads take the files a few at a time; each result goes to its own slot, so nothing
  // is shared but the two counters. Each thread reads and opens into buffers of its own, with
  // the key set up once.
  constexpr std::size_t kChunk = 32;
  std::atomic<std::size_t> next{0}, done{0};
  auto work = [&](unsigned t) {
    crypto::GcmOpener opener(objKey);
    // One byte more than the largest object file, so that a larger one shows.
    std::vector<std::uint8_t> sealedBuf(kObjectLimit + 1), plainBuf(kObjectLimit);
    for (;;) {
      std::size_t from = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (from >= names.size()) return;
      std::size_t to = std::min(names.size(), from + kChunk);
      for (std::size_t i = from; i < to; ++i) {
        ByteView raw;
        std::span<std::uint8_t> into = plainBuf;
        std::optional<FileStamp> stamp;
        const bool kept = ahead != nullptr && i < ahead->count && ahead->sealed[i];
        if (kept) {
          stamp = ahead->stamps[i];
          // Opened in place: the plaintext takes the ciphertext's place, after the nonce.
          std::span<std::uint8_t> sealed = *ahead->sealed[i];
          raw = sealed;
          if (sealed.size() >= crypto::kGcmNonceSize) into = sealed.subspan(crypto::kGcmNonceSize);
        } else {
          auto got = list.ReadStamped(i, sealedBuf, stamp);
          if (!got || *got > kObjectLimit) continue;
          raw = ByteView(sealedBuf).first(*got);
        }
        auto plain = opener.Open(raw, AsBytes(names[i]), into);
        if (!plain) continue;
        ByteView bytes = ByteView(into).first(*plain);
        ID id = frame::Hash(bytes);
        if (!isObjectName(id, names[i])) continue;
        each(t, i, id, bytes, kept, stamp);
      }
      std::size_t sum = done.fetch_add(to - from, std::memory_order_relaxed) + (to - from);
      if (t == 0 && read) read(sum);
    }
  };
  // Should the system give fewer threads, those that started share the work with this one.
  auto helpers = StartHelpers(threads - 1, work);
  work(0);
  JoinHelpers(helpers);
  if (read) read(done.load());
  return {};
}

Result<ReadAhead> Carrier::ReadAll(unsigned threads, const std::function<void(std::size_t)>& read,
                                   Prefetch* ahead) const {
  if (objKey.empty()) return Fail(errClosed);
  // What a prefetch of this store read is used, its listing with it; any other is let go of.
  std::unique_ptr<Prefetch::state> pre;
  if (ahead != nullptr) {
    ahead->Stop();
    pre = std::move(ahead->s_);
    if (pre != nullptr && (pre->store != store || pre->list == nullptr)) pre.reset();
  }
  std::unique_ptr<Listing> own;
  if (pre == nullptr) {
    VASK_TRY(own, store->ListForReading(std::string(kObjectsDir)));
  }
  const Listing& list = pre != nullptr ? *pre->list : *own;
  const std::size_t n = list.Names().size();
  threads = std::max(1u, threads);
  ReadAhead out;
  out.listed = n;
  out.temporaries = list.SawTemporaries();
  for (const std::string& name : list.Names()) {
    if (!IsObjectFile(name)) out.strays.push_back(name);
  }
  out.objects.resize(n);
  std::vector<char> ok(n, 0);
  std::vector<std::optional<FileStamp>> stamps(n);
  std::vector<packer> packs(threads);  // each thread packs into its own blocks
  VASK_CHECK(readObjects(
      list, pre.get(), threads,
      [&](unsigned t, std::size_t i, const ID& id, ByteView plain, bool kept,
          const std::optional<FileStamp>& stamp) {
        std::optional<ByteView> at = plain;
        if (!kept) at = packs[t].put(plain);
        if (!at) return;
        out.objects[i] = ReadAhead::Entry{id, *at};
        stamps[i] = stamp;
        ok[i] = 1;
      },
      read));
  for (std::size_t i = 0; i < n; ++i) {
    if (ok[i] && stamps[i]) out.stamps.emplace_back(out.objects[i].id, *stamps[i]);
  }
  stamps = {};
  std::sort(out.stamps.begin(), out.stamps.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // The prefetch's blocks now hold the plaintext of what it read: they are kept with the rest.
  auto blocks = std::make_shared<std::vector<block>>();
  if (pre != nullptr) {
    for (auto& b : pre->pack.blocks) blocks->push_back(std::move(b));
    pre.reset();
    // The prefetch's listing was made on its own thread, in that thread's heap, which keeps
    // freed memory from the system until asked: it is given back now, before the ledger grows.
    ::malloc_trim(0);
  }
  for (packer& p : packs) {
    for (auto& b : p.blocks) blocks->push_back(std::move(b));
  }
  out.blocks = std::move(blocks);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.objects.size(); ++i) {
    if (!ok[i]) continue;
    if (kept != i) out.objects[kept] = out.objects[i];
    ++kept;
  }
  out.objects.resize(kept);
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ReadAhead::Entry& a, const ReadAhead::Entry& b) { return a.id < b.id; });
  return out;
}

Result<std::vector<ID>> Carrier::Intact(unsigned threads) const {
  if (objKey.empty()) return Fail(errClosed);
  VASK_TRY(std::unique_ptr<Listing> list, store->ListForReading(std::string(kObjectsDir)));
  const std::size_t n = list->Names().size();
  std::vector<ID> ids(n);
  std::vector<char> ok(n, 0);
  VASK_CHECK(readObjects(
      *list, nullptr, threads,
      [&](unsigned, std::size_t i, const ID& id, ByteView, bool, const std::optional<FileStamp>&) {
        ids[i] = id;
        ok[i] = 1;
      },
      {}));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (ok[i]) ids[kept++] = ids[i];
  }
  ids.resize(kept);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<ID>> Carrier::Changed(std::span<const std::pair<ID, FileStamp>> known,
                                         unsigned threads) const {
  if (objKey.empty()) return Fail(errClosed);
  VASK_TRY(std::unique_ptr<Listing> list, store->ListForReading(std::string(kObjectsDir)));
  const std::vector<std::string>& names = list->Names();
  // The listed files in name order, to find each object's file by its name.
  std::vector<std::uint32_t> byName(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) byName[i] = static_cast<std::uint32_t>(i);
  std::sort(byName.begin(), byName.end(),
            [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
  std::vector<char> changed(known.size(), 0);
  // Each thread looks at a share of the files; each result goes to its own slot.
  auto look = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      auto name = ObjectName(known[k].first);
      auto it = !name ? byName.end()
                      : std::lower_bound(
                            byName.begin(), byName.end(), *name,
                            [&](std::uint32_t i, const std::string& n) { return names[i] < n; });
      if (it == byName.end() || names[*it] != *name) {
        changed[k] = 1;
        continue;
      }
      auto now = list->Stamp(*it);
      if (!now || !(*now == known[k].second)) changed[k] = 1;
    }
  };
  threads = std::max(1u, threads);
  const std::size_t share = (known.size() + threads - 1) / threads;
  unsigned wanted = 0;
  while (wanted + 1 < threads && (wanted + 1) * share < known.size()) ++wanted;
  // Should the system give fewer threads, this one looks at what the helpers do not take.
  auto helpers = StartHelpers(
      wanted, [&](unsigned t) { look(t * share, std::min(known.size(), (t + 1) * share)); });
  // What the helpers do not take is looked at here.
  const std::size_t taken = (helpers.size() + 1) * share;
  look(0, std::min(known.size(), share));
  if (taken < known.size()) look(taken, known.size());
  JoinHelpers(helpers);
  std::vector<ID> out;
  for (std::size_t k = 0; k < known.size(); ++k) {
    if (changed[k]) out.push_back(known[k].first);
  }
  return out;
}

Status Carrier::Each(const std::function<Status(const ID&, ByteView)>& fn) const {
  if (objKey.empty()) return Fail(errClosed);
  VASK_TRY(auto names, store->List(std::string(kObjectsDir)));
  for (const auto& name : names) {
    if (!IsObjectFile(name)) continue;  // not ours: a sync engine's temporary file
    VASK_TRY(Bytes raw, store->Read(name, kObjectLimit));
    auto plain = open(raw, name);
    if (!plain) return Failf("%w: %s", errCorruptObject, name);
    ID id = frame::Hash(*plain);
    VASK_TRY(std::string want, ObjectName(id));
    if (want != name)
      return Failf("%w: object is not in its own place (%s)", errCorruptObject, name);
    VASK_CHECK(fn(id, *plain));
  }
  return {};
}

Status Carrier::SetRef(std::string_view branch, const ID& id) {
  VASK_CHECK(CheckBranch(branch));
  std::string box;
  try {
    nlohmann::ordered_json j;
    j["name"] = std::string(branch);
    j["id"] = id.String();
    box = j.dump();
  } catch (const nlohmann::json::exception&) {
    return Failf("carrier: bad branch name %q", branch);
  }
  VASK_TRY(std::string name, RefName(branch));
  VASK_TRY(Bytes sealed, seal(AsBytes(box), name));
  bump();
  return store->Write(name, sealed);
}

Result<std::optional<ID>> Carrier::Ref(std::string_view branch) const {
  VASK_TRY(std::string name, RefName(branch));
  auto raw = store->Read(name, kObjectLimit);
  if (!raw) {
    if (Is(raw.error(), errNotFound)) return std::optional<ID>();
    return Fail(raw.error());
  }
  auto plain = open(*raw, name);
  if (!plain) return Fail(errCorruptObject);
  VASK_TRY(auto box, DecodeRefBox(*plain));
  // Only a key holder can seal a reference, but the one at this name must name this branch.
  if (box.first != branch) return Fail(errCorruptObject);
  return std::optional<ID>(box.second);
}

Result<std::map<std::string, ID>> Carrier::Refs() const {
  if (objKey.empty()) return Fail(errClosed);
  VASK_TRY(auto names, store->List(std::string(kRefsDir)));
  std::map<std::string, ID> out;
  for (const auto& name : names) {
    if (!IsRefFile(name)) continue;  // not ours: a sync engine's copy or temporary file
    VASK_TRY(Bytes raw, store->Read(name, kObjectLimit));
    auto plain = open(raw, name);
    if (!plain) return Failf("%w: ref %s", errCorruptObject, name);
    VASK_TRY(auto box, DecodeRefBox(*plain));
    VASK_TRY(std::string want, RefName(box.first));
    if (want != name) return Failf("%w: ref is not in its own place", errCorruptObject);
    out[std::move(box.first)] = box.second;
  }
  return out;
}

std::optional<BranchCopy> Carrier::BranchAt(const std::string& file,
                                            const std::vector<std::string>& known) const {
  if (objKey.empty()) return std::nullopt;
  auto raw = store->Read(file, kObjectLimit);
  if (!raw || raw->size() < crypto::kGcmNonceSize) return std::nullopt;
  // The names it may have had: every run of 32 hexadecimal digits in its own name (an engine
  // keeps the original name in its copy's), and the names of the known branches.
  std::vector<std::string> tried;
  const std::string_view own = BaseOf(file);
  for (std::size_t i = 0; i + 32 <= own.size(); ++i) {
    if (LowerHex(own.substr(i, 32))) {
      tried.push_back(std::string(kRefsDir) + "/" + std::string(own.substr(i, 32)));
    }
  }
  for (const std::string& b : known) {
    if (auto n = RefName(b)) tried.push_back(std::move(*n));
  }
  for (const std::string& name : tried) {
    auto plain = open(*raw, name);
    if (!plain) continue;
    auto box = DecodeRefBox(*plain);
    if (!box) continue;
    auto want = RefName(box->first);
    if (!want || *want != name) continue;
    return BranchCopy{file, std::move(box->first), box->second};
  }
  return std::nullopt;
}

Result<FileLock> Carrier::Lock(std::chrono::milliseconds wait) const {
  if (store == nullptr) return Fail(errClosed);
  return store->Lock(std::string(kLockName), wait);
}

Result<Store::Survey> Carrier::Look() const {
  if (store == nullptr) return Fail(errClosed);
  VASK_TRY(auto survey, store->Look(".vask", ""));
  std::vector<std::string> objects;
  const std::string prefix = std::string(kObjectsDir) + "/";
  for (auto& f : survey.files) {
    if (f.starts_with(prefix)) objects.push_back(std::move(f));
  }
  survey.files = std::move(objects);
  return survey;
}

Result<Store::Survey> Carrier::LookBesideObjects() const {
  if (store == nullptr) return Fail(errClosed);
  const std::string objects(kObjectsDir);
  VASK_TRY(auto survey, store->Look(".vask", std::string(BaseOf(objects))));
  survey.files.clear();
  return survey;
}

Status Carrier::RemoveTemporaries(const std::vector<std::string>& names) {
  if (store == nullptr) return Fail(errClosed);
  for (const auto& n : names) {
    if (!BaseOf(n).starts_with(kTmpPrefix)) {
      return Failf("carrier: %q is not a temporary file", n);
    }
    VASK_CHECK(store->Remove(n));
  }
  return {};
}

Status Carrier::RemoveCopy(const std::string& file) {
  if (store == nullptr) return Fail(errClosed);
  if (file == kDescriptorName || file == kLockName || IsRefFile(file) || IsObjectFile(file)) {
    return Failf("carrier: %q is not a copy", file);
  }
  return store->Remove(file);
}

Result<std::pair<ID, Bytes>> Carrier::ObjectAt(const std::string& name) const {
  VASK_TRY(Bytes raw, store->Read(name, kObjectLimit));
  auto plain = open(raw, name);
  if (!plain) return Failf("%w: %s", errCorruptObject, name);
  ID id = frame::Hash(*plain);
  VASK_TRY(std::string want, ObjectName(id));
  if (want != name) return Failf("%w: object is not in its own place (%s)", errCorruptObject, name);
  return std::pair{id, std::move(*plain)};
}

}  // namespace vask::carrier
