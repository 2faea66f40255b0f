// Whole-program scenario: a vault whose one ledger holds N notes (made through the libraries,
// not N process starts), then the built vask-shell is run on it:
//   -c "see the ledger", -c "read notes", and "write at notes/x: hi" + "write" on standard input.
// Each figure is the median of a few runs, printed beside its floor measured in the same run on
// the same data, as a ratio:
//   opening (see, read)  one PBKDF2 derivation at the carrier's rounds + N+1 bare Ed25519
//                        verifications of the ledger's frames;
//   writing              the same, plus two fsync'ed atomic file replacements (an object and a
//                        reference), the disk work a recorded event needs.
// Every run of the shell also replays the carrier once more when it closes the ledger on the
// way out, so "see" is shown a second time against PBKDF2 + 2(N+1) verifications.
// The program checks signatures on every hardware thread (ledger::VerifyThreads), so each floor
// is shown twice: on one thread, and with the verifications spread over that many threads
// (measured with libsodium in the same run). Beside each run of the binary its peak resident
// memory (through /usr/bin/time when there is one, else getrusage of the child, which then
// counts this process's pages as well).
// A write's own cost: one session in this process opens the ledger, then says "write at" and
// "write" many times; the time per recorded event is shown beside two fsync'ed replacements.
// Also shown: the bare read of the N+1 object files, the in-process library open (Open + Load),
// and a process start that opens nothing (-help). Sizes 1,000 and 10,000 show the growth;
// --large adds 20,000 and 100,000 notes (making them takes a minute or more: one signature and
// one sealed file each). --huge adds 500,000 notes, measured for opening alone (the first
// opening, the second with the record, their floors and peak memory) in one round: making that
// vault takes the better part of an hour, so it is made once into the --cache folder and
// reused from there by every later run.
//
//   bench_shell_scenario [--repeats=R] [--sizes=1000,10000] [--large] [--huge] [--writes=W]
//                        [--generate-only] [--keep] [--vault=N:DIR] [--cache=DIR]
// --keep leaves the vaults in place (their paths are printed) for profiling by hand; --vault
// uses such a kept vault of N notes instead of making one. --cache=DIR keeps each vault made
// as DIR/notes-N, outside the temporary folders, and uses it in later runs instead of making
// it again.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/replace.h"
#include "base/temporaries.h"
#include "base/text.h"
#include "carrier/carrier.h"
#include "carrier/record.h"
#include "carrier/store.h"
#include "crypto/aead.h"
#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "event/event.h"
#include "frame/frame.h"
#include "ledger/ledger.h"
#include "oracle/oracle.h"
#include "report.h"
#include "shell/grammar.h"
#include "shell/open.h"
#include "shell/ops.h"
#include "shell/session.h"
#include "support.h"

extern char** environ;

namespace {

using namespace vask;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPass = "a benchmark passphrase";
constexpr std::string_view kLedger = "home";

std::vector<std::string> cleanup;  // folders removed at exit

void RemoveAll() {
  for (const auto& d : cleanup) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
  cleanup.clear();
}

using vask::bench::Die;
using vask::bench::Must;

std::string TempFolder() {
  std::string dir = bench::MakeTempFolder("vask-scenario");
  cleanup.push_back(dir);
  return dir;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The carrier's own folder layout and file contents, written without an fsync per file: the
// data set is written once and flushed with one sync() at the end, which keeps making 10,000
// events to seconds instead of minutes. Nothing else differs from the real store.
class BulkFS : public carrier::FS {
 public:
  explicit BulkFS(std::string root) : FS(std::move(root), BenchDisk()) {}
  Status Write(const std::string& name, ByteView data) override {
    VASK_TRY(auto rel, Clean(name));
    std::string path = Root + "/" + rel;
    VASK_CHECK(MakeDirs(BenchDisk(), std::filesystem::path(path).parent_path().string()));
    std::string tmp = path + ".bulk-tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrnoError("open " + tmp, errno));
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return Fail(ErrnoError("write " + tmp, e));
      }
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(ErrnoError("rename " + tmp, errno));
    return {};
  }
};

// One vault with one ledger of `notes` notes, and what the floors need of it.
struct Vault {
  std::string dir;            // the vault
  std::string carrierDir;     // dir/ledgers/home
  std::vector<Bytes> frames;  // every event's frame, genesis first
  Bytes root;                 // the root public key
  Bytes salt;
  std::int64_t rounds = 0;
  std::size_t events = 0;  // genesis included
  double makeSeconds = 0;
};

// A vault kept by an earlier run (--keep): its frames are read back through the library.
Vault Reuse(std::size_t notes, const std::string& dir) {
  Vault v;
  auto start = Clock::now();
  v.dir = dir;
  v.carrierDir = v.dir + "/ledgers/" + std::string(kLedger);
  auto car =
      Must(carrier::Carrier::Open(std::make_shared<carrier::FS>(v.carrierDir, BenchDisk()), kPass),
           "open kept carrier");
  v.salt = *ParseBase64(car.Desc().KDF.Salt);
  v.rounds = car.Desc().KDF.Iter;
  Must(car.Each([&](const frame::ID& id, ByteView raw) -> Status {
    if (id == car.Anchor()) {
      v.frames.insert(v.frames.begin(), Bytes(raw.begin(), raw.end()));
      auto g = Must(event::Parse(raw), "genesis");
      v.root = g.Event.Author;
    } else {
      v.frames.emplace_back(raw.begin(), raw.end());
    }
    return {};
  }),
       "read kept objects");
  v.events = v.frames.size();
  if (v.events < notes + 1) Die("the kept vault holds fewer events than asked");
  v.makeSeconds = Seconds(Clock::now() - start);
  return v;
}

Vault Make(std::size_t notes, const std::string& into = "") {
  Vault v;
  auto start = Clock::now();
  // The default round count: the binary opens it at the real cost.
  bench::NoteVault made = bench::MakeNoteVault(
      into.empty() ? TempFolder() : into, notes, kPass, kLedger,
      [](const std::string& dir) { return std::make_shared<BulkFS>(dir); },
      [&](const event::Signed& s) { v.frames.push_back(s.Raw); });
  v.dir = made.dir;
  v.carrierDir = made.carrierDir;
  v.root.assign(made.key.Public.begin(), made.key.Public.end());
  v.salt = *ParseBase64(made.desc.KDF.Salt);
  v.rounds = made.desc.KDF.Iter;
  v.events = v.frames.size();
  ::sync();
  v.makeSeconds = Seconds(Clock::now() - start);
  return v;
}

// Opens the carrier and loads its ledger the way the shell replays it.
ledger::Tallies OpenAndLoad(const Vault& v) {
  auto car =
      Must(carrier::Carrier::Open(std::make_shared<carrier::FS>(v.carrierDir, BenchDisk()), kPass),
           "open carrier");
  // As the program opens a ledger: the objects read ahead, then the walk.
  auto led = Must(durable::replay(car), "load");
  return led.Tally();
}

// --- floors ---

// Wall time and CPU time (user + system) of one measurement, in seconds. On a machine shared
// with other work the CPU time is the steadier figure; the wall time holds the waits for the
// disk, which matter for the writes.
struct Sample {
  double wall = 0, cpu = 0;
  Sample operator+(const Sample& o) const { return {wall + o.wall, cpu + o.cpu}; }
  Sample operator-(const Sample& o) const { return {wall - o.wall, cpu - o.cpu}; }
  Sample operator*(double k) const { return {wall * k, cpu * k}; }
};

double ProcessCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Sample Measure(const std::function<void()>& fn) {
  auto w0 = Clock::now();
  double c0 = ProcessCPU();
  fn();
  return {Seconds(Clock::now() - w0), ProcessCPU() - c0};
}

Sample PbkdfOnce(const Vault& v) {
  return Measure(
      [&] { (void)Must(crypto::Pbkdf2Sha256(AsBytes(kPass), v.salt, v.rounds, 32), "pbkdf2"); });
}

Sample VerifyAll(const Vault& v) {
  return Measure([&] {
    for (const auto& raw : v.frames) {
      ByteView all(raw);
      if (!crypto::Verify(v.root, all.first(all.size() - frame::kSigSize),
                          all.last(frame::kSigSize))) {
        Die("a frame does not verify");
      }
    }
  });
}

// The same verifications spread over `threads` threads, each taking every threads-th frame.
Sample VerifyAllThreads(const Vault& v, unsigned threads) {
  return Measure([&] {
    std::vector<std::thread> pool;
    std::vector<char> ok(threads, 1);
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (std::size_t i = t; i < v.frames.size(); i += threads) {
          ByteView all(v.frames[i]);
          if (!crypto::Verify(v.root, all.first(all.size() - frame::kSigSize),
                              all.last(frame::kSigSize))) {
            ok[t] = 0;
          }
        }
      });
    }
    for (auto& p : pool) p.join();
    for (char c : ok)
      if (!c) Die("a frame does not verify");
  });
}

// Peak resident memory of this process so far, in KiB.
long SelfPeakKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A write's own cost: one session opens the ledger, then records `writes` notes, each with the
// two sentences; the time per recorded event.
Sample WritesInOneSession(const Vault& v, int writes) {
  auto s = shell::newSession(BenchDisk(), v.dir, "", "", crypto::Secret(kPass));
  std::ostringstream notes;
  s.notes = &notes;
  auto say = [&](std::string_view line) {
    auto r = Must(shell::parse(line), "parse");
    (void)Must(shell::execute(s, r), "execute");
  };
  say("see the ledger");  // opens it: the replay is not part of a write
  Sample t = Measure([&] {
    for (int i = 0; i < writes; ++i) {
      say("write at notes/bench: one more");
      say("write");
    }
  });
  Must(shell::closeAll(s), "close");
  return t * (1.0 / writes);
}

std::vector<std::string> ObjectFiles(const Vault& v) {
  auto names =
      Must(carrier::FS(v.carrierDir, BenchDisk()).List(std::string(carrier::kObjectsDir)), "list");
  for (auto& n : names) n = v.carrierDir + "/" + n;
  return names;
}

Sample ReadAll(const std::vector<std::string>& files) {
  return Measure([&] {
    for (const auto& f : files) {
      if (bench::ReadWhole(f).empty()) Die("read " + f);
    }
  });
}

}  // namespace
namespace vask::carrier {
// The object key of an open carrier, for the floor that opens every object as the program does.
struct CarrierTestPeer {
  static const crypto::Secret& ObjKey(const Carrier& c) { return c.objKey; }
};
}  // namespace vask::carrier
namespace {

using namespace vask;

// What opening with the record of checked events cannot do without: every object file read,
// opened (AES-GCM under the carrier's object key) and hashed, twice (once at opening, once for
// the closing's check), spread over `threads` threads, each taking every threads-th file. Each
// file is read with one open, one read and one close, as the program reads a listed file.
Sample OpenHashTwice(const Vault& v, const std::vector<std::string>& files, unsigned threads) {
  auto car =
      Must(carrier::Carrier::Open(std::make_shared<carrier::FS>(v.carrierDir, BenchDisk()), kPass),
           "open carrier");
  const crypto::Secret& key = carrier::CarrierTestPeer::ObjKey(car);
  const std::size_t skip = v.carrierDir.size() + 1;
  Sample t = Measure([&] {
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::thread> pool;
      std::vector<char> ok(threads, 1);
      for (unsigned th = 0; th < threads; ++th) {
        pool.emplace_back([&, th] {
          crypto::GcmOpener opener(key);
          Bytes sealed(carrier::kObjectLimit + 1), plain(carrier::kObjectLimit);
          for (std::size_t i = th; i < files.size(); i += threads) {
            int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
              ok[th] = 0;
              continue;
            }
            ssize_t n = ::read(fd, sealed.data(), sealed.size());
            ::close(fd);
            if (n <= 0) {
              ok[th] = 0;
              continue;
            }
            auto got = opener.Open(ByteView(sealed.data(), static_cast<std::size_t>(n)),
                                   AsBytes(std::string_view(files[i]).substr(skip)), plain);
            if (!got) {
              ok[th] = 0;
              continue;
            }
            auto d = crypto::Sha256(ByteView(plain.data(), *got));
            if (d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) ok[th] = 2;  // kept, not dropped
          }
        });
      }
      for (auto& p : pool) p.join();
      for (char c : ok)
        if (c == 0) Die("an object does not open");
    }
  });
  (void)car.Close();
  return t;
}

// Two fsync'ed atomic replacements the size of a sealed note and a sealed reference: a new
// object file in a two-digit folder, and one reference file replaced in place.
Sample TwoReplacements(const std::string& scratch, std::size_t n) {
  Bytes object(260, 'o'), ref(120, 'r');
  return Measure([&] {
    Must(WriteFileAtomic(BenchDisk(), scratch + "/objects/ab/" + std::to_string(n), object),
         "write object");
    Must(WriteFileAtomic(BenchDisk(), scratch + "/ref", ref), "write ref");
  });
}

// --- the binary ---

struct Run {
  int status = -1;
  std::string out, err;
  Sample time;
  long peakKiB = 0;  // the child's peak resident memory
};

std::string Slurp(const std::string& path) { return AsString(bench::ReadWhole(path)); }

constexpr const char* kTime = "/usr/bin/time";

// Runs the built shell with the passphrase in its environment, standard input from `input`.
Run Shell(const std::string& work, const std::vector<std::string>& args, const std::string& input) {
  std::string in = work + "/stdin", out = work + "/stdout", err = work + "/stderr";
  Must(WriteFileAtomic(BenchDisk(), in, AsBytes(input)), "stdin file");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("VASK_PASSPHRASE")) continue;
    env.emplace_back(kv);
  }
  env.push_back("VASK_PASSPHRASE=" + std::string(kPass));
  std::vector<char*> envp, argv;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = VASK_SHELL_BIN;
  std::vector<std::string> a = {bin};
  // The peak memory of a child spawned from here counts this process's pages too (they are
  // its until the exec); GNU time, a small process, measures the shell alone.
  std::string peakFile = work + "/peak";
  const bool timed = ::access(kTime, X_OK) == 0;
  if (timed) {
    a = {kTime, "-f", "%M", "-o", peakFile, bin};
    bin = kTime;
  }
  a.insert(a.end(), args.begin(), args.end());
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  auto w0 = Clock::now();
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) Die("spawn " + bin + ": " + std::strerror(rc));
  int st = 0;
  struct rusage ru {};
  while (::wait4(pid, &st, 0, &ru) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  Run r;
  auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  r.time = {Seconds(Clock::now() - w0), tv(ru.ru_utime) + tv(ru.ru_stime)};
  r.peakKiB = ru.ru_maxrss;
  if (timed) r.peakKiB = std::atol(Slurp(peakFile).c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

std::string FirstLine(const std::string& s) {
  std::string l = s.substr(0, s.find('\n'));
  return l.size() > 90 ? l.substr(0, 87) + "..." : l;
}

std::string LastLine(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return FirstLine(nl == std::string::npos ? t : t.substr(nl + 1));
}

// The reply: every line when there are few, else the first and the last.
void Reply(const char* what, const Run& r) {
  std::printf("  %-22s status %d; out: ", what, r.status);
  if (std::count(r.out.begin(), r.out.end(), '\n') <= 4) {
    std::string t = r.out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    std::replace(t.begin(), t.end(), '\n', '|');
    std::printf("%s", t.c_str());
  } else {
    std::printf("%s ... %s", FirstLine(r.out).c_str(), LastLine(r.out).c_str());
  }
  if (!r.err.empty()) std::printf("; err: %s", LastLine(r.err).c_str());
  std::printf("; peak %.1f MiB\n", static_cast<double>(r.peakKiB) / 1024);
}

// The first three fields of /proc/loadavg: on a shared machine the ratios drift with it.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");  // its size reads as 0, so no limited read
  std::string a, b, c;
  if (!(f >> a >> b >> c)) return "?";
  return a + " " + b + " " + c;
}

struct Row {
  std::string what;
  Sample measured, floor;
};

void Table(const std::vector<Row>& rows) {
  std::printf("  %-46s %9s %9s %6s | %9s %9s %6s\n", "", "wall", "floor", "ratio", "cpu", "floor",
              "ratio");
  for (const auto& r : rows) {
    std::printf("  %-46s %7.1fms %7.1fms %6.2f | %7.1fms %7.1fms %6.2f\n", r.what.c_str(),
                r.measured.wall * 1e3, r.floor.wall * 1e3, r.measured.wall / r.floor.wall,
                r.measured.cpu * 1e3, r.floor.cpu * 1e3, r.measured.cpu / r.floor.cpu);
  }
}

Sample MedianSample(const std::vector<Sample>& v) {
  std::vector<double> w, c;
  for (const auto& x : v) {
    w.push_back(x.wall);
    c.push_back(x.cpu);
  }
  return {Median(w), Median(c)};
}

// One round of every measurement, so that the load of a shared machine falls on all of them
// alike; the figures are the medians over the rounds.
struct Round {
  Sample libOpen, pbkdf, verify, verifyT, reads, writes, start, see, read, write, own;
  Sample seeFirst, twice;  // an opening without the record; objects opened and hashed twice
  long seePeak = 0, readPeak = 0, writePeak = 0, libPeak = 0, seeFirstPeak = 0;
};

// The vault of `notes` notes kept in the cache folder: made there the first time (a file
// "notes-N.made" beside it says it is whole), read back after that.
Vault Cached(std::size_t notes, const std::string& cache) {
  const std::string dir = cache + "/notes-" + std::to_string(notes);
  const std::string done = dir + ".made";
  if (std::filesystem::exists(done)) return Reuse(notes, dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a making that was cut short
  Must(MakeDirs(BenchDisk(), dir), "make the cache folder");
  Vault v = Make(notes, dir);
  Must(WriteFileAtomic(BenchDisk(), done, AsBytes(std::string_view("whole\n"))),
       "mark the kept vault");
  return v;
}

// With openingOnly (the huge size), only the openings are measured, in `repeats` rounds: the
// first opening (no record) against PBKDF2 + N verifications on every thread, the second
// against the first and against PBKDF2 + every object opened and hashed twice.
void Scenario(std::size_t notes, int repeats, int ownWrites, bool generateOnly, bool keep,
              const std::string& kept, const std::string& cache, bool openingOnly) {
  std::printf("== %zu notes%s\n", notes, openingOnly ? " (openings only)" : "");
  Vault v = !kept.empty() ? Reuse(notes, kept) : cache.empty() ? Make(notes) : Cached(notes, cache);
  if (!cache.empty() && kept.empty()) std::printf("  vault kept at %s\n", v.dir.c_str());
  if (keep && kept.empty() && cache.empty()) {
    cleanup.erase(std::find(cleanup.begin(), cleanup.end(), v.dir));
    std::printf("  vault kept at %s\n", v.dir.c_str());
  }
  std::printf("  made %zu events in %.1fs (%lld PBKDF2 rounds)\n", v.events, v.makeSeconds,
              static_cast<long long>(v.rounds));

  ledger::Tallies tally;
  bench::PeakAbove loadMem;
  Sample firstLoad = Measure([&] { tally = OpenAndLoad(v); });
  std::printf("  library open + load, once: %.1fs, %.0f MiB\n", firstLoad.wall,
              static_cast<double>(loadMem.KiB()) / 1024);
  std::printf("  library open + load: %zu accepted, %zu pending, %zu rejected\n", tally.accepted,
              tally.pending, tally.rejected);
  if (tally.accepted != v.events || tally.pending != 0 || tally.rejected != 0) {
    Die("the made vault does not load as " + std::to_string(v.events) + " accepted events");
  }
  if (generateOnly) return;

  auto files = ObjectFiles(v);
  if (files.size() != v.events) Die("object count differs from the event count");
  std::string work = TempFolder();
  std::string scratch = work + "/scratch";  // same file system as the vault
  Must(MakeDirs(BenchDisk(), scratch + "/objects/ab"), "scratch");

  const unsigned threads = ledger::VerifyThreads();
  // One opening first, not measured, so that the carrier has its record key: a vault made
  // before the record would otherwise pay one more PBKDF2, once, in the first round.
  (void)Shell(work, {"-c", "see the ledger", v.dir}, "");
  // The record lies in the cache folder, one file per anchor.
  const auto anchor = carrier::Carrier::AnchorAt(carrier::FS(v.carrierDir, BenchDisk()),
                                                 std::string(carrier::kDescriptorName));
  if (!anchor) Die("no anchor in the descriptor");
  const std::string record = carrier::RecordFolder() + "/" + anchor->String();
  std::vector<Round> rounds;
  Run see, read, write;
  for (int r = 0; r < repeats; ++r) {
    Round x{};
    // This process has loaded the ledger before: forget its verified signatures, so that the
    // in-process open pays for them as the binary does.
    event::ForgetVerified();
    x.pbkdf = PbkdfOnce(v);
    x.verifyT = VerifyAllThreads(v, threads);
    x.twice = OpenHashTwice(v, files, threads);
    if (!openingOnly) {
      bench::PeakAbove libMem;
      x.libOpen = Measure([&] { (void)OpenAndLoad(v); });
      x.libPeak = libMem.KiB();
      x.verify = VerifyAll(v);
      x.reads = ReadAll(files);
      std::vector<Sample> w;  // a single pair of fsyncs is noisy: the median of five
      for (int k = 0; k < 5; ++k) w.push_back(TwoReplacements(scratch, r * 5 + k));
      x.writes = MedianSample(w);
      x.start = Shell(work, {"-help"}, "").time;
    }
    // The first opening of the vault without its record of checked events, whose close writes
    // the record; every run after it opens with the record.
    std::filesystem::remove(record);
    Run r0 = Shell(work, {"-c", "see the ledger", v.dir}, "");
    if (!std::filesystem::exists(record)) Die("the first opening wrote no record");
    x.seeFirst = r0.time;
    x.seeFirstPeak = r0.peakKiB;
    Run r1 = Shell(work, {"-c", "see the ledger", v.dir}, "");
    if (r1.out != r0.out) Die("the second opening answers otherwise than the first");
    x.see = r1.time;
    x.seePeak = r1.peakKiB;
    if (openingOnly) {
      if (r == 0) see = std::move(r1);
      rounds.push_back(x);
      continue;
    }
    Run r2 = Shell(work, {"-c", "read notes", v.dir}, "");
    // Each write adds one event; the ledger grows by `repeats` events over the rounds.
    Run r3 = Shell(work, {v.dir}, "write at notes/x: hi\nwrite\n");
    x.read = r2.time;
    x.write = r3.time;
    x.readPeak = r2.peakKiB;
    x.writePeak = r3.peakKiB;
    x.own = WritesInOneSession(v, ownWrites);
    if (r == 0) {
      see = std::move(r1);
      read = std::move(r2);
      write = std::move(r3);
    }
    rounds.push_back(x);
  }
  auto med = [&](const std::function<Sample(const Round&)>& f) {
    std::vector<Sample> t;
    for (const auto& x : rounds) t.push_back(f(x));
    return MedianSample(t);
  };
  Sample libOpen = med([](const Round& x) { return x.libOpen; });
  Sample pbkdf = med([](const Round& x) { return x.pbkdf; });
  Sample verify = med([](const Round& x) { return x.verify; });
  Sample reads = med([](const Round& x) { return x.reads; });
  Sample writes = med([](const Round& x) { return x.writes; });
  Sample startT = med([](const Round& x) { return x.start; });
  Sample seeT = med([](const Round& x) { return x.see; });
  Sample readT = med([](const Round& x) { return x.read; });
  Sample writeT = med([](const Round& x) { return x.write; });
  Sample verifyT = med([](const Round& x) { return x.verifyT; });
  Sample own = med([](const Round& x) { return x.own; });
  Sample seeFirst = med([](const Round& x) { return x.seeFirst; });
  Sample twice = med([](const Round& x) { return x.twice; });
  Sample recordFloor = pbkdf + twice;
  Sample openFloor = pbkdf + verify;
  Sample openFloorT = pbkdf + verifyT;
  auto peak = [&](long Round::*f) {
    long m = 0;
    for (const auto& x : rounds) m = std::max(m, x.*f);
    return static_cast<double>(m) / 1024;
  };

  std::printf("  load average after the runs: %s\n", LoadAverage().c_str());
  Reply("-c \"see the ledger\"", see);
  if (openingOnly) {
    const std::string size = bench::Count(notes);
    auto kib = [&](long Round::*f) { return static_cast<long>(peak(f) * 1024); };
    std::printf(
        "  first opening (none) %.1fs, peak %.1f MiB (%.2f KiB per event); second %.1fs, peak "
        "%.1f MiB (%.2f KiB per event); floors: PBKDF2 %.1fms, %zu verifications on %u threads "
        "%.1fs, objects read, opened and hashed twice %.1fs\n",
        seeFirst.wall, peak(&Round::seeFirstPeak),
        peak(&Round::seeFirstPeak) * 1024 / static_cast<double>(v.events), seeT.wall,
        peak(&Round::seePeak), peak(&Round::seePeak) * 1024 / static_cast<double>(v.events),
        pbkdf.wall * 1e3, v.events, threads, verifyT.wall, twice.wall);
    Table({
        {"see, first opening / all threads", seeFirst, openFloorT},
        {"see, second opening / first opening", seeT, seeFirst},
        {"see, second opening / PBKDF2 + objects twice", seeT, recordFloor},
    });
    bench::Row(Sprintf("shell -c \"see the ledger\", first opening (none) / PBKDF2 + N "
                       "verifications on %d threads",
                       static_cast<std::int64_t>(threads)),
               size, seeFirst.wall, openFloorT.wall, kib(&Round::seeFirstPeak));
    bench::Row("shell -c \"see the ledger\", second opening (record) / first opening (none)", size,
               seeT.wall, seeFirst.wall, kib(&Round::seePeak));
    bench::Row(Sprintf("shell -c \"see the ledger\", second opening / PBKDF2 + every object "
                       "read, opened and hashed twice on %d threads",
                       static_cast<std::int64_t>(threads)),
               size, seeT.wall, recordFloor.wall, kib(&Round::seePeak));
    return;
  }
  Reply("-c \"read notes\"", read);
  Reply("write at / write", write);
  std::printf(
      "  floors (wall): PBKDF2 %.1fms, %zu verifications %.1fms, %zu object reads %.1fms, "
      "two fsync'ed replacements %.2fms, process start (-help) %.1fms\n",
      pbkdf.wall * 1e3, v.events, verify.wall * 1e3, files.size(), reads.wall * 1e3,
      writes.wall * 1e3, startT.wall * 1e3);
  std::printf("  the verifications on %u threads: %.1fms wall, %.2fx faster than one\n", threads,
              verifyT.wall * 1e3, verify.wall / verifyT.wall);
  std::printf(
      "  peak memory: see %.1f MiB, read %.1f MiB, write %.1f MiB (%.2f KiB per event for see); "
      "this process %.1f MiB\n",
      peak(&Round::seePeak), peak(&Round::readPeak), peak(&Round::writePeak),
      peak(&Round::seePeak) * 1024 / static_cast<double>(v.events),
      static_cast<double>(SelfPeakKiB()) / 1024);
  std::printf(
      "  with the record: first opening (none) %.1fms, peak %.1f MiB (%.2f KiB per event); "
      "second %.1fms; objects read, opened and hashed twice on %u threads %.1fms\n",
      seeFirst.wall * 1e3, peak(&Round::seeFirstPeak),
      peak(&Round::seeFirstPeak) * 1024 / static_cast<double>(v.events), seeT.wall * 1e3, threads,
      twice.wall * 1e3);
  std::printf("  floors: one thread = PBKDF2 + N verifications; all threads = the same, spread\n");
  Table({
      {"library open + load (in process) / 1 thread", libOpen, openFloor},
      {"library open + load (in process) / all threads", libOpen, openFloorT},
      {"see, second opening / first opening", seeT, seeFirst},
      {"see, second opening / PBKDF2 + objects twice", seeT, recordFloor},
      {"see, first opening / all threads", seeFirst, openFloorT},
      {"see the ledger / 1 thread", seeT, openFloor},
      {"see the ledger / all threads", seeT, openFloorT},
      {"read notes / 1 thread", readT, openFloor},
      {"read notes / all threads", readT, openFloorT},
      {"write, two sentences / 1 thread + 2 writes", writeT, openFloor + writes},
      {"write, two sentences / all threads + 2 writes", writeT, openFloorT + writes},
      {"a write's own cost, in one session / 2 writes", own, writes},
      {"object file reads / N verifications", reads, verify},
  });
  // The summary rows: wall time against each floor, on one thread and with the verifications
  // spread over the hardware threads as the program spreads them, and the child's peak memory.
  auto kib = [&](long Round::*f) { return static_cast<long>(peak(f) * 1024); };
  const std::string size = bench::Count(notes);
  const std::string one = "PBKDF2 + N verifications on one thread";
  const std::string all =
      Sprintf("PBKDF2 + N verifications on %d threads", static_cast<std::int64_t>(threads));
  for (const std::string* floor : {&one, &all}) {
    const Sample& f = floor == &one ? openFloor : openFloorT;
    bench::Row("shell -c \"see the ledger\" / " + *floor, size, seeT.wall, f.wall,
               kib(&Round::seePeak));
    bench::Row("shell -c \"read notes\" / " + *floor, size, readT.wall, f.wall,
               kib(&Round::readPeak));
    bench::Row("shell write, two sentences / " + *floor + " + 2 fsync'ed writes", size, writeT.wall,
               (f + writes).wall, kib(&Round::writePeak));
    bench::Row("library open + load in process / " + *floor, size, libOpen.wall, f.wall,
               kib(&Round::libPeak));
  }
  bench::Row("shell a write in an open session / 2 fsync'ed writes", size, own.wall, writes.wall,
             -1);
  bench::Row("shell -c \"see the ledger\", second opening (record) / first opening (none)", size,
             seeT.wall, seeFirst.wall, kib(&Round::seePeak));
  bench::Row(Sprintf("shell -c \"see the ledger\", second opening / PBKDF2 + every object read, "
                     "opened and hashed twice on %d threads",
                     static_cast<std::int64_t>(threads)),
             size, seeT.wall, recordFloor.wall, kib(&Round::seePeak));
  bench::Row(Sprintf("shell -c \"see the ledger\", first opening (none) / PBKDF2 + N "
                     "verifications on %d threads",
                     static_cast<std::int64_t>(threads)),
             size, seeFirst.wall, openFloorT.wall, kib(&Round::seeFirstPeak));
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(RemoveAll);
  int repeats = 5, writes = 50;
  bool generateOnly = false, keep = false;
  std::map<std::size_t, std::string> kept;
  std::string cache;
  constexpr std::size_t kHuge = 500000;
  bool huge = false;
  std::vector<std::size_t> sizes = {1000, 10000};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--repeats=")) {
      repeats = std::max(1, std::atoi(argv[i] + 10));
    } else if (a.starts_with("--sizes=")) {
      sizes.clear();
      std::string s(a.substr(8));
      for (std::size_t p = 0; p < s.size();) {
        std::size_t c = s.find(',', p);
        if (c == std::string::npos) c = s.size();
        sizes.push_back(std::stoul(s.substr(p, c - p)));
        p = c + 1;
      }
    } else if (a == "--large") {
      sizes.push_back(20000);
      sizes.push_back(100000);
    } else if (a == "--huge") {
      huge = true;
    } else if (a.starts_with("--cache=")) {
      cache = std::string(a.substr(8));
    } else if (a.starts_with("--writes=")) {
      writes = std::max(1, std::atoi(argv[i] + 9));
    } else if (a.starts_with("--vault=")) {
      std::string s(a.substr(8));
      auto colon = s.find(':');
      if (colon == std::string::npos) Die("--vault=N:DIR");
      kept[std::stoul(s.substr(0, colon))] = s.substr(colon + 1);
    } else if (a == "--generate-only") {
      generateOnly = true;
    } else if (a == "--keep") {
      keep = true;
    } else if (a.starts_with("--benchmark")) {
      // bench/run.sh hands every binary the same arguments; Google Benchmark's are not ours.
    } else {
      std::fprintf(stderr,
                   "usage: %s [--repeats=R] [--sizes=N,M] [--large] [--huge] [--writes=W] "
                   "[--generate-only] [--keep] [--vault=N:DIR] [--cache=DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  std::printf("vask-shell: %s\nmedian of %d runs each; load average at start: %s\n", VASK_SHELL_BIN,
              repeats, LoadAverage().c_str());
  if (huge) sizes.push_back(kHuge);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t n = sizes[i];
    // The huge size is the last, opened once: each of its openings takes most of a minute.
    const bool openingOnly = huge && i + 1 == sizes.size();
    Scenario(n, openingOnly ? 1 : repeats, writes, generateOnly, keep,
             kept.contains(n) ? kept[n] : "", cache, openingOnly);
    RemoveAll();
  }
  return 0;
}
