// Kernels of quant_fusedresidual_rmsnorm: the sum x + y rounded to T and
// normalised into T, as the host forms them (for the (bfloat16, float) pair
// both in float), coded as round(r / (a / 127)). Both kernels share the body,
// which keeps rows of up to 16384 columns on chip and computes longer ones
// twice.
#include <type_traits>

#include "kernels/rms_norm/rms_norm.h"
#include "kernels/rms_norm/rms_rows.h"

namespace ryx3 {
namespace {

template <class T, class TW>
void residual_quant_rows(INFER_RMS_RES_P(T, TW, int64_t)) {
  using namespace rms_rows;
  (void)is_interweaved;
  constexpr bool kInT =
      !std::is_same_v<T, float> && !(std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>);
  constexpr Src kSrc = kInT ? Src::kSumRounded : Src::kSum;
  rows<T, TW, kSrc, Quant::kOver, kInT, false>(
      Rows<T, TW>{.eps = eps, .m = m, .n = n, .x = x, .y = y, .codes = z,
                  .row_scale = quant_scale, .scale = scale, .bias = bias});
}

}  // namespace

template <class T, class TW>
void infer_quant_fusedresidual_rmsnorm<T, TW>::run(INFER_RMS_RES_P(T, TW, int64_t)) {
  residual_quant_rows(INFER_RMS_RES_A);
}
template <class T, class TW>
void infer_quant_fusedresidual_rmsnorm_no_repeat_load<T, TW>::run(
    INFER_RMS_RES_P(T, TW, int64_t)) {
  residual_quant_rows(INFER_RMS_RES_A);
}

INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_quant_fusedresidual_rmsnorm, INFER_RMS_RES_PL,
                    INFER_RMS_RES_A, T, TW)
INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_quant_fusedresidual_rmsnorm_no_repeat_load,
                    INFER_RMS_RES_PL, INFER_RMS_RES_A, T, TW)

}  // namespace ryx3

#define INFER_QUANT_RES_KERNELS(T, TW)                                                       \
  INFER_RMS_INSTANCE(0, infer_quant_fusedresidual_rmsnorm, INFER_RMS_RES_P(T, TW, long),     \
                     INFER_RMS_RES_P(T, TW, long long), T, TW)                               \
  INFER_RMS_INSTANCE(0, infer_quant_fusedresidual_rmsnorm_no_repeat_load,                    \
                     INFER_RMS_RES_P(T, TW, long), INFER_RMS_RES_P(T, TW, long long), T, TW)

INFER_QUANT_RES_KERNELS(float, float)
INFER_QUANT_RES_KERNELS(float16, float)
INFER_QUANT_RES_KERNELS(float16, float16)
INFER_QUANT_RES_KERNELS(bfloat16, float)
INFER_QUANT_RES_KERNELS(bfloat16, bfloat16)
