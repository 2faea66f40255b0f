// Whole-program scenario: bringing content into the library and carrying it out, through the
// built vask-shell, against the same work done by ordinary tools on the same bytes in the same
// run, as ratios:
//   bring one big file        vs  sha256sum of it, then cp of it
//   bring a folder of small   vs  a script: sha256sum of every file, then cp -r
//   carry the file out        vs  sha256sum of it, then cp -r of it
//   carry the folder out      vs  a script: sha256sum of every file, then cp -r
// Carrying out verifies every byte it writes, so its floor hashes them too.
// Every run of vask-shell also opens the ledger (one key derivation at the carrier's rounds)
// and replays it when it closes; that fixed cost is measured too ("see the ledger") and the
// ratios are shown with and without it. The summary rows' floor is one PBKDF2 derivation at the
// carrier's rounds (measured in this process) followed by the tools' work and sync: a sealed
// ledger cannot be written or read without that derivation, so no run can cost less. Bringing and
// carrying fsync every blob and every file they write; cp does not, so each baseline is shown a
// second time followed by sync of what it wrote (sync FILE, or sync -f for a folder). The peak
// resident memory of each vask-shell run comes from wait4.
//
// Sizes by environment (the defaults keep the run short):
//   VASK_BENCH_BIG_MIB   size of the big file in MiB (default 64; the size is 1024)
//   VASK_BENCH_FILES     number of small files (default 2000; the size is 20000)
//   VASK_BENCH_REPEATS   runs of each measurement, the median is shown (default 3)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "carrier/carrier.h"
#include "crypto/kdf.h"
#include "report.h"
#include "support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kShell = VASK_SHELL_BIN;
const std::string kPass = "a benchmark passphrase";

std::string workDir;  // removed on every way out

void RemoveWork() {
  if (workDir.empty()) return;
  std::error_code ec;
  fs::remove_all(workDir, ec);
  workDir.clear();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_content: %s\n", what.c_str());
  RemoveWork();
  std::exit(1);
}

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != 0 || n <= 0) Die(std::string(name) + " must be a positive number");
  return n;
}

struct RunResult {
  double seconds = 0;
  long maxRssKiB = 0;
};

// Runs a program with an argument vector (standard output discarded) and waits for it.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir = "") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs{"VASK_PASSPHRASE=" + kPass, "PATH=" + std::string(getenv("PATH")),
                                "HOME=/nonexistent"};
  std::vector<char*> env;
  for (auto& e : envs) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) {
    Die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) < 0) Die("wait4");
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.maxRssKiB = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    Die("failed: " + line);
  }
  return r;
}

// The median of `repeats` runs; `before` runs ahead of each, untimed.
RunResult Median(int repeats, const std::function<void()>& before,
                 const std::function<RunResult()>& run) {
  std::vector<RunResult> rs;
  for (int i = 0; i < repeats; ++i) {
    if (before) before();
    rs.push_back(run());
  }
  std::sort(rs.begin(), rs.end(),
            [](const RunResult& a, const RunResult& b) { return a.seconds < b.seconds; });
  RunResult m = rs[rs.size() / 2];
  for (const auto& r : rs) m.maxRssKiB = std::max(m.maxRssKiB, r.maxRssKiB);
  return m;
}

// Pseudo-random bytes, fast and the same on every run.
struct Noise {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  void Fill(std::vector<char>& buf) {
    for (std::size_t i = 0; i + 8 <= buf.size(); i += 8) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      std::memcpy(buf.data() + i, &s, 8);
    }
  }
};

std::string sizeBig, sizeMany;  // the sizes shown in the summary rows

double kdfSeconds = 0;  // one PBKDF2 derivation at the carrier's rounds, the median

// The summary row's floor is one PBKDF2 derivation, then the baseline followed by sync:
// vask-shell opens the sealed ledger and fsyncs what it writes.
void Report(const char* what, const RunResult& ours, const RunResult& base,
            const RunResult& durable, double floor) {
  const bool many = std::string_view(what).find("folder") != std::string_view::npos;
  vask::bench::Row(std::string("content, ") + what + " / " + "one PBKDF2 + sha256sum + cp + sync",
                   many ? sizeMany : sizeBig, ours.seconds, kdfSeconds + durable.seconds,
                   ours.maxRssKiB);
  std::printf(
      "%-32s vask %7.3f s (peak RSS %5.1f MiB)  baseline %7.3f s  ratio %6.2f"
      "  without the open %6.2f  |  baseline + sync %7.3f s  ratio %6.2f"
      "  without the open %6.2f\n",
      what, ours.seconds, ours.maxRssKiB / 1024.0, base.seconds, ours.seconds / base.seconds,
      std::max(ours.seconds - floor, 0.0) / base.seconds, durable.seconds,
      ours.seconds / durable.seconds, std::max(ours.seconds - floor, 0.0) / durable.seconds);
}

}  // namespace

int main() {
  const long bigMiB = EnvNumber("VASK_BENCH_BIG_MIB", 64);
  const long nFiles = EnvNumber("VASK_BENCH_FILES", 2000);
  const int repeats = static_cast<int>(EnvNumber("VASK_BENCH_REPEATS", 3));

  sizeBig = std::to_string(bigMiB) + " MiB";
  sizeMany = vask::bench::Count(static_cast<std::size_t>(nFiles)) + " files";
  workDir = vask::bench::MakeTempFolder("vask-bench-content");
  const std::string& t = workDir;
  std::atexit(RemoveWork);

  // The data: one big file, and a folder of small files of 1 to 8192 bytes, 100 a folder.
  Noise noise;
  {
    std::ofstream big(t + "/big.bin", std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (long i = 0; i < bigMiB; ++i) {
      noise.Fill(buf);
      big.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  fs::create_directories(t + "/many");
  {
    std::vector<char> buf(8192);
    for (long i = 0; i < nFiles; ++i) {
      std::string dir = t + "/many/d" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(dir);
      noise.Fill(buf);
      std::size_t n = 1 + (static_cast<std::uint64_t>(buf[0] & 0x7f) * 64 + i) % buf.size();
      std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary)
          .write(buf.data(), static_cast<std::streamsize>(n));
    }
  }
  fs::create_directories(t + "/v");
  Run({kShell, t + "/v", "-c", "open a new ledger named home"});
  const std::string lib = t + "/L";
  auto vask = [&](const std::string& sentence) {
    return Run({kShell, "-library", lib, t + "/v", "-c", sentence});
  };

  std::printf("content: a %ld MiB file and %ld small files, median of %d\n", bigMiB, nFiles,
              repeats);
  {
    std::vector<double> kdf;
    const vask::Bytes salt(32, 9);
    for (int i = 0; i < repeats; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto key = vask::crypto::Pbkdf2Sha256(vask::AsBytes(std::string_view("a passphrase")), salt,
                                            vask::carrier::kDefaultRounds, 32);
      kdf.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!key) std::abort();
    }
    std::sort(kdf.begin(), kdf.end());
    kdfSeconds = kdf[kdf.size() / 2];
  }
  std::printf("%-34s %8.3f s\n", "one PBKDF2 derivation", kdfSeconds);
  RunResult floor = Median(repeats, nullptr, [&] { return vask("see the ledger"); });
  std::printf("%-34s %8.3f s  peak RSS %6.1f MiB\n", "open and close alone (see)", floor.seconds,
              floor.maxRssKiB / 1024.0);

  // Every run starts with nothing dirty in the page cache (sync, untimed), so that a flush
  // pays only for its own data. Bringing empties the library first, so that every blob is
  // written anew; carrying out removes the destination first.
  auto fresh = [&](const std::vector<std::string>& dirs) {
    return [dirs] {
      for (const auto& d : dirs) fs::remove_all(d);
      ::sync();
    };
  };
  // Runs the programs one after the other: their summed time and largest peak.
  auto seq = [](const std::vector<std::vector<std::string>>& argvs) {
    RunResult sum;
    for (const auto& argv : argvs) {
      RunResult r = Run(argv);
      sum.seconds += r.seconds;
      sum.maxRssKiB = std::max(sum.maxRssKiB, r.maxRssKiB);
    }
    return sum;
  };

  const std::string big = t + "/big.bin";
  RunResult baseBig = Median(repeats, fresh({t + "/copy.bin"}), [&] {
    return seq({{"sha256sum", big}, {"cp", big, t + "/copy.bin"}});
  });
  RunResult syncBig = Median(repeats, fresh({t + "/copy.bin"}), [&] {
    return seq({{"sha256sum", big}, {"cp", big, t + "/copy.bin"}, {"sync", t + "/copy.bin"}});
  });
  RunResult ourBig =
      Median(repeats, fresh({lib}), [&] { return vask("bring " + big + " to big"); });
  Report("bring the big file", ourBig, baseBig, syncBig, floor.seconds);

  const std::string script =
      "find many -type f -print0 | xargs -0 sha256sum > /dev/null && cp -r many copy-many";
  RunResult baseMany = Median(repeats, fresh({t + "/copy-many"}), [&] {
    return Run({"sh", "-c", script}, t);
  });
  RunResult syncMany = Median(repeats, fresh({t + "/copy-many"}), [&] {
    return Run({"sh", "-c", script + " && sync -f copy-many"}, t);
  });
  RunResult ourMany = Median(repeats, fresh({lib + "/vask"}), [&] {
    return Run({kShell, "-library", lib, t + "/v", "-c", "bring many to many"}, t);
  });
  Report("bring the folder of small files", ourMany, baseMany, syncMany, floor.seconds);

  // Carrying out: each brought once more at an address of its own, so that the carrying
  // meets one event each (the runs above recorded several at "big" and "many").
  vask("bring " + big + " to out/big");
  Run({kShell, "-library", lib, t + "/v", "-c", "bring many to out/many"}, t);
  RunResult cpBig = Median(repeats, fresh({t + "/cp-big"}), [&] {
    fs::create_directories(t + "/cp-big");
    return seq({{"sha256sum", big}, {"cp", "-r", big, t + "/cp-big/"}});
  });
  RunResult cpSyncBig = Median(repeats, fresh({t + "/cp-big"}), [&] {
    fs::create_directories(t + "/cp-big");
    return seq(
        {{"sha256sum", big}, {"cp", "-r", big, t + "/cp-big/"}, {"sync", t + "/cp-big/big.bin"}});
  });
  RunResult outBig = Median(repeats, fresh({t + "/out-big"}),
                            [&] { return vask("carry out/big to " + t + "/out-big"); });
  Report("carry the big file out", outBig, cpBig, cpSyncBig, floor.seconds);
  const std::string carryScript =
      "find many -type f -print0 | xargs -0 sha256sum > /dev/null && cp -r many cp-many";
  RunResult cpMany = Median(repeats, fresh({t + "/cp-many"}), [&] {
    return Run({"sh", "-c", carryScript}, t);
  });
  RunResult cpSyncMany = Median(repeats, fresh({t + "/cp-many"}), [&] {
    return Run({"sh", "-c", carryScript + " && sync -f cp-many"}, t);
  });
  RunResult outMany = Median(repeats, fresh({t + "/out-many"}),
                             [&] { return vask("carry out/many to " + t + "/out-many"); });
  Report("carry the folder out", outMany, cpMany, cpSyncMany, floor.seconds);
  return 0;
}
