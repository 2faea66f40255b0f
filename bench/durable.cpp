// The cost of the durable ledger's interface, every figure beside a baseline measured in the
// same run: recording one note through `durable::Book::record` against the same steps called
// on the carrier and the ledger directly (lock, the branches read, sign, judge, store, move
// "main", add), on a disk in memory (where nothing hides the difference) and on the real disk
// (fsync'ed). A ratio near 1.00 means the seam costs nothing measurable.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "base/lock.h"
#include "base/memdisk.h"
#include "carrier/store.h"
#include "crypto/ed25519.h"
#include "durable/book.h"
#include "durable/replay.h"
#include "event/event.h"
#include "oracle/oracle.h"
#include "ratio.h"
#include "report.h"
#include "support.h"

namespace {

using namespace vask;
using vask::bench::Must;

constexpr std::string_view kPass = "a benchmark passphrase";

// A ledger with its genesis on `disk` at `dir`, made and opened as a Book.
durable::Book Made(Disk& disk, const std::string& dir) {
  auto kp = Must(crypto::GenerateKey(), "key");
  event::Event g;
  g.Address = std::string(event::kCoreAddress);
  g.Verb = std::string(event::kVerbGenesis);
  g.Payload = ToBytes("open a new ledger named bench");
  auto genesis = Must(event::SignFresh(g, kp.Private), "genesis");
  carrier::Secrets secrets;
  secrets.emplace(std::string(durable::kRoot), kp.Private);
  {
    auto made = Must(durable::Book::Create(disk, dir, kPass, genesis, secrets,
                                           {.shown = "bench", .rounds = 1000}),
                     "create");
    (void)made.close(kPass, 1);
  }
  return Must(durable::Book::Open(disk, dir, kPass, {.threads = 1}), "open");
}

// The carrier and the ledger of a book's folder, each of its own, for the steps called
// directly.
struct Direct {
  carrier::Carrier car;
  ledger::Ledger led;
};
Direct Opened(Disk& disk, const std::string& dir) {
  auto car = Must(carrier::Carrier::Open(std::make_shared<carrier::FS>(dir, disk), kPass), "open");
  auto led = Must(durable::replay(car), "replay");
  return Direct{std::move(car), std::move(led)};
}

// The record's steps without the Book, as the shell called them on the carrier and the ledger
// before the write protocol had a package of its own: the key, the lock, the branches read for
// what other sessions wrote, "main" read for the parent and again under the lock, whether the
// object is already stored, then judge, store, move "main" and add.
void RecordDirect(const durable::Book& b, Direct& d, ByteView payload) {
  auto sg = Must(b.signer(), "signer");
  FileLock lock = Must(d.car.Lock(carrier::kLockWait), "lock");
  for (const auto& [branch, id] : Must(d.car.Refs(), "refs")) {
    if (!d.led.Has(id)) bench::Die("another session wrote");
  }
  event::Event e;
  e.Carrier = d.car.Anchor();
  e.Parents = {*Must(d.car.Ref(durable::kMain), "main")};
  e.Address = "notes/bench";
  e.Verb = "note";
  e.Payload = Bytes(payload.begin(), payload.end());
  e.Attest = oracle::Observe(oracle::Default()).Attest;
  auto s = Must(event::SignFresh(e, sg.key), "sign");
  if (Must(d.led.Judge(s.Raw), "judge") != ledger::State::accepted) bench::Die("not accepted");
  (void)Must(d.car.Ref(durable::kMain), "main under the lock");
  if (Must(d.car.Has(s.ID), "has")) bench::Die("stored already");
  Must(d.car.Put(s.Raw), "put");
  Must(d.car.SetRef(durable::kMain, s.ID), "move");
  Must(d.led.Add(s.Raw), "add");
}

struct Where {
  std::unique_ptr<MemDisk> mem;
  std::string dir;
  Disk* disk;
};
Where Place(bool real) {
  Where w;
  if (real) {
    w.dir = bench::MakeTempFolder("vask-bench-durable") + "/home";
    w.disk = &BenchDisk();
  } else {
    w.mem = std::make_unique<MemDisk>();
    w.dir = "/bench/home";
    w.disk = w.mem.get();
  }
  return w;
}

void BM_RecordBook(benchmark::State& state) {
  Where w = Place(state.range(0) != 0);
  durable::Book b = Made(*w.disk, w.dir);
  const Bytes payload = ToBytes("a note of a usual length, some forty bytes");
  for (auto _ : state) Must(b.record("notes/bench", "note", payload), "record");
  (void)b.close(kPass, 1);
  if (state.range(0) != 0) std::filesystem::remove_all(std::filesystem::path(w.dir).parent_path());
}

void BM_RecordDirect(benchmark::State& state) {
  Where w = Place(state.range(0) != 0);
  durable::Book b = Made(*w.disk, w.dir);
  Direct d = Opened(*w.disk, w.dir);
  const Bytes payload = ToBytes("a note of a usual length, some forty bytes");
  for (auto _ : state) RecordDirect(b, d, payload);
  (void)b.close(kPass, 1);
  if (state.range(0) != 0) std::filesystem::remove_all(std::filesystem::path(w.dir).parent_path());
}

// Interleaved, so that a machine that gets busier part-way weighs on both alike.
BENCHMARK(BM_RecordBook)->Arg(0)->Iterations(2000);
BENCHMARK(BM_RecordDirect)->Arg(0)->Iterations(2000);
BENCHMARK(BM_RecordBook)->Arg(1)->Iterations(200);
BENCHMARK(BM_RecordDirect)->Arg(1)->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vask::bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  struct Pair {
    const char* what;
    std::string run, base;
    const char* row;
    const char* size;
  } pairs[] = {
      {"record via Book / direct, in memory", "BM_RecordBook/0/iterations:2000",
       "BM_RecordDirect/0/iterations:2000",
       "durable Book::record / the same steps on carrier and ledger, in memory", "1 note"},
      {"record via Book / direct, real disk", "BM_RecordBook/1/iterations:200",
       "BM_RecordDirect/1/iterations:200",
       "durable Book::record / the same steps on carrier and ledger, fsync'ed", "1 note"},
  };
  std::printf("\n%-42s %14s %14s %8s\n", "ratio", "measured", "baseline", "x");
  const long peak = vask::bench::PeakKiB();
  for (const auto& p : pairs) {
    auto a = rep.seconds.find(p.run), b = rep.seconds.find(p.base);
    if (a == rep.seconds.end() || b == rep.seconds.end()) continue;
    std::printf("%-42s %12.1fus %12.1fus %8.2f\n", p.what, a->second * 1e6, b->second * 1e6,
                a->second / b->second);
    vask::bench::Row(p.row, p.size, a->second, b->second, peak);
  }
  benchmark::Shutdown();
  return 0;
}
