// Kernels of rms_layer_norm: the general kernel, the _ns family by row
// length and the tensor-engine kernel, all on one body.
#include "kernels/rms_norm/rms_norm.h"
#include "kernels/rms_norm/rms_rows.h"

namespace ryx3 {
namespace {

// The one path by which the three kernels below reach the shared body. A caller without biases or
// statistics passes null for bias and row_stat, and is_rstd goes along as the body's stat_rstd.
template <class T, class TW>
void norm_rows(float eps, int64_t m, int64_t n, const T* x, T* y, const TW* scale, const TW* bias,
               float* row_stat, bool is_rstd) {
  using namespace rms_rows;
  // The rows' values come from x alone (Src::kX) and are stored as T, not as int8 codes
  // (Quant::kNone).
  rows<T, TW, Src::kX, Quant::kNone, false, false>(Rows<T, TW>{.eps = eps, .m = m, .n = n,
                                                              .x = x, .out = y, .scale = scale,
                                                              .bias = bias, .stat = row_stat,
                                                              .stat_rstd = is_rstd});
}

}  // namespace

template <class T, class TW>
void infer_rms_layer_norm<T, TW>::run(INFER_RMS_NORM_P(T, TW, int64_t)) {
  norm_rows(eps, m, n, x, y, scale, bias, row_stat, is_rstd);
}
// K picks only the kernel's name: run neither reads it nor checks n against it, so a row of 1500
// columns gives the same results under K = 1 as under K = 4.
template <class T, class TW, int K>
void infer_rms_layer_norm_ns<T, TW, K>::run(INFER_RMS_NS_P(T, TW, int64_t)) {
  (void)flag;
  // The template arguments are spelled out because TW cannot be deduced from the nullptr passed as
  // a bias; the general kernel, with typed pointers throughout, needs none.
  norm_rows<T, TW>(eps, m, n, x, y, scale, nullptr, nullptr, false);
}
template <class T, class TW>
void infer_rms_layer_norm_qtu<T, TW>::run(INFER_RMS_NS_P(T, TW, int64_t)) {
  (void)flag;
  norm_rows<T, TW>(eps, m, n, x, y, scale, nullptr, nullptr, false);
}

// Both size types end in the same run, whose int64_t parameters take either.
INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_rms_layer_norm, INFER_RMS_NORM_PL, INFER_RMS_NORM_A, T, TW)
INFER_RMS_STUB_DEFS(INFER_RMS_TWK, infer_rms_layer_norm_ns, INFER_RMS_NS_PL, INFER_RMS_NS_A, T, TW,
                    K)
INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_rms_layer_norm_qtu, INFER_RMS_NS_PL, INFER_RMS_NS_A, T, TW)

}  // namespace ryx3

// INFER_RMS_NS_KERNEL may be defined after this macro, since it is expanded only where the
// instances are listed. Each use makes six kernels (the general one and five K) with two stubs
// each.
#define INFER_RMS_NORM_KERNELS(T, TW)                                                        \
  INFER_RMS_INSTANCE(0, infer_rms_layer_norm, INFER_RMS_NORM_P(T, TW, long),                 \
                     INFER_RMS_NORM_P(T, TW, long long), T, TW)                              \
  INFER_RMS_NS_KERNEL(T, TW, 1)                                                              \
  INFER_RMS_NS_KERNEL(T, TW, 4)                                                              \
  INFER_RMS_NS_KERNEL(T, TW, 8)                                                              \
  INFER_RMS_NS_KERNEL(T, TW, 16)                                                             \
  INFER_RMS_NS_KERNEL(T, TW, 64)
#define INFER_RMS_NS_KERNEL(T, TW, K)                                                        \
  INFER_RMS_INSTANCE(0, infer_rms_layer_norm_ns, INFER_RMS_NS_P(T, TW, long),                \
                     INFER_RMS_NS_P(T, TW, long long), T, TW, K)
// T serves as the weight type as well, so this kernel exists only for scales of the rows' own
// type.
#define INFER_RMS_QTU_KERNEL(T)                                                              \
  INFER_RMS_INSTANCE(1, infer_rms_layer_norm_qtu, INFER_RMS_NS_P(T, T, long),                \
                     INFER_RMS_NS_P(T, T, long long), T, T)

INFER_RMS_NORM_KERNELS(float16, float16)
INFER_RMS_NORM_KERNELS(float16, float)
INFER_RMS_NORM_KERNELS(bfloat16, bfloat16)
INFER_RMS_NORM_KERNELS(bfloat16, float)
INFER_RMS_NORM_KERNELS(float, float)
INFER_RMS_QTU_KERNEL(float16)
INFER_RMS_QTU_KERNEL(bfloat16)
