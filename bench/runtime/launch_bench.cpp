// Launch overhead of the simulated device: an empty kernel over the default
// geometry, one launch and wait per iteration, and many launches per wait;
// and a launch of the default geometry whose first 64 invocations alone
// would have work (the others say they have none), as a decoding step's
// small writes launch.
#include <benchmark/benchmark.h>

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
}  // namespace bench_kernels
RYX_KERNEL(0, bench_kernels::Empty)
RYX_KERNEL(0, bench_kernels::Leading)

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

}  // namespace

BENCHMARK_MAIN();
