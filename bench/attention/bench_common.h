// What the attention benchmarks share: oneDNN's matmul rate, the machine's
// copy bandwidth and device memory filled with small values, each measured
// or made in the run that uses it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <oneapi/dnnl/dnnl.hpp>
#include <thread>
#include <vector>

#include "ryx/runtime.h"

namespace attention_bench {

// oneDNN's 4096^3 matmul of bfloat16 or float: its fastest run, in FLOP/s.
inline double measure_matmul(bool bf16, benchmark::State* state) {
  using dnnl::memory;
  const int64_t n = 4096;
  dnnl::engine eng(dnnl::engine::kind::cpu, 0);
  dnnl::stream s(eng);
  const auto dt = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  const memory::desc md({n, n}, dt, memory::format_tag::ab);
  dnnl::matmul mm(dnnl::matmul::primitive_desc(dnnl::matmul::desc(md, md, md), eng));
  memory a(md, eng), b(md, eng), c(md, eng);
  // Values near 1 in either type: 0x3F80 is 1.0 in bfloat16, 0x3F803F80 a float near 1.
  std::memset(a.get_data_handle(), 0x3F, md.get_size());
  std::memset(b.get_data_handle(), 0x3F, md.get_size());
  const auto run = [&] {
    mm.execute(s, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
    s.wait();
  };
  run();  // warm up
  double best = 0;
  const auto once = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, 2.0 * double(n) * double(n) * double(n) / sec);
    return sec;
  };
  if (state != nullptr) {
    for (auto _ : *state) state->SetIterationTime(once());
  } else {
    for (int i = 0; i < 3; ++i) once();
  }
  // oneDNN's OpenMP threads spin for a while after their last run: timed at
  // once, the call measured next would share the cores with them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return best;
}

// Runs `call` untimed until `seconds` have passed (at least once); false if
// a call failed. The calls just after a reference measured on every core
// (oneDNN's matmul, the copy) ran up to 1.5 times slower than later ones for
// a few hundred milliseconds, and a row's first call pays for its working
// memory: timed at once, a row of a few short calls measured mostly that.
template <class F>
inline bool warm_up(F&& call, double seconds) {
  const auto start = std::chrono::steady_clock::now();
  do {
    if (!call()) return false;
  } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
           seconds);
  return true;
}

// Read plus write bytes per second of memcpy passes over 256 MiB on all
// runtime threads, 1 MiB chunks taken in turn.
class CopyMeter {
 public:
  CopyMeter() : a_(kBytes, 1), b_(kBytes, 2) {}

  // One pass.
  double pass() {
    const int threads = std::max(1, ryx_hw_threads());
    std::atomic<size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (size_t at; (at = next.fetch_add(kChunk)) < kBytes;)
          std::memcpy(b_.data() + at, a_.data() + at, std::min(kChunk, kBytes - at));
      });
    for (auto& th : pool) th.join();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 2.0 * double(kBytes) / s;
  }

 private:
  static constexpr size_t kBytes = size_t(256) << 20, kChunk = size_t(1) << 20;
  std::vector<unsigned char> a_, b_;
};

// The best of several copy passes.
inline double copy_bandwidth() {
  CopyMeter m;
  double best = 0;
  for (int rep = 0; rep < 6; ++rep) best = std::max(best, m.pass());
  return best;
}

// Device memory filled with a repeating pattern of small values of T.
template <class T>
inline T* device_values(size_t n, uint32_t seed) {
  void* p = nullptr;
  if (ryx_malloc(&p, n * sizeof(T), RYX_MEM_GM) != 0) return nullptr;
  std::vector<T> chunk(size_t(1) << 20);
  uint32_t x = seed;
  for (T& v : chunk) {
    x = x * 1664525u + 1013904223u;
    v = T(float(int32_t(x >> 8) % 2001 - 1000) / 1000.0f);
  }
  for (size_t at = 0; at < n; at += chunk.size()) {
    const size_t m = std::min(chunk.size(), n - at);
    ryx_memcpy(static_cast<T*>(p) + at, chunk.data(), m * sizeof(T), RYX_HOST_TO_DEVICE);
  }
  return static_cast<T*>(p);
}

}  // namespace attention_bench
