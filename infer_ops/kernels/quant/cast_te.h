// Device kernels of cast_te_per_token and their launch stubs.
//
// Every kernel takes (x, y, scale, slot, m, n): for each of its m dense
// bfloat16 rows, g = te_factor(max(1e-30, max |x|)), y = float16(x * g) with
// the process's half-precision mode and scale[r] = 1 / g. When slot is not
// null, each invocation folds max(1e-30, max |y|) of its outputs into
// slot[cluster_id()] with an atomic maximum: the caller clears the launch's
// cluster_num() slots first. The kernels differ only in how a launch deals
// out the rows, as quant2d's do (quant2d.h); _qtu<A, B> are the
// tensor-engine forms (A: whole 32-column tiles below 8192 columns).
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_CAST_TE_PARAMS \
  const bfloat16 *x, float16 *y, float *scale, float *slot, int64_t m, int64_t n

struct infer_cast_te_smallm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_CAST_TE_PARAMS);
};
template <int H, int K>
struct infer_cast_te_midm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_CAST_TE_PARAMS);
};
template <int H, int K>
struct infer_cast_te_bigm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_CAST_TE_PARAMS);
};
struct infer_cast_te {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_CAST_TE_PARAMS);
};
template <bool A, bool B>
struct infer_cast_te_qtu {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_CAST_TE_PARAMS);
};

#undef INFER_CAST_TE_PARAMS

// Launch stubs; each is exported for `long` and for `long long` sizes.
#define INFER_CAST_TE_STUB(NAME, ...)                                                             \
  __VA_ARGS__ int __device_stub__##NAME(const bfloat16* x, float16* y, float* scale, float* slot, \
                                        long m, long n);                                          \
  __VA_ARGS__ int __device_stub__##NAME(const bfloat16* x, float16* y, float* scale, float* slot, \
                                        long long m, long long n);
INFER_CAST_TE_STUB(infer_cast_te_smallm)
INFER_CAST_TE_STUB(infer_cast_te_midm, template <int H, int K>)
INFER_CAST_TE_STUB(infer_cast_te_bigm, template <int H, int K>)
INFER_CAST_TE_STUB(infer_cast_te)
INFER_CAST_TE_STUB(infer_cast_te_qtu, template <bool A, bool B>)
#undef INFER_CAST_TE_STUB

}  // namespace ryx3
