// Kernels of fused_add_rms_layer_norm_quant2d: the sum x + y rounded to T,
// normalised into T and smoothed into T, as the host forms them (for the
// (bfloat16, float) pair all in float, with z_add stored by the fixed
// bfloat16 conversion), coded as round(v / (a / 127)). z_add, when given,
// takes the sums or the normalised rows. The four kernels share the body,
// which keeps rows of up to 16384 columns on chip and computes longer ones
// twice.
#include <type_traits>

#include "kernels/rms_norm/rms_norm.h"
#include "kernels/rms_norm/rms_rows.h"

namespace ryx3 {
namespace {

// Shared body of the four kernels: it turns the element types into compile-time choices for rows()
// and hands over the pointers. is_interweaved is accepted to keep the common parameter list and
// has no effect on the result.
template <class T, class TW, class TO>
void fused_quant_rows(INFER_RMS_SMOOTH_P(T, TW, TO, int64_t)) {
  using namespace rms_rows;
  // TO is not passed on to rows(), whose codes are int8, so another output type has to stop the
  // build here.
  static_assert(std::is_same_v<TO, int8_t>, "the codes are int8");
  (void)is_interweaved;
  // True for the (bfloat16, float) pair alone; it is kept apart from kInT because this pair stores
  // bfloat16 yet computes in float.
  constexpr bool kFloatRows = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;
  // True for (float16, float16), (float16, float) and (bfloat16, bfloat16): their intermediate
  // rows are rounded to T before coding. For T = float there is nothing to round.
  constexpr bool kInT = !std::is_same_v<T, float> && !kFloatRows;
  // The rounding comes before the normalisation, so it changes the codes: in float16, 4096 + 1
  // enters as 4096, while kSum would keep 4097.
  constexpr Src kSrc = kInT ? Src::kSumRounded : Src::kSum;
  // z receives the int8 codes, so the normalised values themselves leave through z_add at most.
  // kOver divides by the step: with a = 2.54 the step is 0.02 and v = 1 codes as 50.
  rows<T, TW, kSrc, Quant::kOver, kInT, kFloatRows>(
      Rows<T, TW>{.eps = eps, .m = m, .n = n, .x = x, .y = y, .codes = z, .row_scale = maxptr,
                  .scale = scale, .bias = bias, .smooth = smooth, .z_add = z_add,
                  .z_add_before = store_output_before_norm});
}

}  // namespace

template <class T, class TW, class TO>
void quant_fused_add_rms_layernorm<T, TW, TO>::run(INFER_RMS_FUSED_P(T, TW, TO, int64_t)) {
  // A null smooth means no smoothing factors. The template arguments are spelled out because none
  // can be deduced from a bare nullptr.
  fused_quant_rows<T, TW, TO>(eps, m, n, x, y, z, scale, bias, nullptr, z_add, maxptr,
                              is_interweaved, store_output_before_norm);
}
template <class T, class TW, class TO>
void quant_fused_add_rms_layernorm_no_repeat_load<T, TW, TO>::run(
    INFER_RMS_FUSED_P(T, TW, TO, int64_t)) {
  fused_quant_rows<T, TW, TO>(eps, m, n, x, y, z, scale, bias, nullptr, z_add, maxptr,
                              is_interweaved, store_output_before_norm);
}
template <class T, class TW, class TO>
void quant_fused_add_rms_layernorm_smooth<T, TW, TO>::run(
    INFER_RMS_SMOOTH_P(T, TW, TO, int64_t)) {
  // The macro forwards the parameters by name, smooth included, so its order must match that of
  // INFER_RMS_SMOOTH_P.
  fused_quant_rows<T, TW, TO>(INFER_RMS_SMOOTH_A);
}
template <class T, class TW, class TO>
void quant_fused_add_rms_layernorm_smooth_no_repeat_load<T, TW, TO>::run(
    INFER_RMS_SMOOTH_P(T, TW, TO, int64_t)) {
  fused_quant_rows<T, TW, TO>(INFER_RMS_SMOOTH_A);
}

// These definitions must stand before the instantiations at the end of the file, which need the
// template bodies.
INFER_RMS_STUB_DEFS(INFER_RMS_TWO, quant_fused_add_rms_layernorm, INFER_RMS_FUSED_PL,
                    INFER_RMS_FUSED_A, T, TW, TO)
INFER_RMS_STUB_DEFS(INFER_RMS_TWO, quant_fused_add_rms_layernorm_no_repeat_load,
                    INFER_RMS_FUSED_PL, INFER_RMS_FUSED_A, T, TW, TO)
INFER_RMS_STUB_DEFS(INFER_RMS_TWO, quant_fused_add_rms_layernorm_smooth, INFER_RMS_SMOOTH_PL,
                    INFER_RMS_SMOOTH_A, T, TW, TO)
INFER_RMS_STUB_DEFS(INFER_RMS_TWO, quant_fused_add_rms_layernorm_smooth_no_repeat_load,
                    INFER_RMS_SMOOTH_PL, INFER_RMS_SMOOTH_A, T, TW, TO)

}  // namespace ryx3

// Sizes come as long and as long long, which are distinct types even at equal width, so each stub
// needs both signatures.
#define INFER_FUSED_QUANT_KERNELS(T, TW)                                                     \
  INFER_RMS_INSTANCE(0, quant_fused_add_rms_layernorm,                                       \
                     INFER_RMS_FUSED_P(T, TW, signed char, long),                            \
                     INFER_RMS_FUSED_P(T, TW, signed char, long long), T, TW, signed char)   \
  INFER_RMS_INSTANCE(0, quant_fused_add_rms_layernorm_no_repeat_load,                        \
                     INFER_RMS_FUSED_P(T, TW, signed char, long),                            \
                     INFER_RMS_FUSED_P(T, TW, signed char, long long), T, TW, signed char)   \
  INFER_RMS_INSTANCE(0, quant_fused_add_rms_layernorm_smooth,                                \
                     INFER_RMS_SMOOTH_P(T, TW, signed char, long),                           \
                     INFER_RMS_SMOOTH_P(T, TW, signed char, long long), T, TW, signed char)  \
  INFER_RMS_INSTANCE(0, quant_fused_add_rms_layernorm_smooth_no_repeat_load,                 \
                     INFER_RMS_SMOOTH_P(T, TW, signed char, long),                           \
                     INFER_RMS_SMOOTH_P(T, TW, signed char, long long), T, TW, signed char)

// A new type pair needs a line here, and kFloatRows and kInT must be checked for it.
INFER_FUSED_QUANT_KERNELS(float, float)
INFER_FUSED_QUANT_KERNELS(float16, float16)
INFER_FUSED_QUANT_KERNELS(float16, float)
INFER_FUSED_QUANT_KERNELS(bfloat16, float)
INFER_FUSED_QUANT_KERNELS(bfloat16, bfloat16)
