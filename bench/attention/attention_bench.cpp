// Prefill attention on the simulated device beside oneDNN's matmul in the
// same run. The attention rows: 1 and 4 sequences of 4096, 8192 and 16384
// tokens, 32 query heads over 32 or 8 kv heads, head size 128, causal, for
// bfloat16 and float16. Their "TFLOPS" counter counts the useful products,
// 4 Lq Lk H D per sequence, halved by the causal mask, in the fastest
// iteration; "vs_matmul" is that rate over the rate of oneDNN's 4096^3
// matmul of bfloat16 (for the bfloat16 rows) or float (for the float16 rows,
// which this processor computes in float), the fastest of three runs made
// just before, so that both see the same load of a shared machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

#include "bench_common.h"
#include "ryfa/ryfa.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"

namespace {

namespace api = quarn::ryx::api;
using namespace attention_bench;

void Matmul(benchmark::State& state) {
  const bool bf16 = state.range(0) != 0;
  state.counters["TFLOPS"] = measure_matmul(bf16, &state) / 1e12;
  state.SetLabel(bf16 ? "bf16 4096^3" : "f32 4096^3");
}

template <class T, class TBIAS, class G0, class G1, class EW>
void Attention(benchmark::State& state) {
  const int64_t batch = state.range(0), len = state.range(1), kv_heads = state.range(2);
  const int64_t heads = 32, dim = 128;
  const bool bf16 = std::is_same_v<T, bfloat16>;

  api::Context ctx(api::RYX3);
  const size_t tokens = size_t(batch * len);
  T* q = device_values<T>(tokens * heads * dim, 1);
  T* k = device_values<T>(tokens * kv_heads * dim, 2);
  T* v = device_values<T>(tokens * kv_heads * dim, 3);
  T* o = device_values<T>(tokens * heads * dim, 4);
  if (!q || !k || !v || !o) {
    for (void* p : {(void*)q, (void*)k, (void*)v, (void*)o}) ryx_free(p);
    state.SkipWithError("no device memory");
    return;
  }
  std::vector<int> lod;
  for (int64_t b = 0; b <= batch; ++b) lod.push_back(int(b * len));
  const api::VectorParam<int> vp{lod.data(), int64_t(lod.size()), nullptr};
  const std::vector<int64_t> none;
  const auto call = [&] {
    return quarn::ryx::ryfa::flash_attention_context_qelm<T, T, T, TBIAS, T, G0, G1, EW, int, 0>(
        &ctx, q, k, v, nullptr, o, batch, len, len, heads, dim, kv_heads, nullptr, vp, vp, none,
        none, true, false, ATTN_BLHD, ATTN_LVSL, nullptr, nullptr, nullptr, nullptr, -1, nullptr,
        nullptr, nullptr, nullptr, -1, -1, -1, nullptr, 1.0f, -1, -1);
  };
  const double flops = 4.0 * double(len) * double(len) * double(heads * dim) * double(batch) / 2;
  const double matmul = measure_matmul(bf16, nullptr);
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (call() != 0 || ryx_wait(ctx.get_stream()) != 0) {
      state.SkipWithError("attention failed");
      break;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::min(best, s);
  }
  state.counters["TFLOPS"] = flops / best / 1e12;
  state.counters["vs_matmul"] = flops / best / matmul;
  for (void* p : {(void*)q, (void*)k, (void*)v, (void*)o}) ryx_free(p);
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (int64_t kv : {32, 8})
    for (int64_t batch : {1, 4})
      for (int64_t len : {4096, 8192, 16384}) b->Args({batch, len, kv});
  b->ArgNames({"seqs", "len", "kv"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(Matmul)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Attention<bfloat16, float, tfloat32, tfloat32, float>)
    ->Name("AttentionBf16")
    ->Apply(Shapes);
BENCHMARK(Attention<float16, float16, float16, float16, float16>)
    ->Name("AttentionF16")
    ->Apply(Shapes);

}  // namespace

BENCHMARK_MAIN();
