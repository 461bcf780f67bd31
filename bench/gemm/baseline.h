// Where the GEMM benchmarks run their oneDNN baselines. By default a baseline
// calls oneDNN on the benchmark's own thread. With --baseline-on-stream each
// baseline call is a work item of the library's stream, waited for as the
// library's calls are: the same thread starts oneDNN's team on both sides,
// and both pay the stream's hand-over, so the share compares the library's
// work alone with oneDNN's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "common/bench_support.h"
#include "common/interleaved.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "warm_up.h"

namespace gemm_bench_support {

inline bool g_baseline_on_stream = false;

// Takes --baseline-on-stream out of argv (the benchmark library's flags stay).
inline void parse_baseline_flag(int& argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--baseline-on-stream") == 0)
      g_baseline_on_stream = true;
    else
      argv[out++] = argv[i];
  }
  argc = out;
}

inline const char* baseline_place() {
  return g_baseline_on_stream ? "oneDNN as stream work items" : "oneDNN on the calling thread";
}

// One baseline call. `call` sets oneDNN's thread count and uses the oneDNN
// stream of the thread it runs on.
template <class F>
bool run_baseline(F& call) {
  if (!g_baseline_on_stream) {
    call();
    return true;
  }
  void* stream = bench_support::device().get_stream();
  return ::ryx::enqueue(stream, [&call] {
           call();
           return 0;
         }) == 0 &&
         ryx_wait(stream) == 0;
}

// One benchmark row of the library (`library`) against oneDNN (`plain`,
// through run_baseline) in interleaved rounds into t, the iteration's time
// the library's median; counters: GFLOP/s of the library for `flops`,
// oneDNN's median and the share. false (the row skipped) when a call failed.
template <class L, class P>
bool time_pair(benchmark::State& st, L& library, P& plain, double flops, bench_rounds::PairTimes& t) {
  auto baseline = [&] { return run_baseline(plain); };
  for (auto _ : st) {
    if (!bench_rounds::interleave(library, baseline, t)) {
      st.SkipWithError("a call failed");
      return false;
    }
    st.SetIterationTime(bench_rounds::median(t.a));
  }
  const double lib = bench_rounds::median(t.a), base = bench_rounds::median(t.b);
  st.counters["GFLOP/s"] = flops / lib * 1e-9;
  st.counters["onednn_ms"] = base * 1e3;
  st.counters["share%"] = 100.0 * base / lib;
  return true;
}

// Runs the registered rows (after the flags of baseline.h, interleaved.h and
// the benchmark library, and oneDNN's warm-up), then prints the heading of
// the table of shares that follows.
inline void run_rows(int& argc, char** argv) {
  parse_baseline_flag(argc, argv);
  bench_rounds::parse_round_flags(argc, argv);
  benchmark::Initialize(&argc, argv);
  warm_up_onednn();
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nlibrary speed as a share of oneDNN's (kernel threads: %d; %s)\n"
      "share: oneDNN's median time per call over the library's, %d interleaved rounds per row;\n"
      "rounds: the lowest and highest share of a single round\n",
      ryx_hw_threads(), baseline_place(), bench_rounds::g_rounds);
}

// Times a baseline: one untimed call (oneDNN's primitive and team, pages),
// then one call per benchmark iteration; a failed call ends the benchmark
// with an error and false.
template <class F>
bool time_baseline(benchmark::State& st, F& call) {
  if (!run_baseline(call)) {
    st.SkipWithError("the baseline failed");
    return false;
  }
  for (auto _ : st)
    if (!run_baseline(call)) {
      st.SkipWithError("the baseline failed");
      return false;
    }
  return true;
}

}  // namespace gemm_bench_support
