// Kernels of fused_add_layer_norm with outputs of the data type: x + y
// rounded to T (by the fixed bfloat16 rounding for bfloat16 data with float
// weights, whose statistics also multiply by 1 / n), normalised, and the
// rounded sums in z_add when it is given. The launched kernel and its twin
// share the body.
#include <type_traits>

#include "kernels/layer_norm/layer_norm.h"
#include "kernels/layer_norm/ln_rows.h"

namespace ryx3 {
namespace {

template <class T, class TW>
void add_norm_rows(float eps, int64_t m, int64_t n, const T* x, const T* y, T* z,
                   const TW* scale, const TW* bias, T* z_add) {
  using namespace ln_rows;
  const Rows<T, TW> a{.eps = eps, .m = m, .n = n, .x = x, .y = y, .out = z, .scale = scale,
                      .bias = bias, .z_add = z_add};
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>)
    rows<T, TW, Src::kSumFixed, Mean::kReciprocal, Out::kTFixed, false>(a);
  else
    rows<T, TW, Src::kSumRounded, Mean::kDivide, Out::kT, false>(a);
}

}  // namespace

template <class T, class TW>
void fused_add_layer_norm<T, TW>::run(INFER_LN_ADD_P(T, TW, int64_t)) {
  (void)interweaved;
  add_norm_rows(eps, m, n, x, y, z, scale, bias, z_add);
}
template <class T, class TW>
void fused_add_layer_norm_no_repeat_load<T, TW>::run(INFER_LN_ADD_P(T, TW, int64_t)) {
  (void)interweaved;
  add_norm_rows(eps, m, n, x, y, z, scale, bias, z_add);
}

INFER_LN_STUB_DEFS(INFER_LN_TW, fused_add_layer_norm, INFER_LN_ADD_PL, INFER_LN_ADD_A, T, TW)
INFER_LN_STUB_DEFS(INFER_LN_TW, fused_add_layer_norm_no_repeat_load, INFER_LN_ADD_PL,
                   INFER_LN_ADD_A, T, TW)

}  // namespace ryx3

#define INFER_LN_ADD_KERNELS(T, TW)                                                          \
  INFER_LN_INSTANCE(fused_add_layer_norm, INFER_LN_ADD_P(T, TW, long),                       \
                    INFER_LN_ADD_P(T, TW, long long), T, TW)                                 \
  INFER_LN_INSTANCE(fused_add_layer_norm_no_repeat_load, INFER_LN_ADD_P(T, TW, long),        \
                    INFER_LN_ADD_P(T, TW, long long), T, TW)

INFER_LN_ADD_KERNELS(float, float)
INFER_LN_ADD_KERNELS(float16, float16)
INFER_LN_ADD_KERNELS(float16, float)
INFER_LN_ADD_KERNELS(bfloat16, float)
INFER_LN_ADD_KERNELS(bfloat16, bfloat16)
