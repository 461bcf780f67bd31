// Helpers of the RMS operator tests: seeded rows, bit comparisons, the row
// rule written out from its meaning, and the launch spy's kernel names.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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

// The device's kernels sum a row in their own order, so their results may
// differ from the host's by the rounding of those sums (the bounds of the
// operator case tables): normalised values within 1e-5 relative (float) or
// 1 ulp of T, or, where a bias or the mean cancels a value to near 0, the
// same share of the normalised scale (1e-5 absolute; 1 ulp of T at 2);
// statistics within 1e-5 relative or 1e-6 absolute; a row's maximum, a value
// of T held as a float, within 1 ulp of T. The float bounds grow with the
// square root of rows longer than 4096. NaN stays NaN, infinity stays itself.
enum class Reordered { kValue, kStat, kMax };
template <class T>
bool within_reordered(T got, T want, int64_t n, Reordered what = Reordered::kValue) {
  const float g = float(got), w = float(want);
  if (std::isnan(g) || std::isnan(w)) return std::isnan(g) && std::isnan(w);
  if (!std::isfinite(g) || !std::isfinite(w)) return g == w;
  const double d = std::fabs(double(g) - double(w));
  const double grow = n > 4096 ? std::sqrt(double(n) / 4096.0) : 1.0;
  constexpr double kUlp = std::is_same_v<T, float16> ? 0x1.0p-10 : 0x1.0p-7;
  if constexpr (std::is_same_v<T, float>) {
    if (what == Reordered::kStat) return d <= 1e-6 * grow + 1e-5 * grow * std::fabs(w);
    return d <= 1e-5 * grow * std::max(1.0, double(std::fabs(w)));
  } else if (what == Reordered::kMax) {
    return d <= kUlp * std::fabs(w);
  } else {
    // 1 ulp of T at |w| (the next value either way), or at 2.
    const double ulp_at = kUlp * std::exp2(std::floor(std::log2(std::max(double(std::fabs(w)),
                                                                          0x1.0p-24))));
    return d <= std::max(ulp_at, 2 * kUlp);
  }
}
// Statistics and maxima are floats that hold results for T.
template <class T>
void expect_within(const std::vector<float>& got, const std::vector<float>& want, int64_t n,
                   Reordered what, const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i) {
    bool ok;
    if (what == Reordered::kMax && !std::is_same_v<T, float>) {
      const double ulp = std::is_same_v<T, float16> ? 0x1.0p-10 : 0x1.0p-7;
      ok = got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i])) ||
           std::fabs(double(got[i]) - double(want[i])) <= ulp * std::fabs(double(want[i]));
    } else {
      ok = within_reordered<float>(got[i], want[i], n,
                                   what == Reordered::kMax ? Reordered::kStat : what);
    }
    ASSERT_TRUE(ok) << label << " element " << i << ": " << got[i] << " vs " << want[i];
  }
}
template <class T>
void expect_within(const std::vector<T>& got, const std::vector<T>& want, int64_t n,
                   const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(within_reordered<T>(got[i], want[i], n))
        << label << " element " << i << ": " << float(got[i]) << " vs " << float(want[i]);
}
// Int8 codes within one step.
template <class C>
void expect_codes_within(const std::vector<C>& got, const std::vector<C>& want,
                         const char* label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_LE(std::abs(int(got[i]) - int(want[i])), 1) << label << " element " << i;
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
