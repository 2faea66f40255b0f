// A Google Benchmark reporter that prints as usual and keeps each run's time per iteration, so
// that a benchmark can print its figures as ratios against the baselines of the same run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace vask::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: bench/run.sh keeps the output in a log.
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_None) {}
  // Seconds per iteration, by the run's name.
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.iterations > 0) {
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
  }
};

}  // namespace vask::bench
