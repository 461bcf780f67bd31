// opcheck: runs every registered operator case on a CPU context and on the
// simulated RYX3 device with the same seeded inputs, reports whether they
// agree and the device path's throughput beside a device copy of as many
// bytes (at most 512 MiB), timed right before and after it; a summary per
// operator family ends the report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cases.h"

namespace {

// Cases that move less than this time their launches, not their bandwidth.
constexpr double kTimedBytes = 1 << 20;

void usage() {
  std::puts(
      "usage: opcheck [--perf] [--filter TEXT] [--seed N] [--no-timing]\n"
      "  --perf       run the large sizes (default: the quick sizes)\n"
      "  --filter     only cases whose label contains TEXT\n"
      "  --seed       seed of the inputs (default 1)\n"
      "  --no-timing  compare only");
}

// Only the rate explanation depends on timing. The table header keeps both rate columns either
// way, and with --no-timing their cells hold "-".
void legend(bool timing) {
  std::puts(
      "Each case runs on a CPU context and on the simulated RYX3 device with the same inputs.\n"
      "  agree    exact: every output bit for bit; within: inside the case's stated tolerance;\n"
      "           NO: outside it (the reason follows on the next line)");
  if (timing)
    std::puts(
        "  GB/s     bytes the device call reads and writes, per second (cases of 1 MiB or more)\n"
        "  of copy  that rate as a share of a device copy of as many bytes on the same context\n"
        "           (at most 512 MiB: larger copies stream from memory alike), timed right\n"
        "           before and right after the case (the better of the two)");
  std::puts(
      "  largest difference  per output that differs: values of its type apart (ulp) and the\n"
      "           largest absolute difference; \"refused\" when both paths return the same\n"
      "           non-zero status, as the case expects\n");
}

// What the summary keeps of one family.
struct Family {
  // Exact, within and disagree split the cases between them: each case adds to one of the three.
  // Refused overlaps them, since a refusal requires agreement and is also counted as exact or
  // within.
  int cases = 0, exact = 0, within = 0, disagree = 0, refused = 0;
  long ulps = 0;         // largest over its floating outputs
  double largest = 0;    // largest absolute difference
  // A negative value means no case of the family was timed, which the summary prints as "-"; a
  // measured share starts at 0.
  double best_share = -1;
};

}  // namespace

int main(int argc, char** argv) {
  bool perf = false, timing = true;
  std::string filter;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--perf")) perf = true;
    else if (!std::strcmp(argv[i], "--no-timing")) timing = false;
    else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) filter = argv[++i];
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
      seed = std::strtoull(argv[++i], nullptr, 10);
    else {
      // An option that takes a value also lands here when it is the last argument, because its
      // test requires i + 1 < argc. Asking for --help exits with 0, anything else with 2.
      usage();
      return std::strcmp(argv[i], "--help") ? 2 : 0;
    }
  }

  legend(timing);
  std::printf("%-58s %-8s %10s %8s  %s\n", "case", "agree", "GB/s", "of copy", "largest difference");

  int failures = 0, rows = 0;
  std::map<std::string, Family> families;
  for (const opcheck::Case& c : opcheck::all()) {
    // The two sets exclude each other: --perf replaces the quick cases rather than adding to them.
    if (c.perf != perf) continue;
    const std::string name = opcheck::label(c);
    if (!filter.empty() && name.find(filter) == std::string::npos) continue;
    ++rows;
    const opcheck::Outcome o = opcheck::check(c, seed);
    // A non-zero status alone is not a refusal. Without o.ok the case is a disagreement and must
    // be reported as one.
    const bool refused = o.ok && o.device_status != 0;
    if (refused) {
      // Both paths printed the reports of their refusal on standard error.
      std::fprintf(stderr,
                   "[opcheck] expected: the report lines above come from %s, which both paths"
                   " refuse with status %d\n",
                   name.c_str(), o.device_status);
    }
    const char* agree = o.ok ? (o.identical() ? "exact" : "within") : "NO";
    std::string diff = opcheck::largest_differences(o);
    if (refused)
      diff = "refused (status " + std::to_string(o.device_status) + ")" +
             (diff.empty() ? "" : ", " + diff);
    if (!o.ok) ++failures;

    // The first case of a family creates its entry with the defaults above, and the map's order
    // sorts the summary by family name.
    Family& f = families[c.family];
    ++f.cases;
    if (!o.ok) ++f.disagree;
    else if (o.identical()) ++f.exact;
    else ++f.within;
    if (refused) ++f.refused;
    // Failing cases feed these maxima too, so the summary can show how far a disagreement went.
    for (const opcheck::Difference& d : o.diffs) {
      f.ulps = std::max(f.ulps, d.ulps);
      f.largest = std::max(f.largest, d.largest);
    }

    const bool timed = timing && o.ok && !refused && !c.untimed;
    // Untimed cases get 0 bytes, which is below kTimedBytes, so the one test below sends them and
    // the small cases alike to the row with dashes.
    const double bytes = timed ? opcheck::traffic_bytes(c, seed) : 0;
    if (bytes >= kTimedBytes) {
      const opcheck::Timing t = opcheck::time_device(c, seed, perf ? 0.5 : 0.05, bytes);
      // Despite its name this holds bytes per second, and is divided by 1e9 only when printed. For
      // example, 4194304 bytes in 0.001 s print as 4.19, and against a copy rate of 8388608000 the
      // share is 0.5, printed as 50%.
      const double gbps = t.seconds > 0 ? bytes / t.seconds : 0;
      const double share = t.copy_rate > 0 ? gbps / t.copy_rate : 0;
      f.best_share = std::max(f.best_share, share);
      std::printf("%-58s %-8s %10.2f %7.0f%%  %s\n", name.c_str(), agree, gbps / 1e9,
                  100.0 * share, diff.c_str());
    } else {
      std::printf("%-58s %-8s %10s %8s  %s\n", name.c_str(), agree, "-", "-", diff.c_str());
    }
    if (!o.ok) std::printf("    %s\n", o.why.c_str());
    // Flushing per case shows each row before the next case starts and keeps finished rows if a
    // later one crashes.
    std::fflush(stdout);
  }

  std::printf(
      "\nper family: cases, how they agree, the largest difference seen, the best share of copy\n");
  std::printf("%-20s %6s %6s %7s %4s %8s %10s %12s %8s\n", "family", "cases", "exact", "within",
              "NO", "refused", "ulp", "absolute", "of copy");
  for (const auto& [name, f] : families) {
    char share[16] = "-";
    if (f.best_share >= 0) std::snprintf(share, sizeof share, "%.0f%%", 100.0 * f.best_share);
    std::printf("%-20s %6d %6d %7d %4d %8d %10ld %12.3g %8s\n", name.c_str(), f.cases, f.exact,
                f.within, f.disagree, f.refused, f.ulps, f.largest, share);
  }
  std::printf("\n%d cases, %d disagree\n", rows, failures);
  // Status 1 means at least one disagreement, distinct from 2 for bad arguments. A filter that
  // matches no case leaves failures at 0 and so exits with 0.
  return failures == 0 ? 0 : 1;
}
