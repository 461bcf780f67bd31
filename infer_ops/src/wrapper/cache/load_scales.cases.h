// Inverse scales of the int8 cache loads' cases (one per channel of a row
// of heads x head_dim). The device's conversion leaves out its NaN lines
// when every scale is finite, and its flush lines when none is a nonzero
// below 2^-14 in magnitude: each kind of set reaches one of those loops,
// with the products that stay awkward there (overflow past half precision
// and float, zeros of both signs, results at the smallest normal).
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <span>
#include <vector>

#include "cases.h"

namespace opcheck {

enum class LoadScales {
  awkward,          // NaN, infinities, subnormals mixed in (the quick cases' usual)
  finite,           // finite, each 0 or at least 2^-14 in magnitude
  below_normal,     // finite, some nonzero just below 2^-14 (from 2^-15 up)
  tiny,             // finite, some far below 2^-14, a float subnormal among them
  with_infinities,  // finite but for an infinity of each sign
};

// A set that lets the conversion leave lines out is tried by invocations
// with many rows each (the range pass waits for a few rows per head): one
// cluster of invocations.
inline void configure_load_scales(Case& c, LoadScales k) {
  if (k != LoadScales::awkward) c.configure = [](Context* ctx) { ctx->_ncluster = 1; };
}

inline const char* scales_text(LoadScales k) {
  switch (k) {
    case LoadScales::finite: return " scales=finite";
    case LoadScales::below_normal: return " scales=below_normal";
    case LoadScales::tiny: return " scales=tiny";
    case LoadScales::with_infinities: return " scales=infinite";
    default: return "";
  }
}

// `perf`: plain values only (the performance report's sets).
inline void fill_load_scales(std::span<float> s, std::mt19937_64& rng, LoadScales kind,
                             bool perf) {
  fill_random(s, rng, -0.05, 0.05, kind == LoadScales::awkward && !perf);
  if (kind == LoadScales::awkward) return;
  for (float& v : s)  // none below 2^-14 by chance
    if (std::fabs(v) < 0x1p-13f) v = std::copysign(0x1p-13f, v);
  // Products of codes up to 128 in magnitude: past float (3e38), past half
  // precision (600), exactly the smallest normal half (2^-14), zeros.
  const float edges[] = {0.0f, -0.0f, 0x1p-14f, -0x1p-14f, 3e38f, -FLT_MAX, 600.0f, -1000.0f,
                         1.0f, 0x1p-7f};
  for (size_t i = 0, e = 0; i < s.size(); i += 7, e = (e + 1) % std::size(edges))
    s[i] = edges[e];
  // Every 23rd (from the 11th; and the last): the float just below 2^-14
  // and three quarters of 2^-14 (code 1 gives a subnormal half); or powers
  // of two far below and a float subnormal; or infinities, whose products
  // with code 0 are NaN.
  const std::vector<float> below = {std::nextafter(0x1p-14f, 0.0f), -0x1.8p-15f};
  const std::vector<float> tiny = {-0x1p-20f, 1e-40f, 0x1p-126f};
  const std::vector<float> infinite = {INFINITY, -INFINITY};
  if (kind == LoadScales::finite) return;
  const std::vector<float>& put = kind == LoadScales::below_normal ? below
                                  : kind == LoadScales::tiny       ? tiny
                                                                   : infinite;
  for (size_t i = 11, e = 0; i < s.size() + 23; i += 23, ++e) {
    const size_t at = std::min(i, s.size() - 1);
    s[at] = put[e % put.size()];
    if (at == s.size() - 1) break;
  }
}

}  // namespace opcheck
