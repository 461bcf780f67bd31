// Kernels of quant_rms_norm: rows normalised as rms_layer_norm gives them
// (rounded to T, except for the (bfloat16, float) pair, which codes its
// float values) and coded as round(t * (127 / a)). Both kernels share the
// body, which keeps rows of up to 16384 columns on chip and computes longer
// ones twice.
#include <type_traits>

#include "kernels/rms_norm/rms_norm.h"
#include "kernels/rms_norm/rms_rows.h"

namespace ryx3 {
namespace {

template <class T, class TW>
void quant_rows(INFER_RMS_QUANT_P(T, TW, int64_t)) {
  using namespace rms_rows;
  (void)is_interweaved;
  constexpr bool kRound =
      !std::is_same_v<T, float> && !(std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>);
  rows<T, TW, Src::kX, Quant::kTimes, kRound, false>(
      Rows<T, TW>{.eps = eps, .m = m, .n = n, .x = x, .codes = y, .row_scale = quant_scale,
                  .scale = scale, .bias = bias});
}

}  // namespace

template <class T, class TW>
void infer_quant_rms_norm<T, TW>::run(INFER_RMS_QUANT_P(T, TW, int64_t)) {
  quant_rows(INFER_RMS_QUANT_A);
}
template <class T, class TW>
void infer_quant_rmsnorm_no_repeat_load<T, TW>::run(INFER_RMS_QUANT_P(T, TW, int64_t)) {
  quant_rows(INFER_RMS_QUANT_A);
}

INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_quant_rms_norm, INFER_RMS_QUANT_PL, INFER_RMS_QUANT_A, T,
                    TW)
INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_quant_rmsnorm_no_repeat_load, INFER_RMS_QUANT_PL,
                    INFER_RMS_QUANT_A, T, TW)

}  // namespace ryx3

#define INFER_QUANT_RMS_KERNELS(T, TW)                                                       \
  INFER_RMS_INSTANCE(0, infer_quant_rms_norm, INFER_RMS_QUANT_P(T, TW, long),                \
                     INFER_RMS_QUANT_P(T, TW, long long), T, TW)                             \
  INFER_RMS_INSTANCE(0, infer_quant_rmsnorm_no_repeat_load, INFER_RMS_QUANT_P(T, TW, long),  \
                     INFER_RMS_QUANT_P(T, TW, long long), T, TW)

INFER_QUANT_RMS_KERNELS(float, float)
INFER_QUANT_RMS_KERNELS(float16, float)
INFER_QUANT_RMS_KERNELS(float16, float16)
INFER_QUANT_RMS_KERNELS(bfloat16, float)
INFER_QUANT_RMS_KERNELS(bfloat16, bfloat16)
