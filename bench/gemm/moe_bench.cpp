// The grouped expert GEMM against oneDNN's plain matmul in one run. The
// library runs as the unsorted MoE block calls it: token rows gathered through
// the sorted ids, routing weights and scales in the epilogue, a device context
// with enqueue and wait. The baseline is oneDNN's matmul of each expert's rows
// on operands gathered (and converted, where oneDNN has no such types)
// beforehand, so gather, conversion and epilogue count on the library's side.
// Every expert shares one weight matrix on both sides (the weights of 64
// experts of these sizes do not fit the machine); the rows per expert are
// those of a random top-k routing.
//
//   moe_bench [--baseline-on-stream] [--benchmark_filter=...] [--benchmark_repetitions=N]
// --baseline-on-stream: see baseline.h.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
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

using bench_support::device;
using bench_support::fill;
using namespace quarn::ryx;
using dnnl::memory;

// A routing of `tokens` tokens to `topk` distinct experts each.
struct Routing {
  std::vector<int> lod, ids;
  std::vector<int64_t> rows;  // per expert
};
Routing route(int64_t E, int64_t tokens, int64_t topk) {
  std::mt19937 gen(7);
  std::vector<std::vector<int>> per(static_cast<size_t>(E));
  std::vector<int> experts(static_cast<size_t>(E));
  std::iota(experts.begin(), experts.end(), 0);
  for (int64_t t = 0; t < tokens; ++t) {
    std::shuffle(experts.begin(), experts.end(), gen);
    for (int64_t k = 0; k < topk; ++k) per[size_t(experts[size_t(k)])].push_back(int(t * topk + k));
  }
  Routing r;
  r.lod.push_back(0);
  for (auto& p : per) {
    r.ids.insert(r.ids.end(), p.begin(), p.end());
    r.lod.push_back(r.lod.back() + int(p.size()));
    r.rows.push_back(int64_t(p.size()));
  }
  return r;
}

// Args: E, topk, tokens, N, K.
struct Shape {
  int64_t E, topk, tokens, n, k;
  explicit Shape(const benchmark::State& st)
      : E(st.range(0)), topk(st.range(1)), tokens(st.range(2)), n(st.range(3)), k(st.range(4)) {}
  double flops() const { return 2.0 * double(tokens * topk) * double(n) * double(k); }
};

template <class TW>
std::vector<TW> weights(int64_t n, int64_t k) {
  if constexpr (std::is_same_v<TW, int4_t>) {
    std::vector<TW> w(size_t(n * ((k + 1) / 2)));
    std::minstd_rand gen(2);
    for (auto& b : w) b.x = int8_t(gen());
    return w;
  } else {
    return fill<TW>(size_t(n * k), 2);
  }
}

template <class TX, class TW, class TY, class TGEMM, class TIR, class TWT>
void library(benchmark::State& st) {
  const Shape s(st);
  const Routing r = route(s.E, s.tokens, s.topk);
  const int64_t slots = s.tokens * s.topk;
  auto x = fill<TX>(size_t(s.tokens * s.k), 1);
  auto w = weights<TW>(s.n, s.k);
  std::vector<TY> y(size_t(slots * s.n));
  auto tw = fill<TWT>(size_t(slots), 3);
  std::vector<float> sx(size_t(s.tokens), 1.5f), sw(size_t(s.E * s.n), 0.5f);
  constexpr bool int_x = std::is_same_v<TX, int8_t>, int_w = !std::is_same_v<TW, TX> || int_x;
  ryblas::FcFusionTensor<const TX> tx{x.data(), nullptr, s.tokens, s.k, s.k, false};
  ryblas::FcFusionBatchTensor<const TW, 0> tb{w.data(), nullptr, s.E, s.n, s.k, 0, s.k, true};
  ryblas::FcFusionBatchTensor<const TY, 0> tc;
  ryblas::FcFusionBatchTensor<TY, 0> ty{y.data(), nullptr, slots, 1, s.n, s.n, s.n, false};
  ryblas::MoeDesc<TGEMM, float, TIR, TWT, int> desc;
  desc.tokens = s.tokens;
  desc.topk = s.topk;
  desc.topk_weights = tw.data();
  desc.sorted_tokens_num_lod = r.lod.data();
  desc.sorted_tokens_ids = r.ids.data();
  ryblas::MoeEpilogue<float, float> ep;
  if (int_x) {
    ep.scale_a = sx.data();
    ep.scale_a_mode = 1;
  }
  if (int_w) {
    ep.scale_b = sw.data();
    ep.scale_b_mode = 2;
  }
  api::Context& ctx = device();
  auto call = [&] {
    return ryblas::moe_fc_fusion<TX, TW, TY, TY, TGEMM, float, TIR, TWT, int, float, float>(
               &ctx, tx, tb, tc, ty, desc, ep) == 0 &&
           ryx_wait(ctx.get_stream()) == 0;
  };
  if (!call()) {  // untimed: primitives and scratch
    st.SkipWithError("the library failed");
    return;
  }
  for (auto _ : st)
    if (!call()) {
      st.SkipWithError("the library failed");
      return;
    }
  st.counters["GFLOP/s"] = benchmark::Counter(s.flops(), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// oneDNN's plain matmul per expert on rows gathered beforehand.
template <class TX, class TW, class TY>
void onednn_plain(benchmark::State& st, memory::data_type a, memory::data_type b, memory::data_type c) {
  const Shape s(st);
  const Routing r = route(s.E, s.tokens, s.topk);
  const int64_t slots = s.tokens * s.topk;
  auto x = fill<TX>(size_t(slots * s.k), 1);
  auto w = fill<TW>(size_t(s.n * s.k), 2);
  std::vector<TY> y(size_t(slots * s.n));
  onednn::use_threads(onednn::default_threads());
  std::map<int64_t, dnnl::matmul> mms;
  const memory::desc wd({s.k, s.n}, b, {1, s.k});
  for (int64_t m : r.rows)
    if (m > 0 && mms.count(m) == 0) {
      const memory::desc xd({m, s.k}, a, {s.k, 1}), yd({m, s.n}, c, {s.n, 1});
      mms.emplace(m, dnnl::matmul(dnnl::matmul::primitive_desc(dnnl::matmul::desc(xd, wd, yd), onednn::engine())));
    }
  auto run = [&] {
    onednn::use_threads(onednn::default_threads());
    dnnl::stream& str = onednn::stream();
    for (int64_t e = 0; e < s.E; ++e) {
      const int64_t m = r.rows[size_t(e)], r0 = r.lod[size_t(e)];
      if (m == 0) continue;
      const memory::desc xd({m, s.k}, a, {s.k, 1}), yd({m, s.n}, c, {s.n, 1});
      mms.at(m).execute(str, {{DNNL_ARG_SRC, onednn::wrap(xd, x.data() + r0 * s.k)},
                              {DNNL_ARG_WEIGHTS, onednn::wrap(wd, w.data())},
                              {DNNL_ARG_DST, onednn::wrap(yd, y.data() + r0 * s.n)}});
    }
    str.wait();
  };
  if (!gemm_bench_support::time_baseline(st, run)) return;
  st.counters["GFLOP/s"] = benchmark::Counter(s.flops(), benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

using f16 = float16;
using bf16 = bfloat16;
using i8 = int8_t;
constexpr auto F32 = memory::data_type::f32, BF16 = memory::data_type::bf16, S8 = memory::data_type::s8,
               S32 = memory::data_type::s32;

struct Form {
  const char* name;
  void (*lib)(benchmark::State&);
  void (*base)(benchmark::State&);
};
const Form kForms[] = {
    {"bfloat16", [](benchmark::State& s) { library<bf16, bf16, bf16, float, float, bf16>(s); },
     [](benchmark::State& s) { onednn_plain<bf16, bf16, bf16>(s, BF16, BF16, BF16); }},
    {"float16 (vs float)", [](benchmark::State& s) { library<f16, f16, f16, f16, f16, f16>(s); },
     [](benchmark::State& s) { onednn_plain<float, float, float>(s, F32, F32, F32); }},
    {"int8 to float16", [](benchmark::State& s) { library<i8, i8, f16, i8, f16, f16>(s); },
     [](benchmark::State& s) { onednn_plain<i8, i8, int32_t>(s, S8, S8, S32); }},
    {"int8 x int4 (vs int8)",
     [](benchmark::State& s) { library<i8, int4_t, bf16, int4_wo_int8, bf16, bf16>(s); },
     [](benchmark::State& s) { onednn_plain<i8, i8, int32_t>(s, S8, S8, S32); }},
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t shapes[][5] = {{8, 2, 4096, 28672, 4096},
                               {8, 2, 4096, 4096, 14336},
                               {64, 8, 512, 4096, 7168},
                               {64, 8, 512, 7168, 2048}};
  for (const Form& f : kForms)
    for (const auto& s : shapes)
      for (int side = 0; side < 2; ++side)
        benchmark::RegisterBenchmark((std::string(side == 0 ? "library/" : "onednn/") + f.name).c_str(),
                                     side == 0 ? f.lib : f.base)
            ->Args({s[0], s[1], s[2], s[3], s[4]})
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2)
            ->UseRealTime();
  gemm_bench_support::parse_baseline_flag(argc, argv);
  benchmark::Initialize(&argc, argv);
  gemm_bench_support::warm_up_onednn();
  bench_support::BestTimes rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nlibrary speed as a share of oneDNN's (kernel threads: %d; %s)\n", ryx_hw_threads(),
              gemm_bench_support::baseline_place());
  std::printf("%-24s %4s %4s %6s %6s %6s %7s\n", "form", "E", "topk", "tokens", "N", "K", "share");
  for (const auto& [name, t] : rep.times) {
    if (name.rfind("library/", 0) != 0) continue;
    auto it = rep.times.find("onednn/" + name.substr(8));
    if (it == rep.times.end()) continue;
    const std::string rest = name.substr(8);
    const size_t slash = rest.find('/');
    long e = 0, topk = 0, tokens = 0, n = 0, k = 0;
    std::sscanf(rest.c_str() + slash + 1, "%ld/%ld/%ld/%ld/%ld", &e, &topk, &tokens, &n, &k);
    std::printf("%-24s %4ld %4ld %6ld %6ld %6ld %6.0f%%\n", rest.substr(0, slash).c_str(), e, topk, tokens, n, k,
                100.0 * it->second / t);
  }
  return 0;
}
