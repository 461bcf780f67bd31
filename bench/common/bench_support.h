// What every benchmark program here needs around the calls it times: the
// device context they run on, seeded operands, a wall-clock timer and a
// checked stream wait.
#pragma once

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

}  // namespace bench_support
