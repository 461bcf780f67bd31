// Helpers of the quantisation tests: seeded inputs with the awkward values,
// bit-pattern comparisons of float outputs, and the kernel name of a launch.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "launch_spy.h"
#include "op_test.h"

namespace quant_test {

namespace api = quarn::ryx::api;

// Seeded values in [-4, 4); one row in three also holds NaN, infinities,
// signed zeros, subnormals and a large value.
template <class T>
std::vector<T> seeded(size_t count, uint64_t seed, int64_t n) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-4, 4);
  const float odd[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-40f, -3e-6f, 1e30f};
  std::vector<T> v(count);
  for (size_t i = 0; i < count; ++i) {
    const bool awkward = (int64_t(i) / n) % 3 == 0;
    v[i] = T(awkward && rng() % 16 == 0 ? odd[rng() % 8] : u(rng));
  }
  return v;
}

inline std::vector<uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<uint32_t> b;
  for (float f : v) b.push_back(std::bit_cast<uint32_t>(f));
  return b;
}
inline std::vector<uint16_t> bits_of(const std::vector<float16>& v) {
  std::vector<uint16_t> b;
  for (float16 f : v) b.push_back(f.x);
  return b;
}

// A CPU context with the device's numerics and a device context, both of
// whose reports carry file and line, and a launch spy cleared per test.
using Fixture = op_test::CpuAndDevice;

// The kernel each launch started, in order.
inline std::vector<std::string> kernels_started() {
  std::vector<std::string> k;
  for (const launch_spy::Launch& l : launch_spy::launches()) k.push_back(l.kernel);
  return k;
}

}  // namespace quant_test
