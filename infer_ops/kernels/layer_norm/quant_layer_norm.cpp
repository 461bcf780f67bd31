// Kernels of quant_layer_norm: rows normalised (and rounded to T where the
// host path holds them in T) and coded as quant2d codes them, against the
// row's largest magnitude. The two kernels share the body for any row.
#include <type_traits>

#include "kernels/layer_norm/layer_norm.h"
#include "kernels/layer_norm/ln_rows.h"

namespace ryx3 {
namespace {

template <class T, class TW>
void quant_rows(float eps, int64_t m, int64_t n, const T* x, signed char* y, const TW* scale,
                const TW* bias, float* quant_max) {
  using namespace ln_rows;
  // bfloat16 rows with float weights are normalised and coded in float.
  constexpr bool kRound = !std::is_same_v<T, float> &&
                          !(std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>);
  rows<T, TW, Src::kX, Mean::kDivide, Out::kCodesQuant, kRound>(
      Rows<T, TW>{.eps = eps, .m = m, .n = n, .x = x, .codes = reinterpret_cast<int8_t*>(y),
                  .row_scale = quant_max, .scale = scale, .bias = bias});
}

}  // namespace

template <class T, class TW>
void infer_quant_layer_norm<T, TW>::run(INFER_LN_Q_P(T, TW, int64_t)) {
  (void)interweaved;
  quant_rows(eps, m, n, x, y, scale, bias, quant_max);
}
template <class T, class TW>
void infer_quant_layer_norm_no_repeat_load<T, TW>::run(INFER_LN_Q_P(T, TW, int64_t)) {
  (void)interweaved;
  quant_rows(eps, m, n, x, y, scale, bias, quant_max);
}

INFER_LN_STUB_DEFS(INFER_LN_TW, infer_quant_layer_norm, INFER_LN_Q_PL, INFER_LN_Q_A, T, TW)
INFER_LN_STUB_DEFS(INFER_LN_TW, infer_quant_layer_norm_no_repeat_load, INFER_LN_Q_PL,
                   INFER_LN_Q_A, T, TW)

}  // namespace ryx3

#define INFER_LN_Q_KERNELS(T, TW)                                                            \
  INFER_LN_INSTANCE(infer_quant_layer_norm, INFER_LN_Q_P(T, TW, long),                       \
                    INFER_LN_Q_P(T, TW, long long), T, TW)                                   \
  INFER_LN_INSTANCE(infer_quant_layer_norm_no_repeat_load, INFER_LN_Q_P(T, TW, long),        \
                    INFER_LN_Q_P(T, TW, long long), T, TW)

INFER_LN_Q_KERNELS(float, float)
INFER_LN_Q_KERNELS(float16, float)
INFER_LN_Q_KERNELS(float16, float16)
INFER_LN_Q_KERNELS(bfloat16, float)
INFER_LN_Q_KERNELS(bfloat16, bfloat16)
