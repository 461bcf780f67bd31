// The device sort beside std::sort of the same rows on all host cores, in one
// run: 1024 rows of 8192 float keys and 4 rows of 1,000,000, descending, with
// positions. The host side sorts each row's (key, position) pairs with
// std::sort, rows dealt out over one thread per core. The "vs_std_sort"
// counter of a device row is std::sort's time over the device's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "infer_ops/sort.h"
#include "ryx/runtime.h"
#include "ryxapi/context.h"

namespace {

namespace api = quarn::ryx::api;

std::vector<float> keys(long m, long n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> x(size_t(m) * size_t(n));
  for (float& v : x) v = u(rng);
  return x;
}

// Seconds per std::sort of all rows, by shape, for the device rows' counter.
std::map<std::pair<long, long>, double>& host_seconds() {
  static std::map<std::pair<long, long>, double> s;
  return s;
}

void StdSortAllCores(benchmark::State& state) {
  const long m = state.range(0), n = state.range(1);
  const std::vector<float> x = keys(m, n);
  std::vector<std::pair<float, int>> rows(x.size());
  const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<long> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (long r; (r = next.fetch_add(1)) < m;) {
          auto* row = rows.data() + r * n;
          for (long j = 0; j < n; ++j) row[j] = {x[size_t(r * n + j)], int(j)};
          std::sort(row, row + n, [](const auto& a, const auto& b) { return a.first > b.first; });
        }
      });
    }
    for (auto& t : pool) t.join();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  host_seconds()[{m, n}] = total / double(state.iterations());
  state.SetItemsProcessed(state.iterations() * m * n);
}

void DeviceSort(benchmark::State& state) {
  const long m = state.range(0), n = state.range(1);
  const size_t p = size_t(m) * size_t(n);
  const std::vector<float> x = keys(m, n);
  api::Context ctx(api::RYX3);
  void *dx = nullptr, *dy = nullptr, *di = nullptr;
  // ryx_free ignores null: whatever was had is given back.
  const auto release = [&] {
    for (void* d : {dx, dy, di}) ryx_free(d);
  };
  if (ryx_malloc(&dx, p * 4, RYX_MEM_GM) || ryx_malloc(&dy, p * 4, RYX_MEM_GM) ||
      ryx_malloc(&di, p * 4, RYX_MEM_GM)) {
    state.SkipWithError("no device memory");
    release();
    return;
  }
  ryx_memcpy(dx, x.data(), p * 4, RYX_HOST_TO_DEVICE);
  auto call = [&] {
    return infer_ops::sort<float, int>(&ctx, static_cast<const float*>(dx), static_cast<float*>(dy),
                                       static_cast<int*>(di), m, n, true);
  };
  if (call() != 0 || ryx_wait(ctx.ryx_stream) != 0) state.SkipWithError("sort failed");
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    ryx_wait(ctx.ryx_stream);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  const auto host = host_seconds().find({m, n});
  if (host != host_seconds().end() && total > 0)
    state.counters["vs_std_sort"] = host->second / (total / double(state.iterations()));
  state.SetItemsProcessed(state.iterations() * m * n);
  release();
}

// The host rows run first so that the device rows can report the ratio.
BENCHMARK(StdSortAllCores)
    ->Args({1024, 8192})
    ->Args({4, 1000000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(DeviceSort)
    ->Args({1024, 8192})
    ->Args({4, 1000000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
