// How far the device may be from the host in the normalisation cases (the RMS
// and the layer-norm families): the kernels sum a row in their own order, so
// the sums, and whatever follows from them, may differ by their rounding.
//
// Statistics within 1e-5 relative or 1e-6 absolute. Normalised outputs:
// float ones within 1e-5 relative, 2-byte ones within 1 ulp of their type;
// where a bias or the mean cancels a value to near 0, the difference of the
// operands stays, so there the bound is the same share of 1 (float) or 1 ulp
// of the type at 2, the scale of the normalised values the cases make. Int8
// codes within one step where they are made from float values, and further
// where the values were rounded to a 2-byte type first (see reordered_codes).
// The float bounds hold for rows of up to 4096 columns; the rounding of a
// sum grows with the square root of its length, and the bounds with it
// beyond that. Which NaN comes out is free. Rows
// whose sums are exact in any order (small integers) still agree bit for
// bit, and the cases made of them say so.
#pragma once

#include <algorithm>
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
  if constexpr (std::is_same_v<E, float>)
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

// The largest relative distance of two neighbouring values of T (0: float).
template <class T>
constexpr double ulp_share() {
  if constexpr (std::is_same_v<T, float16>) return 0x1.0p-10;
  else if constexpr (std::is_same_v<T, bfloat16>) return 0x1.0p-7;
  else return 0;
}

// A row's largest magnitude, a float taken over values rounded to T
// `roundings` times on their way (each rounding may land an ulp of T apart
// and the distances add up): within that many ulps of T, relatively; over
// float values, as a statistic.
template <class T>
Tolerance reordered_max(int64_t n, int roundings = 1) {
  if (roundings == 0 || ulp_share<T>() == 0) return reordered_stat(n);
  return {.rtol = roundings * ulp_share<T>(), .nan_payloads = true};
}

// Int8 codes of such values, 127 times their quotient by the row's largest
// magnitude: each of the two may lie `roundings` ulps of T apart, so a code
// moves by up to 127 times both relative distances, rounded up; one step at
// least, for quotients within float rounding of a half.
template <class T>
Tolerance reordered_codes(int roundings) {
  const double moved = 127.0 * 2 * roundings * ulp_share<T>();
  return {.steps = std::max(1L, long(std::ceil(moved))), .nan_payloads = true};
}

// Small integers: every partial sum of them and of their squares is exact.
template <class T>
void fill_integers(std::span<T> x, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> u(-4, 4);
  for (T& v : x) v = T(float(u(rng)));
}

}  // namespace opcheck
