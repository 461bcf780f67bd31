// Helpers of the RMS operator tests: seeded rows, bit comparisons, the row
// rule written out from its meaning, and the launch spy's kernel names.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "launch_spy.h"
#include "op_test.h"

namespace rms_test {

namespace api = quarn::ryx::api;

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

template <class T>
uint32_t bits_of(T v) {
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<uint32_t>(v);
  else return v.x;
}

// Equal element by element, as bit patterns.
template <class T>
void expect_same_bits(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(bits_of(got[i]), bits_of(want[i])) << what << " element " << i;
}

// Seeded values in [lo, hi), as T.
template <class T>
std::vector<T> seeded(size_t count, uint64_t seed, float lo = -4, float hi = 4) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<T> v(count);
  for (T& x : v) x = T(u(rng));
  return v;
}

// The row rule from its meaning: the squares rounded to float and summed in
// column order, the mean, 1 / sqrt(eps + mean) through double, then
// ((v * rstd) * g) + b per element.
struct RowRule {
  float ms, rstd;
};
inline RowRule rule_of(const std::vector<float>& v, float eps) {
  float s = 0;
  for (float x : v) {
    const float q = x * x;
    s = s + q;
  }
  const float ms = s / float(v.size());
  return {ms, float(1.0 / std::sqrt(double(eps + ms)))};
}

template <class T>
std::vector<float> widened(const std::vector<T>& v) {
  std::vector<float> r;
  for (const T& x : v) r.push_back(float(x));
  return r;
}

// The kernel a launch started, by the descriptor's name.
inline std::string started(size_t k = 0) {
  const auto& l = launch_spy::launches();
  return k < l.size() ? l[k].kernel : std::string("(none)");
}

template <class T, class TW>
std::string pair() {
  return std::string(infer_ops::fw::type_name<T>()) + ", " + infer_ops::fw::type_name<TW>();
}

// An address that a device context refuses: it starts in the L3 window and
// ends beyond it (never dereferenced).
template <class T>
T* stray() {
  return reinterpret_cast<T*>(uintptr_t(0x95FFFFFEu));
}

}  // namespace rms_test
