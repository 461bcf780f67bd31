// Where the GEMM benchmarks run their oneDNN baselines. By default a baseline
// calls oneDNN on the benchmark's own thread. With --baseline-on-stream each
// baseline call is a work item of the library's stream, waited for as the
// library's calls are: the same thread starts oneDNN's team on both sides,
// and both pay the stream's hand-over, so the share compares the library's
// work alone with oneDNN's.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>

#include "common/bench_support.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"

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
