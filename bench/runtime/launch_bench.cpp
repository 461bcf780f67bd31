// Launch overhead of the simulated device: an empty kernel over the default
// geometry, one launch and wait per iteration, and many launches per wait;
// and a launch of the default geometry whose first 64 invocations alone
// would have work (the others say they have none), as a decoding step's
// small writes launch. Last, a decoding step's cache write in miniature:
// the same scattered 256-byte rows written by one launch after another,
// which shows whether each thread finds its rows' lines where it left them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "ryx/kernel.h"

namespace bench_kernels {
struct Empty {
  static void run(int64_t) {}
};
struct Leading {
  static constexpr bool may_idle_early = true;
  static void run(int64_t working) {
    if (int64_t(ryx::cluster_id()) * ryx::core_num() + ryx::core_id() >= working)
      ryx::idle_from_here();
  }
};
// Row r of src goes to row slots[r] of dst; rows spread evenly over the
// invocations.
struct Scatter {
  static void run(const char* src, char* dst, const int64_t* slots, int64_t rows,
                  int64_t row_bytes) {
    const auto s = ryx::worker_slice(rows);
    for (int64_t r = s.begin; r < s.end; ++r)
      std::memcpy(dst + slots[r] * row_bytes, src + r * row_bytes, size_t(row_bytes));
  }
};
}  // namespace bench_kernels
RYX_KERNEL(0, bench_kernels::Empty)
RYX_KERNEL(0, bench_kernels::Leading)
RYX_KERNEL(0, bench_kernels::Scatter)

namespace {

int launch(RYXStream s, int clusters, int cores) {
  int st = ryx_launch_config(clusters, cores, s);
  if (st == 0) st = ryx::kernel::set_arguments<bench_kernels::Empty>(int64_t(0));
  if (st == 0) st = ryx_launch_async(ryx::kernel::descriptor_of<bench_kernels::Empty>());
  return st;
}

void BM_LaunchAndWait(benchmark::State& state) {
  RYXStream s;
  ryx_stream_create(&s);
  for (auto _ : state) {
    launch(s, int(state.range(0)), 64);
    ryx_wait(s);
  }
  ryx_stream_destroy(s);
}
BENCHMARK(BM_LaunchAndWait)->Arg(1)->Arg(12)->UseRealTime();

void BM_QueuedLaunches(benchmark::State& state) {
  RYXStream s;
  ryx_stream_create(&s);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) launch(s, 12, 64);
    ryx_wait(s);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  ryx_stream_destroy(s);
}
BENCHMARK(BM_QueuedLaunches)->UseRealTime();

void BM_LaunchAndWaitLeading(benchmark::State& state) {
  RYXStream s;
  ryx_stream_create(&s);
  for (auto _ : state) {
    ryx_launch_config(12, 64, s);
    ryx::kernel::set_arguments<bench_kernels::Leading>(int64_t(64));
    ryx_launch_async(ryx::kernel::descriptor_of<bench_kernels::Leading>());
    ryx_wait(s);
  }
  ryx_stream_destroy(s);
}
BENCHMARK(BM_LaunchAndWaitLeading)->UseRealTime();

// Arguments: rows, row bytes. The slots are a fixed permutation of twice as
// many rows, and every launch writes the same ones.
void BM_ScatterRows(benchmark::State& state) {
  const int64_t rows = state.range(0), row_bytes = state.range(1);
  std::vector<char> src(size_t(rows * row_bytes), 1), dst(size_t(2 * rows * row_bytes), 0);
  std::vector<int64_t> all(size_t(2 * rows));
  std::iota(all.begin(), all.end(), int64_t(0));
  std::shuffle(all.begin(), all.end(), std::mt19937_64(7));
  RYXStream s;
  ryx_stream_create(&s);
  for (auto _ : state) {
    ryx_launch_config(12, 64, s);
    ryx::kernel::set_arguments<bench_kernels::Scatter>(static_cast<const char*>(src.data()),
                                                       dst.data(),
                                                       static_cast<const int64_t*>(all.data()),
                                                       rows, row_bytes);
    ryx_launch_async(ryx::kernel::descriptor_of<bench_kernels::Scatter>());
    ryx_wait(s);
  }
  state.SetBytesProcessed(state.iterations() * rows * row_bytes);
  ryx_stream_destroy(s);
}
BENCHMARK(BM_ScatterRows)->Args({1024, 256})->Args({16384, 256})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
