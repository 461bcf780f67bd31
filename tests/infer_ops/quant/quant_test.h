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

// Groups of `group` elements that crowd their own maximum: group g's
// largest magnitude a is a pattern swept over the type's positive finite
// range (subnormals included), and the group holds +-a, the values one
// pattern below, values a (k + 1/2) / 127 where codes change, signed zeros,
// now and then a NaN, and values of magnitude up to a elsewhere.
template <class T>
std::vector<T> crowding(size_t count, size_t group, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1, 1);
  auto from_bits = [](uint32_t b) {
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(b);
    else return T(uint16_t(b), T::from_bits());
  };
  auto bits = [](T v) -> uint32_t {
    if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(v);
    else return v.x;
  };
  const uint32_t top = std::is_same_v<T, float> ? 0x7F7FFFFFu
                       : std::is_same_v<T, float16> ? 0x7BFFu : 0x7F7Fu;
  std::vector<T> v(count);
  for (size_t g = 0; g * group < count; ++g) {
    const uint32_t pattern = std::is_same_v<T, float> ? 1 + uint32_t(rng() % top)
                                                      : 1 + uint32_t(g * 5 % top);
    const T a = from_bits(pattern);
    const float fa = float(a);
    const T below = from_bits(pattern - 1);
    const T minus = from_bits(bits(a) | (std::is_same_v<T, float> ? 0x80000000u : 0x8000u));
    for (size_t j = 0; j < group && g * group + j < count; ++j) {
      T e;
      switch (j % 8) {
        case 0: e = a; break;
        case 1: e = minus; break;
        case 2: e = below; break;
        case 3: e = T(-float(below)); break;
        case 4: e = T(fa * (float(rng() % 127) + 0.5f) / 127.0f); break;
        case 5: e = T(j % 16 == 5 ? 0.0f : -0.0f); break;
        case 6: e = T(g % 5 == 0 && j == 6 ? NAN : fa * u(rng)); break;
        default: e = T(fa * u(rng)); break;
      }
      // A rounding upwards must not take an element beyond the maximum.
      if (!(std::fabs(float(e)) <= fa) && !std::isnan(float(e))) e = a;
      v[g * group + j] = e;
    }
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
