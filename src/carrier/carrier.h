// A carrier: the sealed store of one ledger. "vask.json" holds the descriptor with the master
// key and the named secrets sealed under a key derived from the passphrase; objects (named by
// their SHA-256) and branch references live under ".vask" as sealed files whose names are
// keyed hashes. Every sealed file is bound to its own name.
//
// Threads: a `Carrier` keeps no cache and nothing mutable behind its const calls, so its const
// calls (Get, Has, Ref, ReadAll, Intact, ...) may run on several threads at once while no other
// call runs; every other call wants the carrier to itself. The calls that take `threads`
// start their helper threads and join them before they return. A `Prefetch` reads on a thread
// of its own; Stop, Finish and its end are called from the thread that made it. `Generation`
// may be read from any thread. All of this holds as far as the store allows it: a folder store
// (store.h) allows it on any disk, each disk being safe across threads (base/disk.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "carrier/record.h"
#include "carrier/store.h"
#include "crypto/secret.h"
#include "frame/frame.h"

namespace vask::carrier {

using frame::ID;

inline const Error errAlreadyInitialized = Error::Sentinel("carrier: already initialized");
inline const Error errNotCarrier = Error::Sentinel("carrier: not a Vask carrier");
inline const Error errWrongPassphrase =
    Error::Sentinel("carrier: wrong passphrase or tampered descriptor");
inline const Error errCorruptObject = Error::Sentinel("carrier: corrupt object");
inline const Error errCollision =
    Error::Sentinel("carrier: two different byte strings under one name");

inline constexpr std::string_view kDescriptorName = "vask.json";
inline constexpr std::string_view kObjectsDir = ".vask/objects";
inline constexpr std::string_view kRefsDir = ".vask/refs";
// The file whose lock a writer holds from reading the head to moving the branch.
inline constexpr std::string_view kLockName = ".vask/lock";
// How long a writer waits for another process's write to finish.
inline constexpr std::chrono::milliseconds kLockWait{20000};
inline constexpr std::size_t kDescriptorLimit = 65536;
inline constexpr std::size_t kObjectLimit = 8256;  // the largest frame plus 64
inline constexpr std::int64_t kDefaultRounds = 600000;
inline constexpr std::int64_t kMaxRounds = 10000000;
inline constexpr std::string_view kKDFAlg = "pbkdf2-hmac-sha256";
inline constexpr std::string_view kNote =
    "Vask carrier. To remove Vask completely, delete this file and the .vask directory; the "
    "hardware is untouched.";

struct kdfParams {
  std::string Alg;
  std::string Salt;  // 32 bytes in Base64
  std::int64_t Iter = 0;
};

// The content of "vask.json".
struct Descriptor {
  std::int64_t Version = 0;
  std::string Anchor;  // 64 hex digits, as written in the file
  kdfParams KDF;
  std::string Sealed;  // the sealed block in Base64
  std::string Note;
};

// An object as Get gives it: its ID and its bytes.
struct Object {
  ID id;
  Bytes data;
};

// Objects read ahead (ReadAll): each one's bytes lie in blocks that never move and that
// `blocks` owns, so that whatever keeps some of those bytes where they are keeps `blocks`.
struct ReadAhead {
  struct Entry {
    ID id;  // the SHA-256 of `data`, worked out as it was read
    ByteView data;
  };
  std::vector<Entry> objects;  // ascending by ID
  std::shared_ptr<const void> blocks;
  // What the listing held: the object files (temporary files left out), and whether there
  // were temporary files among them.
  std::size_t listed = 0;
  bool temporaries = false;
  // The stamp of each object's file as it was opened, ascending by ID, where the store tells
  // one: what closing looks at again to see whether a file changed since it was read.
  std::vector<std::pair<ID, FileStamp>> stamps;
  // Listed files not spelled as object files (IsObjectFile): not ours, and among `listed`.
  std::vector<std::string> strays;
  // The bytes of the object with the ID, or nullopt.
  std::optional<ByteView> Find(const ID& id) const;
};

// Object files read ahead of opening: made with a carrier's store before Open, it reads the
// sealed files on a thread of its own while Open derives the key from the passphrase, so that
// the reading and the key derivation share the hardware threads. ReadAll takes its listing and
// what it read, opens and checks each as it would a file it read itself, and reads the rest.
// Nothing read here is trusted before that.
class Prefetch {
 public:
  explicit Prefetch(std::shared_ptr<Store> store);
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  // Stops after the file being read; what was read stays for ReadAll.
  void Stop();
  // Waits until every file is read.
  void Finish();

  struct state;

 private:
  friend class Carrier;
  std::unique_ptr<state> s_;
};

// Named secrets of a carrier (signing keys), by name.
using Secrets = std::map<std::string, crypto::Secret>;

// Whether a name (relative to the store's root) is spelled as this program names a branch
// reference or an object file. Anything else under ".vask/refs" or ".vask/objects" is not ours
// (a sync engine's conflict copy or temporary file): it is never read as a branch or an object.
bool IsRefFile(std::string_view name);
bool IsObjectFile(std::string_view name);

// A file that is a copy of a branch reference under another name (a sync engine's conflict
// copy): it authenticates as the branch `branch` naming `id`.
struct BranchCopy {
  std::string file;
  std::string branch;
  ID id;
};

// How many stores and branch moves every carrier of this process has made so far: whatever
// keeps a picture of a carrier or of its folder is stale once this has moved. Safe from any
// thread.
std::uint64_t Generation();

class Carrier {
 public:
  Carrier(Carrier&&) noexcept = default;
  Carrier& operator=(Carrier&&) noexcept = default;
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;
  ~Carrier() { (void)Close(); }

  // Makes a new carrier in a store without "vask.json". `rounds` is the PBKDF2 round count
  // when it holds exactly one value of at least 1; otherwise kDefaultRounds.
  static Result<Carrier> Create(std::shared_ptr<Store> store, std::string_view passphrase,
                                const ID& anchor, const Secrets& secrets,
                                std::initializer_list<std::int64_t> rounds = {});
  // The PBKDF2 round count Create uses for these values.
  static std::int64_t RoundsFor(std::initializer_list<std::int64_t> rounds);
  // Opens an existing carrier. On failure nothing is written and no key is kept.
  static Result<Carrier> Open(std::shared_ptr<Store> store, std::string_view passphrase);
  // Opens the carrier whose descriptor is the file `file` of the store (a copy of "vask.json"
  // that a sync engine left beside it), as Open does.
  static Result<Carrier> OpenAt(std::shared_ptr<Store> store, const std::string& file,
                                std::string_view passphrase);
  // OpenAt on this carrier's store.
  Result<Carrier> OpenCopy(const std::string& file, std::string_view passphrase) const {
    return OpenAt(store, file, passphrase);
  }
  // The anchor that the file `file` of the store names, when it reads as a descriptor; nullopt
  // when it is not one. Nothing is opened.
  static std::optional<ID> AnchorAt(const Store& store, const std::string& file);
  // Wipes the master, object and name keys and every secret. Always succeeds; a closed
  // carrier must not be used again.
  Status Close();

  ID Anchor() const { return anchor; }
  const Descriptor& Desc() const { return desc; }
  Store& GetStore() const { return *store; }
  // A copy of the named secret, or nullopt.
  std::optional<crypto::Secret> Secret(const std::string& name) const;
  std::vector<std::string> SecretNames() const;
  // Adds or replaces each given secret, removes the secrets named in `drop`, and rewrites the
  // descriptor under `passphrase`.
  Status SetSecrets(const Secrets& given, std::string_view passphrase,
                    const std::vector<std::string>& drop = {});
  // The size in bytes that "vask.json" would have once the given secrets are added, worked
  // out without sealing or writing anything. A descriptor larger than kDescriptorLimit is
  // never written: Open would refuse it.
  Result<std::size_t> DescriptorSizeWith(const Secrets& given) const;

  // Stores the bytes under their SHA-256; storing the same bytes again writes nothing. Bytes
  // whose sealed form would exceed kObjectLimit are refused (errOverLimit): no read could
  // ever load them back.
  Result<ID> Put(ByteView data);
  // Removes the object stored under the ID: only for one that a writer, under the lock, just
  // stored and that no branch names.
  Status Forget(const ID& id);
  // The object's bytes, checked against the ID.
  Result<Bytes> Get(const ID& id) const;
  // Whether an object is stored under the ID: an existence check, nothing is read or opened.
  Result<bool> Has(const ID& id) const;
  // Every object that reads, opens and sits in its own place, ascending by ID, each as Get
  // would give it. The files are read, opened and hashed on `threads` threads, the calling one
  // among them, and the bytes packed into large blocks: each is held once, with no more than a
  // block's slack per thread. An object that fails a check is left out: Get gives its error.
  // `read`, when given, is told on the calling thread now and then how many files have been
  // read. A Prefetch made with this carrier's store gives its listing and the files it read,
  // and lets go of them before this returns.
  Result<ReadAhead> ReadAll(unsigned threads, const std::function<void(std::size_t)>& read = {},
                            Prefetch* ahead = nullptr) const;
  // The IDs of every object that reads, opens and sits in its own place, ascending, from the
  // files read afresh on `threads` threads as ReadAll reads them; no bytes are kept.
  Result<std::vector<ID>> Intact(unsigned threads) const;
  // Of the objects whose files were read with the given stamps (ascending by ID), those whose
  // file is gone or shows another stamp now, ascending: every one of them when the store cannot
  // tell. Nothing is read; each file is looked at once, on `threads` threads.
  Result<std::vector<ID>> Changed(std::span<const std::pair<ID, FileStamp>> known,
                                  unsigned threads) const;
  // Calls fn for every object in object-file-name order, checking each; stops at the first
  // error (fn's own included) and returns it.
  Status Each(const std::function<Status(const ID&, ByteView)>& fn) const;
  // Points the branch at the ID. Branch names are non-empty, without "/" or "\\".
  Status SetRef(std::string_view branch, const ID& id);
  // The branch's ID, or nullopt when the branch has no reference.
  Result<std::optional<ID>> Ref(std::string_view branch) const;
  // Every branch and its ID. Files in the references folder that are not spelled as a
  // reference (IsRefFile) are left out; one that is and does not open is an error.
  Result<std::map<std::string, ID>> Refs() const;
  // The branch that the file `file` (in the references folder, under any name) authenticates
  // as: it is opened under each reference name its own name holds and under the reference
  // name of each of `known` branches. nullopt when none of them opens it.
  std::optional<BranchCopy> BranchAt(const std::string& file,
                                     const std::vector<std::string>& known) const;

  // The carrier's write lock, waiting at most `wait` for another process to let go. Every
  // write of objects, branches or the descriptor by a session is made while it is held, so
  // that writers of different processes take turns.
  Result<FileLock> Lock(std::chrono::milliseconds wait = kLockWait) const;
  // What lies under ".vask", from one walk: the file names of the stored objects, and the
  // temporary files that interrupted writes left there and beside the descriptor.
  Result<Store::Survey> Look() const;
  // Look without the objects folder: for what a listing of the objects already told.
  Result<Store::Survey> LookBesideObjects() const;
  // Removes the given temporary files; only under the lock, when no other writer can be in
  // the middle of one.
  Status RemoveTemporaries(const std::vector<std::string>& names);
  // Removes a copy that a sync engine left (a branch or descriptor copy whose content is merged
  // in), its folder flushed; never one of the carrier's own files. Only under the lock.
  Status RemoveCopy(const std::string& file);
  // The object stored under the file name, checked to be in its own place.
  Result<std::pair<ID, Bytes>> ObjectAt(const std::string& name) const;

  // The record of checked events (record.h) of this carrier's ledger on this machine: empty
  // when there is none, or when it does not open, is cut short or belongs to another ledger.
  // Never an error.
  Checked ReadChecked() const;
  // Writes the record holding `ids` (ascending) over the one there, atomically, in the cache
  // folder. Any failure leaves the record as it was; nothing in the carrier changes.
  Status WriteChecked(std::span<const ID> ids);
  // Where the record of this carrier's ledger lies; empty when there is no cache folder.
  std::string RecordPath() const;

  // File names (relative to the store's root) of an object and of a branch reference.
  Result<std::string> ObjectName(const ID& id) const;
  Result<std::string> RefName(std::string_view branch) const;

 private:
  friend struct CarrierTestPeer;
  Carrier() = default;

  Status deriveKeys();
  // The disk the record lies on: the store's, for a folder store; null for a store on no
  // disk, whose carrier keeps no record.
  Disk* recordDisk() const;
  Status writeDescriptor(std::string_view passphrase);
  Result<Bytes> seal(ByteView plain, std::string_view name) const;
  Result<Bytes> open(ByteView sealed, std::string_view name) const;
  // Whether `name` is ObjectName(id), worked out without building it.
  bool isObjectName(const ID& id, std::string_view name) const;
  // Reads, opens and checks every listed object on `threads` threads; `each` is called, on the
  // reading thread numbered t, for every object that passes, with its index in the listing.
  // An object read ahead by a Prefetch is opened where it lies, and `kept` says so: its bytes
  // stay there for as long as the prefetch's blocks are kept.
  // `stamp` is the file's stamp as it was opened, where the store tells one.
  using eachObject = std::function<void(unsigned t, std::size_t i, const ID&, ByteView plain,
                                        bool kept, const std::optional<FileStamp>& stamp)>;
  Status readObjects(const Listing& list, Prefetch::state* ahead, unsigned threads,
                     const eachObject& each, const std::function<void(std::size_t)>& read) const;

  std::shared_ptr<Store> store;
  ID anchor;
  Descriptor desc;
  crypto::Secret master;
  crypto::Secret objKey;
  crypto::Secret nameKey;
  Secrets secrets;
};

}  // namespace vask::carrier
