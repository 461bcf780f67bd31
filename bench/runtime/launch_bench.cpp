// Launch overhead of the simulated device: an empty kernel over the default
// geometry, one launch and wait per iteration, and many launches per wait.
#include <benchmark/benchmark.h>

#include "ryx/kernel.h"

namespace bench_kernels {
struct Empty {
  static void run(int64_t) {}
};
}  // namespace bench_kernels
RYX_KERNEL(0, bench_kernels::Empty)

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

}  // namespace

BENCHMARK_MAIN();
