// Carrier benchmark, every figure beside a baseline measured in the same run:
//   Get (read + open + hash check)  against AES-GCM open + SHA-256 of the same bytes in memory,
//                                   and against a plain file read of them + open + SHA-256;
//   Put + SetRef                    against two fsync'ed atomic file replacements;
//   Open (600000 rounds)            against one PBKDF2 derivation of 600000 rounds;
//   ReadAll of 10,000 objects       (what opening a ledger reads ahead) with the object folders
//                                   held open, on one thread, against the same listing read by
//                                   name from the root (List + Read) and against a Get of each;
//                                   and on every hardware thread against one.
// Google Benchmark measures each; a reporter prints the ratios at the end.
#include "carrier/carrier.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/replace.h"
#include "base/temporaries.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "ratio.h"
#include "report.h"
#include "support.h"

namespace {

using namespace vask;
using namespace vask::carrier;

constexpr std::string_view kPass = "a benchmark passphrase";

using vask::bench::Die;
using vask::bench::Must;

std::string TempFolder() { return bench::MakeTempFolder("vask-bench"); }

// One carrier per round count, made once and removed at exit.
struct Fixture {
  std::string dir = TempFolder();
  std::optional<Carrier> c;
  explicit Fixture(std::int64_t rounds) {
    c.emplace(Must(Carrier::Create(std::make_shared<FS>(dir, BenchDisk()), kPass,
                                   frame::Hash(AsBytes("bench anchor")), {}, {rounds}),
                   "create"));
  }
  ~Fixture() {
    c.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Cheap() {
  static Fixture f(1000);
  return f;
}
Fixture& Real() {
  static Fixture f(kDefaultRounds);
  return f;
}

Bytes Object(std::size_t size, std::uint64_t n) {
  Bytes b(size, 'x');
  for (int i = 0; i < 8 && i < static_cast<int>(size); ++i)
    b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}

void BM_Get(benchmark::State& state) {
  Carrier& c = *Cheap().c;
  ID id = Must(c.Put(Object(state.range(0), 1)), "put");
  for (auto _ : state) benchmark::DoNotOptimize(Must(c.Get(id), "get"));
}

void BM_GetBaseline(benchmark::State& state) {
  crypto::Secret key(Bytes(32, 3));
  Bytes plain = Object(state.range(0), 1);
  Bytes sealed = Must(crypto::SealAesGcm(key, plain, AsBytes(".vask/objects/ab/cdef")), "seal");
  for (auto _ : state) {
    Bytes out = Must(crypto::OpenAesGcm(key, sealed, AsBytes(".vask/objects/ab/cdef")), "open");
    benchmark::DoNotOptimize(crypto::Sha256(out));
  }
}

// The share of the file system: the same sealed file read with the plain helper, then
// opened and hashed.
void BM_GetFileBaseline(benchmark::State& state) {
  Carrier& c = *Cheap().c;
  Bytes plain = Object(state.range(0), 1);
  ID id = Must(c.Put(plain), "put");
  std::string name = Must(c.ObjectName(id), "name");
  crypto::Secret key(Bytes(32, 3));
  Bytes sealed = Must(crypto::SealAesGcm(key, plain, AsBytes(name)), "seal");
  std::string copy = Cheap().dir + "/plain-copy";
  if (!WriteFileAtomic(BenchDisk(), copy, sealed)) Die("write");
  for (auto _ : state) {
    Bytes raw = bench::ReadWhole(copy);
    Bytes out = Must(crypto::OpenAesGcm(key, raw, AsBytes(name)), "open");
    benchmark::DoNotOptimize(crypto::Sha256(out));
  }
}

void BM_PutSetRef(benchmark::State& state) {
  Carrier& c = *Cheap().c;
  std::uint64_t n = 1000000;
  for (auto _ : state) {
    ID id = Must(c.Put(Object(state.range(0), ++n)), "put");
    if (!c.SetRef("main", id)) Die("setref");
  }
}

void BM_PutSetRefBaseline(benchmark::State& state) {
  // The same sizes as the sealed object and reference, replaced in place in the same folder
  // depth as the carrier's files.
  std::string dir = Cheap().dir + "/baseline";
  Bytes object(state.range(0) + 28, 'o'), ref(112, 'r');
  if (!MakeDirs(BenchDisk(), dir + "/objects/ab")) Die("mkdir");
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A new object file each time, as Put makes; the reference replaced in place.
    if (!WriteFileAtomic(BenchDisk(), dir + "/objects/ab/" + std::to_string(++n), object))
      Die("write");
    if (!WriteFileAtomic(BenchDisk(), dir + "/ref", ref)) Die("write");
  }
}

// A carrier of 10,000 objects the size of a note's frame, made once.
constexpr std::size_t kMany = 10000;
struct Many {
  std::string dir = TempFolder();
  std::vector<ID> ids;
  Many() {
    Carrier c = Must(Carrier::Create(std::make_shared<FS>(dir, BenchDisk()), kPass,
                                     frame::Hash(AsBytes("bench anchor")), {}, {1000}),
                     "create");
    for (std::size_t i = 0; i < kMany; ++i) ids.push_back(Must(c.Put(Object(300, i)), "put"));
  }
  ~Many() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Opened over the given store kind, at the low round count it was made with.
  template <class S>
  Carrier Open() const {
    return Must(Carrier::Open(std::make_shared<S>(dir, BenchDisk()), kPass), "open");
  }
};
Many& ManyObjects() {
  static Many m;
  return m;
}
// The plain way: the listing from List, each file read by its name from the root.
struct ByName : FS {
  using FS::FS;
  Result<std::unique_ptr<Listing>> ListForReading(const std::string& p) const override {
    return Store::ListForReading(p);
  }
};
unsigned Hardware() { return std::clamp(std::thread::hardware_concurrency(), 1u, 16u); }

void BM_ReadAllHeld(benchmark::State& state) {
  Carrier c = ManyObjects().Open<FS>();
  for (auto _ : state) {
    auto all = Must(c.ReadAll(static_cast<unsigned>(state.range(0))), "read all");
    if (all.objects.size() != kMany) Die("read all: objects missing");
  }
}
void BM_ReadAllByName(benchmark::State& state) {
  Carrier c = ManyObjects().Open<ByName>();
  for (auto _ : state) {
    auto all = Must(c.ReadAll(1), "read all");
    if (all.objects.size() != kMany) Die("read all: objects missing");
  }
}
void BM_GetEach(benchmark::State& state) {
  Carrier c = ManyObjects().Open<FS>();
  for (auto _ : state) {
    for (const ID& id : ManyObjects().ids) benchmark::DoNotOptimize(Must(c.Get(id), "get"));
  }
}

void BM_Open(benchmark::State& state) {
  Fixture& f = Real();
  for (auto _ : state) {
    Carrier c = Must(Carrier::Open(std::make_shared<FS>(f.dir, BenchDisk()), kPass), "open");
    benchmark::DoNotOptimize(c.Anchor());
  }
}

void BM_OpenBaseline(benchmark::State& state) {
  Bytes salt(32, 9);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Must(crypto::Pbkdf2Sha256(AsBytes(kPass), salt, kDefaultRounds, 32), "pbkdf2"));
  }
}

BENCHMARK(BM_Get)->Arg(512)->Arg(8192);
BENCHMARK(BM_GetBaseline)->Arg(512)->Arg(8192);
BENCHMARK(BM_GetFileBaseline)->Arg(512)->Arg(8192);
BENCHMARK(BM_PutSetRef)->Arg(512)->Iterations(200);
BENCHMARK(BM_PutSetRefBaseline)->Arg(512)->Iterations(200);
BENCHMARK(BM_ReadAllHeld)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllHeld)->Arg(Hardware())->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAllByName)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetEach)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBaseline)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vask::bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  const std::string hardwareRun = "BM_ReadAllHeld/" + std::to_string(Hardware()) + "/iterations:5";
  struct Pair {
    const char* what;
    std::string run, base;
    const char* row;   // the summary table's scenario
    const char* size;  // and its size
  } pairs[] = {
      {"Get 512 B / open+hash in memory", "BM_Get/512", "BM_GetBaseline/512",
       "carrier Get / AES-GCM open + SHA-256 in memory", "512 B"},
      {"Get 8 KiB / open+hash in memory", "BM_Get/8192", "BM_GetBaseline/8192",
       "carrier Get / AES-GCM open + SHA-256 in memory", "8 KiB"},
      {"Get 512 B / file read+open+hash", "BM_Get/512", "BM_GetFileBaseline/512",
       "carrier Get / file read + open + SHA-256", "512 B"},
      {"Get 8 KiB / file read+open+hash", "BM_Get/8192", "BM_GetFileBaseline/8192",
       "carrier Get / file read + open + SHA-256", "8 KiB"},
      {"Put+SetRef / two fsync'ed replacements", "BM_PutSetRef/512/iterations:200",
       "BM_PutSetRefBaseline/512/iterations:200",
       "carrier Put + SetRef / two fsync'ed replacements", "512 B"},
      {"Open / one PBKDF2 derivation (600000)", "BM_Open/iterations:5",
       "BM_OpenBaseline/iterations:5", "carrier Open / one PBKDF2 (600000 rounds)", "-"},
      {"ReadAll, folders held, 1 thread / by name", "BM_ReadAllHeld/1/iterations:5",
       "BM_ReadAllByName/iterations:5",
       "carrier ReadAll, folders held, 1 thread / List + Read by name", "10,000"},
      {"ReadAll, folders held, 1 thread / Get of each", "BM_ReadAllHeld/1/iterations:5",
       "BM_GetEach/iterations:5", "carrier ReadAll, folders held, 1 thread / a Get of each",
       "10,000"},
      {"ReadAll, all threads / 1 thread", hardwareRun, "BM_ReadAllHeld/1/iterations:5",
       "carrier ReadAll, every hardware thread / one thread", "10,000"},
  };
  std::printf("\n%-42s %14s %14s %8s\n", "ratio", "measured", "baseline", "x");
  for (const auto& p : pairs) {
    auto a = rep.seconds.find(p.run), b = rep.seconds.find(p.base);
    if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
    std::printf("%-42s %12.1fus %12.1fus %8.2f\n", p.what, a->second * 1e6, b->second * 1e6,
                a->second / b->second);
  }
  // The whole run's peak for every row: the carrier's objects are a few KiB.
  const long peak = vask::bench::PeakKiB();
  for (const auto& p : pairs) {
    auto a = rep.seconds.find(p.run), b = rep.seconds.find(p.base);
    if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
    vask::bench::Row(p.row, p.size, a->second, b->second, peak);
  }
  benchmark::Shutdown();
  return 0;
}
