// Helpers of the layer-norm operator tests: the RMS tests' seeded rows, bit
// comparisons and launch-spy names, the row rule written out from its
// meaning, and a report check.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../rms_norm/rms_util.h"
#include "framework/nan_first.h"

namespace ln_test {

using namespace rms_test;
namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;

template <class A, class B>
struct Pair {
  using T = A;
  using TW = B;
};

// The row rule from its meaning: the values and their squares summed in
// column order in float, mean and biased variance (never below 0), rstd
// through double.
struct LnRule {
  float mean, var, rstd;
};
inline LnRule ln_rule(const std::vector<float>& v, float eps, bool reciprocal = false) {
  float s1 = 0, s2 = 0;
  for (float e : v) {
    const float q = e * e;
    s1 = infer_ops::fp::add_nan_first(s1, e);
    s2 = infer_ops::fp::add_nan_first(s2, q);
  }
  const float nf = float(v.size()), inv = 1.0f / nf;
  const float mean = reciprocal ? s1 * inv : s1 / nf;
  const float sq = mean * mean;
  float var = (reciprocal ? s2 * inv : s2 / nf) - sq;
  if (var < 0) var = 0;
  return {mean, var, float(1.0 / std::sqrt(double(var + eps)))};
}
// ((v - mean) * rstd) * g + b, each step in float.
inline float normed(float v, const LnRule& r, float g, float b) {
  using namespace infer_ops::fp;
  return add_nan_first(mul_nan_first(mul_nan_first(v - r.mean, r.rstd), g), b);
}

// The only report since the last clear is `kind` at `line` with `texts`.
inline void expect_only(const api::Context* ctx, const char* kind, const char* file, int line,
                        const std::vector<std::string>& texts = {}) {
  op_test::expect_report(op_test::only_report(ctx), kind, file, line, texts);
}

}  // namespace ln_test
