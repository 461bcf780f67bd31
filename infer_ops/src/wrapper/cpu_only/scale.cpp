// Affine map y = x*scale + bias, or (x + bias)*scale.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/scale";

// Truncation toward zero with explicit range tests: a plain conversion of NaN
// or of a value outside T is undefined, so NaN gives 0 and the rest saturates.
template <typename T>
T truncate_to(float v) {
  using L = std::numeric_limits<T>;
  if (std::isnan(v)) return T(0);
  const float t = std::trunc(v);
  if (t <= float(L::min())) return L::min();
  // float(max) rounds up to a power of two for the wide types; any integral
  // float below it fits in T.
  if (t >= float(L::max())) return L::max();
  return T(t);
}

template <typename T, typename Ts>
T element(T x, bool bias_after_scale, Ts s, Ts b) {
  if constexpr (std::is_integral_v<Ts>) {
    // Two's-complement wrap in the width of T: the arithmetic is done modulo
    // 2^64, whose low bits are those of the result modulo 2^(8*sizeof T).
    const uint64_t v = uint64_t(x), us = uint64_t(s), ub = uint64_t(b);
    return T(bias_after_scale ? v * us + ub : (v + ub) * us);
  } else {
    const float v = widen(x);
    const float r = bias_after_scale ? v * s + b : (v + b) * s;
    if constexpr (std::is_integral_v<T>)
      return truncate_to<T>(r);
    else
      return narrow<T>(r);
  }
}

}  // namespace

template <typename T, typename Ts>
int scale(Context* ctx, const T* x, T* y, int64_t len, bool bias_after_scale, Ts scale, Ts bias) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  if (!on_cpu(ctx, kFile, 38)) return quarn::ryx::api::NOT_IMPLEMENT;
  for (int64_t i = 0; i < len; ++i) y[i] = element<T, Ts>(x[i], bias_after_scale, scale, bias);
  return quarn::ryx::api::SUCCESS;
}

#define CPU_OPS_SCALE(T, Ts) \
  template int scale<T, Ts>(Context*, const T*, T*, int64_t, bool, Ts, Ts);
CPU_OPS_SCALE(float, float)
CPU_OPS_SCALE(float16, float)
CPU_OPS_SCALE(bfloat16, float)
CPU_OPS_SCALE(long, long)
CPU_OPS_SCALE(int, int)
CPU_OPS_SCALE(short, short)
CPU_OPS_SCALE(unsigned char, unsigned char)
CPU_OPS_SCALE(signed char, signed char)
CPU_OPS_SCALE(long, float)
CPU_OPS_SCALE(int, float)
CPU_OPS_SCALE(short, float)
CPU_OPS_SCALE(unsigned char, float)
CPU_OPS_SCALE(signed char, float)

}  // namespace infer_ops::cpu_ops
