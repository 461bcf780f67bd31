// Times two calls against each other on a shared machine: in rounds, each
// round timing one block of calls of each side back to back, the side that
// goes first alternating from round to round. A share read from two
// benchmarks run one after the other (all of one side's iterations, then all
// of the other's) took whatever the machine's other load did in between: one
// row of the GEMM bench's table moved by 30-50 points from run to run. Within
// a round the two sides meet the same load, and the medians over the rounds
// drop the rounds a burst of it fell on.
//
//   --rounds=N      rounds per row (default 9)
//   --block-ms=T    the least time of one side's block of calls (default 40)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench_rounds {

inline int g_rounds = 9;
inline double g_block_seconds = 0.040;

// Takes --rounds= and --block-ms= out of argv (the benchmark library's flags stay).
inline void parse_round_flags(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      g_rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--block-ms=", 11) == 0)
      g_block_seconds = std::max(0.0, std::atof(argv[i] + 11)) / 1000.0;
    else
      argv[out++] = argv[i];
  }
  argc = out;
}

// Seconds per call of each side, one entry per round.
struct PairTimes {
  std::vector<double> a, b;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 != 0 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

// The lowest and highest share b / a of a single round.
struct ShareRange {
  double lo = 0.0, hi = 0.0;
};
inline ShareRange round_shares(const PairTimes& t) {
  ShareRange r;
  for (size_t i = 0; i < t.a.size() && i < t.b.size(); ++i) {
    const double s = t.b[i] / t.a[i];
    r.lo = i == 0 ? s : std::min(r.lo, s);
    r.hi = i == 0 ? s : std::max(r.hi, s);
  }
  return r;
}

// Calls a() and b() (each returns false on failure) in `rounds` rounds. Each
// side is called once untimed first (primitives, scratch, pages), then once
// timed to size its block: as many calls as fill `block_seconds`, at least
// one, so that the two blocks of a round span like stretches of the
// machine's time whichever side is faster. Returns false as soon as a call
// fails.
template <class A, class B>
bool interleave(A&& a, B&& b, PairTimes& out, int rounds = g_rounds,
                double block_seconds = g_block_seconds) {
  using clock = std::chrono::steady_clock;
  const auto seconds = [](clock::time_point t0) {
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  if (!a() || !b()) return false;
  auto t0 = clock::now();
  if (!a()) return false;
  const double ta = seconds(t0);
  t0 = clock::now();
  if (!b()) return false;
  const double tb = seconds(t0);
  const auto calls_for = [&](double t) {
    return std::max(1, int(block_seconds / std::max(t, 1e-9) + 0.5));
  };
  const int calls_a = calls_for(ta), calls_b = calls_for(tb);
  const auto block = [&](auto& f, int calls, std::vector<double>& times) {
    const auto start = clock::now();
    for (int c = 0; c < calls; ++c)
      if (!f()) return false;
    times.push_back(seconds(start) / calls);
    return true;
  };
  for (int r = 0; r < rounds; ++r) {
    const bool a_first = r % 2 == 0;
    const bool ok = a_first ? block(a, calls_a, out.a) && block(b, calls_b, out.b)
                            : block(b, calls_b, out.b) && block(a, calls_a, out.a);
    if (!ok)
      return false;
  }
  return true;
}

}  // namespace bench_rounds
