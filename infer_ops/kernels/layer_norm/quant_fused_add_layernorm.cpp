// Kernels of fused_add_layer_norm with int8 rows: x + y (rounded to T, or in
// float for bfloat16 data with float weights), normalised (and rounded to T
// where the sum was), coded against the row's largest magnitude a as
// round(t / (a / 127)); z_add, when given, holds the rounded sums. The
// launched kernel and its twin share the body.
#include <type_traits>

#include "kernels/layer_norm/layer_norm.h"
#include "kernels/layer_norm/ln_rows.h"

namespace ryx3 {
namespace {

template <class T, class TW>
void add_quant_rows(float eps, int64_t m, int64_t n, const T* x, const T* y, signed char* z,
                    const TW* scale, const TW* bias, T* z_add, float* quant_scale) {
  using namespace ln_rows;
  const Rows<T, TW> a{.eps = eps, .m = m, .n = n, .x = x, .y = y,
                      .codes = reinterpret_cast<int8_t*>(z), .row_scale = quant_scale,
                      .scale = scale, .bias = bias, .z_add = z_add};
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>)
    rows<T, TW, Src::kSum, Mean::kDivide, Out::kCodesOver, false>(a);
  else
    rows<T, TW, Src::kSumRounded, Mean::kDivide, Out::kCodesOver, true>(a);
}

}  // namespace

template <class T, class TW, class TY>
void quant_fused_add_layernorm<T, TW, TY>::run(INFER_LN_ADDQ_P(T, TW, TY, int64_t)) {
  (void)interweaved;
  add_quant_rows(eps, m, n, x, y, z, scale, bias, z_add, quant_scale);
}
template <class T, class TW, class TY>
void quant_fused_add_layernorm_no_repeat_load<T, TW, TY>::run(
    INFER_LN_ADDQ_P(T, TW, TY, int64_t)) {
  (void)interweaved;
  add_quant_rows(eps, m, n, x, y, z, scale, bias, z_add, quant_scale);
}

INFER_LN_STUB_DEFS(INFER_LN_TWY, quant_fused_add_layernorm, INFER_LN_ADDQ_PL, INFER_LN_ADDQ_A, T,
                   TW, TY)
INFER_LN_STUB_DEFS(INFER_LN_TWY, quant_fused_add_layernorm_no_repeat_load, INFER_LN_ADDQ_PL,
                   INFER_LN_ADDQ_A, T, TW, TY)

}  // namespace ryx3

#define INFER_LN_ADDQ_KERNELS(T, TW)                                                         \
  INFER_LN_INSTANCE(quant_fused_add_layernorm, INFER_LN_ADDQ_P(T, TW, signed char, long),    \
                    INFER_LN_ADDQ_P(T, TW, signed char, long long), T, TW, signed char)      \
  INFER_LN_INSTANCE(quant_fused_add_layernorm_no_repeat_load,                                \
                    INFER_LN_ADDQ_P(T, TW, signed char, long),                               \
                    INFER_LN_ADDQ_P(T, TW, signed char, long long), T, TW, signed char)

INFER_LN_ADDQ_KERNELS(float, float)
INFER_LN_ADDQ_KERNELS(float16, float16)
INFER_LN_ADDQ_KERNELS(float16, float)
INFER_LN_ADDQ_KERNELS(bfloat16, float)
INFER_LN_ADDQ_KERNELS(bfloat16, bfloat16)
