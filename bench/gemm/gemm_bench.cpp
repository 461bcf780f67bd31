// The GEMM library against plain oneDNN matmul in one run. Each form runs
// through the library (a device context, enqueue and wait, epilogue included)
// and as oneDNN's plain matmul of its operand types, or of float operands
// converted beforehand where oneDNN has no such types; the two sides of a row
// take turns on the same operands (common/interleaved.h), and the table at the end
// gives the library's speed as a share of oneDNN's.
//
//   gemm_bench [--baseline-on-stream] [--rounds=N] [--block-ms=T]
//              [--benchmark_filter=...] [--benchmark_repetitions=N]
//   e.g. --benchmark_filter=/128/ --rounds=15
// --baseline-on-stream: see baseline.h; --rounds, --block-ms: common/interleaved.h.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/bench_support.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"
#include "ryx_onednn/onednn.h"
#include "baseline.h"
#include "common/interleaved.h"

namespace {

using bench_support::fill;
using bench_support::device;

using namespace quarn::ryx;
using dnnl::memory;

// Each row's rounds in the order the rows ran; repetitions of a row pool
// their rounds.
struct RowResult {
  std::string form;
  int64_t m, n, k;
  bench_rounds::PairTimes t;
};
std::vector<RowResult>& results() {
  static std::vector<RowResult> r;
  return r;
}
RowResult& result_of(const std::string& form, int64_t m, int64_t n, int64_t k) {
  for (RowResult& r : results())
    if (r.form == form && r.m == m && r.n == n && r.k == k) return r;
  return results().emplace_back(RowResult{form, m, n, k, {}});
}

// The operand oneDNN reads: the library's own where the types agree, else its
// values converted beforehand.
template <class B, class T>
const B* baseline_operand(const std::vector<T>& v, std::vector<B>& converted) {
  if constexpr (std::is_same_v<B, T>) {
    return v.data();
  } else {
    converted.assign(v.begin(), v.end());
    return converted.data();
  }
}

// One row: the library's fused GEMM as the FC blocks call it (x [m, k], w
// [n, k] transposed, bias, optional row and channel scales) against oneDNN's
// plain matmul of x times w transposed (operand types BX, BW into BY) on
// RYX_HW_THREADS, on the same operands, in interleaved rounds. With `swiglu`
// the library gates a product twice as wide (w [2n, k], y = silu(gate) * up,
// n wide), and oneDNN forms the plain product of the same 2n columns.
template <class TX, class TW, class TY, class TGEMM, class TOUT, class BX, class BW, class BY>
void pair(benchmark::State& st, const std::string& form, bool scaled, memory::data_type a,
          memory::data_type b, memory::data_type c, bool swiglu = false) {
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2), width = swiglu ? 2 * n : n;
  auto x = fill<TX>(size_t(m * k), 1);
  auto w = fill<TW>(size_t(width * k), 2);
  std::vector<TY> y(size_t(m * n));
  auto bias = fill<float>(size_t(width), 3);
  std::vector<float> sx(size_t(m), 1.5f), sw(size_t(width), 0.5f);
  ryblas::FcFusionTensor<const TX> tx{x.data(), nullptr, m, k, k, false};
  ryblas::FcFusionTensor<const TW> tw{w.data(), nullptr, width, k, k, true};
  ryblas::FcFusionTensor<const TY> tr{y.data(), nullptr, m, n, n, false};
  ryblas::FcFusionTensor<TY> ty{y.data(), nullptr, m, n, n, false};
  ryblas::FcFusionDesc<TGEMM, float, TOUT> desc{1.0f, 0.0f, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.bias = bias.data();
  if (swiglu) ep.act = api::Activation_t(api::SWISH_GLU, 0.0f);
  if (scaled) {
    ep.scale_a = sx.data();
    ep.scale_b = sw.data();
    ep.scale_a_mode = ep.scale_b_mode = 1;
  }
  ryblas::FcFusionMultiStreamDesc ms;
  api::Context& ctx = device();
  auto library = [&] {
    return ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(&ctx, tx, tw, tr, ty,
                                                                               desc, ep, ms) == 0 &&
           ryx_wait(ctx.get_stream()) == 0;
  };

  std::vector<BX> bx_store;
  std::vector<BW> bw_store;
  const BX* bx = baseline_operand(x, bx_store);
  const BW* bw = baseline_operand(w, bw_store);
  std::vector<BY> by(size_t(m * width));
  onednn::use_threads(onednn::default_threads());
  const memory::desc xd({m, k}, a, {k, 1}), wd({k, width}, b, {1, k}), yd({m, width}, c, {width, 1});
  dnnl::matmul mm(dnnl::matmul::primitive_desc(dnnl::matmul::desc(xd, wd, yd), onednn::engine()));
  auto mx = onednn::wrap(xd, bx), mw = onednn::wrap(wd, bw), my = onednn::wrap(yd, by.data());
  auto plain = [&] {
    onednn::use_threads(onednn::default_threads());
    dnnl::stream& s = onednn::stream();
    mm.execute(s, {{DNNL_ARG_SRC, mx}, {DNNL_ARG_WEIGHTS, mw}, {DNNL_ARG_DST, my}});
    s.wait();
  };
  bench_rounds::PairTimes t;
  if (!gemm_bench_support::time_pair(st, library, plain, 2.0 * double(m) * double(width) * double(k), t)) return;
  auto& r = result_of(form, m, n, k).t;
  r.a.insert(r.a.end(), t.a.begin(), t.a.end());
  r.b.insert(r.b.end(), t.b.begin(), t.b.end());
}

using f16 = float16;
using bf16 = bfloat16;
constexpr auto F32 = memory::data_type::f32, BF16 = memory::data_type::bf16,
               S8 = memory::data_type::s8, S32 = memory::data_type::s32;

struct Form {
  const char* name;
  void (*run)(benchmark::State&, const std::string&);
  bool few_rows = true;  // also M = 1 (the gated forms start at 16)
};
const Form kForms[] = {
    {"float",
     [](benchmark::State& s, const std::string& f) {
       pair<float, float, float, float, float, float, float, float>(s, f, false, F32, F32, F32);
     }},
    {"bfloat16",
     [](benchmark::State& s, const std::string& f) {
       pair<bf16, bf16, bf16, float, float, bf16, bf16, bf16>(s, f, false, BF16, BF16, BF16);
     }},
    {"int8 scaled to float16",
     [](benchmark::State& s, const std::string& f) {
       pair<int8_t, int8_t, f16, int8_t, f16, int8_t, int8_t, int32_t>(s, f, true, S8, S8, S32);
     }},
    {"float16 (vs float)",
     [](benchmark::State& s, const std::string& f) {
       pair<f16, f16, f16, f16, f16, float, float, float>(s, f, false, F32, F32, F32);
     }},
    {"float16 x int8 (vs float)",
     [](benchmark::State& s, const std::string& f) {
       pair<f16, int8_t, f16, f16, f16, float, float, float>(s, f, true, F32, F32, F32);
     }},
    {"float16 x int16 (vs float)",
     [](benchmark::State& s, const std::string& f) {
       pair<f16, int16_t, f16, int16_t, f16, float, float, float>(s, f, true, F32, F32, F32);
     }},
    // SwiGLU: N is y's width, the product's 2N.
    {"float SwiGLU",
     [](benchmark::State& s, const std::string& f) {
       pair<float, float, float, float, float, float, float, float>(s, f, false, F32, F32, F32, true);
     },
     false},
    {"bfloat16 SwiGLU",
     [](benchmark::State& s, const std::string& f) {
       pair<bf16, bf16, bf16, float, float, bf16, bf16, bf16>(s, f, false, BF16, BF16, BF16, true);
     },
     false},
    {"int8 SwiGLU to float16",
     [](benchmark::State& s, const std::string& f) {
       pair<int8_t, int8_t, f16, int8_t, f16, int8_t, int8_t, int32_t>(s, f, true, S8, S8, S32, true);
     },
     false},
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t shapes[][2] = {{4096, 4096}, {14336, 4096}, {4096, 14336}};
  for (const Form& f : kForms)
    for (int64_t m : {1, 16, 128, 4096})
      for (const auto& s : shapes) {
        if (m == 1 && !f.few_rows) continue;
        benchmark::RegisterBenchmark((std::string("gemm/") + f.name).c_str(),
                                     [f](benchmark::State& st) { f.run(st, f.name); })
            ->Args({m, s[0], s[1]})
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseManualTime();
      }
  gemm_bench_support::run_rows(argc, argv);
  std::printf("%-28s %6s %6s %6s %10s %10s %7s %13s\n", "form", "M", "N", "K", "library ms",
              "oneDNN ms", "share", "rounds");
  for (const RowResult& r : results()) {
    const double lib = bench_rounds::median(r.t.a), base = bench_rounds::median(r.t.b);
    const bench_rounds::ShareRange sr = bench_rounds::round_shares(r.t);
    std::printf("%-28s %6ld %6ld %6ld %10.3f %10.3f %6.0f%% %5.0f-%5.0f%%\n", r.form.c_str(), r.m,
                r.n, r.k, lib * 1e3, base * 1e3, 100.0 * base / lib, 100.0 * sr.lo, 100.0 * sr.hi);
  }
  return 0;
}
