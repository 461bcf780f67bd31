// What every benchmark program here needs around the calls it times: the
// device context they run on, seeded operands and device buffers, a
// wall-clock timer and a checked stream wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <type_traits>
#include <vector>

#include "ryx/runtime.h"
#include "ryxapi/context.h"

namespace bench_support {

// One RYX3 context for the whole program, never destroyed: benchmarks
// registered with Google Benchmark may run after static destructors start.
inline quarn::ryx::api::Context& device() {
  static auto* c = new quarn::ryx::api::Context(quarn::ryx::api::RYX3);
  return *c;
}

// n small seeded values (q / 256 for floating types, q for integers, q in
// [-127, 127]): exact in every element type the benchmarks use.
template <class T>
std::vector<T> fill(size_t n, uint32_t seed) {
  std::vector<T> v(n);
  std::minstd_rand gen(seed);
  for (auto& e : v) {
    const int q = int(gen() % 255) - 127;
    if constexpr (std::is_integral_v<T>) e = T(q);
    else e = T(float(q) / 256.0f);
  }
  return v;
}

inline double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline void wait_ok(quarn::ryx::api::Context& ctx) {
  if (ryx_wait(ctx.get_stream()) != 0) std::abort();
}

// n elements of T in device memory, seeded with small values (integers q,
// floats q / 1024, q in [-64, 64]), freed at the end of the scope.
template <class T>
class DeviceBuf {
 public:
  explicit DeviceBuf(size_t n, uint32_t seed = 0) : n_(n) {
    if (ryx_malloc(&p_, std::max<size_t>(n, 1) * sizeof(T), RYX_MEM_GM) != 0) std::abort();
    std::vector<T> v(n);
    std::minstd_rand gen(seed);
    for (auto& e : v) {
      const int q = int(gen() % 129) - 64;
      if constexpr (std::is_integral_v<T>)
        e = T(q);
      else
        e = T(float(q) / 1024.0f);
    }
    if (n > 0 && ryx_memcpy(p_, v.data(), n * sizeof(T), RYX_HOST_TO_DEVICE) != 0) std::abort();
  }
  void fill(T value) {
    const std::vector<T> v(n_, value);
    if (n_ > 0 && ryx_memcpy(p_, v.data(), n_ * sizeof(T), RYX_HOST_TO_DEVICE) != 0) std::abort();
  }
  ~DeviceBuf() { ryx_free(p_); }
  DeviceBuf(const DeviceBuf&) = delete;
  DeviceBuf& operator=(const DeviceBuf&) = delete;
  T* get() const { return static_cast<T*>(p_); }

 private:
  void* p_ = nullptr;
  size_t n_;
};

}  // namespace bench_support
