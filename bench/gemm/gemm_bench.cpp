// The GEMM library against plain oneDNN matmul in one run. Each form runs
// through the library (a device context, enqueue and wait, epilogue included)
// and as oneDNN's plain matmul of its operand types, or of float operands
// converted beforehand where oneDNN has no such types; the table at the end
// gives the library's speed as a share of oneDNN's.
//
//   gemm_bench [--baseline-on-stream] [--benchmark_filter=...] [--benchmark_repetitions=N]
//   e.g. --benchmark_filter=/128/ --benchmark_repetitions=3
// --baseline-on-stream: see baseline.h.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "common/best_times.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"
#include "ryx_onednn/onednn.h"
#include "baseline.h"
#include "warm_up.h"

namespace {

using bench_support::fill;
using bench_support::device;

using namespace quarn::ryx;
using dnnl::memory;

// The library's fused GEMM as the FC blocks call it: x [m, k], w [n, k]
// transposed, bias, optional row and channel scales.
template <class TX, class TW, class TY, class TGEMM, class TOUT>
void library(benchmark::State& st, bool scaled) {
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2);
  auto x = fill<TX>(size_t(m * k), 1);
  auto w = fill<TW>(size_t(n * k), 2);
  std::vector<TY> y(size_t(m * n));
  auto bias = fill<float>(size_t(n), 3);
  std::vector<float> sx(size_t(m), 1.5f), sw(size_t(n), 0.5f);
  ryblas::FcFusionTensor<const TX> tx{x.data(), nullptr, m, k, k, false};
  ryblas::FcFusionTensor<const TW> tw{w.data(), nullptr, n, k, k, true};
  ryblas::FcFusionTensor<const TY> tr{y.data(), nullptr, m, n, n, false};
  ryblas::FcFusionTensor<TY> ty{y.data(), nullptr, m, n, n, false};
  ryblas::FcFusionDesc<TGEMM, float, TOUT> desc{1.0f, 0.0f, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.bias = bias.data();
  if (scaled) {
    ep.scale_a = sx.data();
    ep.scale_b = sw.data();
    ep.scale_a_mode = ep.scale_b_mode = 1;
  }
  ryblas::FcFusionMultiStreamDesc ms;
  api::Context& ctx = device();
  auto call = [&] {
    return ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(&ctx, tx, tw, tr, ty,
                                                                               desc, ep, ms) == 0 &&
           ryx_wait(ctx.get_stream()) == 0;
  };
  // Untimed first call: it builds the oneDNN primitive and touches the scratch.
  if (!call()) {
    st.SkipWithError("the library failed");
    return;
  }
  for (auto _ : st) {
    if (!call()) {
      st.SkipWithError("the library failed");
      return;
    }
  }
  st.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsRate,
                                              benchmark::Counter::kIs1000);
}

// oneDNN's plain matmul: x [m, k] times w [n, k] transposed, on RYX_HW_THREADS.
template <class TX, class TW, class TY>
void onednn_plain(benchmark::State& st, memory::data_type a, memory::data_type b,
                  memory::data_type c) {
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2);
  auto x = fill<TX>(size_t(m * k), 1);
  auto w = fill<TW>(size_t(n * k), 2);
  std::vector<TY> y(size_t(m * n));
  onednn::use_threads(onednn::default_threads());
  const memory::desc xd({m, k}, a, {k, 1}), wd({k, n}, b, {1, k}), yd({m, n}, c, {n, 1});
  dnnl::matmul mm(dnnl::matmul::primitive_desc(dnnl::matmul::desc(xd, wd, yd), onednn::engine()));
  auto mx = onednn::wrap(xd, x.data()), mw = onednn::wrap(wd, w.data()), my = onednn::wrap(yd, y.data());
  auto call = [&] {
    onednn::use_threads(onednn::default_threads());
    dnnl::stream& s = onednn::stream();
    mm.execute(s, {{DNNL_ARG_SRC, mx}, {DNNL_ARG_WEIGHTS, mw}, {DNNL_ARG_DST, my}});
    s.wait();
  };
  if (!gemm_bench_support::time_baseline(st, call)) return;
  st.counters["GFLOP/s"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsRate,
                                              benchmark::Counter::kIs1000);
}

using f16 = float16;
using bf16 = bfloat16;
constexpr auto F32 = memory::data_type::f32, BF16 = memory::data_type::bf16,
               S8 = memory::data_type::s8, S32 = memory::data_type::s32;

// Each form: the library's call and its oneDNN baseline.
struct Form {
  const char* name;
  void (*lib)(benchmark::State&);
  void (*base)(benchmark::State&);
};
const Form kForms[] = {
    {"float", [](benchmark::State& s) { library<float, float, float, float, float>(s, false); },
     [](benchmark::State& s) { onednn_plain<float, float, float>(s, F32, F32, F32); }},
    {"bfloat16", [](benchmark::State& s) { library<bf16, bf16, bf16, float, float>(s, false); },
     [](benchmark::State& s) { onednn_plain<bf16, bf16, bf16>(s, BF16, BF16, BF16); }},
    {"int8 scaled to float16",
     [](benchmark::State& s) { library<int8_t, int8_t, f16, int8_t, f16>(s, true); },
     [](benchmark::State& s) { onednn_plain<int8_t, int8_t, int32_t>(s, S8, S8, S32); }},
    {"float16 (vs float)", [](benchmark::State& s) { library<f16, f16, f16, f16, f16>(s, false); },
     [](benchmark::State& s) { onednn_plain<float, float, float>(s, F32, F32, F32); }},
    {"float16 x int8 (vs float)",
     [](benchmark::State& s) { library<f16, int8_t, f16, f16, f16>(s, true); },
     [](benchmark::State& s) { onednn_plain<float, float, float>(s, F32, F32, F32); }},
    {"float16 x int16 (vs float)",
     [](benchmark::State& s) { library<f16, int16_t, f16, int16_t, f16>(s, true); },
     [](benchmark::State& s) { onednn_plain<float, float, float>(s, F32, F32, F32); }},
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t shapes[][2] = {{4096, 4096}, {14336, 4096}, {4096, 14336}};
  for (const Form& f : kForms)
    for (int64_t m : {1, 16, 128, 4096})
      for (const auto& s : shapes)
        for (int side = 0; side < 2; ++side)
          benchmark::RegisterBenchmark((std::string(side == 0 ? "library/" : "onednn/") + f.name).c_str(),
                                       side == 0 ? f.lib : f.base)
              ->Args({m, s[0], s[1]})
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.3)
              ->UseRealTime();
  gemm_bench_support::parse_baseline_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  gemm_bench_support::warm_up_onednn();
  bench_support::BestTimes rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nlibrary speed as a share of oneDNN's (kernel threads: %d; %s)\n", ryx_hw_threads(),
              gemm_bench_support::baseline_place());
  std::printf("%-28s %6s %6s %6s %7s\n", "form", "M", "N", "K", "share");
  for (const auto& [name, t] : rep.times) {
    if (name.rfind("library/", 0) != 0) continue;
    auto it = rep.times.find("onednn/" + name.substr(8));
    if (it == rep.times.end()) continue;
    const std::string rest = name.substr(8);
    const size_t slash = rest.find('/');
    int64_t m = 0, n = 0, k = 0;
    std::sscanf(rest.c_str() + slash + 1, "%ld/%ld/%ld", &m, &n, &k);
    std::printf("%-28s %6ld %6ld %6ld %6.0f%%\n", rest.substr(0, slash).c_str(), m, n, k,
                100.0 * it->second / t);
  }
  return 0;
}
