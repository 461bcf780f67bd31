// The layer-norm int8 forms' codes of a row from its values to code (see
// ln_quant.h), built once per instruction set (see kernels/common/isa.h).
#include "kernels/layer_norm/ln_lanes.h"

namespace ryx3::ln_rows {
namespace {

// round(t / d) with halves away from zero (adding the float just below one
// half with the quotient's sign and truncating does that exactly), within
// [-128, 127]; a NaN quotient codes -128. `stream` as for codes_walk.
template <int W, class TT>
__attribute__((always_inline)) inline void codes_over_lanes(const TT* t, int64_t len, float d,
                                                           bool stream, int8_t* out) {
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using I = typename L::I;
  const F dv = F{} + d;
  int64_t j = codes_walk<W>(out, len, stream, [&](int64_t at) __attribute__((always_inline)) {
    const F q = load_lanes<W>(t + at) / dv;
    const U qb = bits_of<W>(q);
    const I nan = (I)((qb & 0x7FFFFFFFu) > 0x7F800000u);
    const U fb = qb & ~(U)nan;
    F r = float_of<W>(fb) + float_of<W>((fb & 0x80000000u) | 0x3EFFFFFFu);
    r = float_of<W>(pick<W>(r < -128.0f, bits_of<W>(F{} - 128.0f), bits_of<W>(r)));
    r = float_of<W>(pick<W>(r > 127.0f, bits_of<W>(F{} + 127.0f), bits_of<W>(r)));
    const I c = __builtin_convertvector(r, I);
    return (I)pick<W>(nan, (U)(I{} - 128), (U)c);
  });
  for (; j < len; ++j) {
    const float q = kernel_detail::widen(t[j]) / d;
    const bool nan = (infer_ops::fp::bits(q) & 0x7FFFFFFFu) > 0x7F800000u;
    float r = q + std::copysign(0x1.fffffep-2f, q);
    r = r < -128.0f ? -128.0f : r;
    r = r > 127.0f ? 127.0f : r;
    out[j] = int8_t(nan ? -128 : int32_t(r));
  }
}

}  // namespace

namespace INFER_KERNEL_ISA {

namespace {
template <class TT>
void codes_over_direct(const TT* t, int64_t len, float d, bool finite, bool stream,
                       int8_t* out) {
  if (finite && kLanes >= 8 && codes_finite<kLanes, false>(t, len, d, out, stream)) return;
  codes_over_lanes<kLanes>(t, len, d, stream, out);
}

template <class TT>
void codes_over_of(const TT* t, int64_t len, float d, bool finite, bool stream, int8_t* out) {
#if defined(__AVX512BW__)
  constexpr bool kLines = kLanes == 16;
#else
  constexpr bool kLines = false;
#endif
  if (kLines || !stream) return codes_over_direct(t, len, d, finite, stream, out);
  alignas(64) int8_t ct[kChunk];
  for (int64_t j = 0; j < len; j += kChunk) {
    const int64_t part = std::min(kChunk, len - j);
    codes_over_direct(t + j, part, d, finite, false, ct);
    quant::store_bytes(out + j, ct, part, true);
  }
}
}  // namespace

// On AVX-512 the codes leave in whole lines from registers (codes_walk),
// past the caches with `stream`; the other instruction sets code a streamed
// chunk into a buffer and copy it out past the caches.
void codes_over(const float* t, int64_t len, float d, bool finite, bool stream, int8_t* out) {
  codes_over_of(t, len, d, finite, stream, out);
}
void codes_over(const float16* t, int64_t len, float d, bool finite, bool stream, int8_t* out) {
  codes_over_of(t, len, d, finite, stream, out);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::ln_rows
