// The layer-norm int8 forms' codes of a row from its values to code (see
// ln_quant.h), built once per instruction set (see kernels/common/isa.h).
#include "kernels/layer_norm/ln_lanes.h"

namespace ryx3::ln_rows {
namespace {

// round(t / d) with halves away from zero (adding the float just below one
// half with the quotient's sign and truncating does that exactly), within
// [-128, 127]; a NaN quotient codes -128.
template <int W>
__attribute__((always_inline)) inline void codes_over_lanes(const float* t, int64_t len, float d,
                                                           int8_t* out) {
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using I = typename L::I;
  const F dv = F{} + d;
  int64_t j = 0;
  for (; j + W <= len; j += W) {
    const F q = load_lanes<W>(t + j) / dv;
    const U qb = bits_of<W>(q);
    const I nan = (I)((qb & 0x7FFFFFFFu) > 0x7F800000u);
    const U fb = qb & ~(U)nan;
    F r = float_of<W>(fb) + float_of<W>((fb & 0x80000000u) | 0x3EFFFFFFu);
    r = float_of<W>(pick<W>(r < -128.0f, bits_of<W>(F{} - 128.0f), bits_of<W>(r)));
    r = float_of<W>(pick<W>(r > 127.0f, bits_of<W>(F{} + 127.0f), bits_of<W>(r)));
    const I c = __builtin_convertvector(r, I);
    store_codes<W>(out + j, (I)pick<W>(nan, (U)(I{} - 128), (U)c));
  }
  for (; j < len; ++j) {
    const float q = t[j] / d;
    const bool nan = (infer_ops::fp::bits(q) & 0x7FFFFFFFu) > 0x7F800000u;
    float r = q + std::copysign(0x1.fffffep-2f, q);
    r = r < -128.0f ? -128.0f : r;
    r = r > 127.0f ? 127.0f : r;
    out[j] = int8_t(nan ? -128 : int32_t(r));
  }
}

}  // namespace

namespace INFER_KERNEL_ISA {

void codes_over(const float* t, int64_t len, float d, bool finite, int8_t* out) {
  if (finite && kLanes >= 8 && codes_finite<kLanes, false>(t, len, d, out)) return;
  codes_over_lanes<kLanes>(t, len, d, out);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::ln_rows
