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

// oneDNN's 4096^3 matmul of bfloat16 or float, built once: pass() times one
// run, in FLOP/s.
class MatmulMeter {
 public:
  explicit MatmulMeter(bool bf16)
      : eng_(dnnl::engine::kind::cpu, 0),
        s_(eng_),
        md_({kN, kN}, bf16 ? dnnl::memory::data_type::bf16 : dnnl::memory::data_type::f32,
            dnnl::memory::format_tag::ab),
        mm_(dnnl::matmul::primitive_desc(dnnl::matmul::desc(md_, md_, md_), eng_)),
        a_(md_, eng_),
        b_(md_, eng_),
        c_(md_, eng_) {
    // Values near 1 in either type: 0x3F80 is 1.0 in bfloat16, 0x3F803F80 a float near 1.
    std::memset(a_.get_data_handle(), 0x3F, md_.get_size());
    std::memset(b_.get_data_handle(), 0x3F, md_.get_size());
    run();  // warm up
  }

  double pass() {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 2.0 * double(kN) * double(kN) * double(kN) / sec;
  }

  // oneDNN's OpenMP threads spin for a while after their last run: timed at
  // once, the call measured next would share the cores with them.
  static void let_threads_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

 private:
  static constexpr int64_t kN = 4096;
  void run() {
    mm_.execute(s_, {{DNNL_ARG_SRC, a_}, {DNNL_ARG_WEIGHTS, b_}, {DNNL_ARG_DST, c_}});
    s_.wait();
  }
  dnnl::engine eng_;
  dnnl::stream s_;
  dnnl::memory::desc md_;
  dnnl::matmul mm_;
  dnnl::memory a_, b_, c_;
};

// oneDNN's 4096^3 matmul of bfloat16 or float: its fastest run, in FLOP/s.
inline double measure_matmul(bool bf16, benchmark::State* state) {
  MatmulMeter meter(bf16);
  double best = 0;
  const auto once = [&] {
    const double rate = meter.pass();
    best = std::max(best, rate);
    return 2.0 * 4096.0 * 4096.0 * 4096.0 / rate;
  };
  if (state != nullptr) {
    for (auto _ : *state) state->SetIterationTime(once());
  } else {
    for (int i = 0; i < 3; ++i) once();
  }
  MatmulMeter::let_threads_sleep();
  return best;
}

// The median of v (not empty).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
