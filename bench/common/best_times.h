// A console reporter that also keeps each benchmark's best time per
// iteration over its repetitions, keyed "<function>/<args>": the fastest run
// is the one least disturbed on a shared machine, and the library/oneDNN
// benchmarks print their ratios from these at the end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench_support {

class BestTimes : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const std::string key = r.run_name.function_name + "/" + r.run_name.args;
      const double t = r.GetAdjustedRealTime();
      auto it = times.find(key);
      if (it == times.end() || t < it->second) times[key] = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace bench_support
