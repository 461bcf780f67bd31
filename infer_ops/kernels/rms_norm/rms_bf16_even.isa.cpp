// The RMS normalised rows of bfloat16 with finite values, rstd and weights,
// nearest even, by the processor's conversion instruction (bf16_even_bits),
// built once per instruction set like the other loops (see
// kernels/common/isa.h); only the x86-64-v4 copy is called, and only where
// machine_bf16_convert() says the processor has the instruction.
#include "kernels/rms_norm/rms_lanes.h"

namespace ryx3::rms_rows {
namespace {

// The bfloat16 rows of normalise_bf16_even: finite, nearest even.
template <Src S>
__attribute__((always_inline)) inline void normalise_bf16_as(const void* x, const void* y,
                                                             const float* g, const float* b,
                                                             float rstd, int64_t len, bool stream,
                                                             void* out, void* z) {
  using T = bfloat16;
  constexpr int W = kLanes;
  const T* xt = static_cast<const T*>(x);
  const T* yt = static_cast<const T*>(y);
  T* ot = static_cast<T*>(out);
  T* zt = static_cast<T*>(z);
  if (b != nullptr) {
    if (z != nullptr)
      normalise_lanes<W, T, S, true, true, true, true>(xt, yt, g, b, rstd, len, false, false,
                                                       stream, ot, zt);
    else
      normalise_lanes<W, T, S, false, true, true, true>(xt, yt, g, b, rstd, len, false, false,
                                                        stream, ot, zt);
  } else if (z != nullptr) {
    normalise_lanes<W, T, S, true, true, false, true>(xt, yt, g, b, rstd, len, false, false,
                                                      stream, ot, zt);
  } else {
    normalise_lanes<W, T, S, false, true, false, true>(xt, yt, g, b, rstd, len, false, false,
                                                       stream, ot, zt);
  }
}

}  // namespace

namespace INFER_KERNEL_ISA {

void normalise_bf16_even(int kind, const void* x, const void* y, const float* g, const float* b,
                         float rstd, int64_t len, bool stream, void* out, void* z) {
  switch (kind) {
    case kind_of<bfloat16, Src::kX>():
      return normalise_bf16_as<Src::kX>(x, y, g, b, rstd, len, stream, out, z);
    case kind_of<bfloat16, Src::kSum>():
      return normalise_bf16_as<Src::kSum>(x, y, g, b, rstd, len, stream, out, z);
    case kind_of<bfloat16, Src::kSumRounded>():
      return normalise_bf16_as<Src::kSumRounded>(x, y, g, b, rstd, len, stream, out, z);
    default:
      return;
  }
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
