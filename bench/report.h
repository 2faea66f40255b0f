// Summary rows for bench/run.sh's table, beside each benchmark's own figures: one line per
// scenario, tab-separated, that run.sh collects from every benchmark's output:
//   ROW <scenario> <size> <time> <floor> <ratio> <peak memory>
// and memory helpers for the peak column. In-process benchmarks report the peak resident memory
// a scenario adds to what the process held when it began (the high-water mark is reset first);
// benchmarks that run the built binary report the child's own peak.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace vask::bench {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"), 0 when it cannot be read.
inline long StatusKiB(std::string_view field) {
  std::ifstream f("/proc/self/status");  // its size reads as 0, so no limited read
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return 0;
}

// Resets the process's peak resident memory to what it holds now (Linux 4.0 and later).
// Returns whether it could; without it PeakKiB stays the peak of the whole run.
inline bool ResetPeak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

inline long PeakKiB() {
  long hwm = StatusKiB("VmHWM");
  if (hwm > 0) return hwm;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

inline long CurrentKiB() { return StatusKiB("VmRSS"); }

// Measures the peak resident memory one scenario adds: made before it, read after it. Freed
// heap pages are given back first, so that the scenario's allocations show rather than reuse
// memory the process already holds.
class PeakAbove {
 public:
  PeakAbove() : trimmed_(::malloc_trim(0)), reset_(ResetPeak()), base_(CurrentKiB()) {}
  // KiB above the start; -1 when the peak could not be reset (it would be the run's peak).
  long KiB() const { return reset_ ? std::max(0L, PeakKiB() - base_) : -1; }

 private:
  int trimmed_;
  bool reset_;
  long base_;
};

inline std::string Duration(double s) {
  char buf[32];
  if (s >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f s", s);
  } else if (s >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.2f ms", s * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
  }
  return buf;
}

inline std::string Memory(long kib) {
  if (kib < 0) return "-";
  char buf[32];
  if (kib >= 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kib) / 1024);
  } else {
    std::snprintf(buf, sizeof buf, "%ld KiB", kib);
  }
  return buf;
}

// One row: the scenario ("what / its floor"), its size, its time and its floor's in seconds,
// and its peak resident memory in KiB (negative: not measured).
inline void Row(std::string_view scenario, std::string_view size, double seconds, double floor,
                long peakKiB) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f", floor > 0 ? seconds / floor : 0.0);
  std::printf("ROW\t%.*s\t%.*s\t%s\t%s\t%s\t%s\n", static_cast<int>(scenario.size()),
              scenario.data(), static_cast<int>(size.size()), size.data(),
              Duration(seconds).c_str(), Duration(floor).c_str(), ratio, Memory(peakKiB).c_str());
  std::fflush(stdout);
}

inline std::string Count(std::size_t n) {
  std::string s = std::to_string(n), out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && (s.size() - i) % 3 == 0) out += ',';
    out += s[i];
  }
  return out;
}

}  // namespace vask::bench
