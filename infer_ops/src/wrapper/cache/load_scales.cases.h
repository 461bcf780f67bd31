// Inverse scales of the int8 cache loads' cases (one per channel of a row
// of heads x head_dim). The device's conversion leaves out its NaN lines
// when every scale is finite, and its flush lines when none is a nonzero
// below 2^-14 in magnitude: each kind of set reaches one of those loops,
// with the products that stay awkward there (overflow past half precision
// and float, zeros of both signs, results at the smallest normal).
#pragma once

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <span>

#include "cases.h"

namespace opcheck {

enum class LoadScales {
  awkward,          // NaN, infinities, subnormals mixed in (the quick cases' usual)
  finite,           // finite, each 0 or at least 2^-14 in magnitude
  below_normal,     // finite, some nonzero below 2^-14
  with_infinities,  // finite but for an infinity of each sign
};

inline const char* scales_text(LoadScales k) {
  switch (k) {
    case LoadScales::finite: return " scales=finite";
    case LoadScales::below_normal: return " scales=below_normal";
    case LoadScales::with_infinities: return " scales=infinite";
    default: return "";
  }
}

// `perf`: plain values only (the performance report's sets).
inline void fill_load_scales(std::span<float> s, std::mt19937_64& rng, LoadScales kind,
                             bool perf) {
  fill_random(s, rng, -0.05, 0.05, kind == LoadScales::awkward && !perf);
  if (kind == LoadScales::awkward) return;
  // Products of codes up to 128 in magnitude: past float (3e38), past half
  // precision (600), exactly the smallest normal half (2^-14), zeros.
  const float edges[] = {0.0f, -0.0f, 0x1p-14f, -0x1p-14f, 3e38f, -FLT_MAX, 600.0f, -1000.0f,
                         1.0f, 0x1p-7f};
  for (size_t i = 0, e = 0; i < s.size(); i += 7, e = (e + 1) % std::size(edges))
    s[i] = edges[e];
  // Every 23rd (from the 11th; and the last): the float just below 2^-14, a
  // power of two below it, a float subnormal; or infinities, whose products
  // with code 0 are NaN.
  const float below[] = {std::nextafter(0x1p-14f, 0.0f), -0x1p-20f, 1e-40f};
  const float infinite[] = {INFINITY, -INFINITY};
  if (kind == LoadScales::finite) return;
  for (size_t i = 11, e = 0; i < s.size() + 23; i += 23, ++e) {
    const size_t at = std::min(i, s.size() - 1);
    s[at] = kind == LoadScales::below_normal ? below[e % std::size(below)]
                                             : infinite[e % std::size(infinite)];
    if (at == s.size() - 1) break;
  }
}

}  // namespace opcheck
