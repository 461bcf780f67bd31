// Decoding attention on the simulated device beside the machine's copy
// bandwidth and oneDNN's matmul, measured in the same run.
//
// Grouped-query rows: 64 sequences of 4096 cached positions, 32 query heads
// over 8 kv heads, head size 128, paged caches in blocks of 16 and 64 and
// slot caches, float16, bfloat16 and int8 caches. "GBps" counts the key and
// value bytes read per second in the fastest iteration; "vs_copy" is the
// median over the iterations of each one's rate over the copy bandwidth
// (read plus write bytes per second of a plain memcpy on all cores) of a
// copy pass just before it. Each row's timed calls follow 0.3 s of untimed
// ones.
//
// Latent rows: 32 sequences of 4096 positions, 16 and 128 heads, latent
// rank 512, rotary width 64, blocks of 64. "TFLOPS" counts the useful
// products, 2 H L (2 R + P) per sequence, in the fastest iteration;
// "vs_matmul" is the median over the iterations of each call's rate over
// oneDNN's bfloat16 4096^3 matmul run just before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "bench_common.h"
#include "ryfa/ryfa.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"

namespace {

namespace api = quarn::ryx::api;
namespace ryfa = quarn::ryx::ryfa;
using namespace attention_bench;

constexpr int64_t kSeqs = 64, kLen = 4096, kHeads = 32, kKvHeads = 8, kDim = 128;
// Seconds of untimed calls before a row's timed ones.
constexpr double kWarmUp = 0.3;

template <class T>
T* device_copy(const std::vector<T>& v) {
  void* p = nullptr;
  if (ryx_malloc(&p, v.size() * sizeof(T), RYX_MEM_GM) != 0) return nullptr;
  ryx_memcpy(p, v.data(), v.size() * sizeof(T), RYX_HOST_TO_DEVICE);
  return static_cast<T*>(p);
}

// Times `call` (which enqueues on ctx) and sets the bandwidth counters: GBps
// from the fastest call; vs_copy the median over the iterations of the
// call's rate over a copy pass just before it, so that both sides of each
// ratio meet the same load (the best of each, taken at different moments,
// swung with other processes' load).
template <class F>
void time_calls(benchmark::State& state, api::Context& ctx, F&& call, double bytes) {
  CopyMeter meter;
  if (!warm_up([&] { return call() == 0 && ryx_wait(ctx.get_stream()) == 0; }, kWarmUp)) {
    state.SkipWithError("attention failed");
    return;
  }
  double best = 1e30;
  std::vector<double> shares;
  for (auto _ : state) {
    const double copy = meter.pass();  // outside the manual time
    const auto t0 = std::chrono::steady_clock::now();
    if (call() != 0 || ryx_wait(ctx.get_stream()) != 0) {
      state.SkipWithError("attention failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    best = std::min(best, s);
    shares.push_back(bytes / s / copy);
  }
  state.counters["GBps"] = bytes / best / 1e9;
  state.counters["vs_copy"] = median(shares);
}

// One grouped-query decoding row. PAGED: blocks of state.range(0), else slot
// caches; T the query type, TKV the cache type, MODE 3 for int8 caches.
template <class T, class TKV, class TACC, class G0, class G1, class EW, int MODE, bool PAGED>
void Decode(benchmark::State& state) {
  const int64_t bs = PAGED ? state.range(0) : kLen;
  const int64_t blocks_per_seq = (kLen + bs - 1) / bs;
  const size_t cache = size_t(kSeqs * blocks_per_seq * bs * kKvHeads * kDim);
  api::Context ctx(api::RYX3);
  T* q = device_values<T>(size_t(kSeqs * kHeads * kDim), 1);
  T* o = device_values<T>(size_t(kSeqs * kHeads * kDim), 2);
  TKV* k = device_values<TKV>(cache, 3);
  TKV* v = device_values<TKV>(cache, 4);
  std::vector<int> table(size_t(kSeqs * blocks_per_seq));
  std::iota(table.begin(), table.end(), 0);
  std::shuffle(table.begin(), table.end(), std::mt19937(5));
  std::vector<int> slots(static_cast<size_t>(kSeqs));
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), std::mt19937(6));
  int* dtable = device_copy(table);
  float* scales = device_copy(std::vector<float>(size_t(kKvHeads * kDim), 100.0f));
  if (!q || !o || !k || !v || !dtable || !scales) {
    state.SkipWithError("no device memory");
  } else {
    const std::vector<int> lens(static_cast<size_t>(kSeqs), int(kLen));
    const api::VectorParam<int> lvp{lens.data(), kSeqs, nullptr};
    const api::VectorParam<int> svp{slots.data(), kSeqs, nullptr};
    float* ks = MODE == 3 ? scales : nullptr;
    const float scale = 1.0f / std::sqrt(float(kDim));
    auto call = [&] {
      if constexpr (PAGED)
        return ryfa::paged_attention_dmt<T, TKV, T, TACC, G0, G1, EW, int, false, MODE>(
            &ctx, o, q, nullptr, nullptr, k, v, kKvHeads, scale, dtable, lvp, svp, bs, kLen,
            nullptr, kSeqs, kHeads, kDim, blocks_per_seq, nullptr, nullptr, nullptr, ks, ks,
            nullptr, nullptr, nullptr, nullptr, nullptr, -1);
      else
        return ryfa::multihead_attention_trt_llm<T, TKV, T, TACC, G0, G1, EW, int, MODE, false>(
            &ctx, o, q, k, v, lvp, svp, kSeqs, kLen, kHeads, kDim, kKvHeads, nullptr, scale,
            nullptr, nullptr, nullptr, ks, ks, nullptr, -1, -1);
    };
    time_calls(state, ctx, call, 2.0 * double(kSeqs * kLen * kKvHeads * kDim) * sizeof(TKV));
  }
  for (void* p : {(void*)q, (void*)o, (void*)k, (void*)v, (void*)dtable, (void*)scales})
    ryx_free(p);
}

template <class T, class G>
void Latent(benchmark::State& state) {
  const int64_t seqs = 32, len = 4096, heads = state.range(0), rank = 512, rope = 64, bs = 64;
  const int64_t blocks_per_seq = len / bs;
  api::Context ctx(api::RYX3);
  const size_t rows = size_t(seqs * len);
  T* qc = device_values<T>(size_t(seqs * heads * rank), 1);
  T* qr = device_values<T>(size_t(seqs * heads * rope), 2);
  T* c = device_values<T>(rows * size_t(rank), 3);
  T* pe = device_values<T>(rows * size_t(rope), 4);
  T* o = device_values<T>(size_t(seqs * heads * rank), 5);
  std::vector<int> table(size_t(seqs * blocks_per_seq));
  std::iota(table.begin(), table.end(), 0);
  std::shuffle(table.begin(), table.end(), std::mt19937(7));
  int* dtable = device_copy(table);
  if (!qc || !qr || !c || !pe || !o || !dtable) {
    state.SkipWithError("no device memory");
  } else {
    const std::vector<int> lens(static_cast<size_t>(seqs), int(len));
    const api::VectorParam<int> lvp{lens.data(), seqs, nullptr}, none{};
    const double flops = 2.0 * double(seqs * heads * len) * double(2 * rank + rope);
    MatmulMeter matmul(true);
    MatmulMeter::let_threads_sleep();
    auto call = [&] {
      return ryfa::multi_latent_attention<T, T, T, T, G, G, float, int, 0>(
                 &ctx, o, qc, qr, c, pe, dtable, lvp, none, seqs, len, heads, rank, rope,
                 nullptr, 0.07f, bs, blocks_per_seq, 0, nullptr, nullptr, nullptr, nullptr) == 0 &&
             ryx_wait(ctx.get_stream()) == 0;
    };
    double best = 1e30;
    std::vector<double> shares;
    if (!warm_up(call, kWarmUp)) state.SkipWithError("attention failed");
    for (auto _ : state) {
      // As the grouped-query rows' copy pass: both sides of each ratio meet
      // the same load. One untimed call after the matmul's threads went to
      // sleep, as the warm-up before the first.
      const double rate = matmul.pass();  // outside the manual time
      MatmulMeter::let_threads_sleep();
      if (!call()) {
        state.SkipWithError("attention failed");
        break;
      }
      const auto t0 = std::chrono::steady_clock::now();
      if (!call()) {
        state.SkipWithError("attention failed");
        break;
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.SetIterationTime(s);
      best = std::min(best, s);
      shares.push_back(flops / s / rate);
    }
    if (!shares.empty()) {
      state.counters["TFLOPS"] = flops / best / 1e12;
      state.counters["vs_matmul"] = median(shares);
    }
  }
  for (void* p : {(void*)qc, (void*)qr, (void*)c, (void*)pe, (void*)o, (void*)dtable}) ryx_free(p);
}

void PagedShapes(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(64)->ArgName("block")->UseManualTime()->Unit(benchmark::kMillisecond);
  b->Iterations(5);
}
void SlotShapes(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
}

BENCHMARK(Decode<float16, float16, float16, float16, float16, float, 0, true>)
    ->Name("PagedF16")
    ->Apply(PagedShapes);
BENCHMARK(Decode<bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0, true>)
    ->Name("PagedBf16")
    ->Apply(PagedShapes);
BENCHMARK(Decode<bfloat16, int8_t, bfloat16, int8_wo_t, int8_wo_t, float, 3, true>)
    ->Name("PagedBf16Int8")
    ->Apply(PagedShapes);
BENCHMARK(Decode<float16, float16, float16, float16, float16, float16, 0, false>)
    ->Name("SlotsF16")
    ->Apply(SlotShapes);
BENCHMARK(Decode<bfloat16, bfloat16, float, tfloat32, tfloat32, float, 0, false>)
    ->Name("SlotsBf16")
    ->Apply(SlotShapes);
BENCHMARK(Decode<float16, int8_t, float16, int8_wo_t, int8_wo_t, float16, 3, false>)
    ->Name("SlotsF16Int8")
    ->Apply(SlotShapes);
BENCHMARK(Latent<bfloat16, tfloat32>)
    ->Name("LatentBf16")
    ->Arg(16)
    ->Arg(128)
    ->ArgName("heads")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(Latent<float16, float16>)
    ->Name("LatentF16")
    ->Arg(16)
    ->Arg(128)
    ->ArgName("heads")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
