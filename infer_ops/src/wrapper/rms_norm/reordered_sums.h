// How far the device may be from the host in the normalisation cases (the RMS
// and the layer-norm families): the kernels sum a row in their own order, so
// the sums, and whatever follows from them, may differ by their rounding.
//
// Statistics within 1e-5 relative or 1e-6 absolute. Normalised outputs:
// float ones within 1e-5 relative, 2-byte ones within 1 ulp of their type;
// where a bias or the mean cancels a value to near 0, the difference of the
// operands stays, so there the bound is the same share of 1 (float) or 1 ulp
// of the type at 2, the scale of the normalised values the cases make. Int8
// codes within one step. The float bounds hold for rows of up to 4096
// columns; the rounding of a sum grows with the square root of its length,
// and the bounds with it beyond that. Which NaN comes out is free. Rows
// whose sums are exact in any order (small integers) still agree bit for
// bit, and the cases made of them say so.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <type_traits>

#include "cases.h"
#include "framework/float16.h"

namespace opcheck {

inline double sum_growth(int64_t n) { return n > 4096 ? std::sqrt(double(n) / 4096.0) : 1.0; }

// Normalised outputs of type E of rows of n columns.
template <class E>
Tolerance reordered_sums(int64_t n) {
  const double g = sum_growth(n);
  if constexpr (std::is_same_v<E, signed char>)
    return {.steps = 1, .nan_payloads = true};
  else if constexpr (std::is_same_v<E, float>)
    return {.atol = 1e-5 * g, .rtol = 1e-5 * g, .nan_payloads = true};
  else if constexpr (std::is_same_v<E, float16>)
    return {.atol = 0x1.0p-9, .ulps = 1, .nan_payloads = true};
  else
    return {.atol = 0x1.0p-6, .ulps = 1, .nan_payloads = true};
}

// Float statistics of rows of n columns.
inline Tolerance reordered_stat(int64_t n) {
  const double g = sum_growth(n);
  return {.atol = 1e-6 * g, .rtol = 1e-5 * g, .nan_payloads = true};
}

// A row's largest magnitude, a float that holds a value of T: within 1 ulp
// of T (relative), or as a statistic.
template <class T>
Tolerance reordered_max(int64_t n) {
  if constexpr (std::is_same_v<T, float16>) return {.rtol = 0x1.0p-10, .nan_payloads = true};
  else if constexpr (std::is_same_v<T, bfloat16>) return {.rtol = 0x1.0p-7, .nan_payloads = true};
  else return reordered_stat(n);
}

// Small integers: every partial sum of them and of their squares is exact.
template <class T>
void fill_integers(std::span<T> x, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> u(-4, 4);
  for (T& v : x) v = T(float(u(rng)));
}

}  // namespace opcheck
