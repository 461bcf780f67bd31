// opcheck: runs every registered operator case on a CPU context and on the
// simulated RYX3 device with the same seeded inputs, reports whether they
// agree and the device path's throughput beside this machine's copy bandwidth.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cases.h"

namespace {

void usage() {
  std::puts(
      "usage: opcheck [--perf] [--filter TEXT] [--seed N] [--no-timing]\n"
      "  --perf       run the large sizes (default: the quick sizes)\n"
      "  --filter     only cases whose label contains TEXT\n"
      "  --seed       seed of the inputs (default 1)\n"
      "  --no-timing  compare only");
}

}  // namespace

int main(int argc, char** argv) {
  bool perf = false, timing = true;
  std::string filter;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--perf")) perf = true;
    else if (!std::strcmp(argv[i], "--no-timing")) timing = false;
    else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) filter = argv[++i];
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else {
      usage();
      return std::strcmp(argv[i], "--help") ? 2 : 0;
    }
  }

  const double bandwidth = timing ? opcheck::copy_bandwidth() : 0;
  if (timing) std::printf("copy bandwidth (all cores): %.2f GB/s\n\n", bandwidth / 1e9);
  std::printf("%-58s %-8s %10s %8s  %s\n", "case", "agree", "GB/s", "of copy", "largest difference");

  int failures = 0, rows = 0;
  for (const opcheck::Case& c : opcheck::all()) {
    if (c.perf != perf) continue;
    const std::string name = opcheck::label(c);
    if (!filter.empty() && name.find(filter) == std::string::npos) continue;
    ++rows;
    const opcheck::Outcome o = opcheck::check(c, seed);
    const char* agree = o.ok ? (o.identical() ? "exact" : "within") : "NO";
    const std::string diff = opcheck::largest_differences(o);
    if (!o.ok) ++failures;
    if (timing && o.ok && !c.untimed) {
      const double s = opcheck::time_device(c, seed, perf ? 0.5 : 0.05);
      double bytes = c.bytes;
      if (bytes < 0) {
        std::mt19937_64 rng(seed);
        opcheck::CaseData d;
        c.make(rng, d);
        bytes = 0;
        for (auto& b : d.in) bytes += double(b.bytes.size());
        for (auto& b : d.out) bytes += double(b.bytes.size());
      }
      const double gbps = s > 0 ? bytes / s : 0;
      std::printf("%-58s %-8s %10.2f %7.0f%%  %s\n", name.c_str(), agree, gbps / 1e9,
                  100.0 * gbps / bandwidth, diff.c_str());
    } else {
      std::printf("%-58s %-8s %10s %8s  %s\n", name.c_str(), agree, "-", "-", diff.c_str());
    }
    if (!o.ok) std::printf("    %s\n", o.why.c_str());
    std::fflush(stdout);
  }
  std::printf("\n%d cases, %d disagree\n", rows, failures);
  return failures == 0 ? 0 : 1;
}
