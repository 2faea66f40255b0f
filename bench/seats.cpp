// Seats: carrying a ledger to a berth and bringing a returned berth back, in process, each
// beside its floor measured in the same run on the same data, as a ratio.
//   carry    "carry the ledger to {path}" of an N-event ledger (open in the session) against
//            two PBKDF2 derivations at the carrier's rounds, one pass copying every object into
//            a carrier made beforehand, and one replay of that copy.
//   reunite  "bring the returned ledger" with the home ledger open and a berth that share
//            N - D events and hold D of their own each, against the floor of opening both
//            (Open + replay of either carrier); also shown with the opening of home included.
// Peak resident memory of the process is printed at the end.
//
//   bench_seats [--events=N] [--large] [--differ=D] [--repeats=R] [--dir=FOLDER]
// Defaults: N = 1,000 then 10,000 (--large adds 100,000), D = 100, R = 1 (about half a
// minute; R = 3 gives medians). The
// folders are made under FOLDER, by default /dev/shm when it exists (else the system's
// temporary folder): on tmpfs an fsync costs nothing, so the figures show the work of the
// program rather than the disk's latency; --dir=/tmp puts the disk on both sides of the ratio.
#include "shell/seats/seats.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "crypto/kdf.h"
#include "event/event.h"
#include "ledger/ledger.h"
#include "report.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/seats/replicate.h"
#include "shell/session.h"
#include "support.h"

namespace {

using namespace vask;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPass = "a benchmark passphrase";

std::vector<std::string> cleanup;

void RemoveAll() {
  for (const auto& d : cleanup) {
    std::error_code ec;
    fs::remove_all(d, ec);
  }
  cleanup.clear();
}

using vask::bench::Die;
using vask::bench::Must;

std::string base;  // where the folders are made

std::string TempFolder() {
  std::string dir = bench::MakeTempFolder("vask-seats", base);
  cleanup.push_back(dir);
  return dir;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Time(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start);
}

carrier::Carrier OpenCarrier(const std::string& dir) {
  return Must(carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, BenchDisk()), kPass),
              "open carrier");
}

// A chain of notes signed with the key on `head`, stored in the carrier, "main" moved to the
// last. Returns the last ID.
frame::ID Chain(carrier::Carrier& c, const crypto::Secret& key, frame::ID head, std::size_t n,
                const std::string& tag) {
  for (std::size_t i = 0; i < n; ++i) {
    event::Signed s = bench::Note(c.Anchor(), head, key, i, tag);
    Must(c.Put(s.Raw), "put");
    head = s.ID;
  }
  Must(c.SetRef("main", head), "ref");
  return head;
}

// A vault whose ledger "home" holds a genesis and `notes` notes; returns the vault folder.
std::string MakeVault(std::size_t notes, crypto::Secret& rootOut) {
  bench::NoteVault v = bench::MakeNoteVault(TempFolder(), notes, kPass);
  rootOut = v.key.Private;
  return v.dir;
}

shell::session Session(const std::string& vault, const std::string& mount) {
  shell::session s = shell::newSession(BenchDisk(), vault, mount, "", crypto::Secret(kPass));
  static std::ostringstream sink;
  s.notes = &sink;
  return s;
}

void Carry(std::size_t events, int repeats) {
  bench::PeakAbove mem;
  crypto::Secret root;
  std::string vault = MakeVault(events - 1, root);
  std::string source = vault + "/ledgers/home";
  shell::session s = Session(vault, "");
  Must(shell::openByName(s, "home"), "open home");
  const carrier::Carrier& src = s.current->book.car();
  const carrier::Descriptor& d = src.Desc();
  Bytes salt = *ParseBase64(d.KDF.Salt);

  std::vector<double> carry, floor, kdf, copy, replay;
  for (int r = 0; r < repeats; ++r) {
    std::string to = TempFolder() + "/stick";
    auto req = Must(shell::parse("carry the ledger to " + to), "parse");
    carry.push_back(Time([&] { Must(shell::doCarryLedger(s, req), "carry"); }));

    // The floor: two derivations, one copy pass into a carrier made beforehand, one replay.
    double k = Time([&] {
      for (int i = 0; i < 2; ++i) {
        (void)Must(crypto::Pbkdf2Sha256(AsBytes(kPass), salt, d.KDF.Iter, 32), "pbkdf2");
      }
    });
    std::string fdir = TempFolder();
    carrier::Carrier dst =
        Must(carrier::Carrier::Create(std::make_shared<carrier::FS>(fdir, BenchDisk()), kPass,
                                      src.Anchor(), {}),
             "create floor copy");
    double c = Time([&] {
      Must(src.Each([&](const frame::ID&, ByteView b) -> Status {
        VASK_CHECK(dst.Put(b));
        return {};
      }),
           "copy pass");
      for (const auto& [name, id] : Must(src.Refs(), "refs")) Must(dst.SetRef(name, id), "ref");
    });
    double p = Time([&] { (void)Must(durable::replay(dst), "replay copy"); });
    kdf.push_back(k);
    copy.push_back(c);
    replay.push_back(p);
    floor.push_back(k + c + p);
  }
  std::printf(
      "carry %zu events: %.3f s   floor %.3f s (2 kdf %.3f + copy pass %.3f + replay %.3f)   "
      "ratio %.2f\n",
      events, Median(carry), Median(floor), Median(kdf), Median(copy), Median(replay),
      Median(carry) / Median(floor));
  bench::Row("seats, carry the ledger / 2 PBKDF2 + copy pass + replay", bench::Count(events),
             Median(carry), Median(floor), mem.KiB());
}

void Reunite(std::size_t events, std::size_t differ, int repeats) {
  bench::PeakAbove mem;
  // The shared part, made once: a vault and its berth; each repeat works on fresh copies.
  crypto::Secret root;
  std::string vault0 = MakeVault(events - differ - 1, root);
  std::string mount0 = TempFolder();
  {
    shell::session s = Session(vault0, mount0);
    Must(shell::openByName(s, "home"), "open home");
    Must(shell::doCarryLedger(
             s, Must(shell::parse("carry the ledger to " + mount0 + "/stick"), "parse")),
         "carry");
    (void)shell::closeAll(s);
  }
  std::vector<double> reunite, withOpen, floor;
  for (int r = 0; r < repeats; ++r) {
    std::string vault = TempFolder(), mount = TempFolder();
    fs::copy(vault0, vault, fs::copy_options::recursive);
    fs::copy(mount0, mount, fs::copy_options::recursive);
    for (const auto& [dir, tag] :
         {std::pair{vault + "/ledgers/home", "home"}, std::pair{mount + "/stick", "away"}}) {
      carrier::Carrier c = OpenCarrier(dir);
      frame::ID head = Must(c.Ref("main"), "main").value_or(c.Anchor());
      Chain(c, root, head, differ, tag);
    }
    ::sync();

    double open = 0;
    floor.push_back(Time([&] {
      for (const std::string& dir : {vault + "/ledgers/home", mount + "/stick"}) {
        carrier::Carrier c = OpenCarrier(dir);
        (void)Must(durable::replay(c), "replay");
      }
    }));
    shell::session s = Session(vault, mount);
    open = Time([&] { Must(shell::openByName(s, "home"), "open home"); });
    auto req = Must(shell::parse("bring the returned ledger"), "parse");
    std::string reply;
    reunite.push_back(Time([&] { reply = Must(shell::doReunite(s, req), "reunite"); }));
    withOpen.push_back(open + reunite.back());
    if (!s.pending) Die("no pending merge after: " + reply);
    (void)shell::closeAll(s);
  }
  std::printf(
      "reunite %zu + %zu events each side: %.3f s (with opening home %.3f s)   floor, opening "
      "both %.3f s   ratio %.2f (with opening home %.2f)\n",
      events - differ, differ, Median(reunite), Median(withOpen), Median(floor),
      Median(reunite) / Median(floor), Median(withOpen) / Median(floor));
  bench::Row("seats, bring the returned ledger (" + std::to_string(differ) +
                 " differ) / open + replay both",
             bench::Count(events), Median(reunite), Median(floor), mem.KiB());
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(RemoveAll);
  std::vector<std::size_t> sizes{1000, 10000};
  std::size_t differ = 100;
  int repeats = 1;
  base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--events=")) {
      sizes = {std::stoul(std::string(a.substr(9)))};
    } else if (a == "--large") {
      sizes.push_back(100000);
    } else if (a.starts_with("--differ=")) {
      differ = std::stoul(std::string(a.substr(9)));
    } else if (a.starts_with("--repeats=")) {
      repeats = std::max(1, std::atoi(argv[i] + 10));
    } else if (a.starts_with("--dir=")) {
      base = std::string(a.substr(6));
    } else if (a.starts_with("--benchmark")) {
      // bench/run.sh hands every binary the same arguments; Google Benchmark's are not ours.
    } else {
      std::fprintf(stderr,
                   "usage: %s [--events=N] [--large] [--differ=D] [--repeats=R] [--dir=FOLDER]\n",
                   argv[0]);
      return 2;
    }
  }
  for (std::size_t events : sizes) {
    if (differ + 2 > events) Die("--differ must leave room for a shared part");
  }
  std::printf("folders under %s; median of %d runs each\n", base.c_str(), repeats);
  for (std::size_t events : sizes) {
    Carry(events, repeats);
    Reunite(events, differ, repeats);
    RemoveAll();
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
