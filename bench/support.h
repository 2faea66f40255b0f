// What the benchmarks share besides their report rows (report.h): reading a file whole, and
// making the notes and the vaults they measure.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "event/event.h"
#include "oracle/oracle.h"

namespace vask {

// The machine's own disk, one for the whole benchmark program, handed to what is measured.
inline Disk& BenchDisk() {
  static const std::unique_ptr<Disk> disk = NewRealDisk();
  return *disk;
}

}  // namespace vask

namespace vask::bench {

// The bytes of a file the benchmark made itself (trusted input: no limit, no checks).
inline Bytes ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A new folder named prefix + six random characters under `under` (the system's temporary
// folder when empty). The caller removes it.
inline std::string MakeTempFolder(std::string_view prefix, const std::string& under = "") {
  std::string base = under.empty() ? std::filesystem::temp_directory_path().string() : under;
  std::string tmpl = base + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "bench: mkdtemp in %s failed\n", base.c_str());
    std::exit(1);
  }
  return tmpl;
}

// Stops the benchmark with a message on standard error, after the program's name.
[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The value, or the benchmark stops: `what` failed.
template <class T>
T Must(Result<T> r, std::string_view what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Note i of a chain: at "notes/<tag><i>" after `parent` on the ledger anchored at `anchor`,
// signed with `key` and attested by the default oracles.
inline event::Signed Note(const frame::ID& anchor, const frame::ID& parent,
                          const crypto::Secret& key, std::size_t i, std::string_view tag = "n") {
  event::Event e;
  e.Carrier = anchor;
  e.Parents = {parent};
  e.Address = "notes/" + std::string(tag) + std::to_string(i);
  e.Verb = "note";
  e.Payload = ToBytes("note number " + std::to_string(i) + ", written by the benchmark");
  e.Attest = oracle::Observe(oracle::Default()).Attest;
  return Must(event::SignFresh(e, key), "sign a note");
}

// A vault whose one ledger holds a genesis and a chain of notes, stored in its carrier.
struct NoteVault {
  std::string dir;         // the vault
  std::string carrierDir;  // dir/ledgers/<name>
  crypto::KeyPair key;     // the ledger's root key
  event::Signed genesis;
  frame::ID head;            // the last note ("main")
  carrier::Descriptor desc;  // the carrier's descriptor (its salt and round count)
};

// Makes the ledger `name` in the vault folder `dir` with `notes` notes, every event stored
// through the store that `storeAt` gives for the carrier folder (the real FS by default) and
// "main" moved to the last; `each` sees every event, genesis first.
inline NoteVault MakeNoteVault(
    const std::string& dir, std::size_t notes, std::string_view pass,
    std::string_view name = "home",
    const std::function<std::shared_ptr<carrier::Store>(const std::string&)>& storeAt = {},
    const std::function<void(const event::Signed&)>& each = {}) {
  NoteVault v;
  v.dir = dir;
  v.carrierDir = dir + "/ledgers/" + std::string(name);
  Must(MakeDirs(BenchDisk(), v.carrierDir), "make the carrier folder");
  v.key = Must(crypto::GenerateKey(), "make a key");
  event::Event g;
  g.Address = std::string(event::kCoreAddress);
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes("open a new ledger named " + std::string(name));
  g.Attest = oracle::Observe(oracle::Default()).Attest;
  v.genesis = Must(event::SignFresh(g, v.key.Private), "sign the genesis");
  carrier::Secrets secrets;
  secrets.emplace("root", v.key.Private);
  std::shared_ptr<carrier::Store> store =
      storeAt ? storeAt(v.carrierDir) : std::make_shared<carrier::FS>(v.carrierDir, BenchDisk());
  carrier::Carrier c =
      Must(carrier::Carrier::Create(store, pass, v.genesis.ID, secrets), "make the carrier");
  v.desc = c.Desc();
  v.head = v.genesis.ID;
  auto keep = [&](const event::Signed& s) {
    (void)Must(c.Put(s.Raw), "store an event");
    if (each) each(s);
    v.head = s.ID;
  };
  keep(v.genesis);
  for (std::size_t i = 0; i < notes; ++i) keep(Note(v.genesis.ID, v.head, v.key.Private, i));
  Must(c.SetRef("main", v.head), "move main");
  return v;
}

}  // namespace vask::bench
