// Calls of 64 KiB or less through the library, each followed by its wait, as
// a decoding step makes hundreds of them: copy and the casts at 4, 16 and
// 64 KiB of input, timed per call against a host memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "common/bench_support.h"
#include "infer_ops/basic.h"
#include "infer_ops/cast.h"

namespace {

using bench_support::device;
using bench_support::DeviceBuf;
using bench_support::wait_ok;

constexpr int64_t kSizes[] = {4 << 10, 16 << 10, 64 << 10};  // bytes of input

template <class T>
void BM_Copy(benchmark::State& state) {
  const int64_t n = state.range(0) / int64_t(sizeof(T));
  DeviceBuf<T> x(size_t(n), 1), y{size_t(n)};
  auto& ctx = device();
  for (auto _ : state) {
    if (infer_ops::copy<T>(&ctx, x.get(), y.get(), n) != 0) std::abort();
    wait_ok(ctx);
  }
}

template <class Tin, class Tout>
void BM_Cast(benchmark::State& state) {
  const int64_t n = state.range(0) / int64_t(sizeof(Tin));
  DeviceBuf<Tin> x(size_t(n), 1);
  DeviceBuf<Tout> y{size_t(n)};
  auto& ctx = device();
  for (auto _ : state) {
    if (infer_ops::cast<Tin, Tout>(&ctx, x.get(), y.get(), n) != 0) std::abort();
    wait_ok(ctx);
  }
}

// The host's own copy of the same bytes, for scale.
void BM_HostMemcpy(benchmark::State& state) {
  std::vector<char> a(size_t(state.range(0)), 1), b(size_t(state.range(0)));
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t s : kSizes) b->Arg(s);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Copy<float>)->Apply(sizes);
BENCHMARK(BM_Copy<float16>)->Apply(sizes);
BENCHMARK(BM_Cast<float, float16>)->Apply(sizes);
BENCHMARK(BM_Cast<float16, float>)->Apply(sizes);
BENCHMARK(BM_Cast<float, bfloat16>)->Apply(sizes);
BENCHMARK(BM_HostMemcpy)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
