// The RMS normalised rows, built once per instruction set (see
// kernels/common/isa.h): o_j = ((v_j * rstd) * g_j) + b_j from the values in
// registers, stored as T (and the values themselves when asked), with
// streaming stores for outputs too large to stay cached.
#include "kernels/rms_norm/rms_lanes.h"

namespace ryx3::rms_rows {
namespace {

// Turns the run-time choices left, finite and whether z is wanted, into template arguments, so
// that they are tested once per chunk and not once per vector. With the bias choice made in
// normalise_as, each pair of T and S has 2 * 2 * 2 = 8 loops.
template <int W, class T, Src S, bool kBias>
__attribute__((always_inline)) inline void normalise_with(const void* x, const void* y,
                                                          const float* g, const float* b,
                                                          float rstd, int64_t len, bool flush,
                                                          bool away, bool stream, bool finite,
                                                          void* out, void* z) {
  // The casts rely on kind having named the real element type: x, y, out and z share the one T,
  // while the weights g and b are floats whatever T is.
  const T* xt = static_cast<const T*>(x);
  const T* yt = static_cast<const T*>(y);
  T* ot = static_cast<T*>(out);
  T* zt = static_cast<T*>(z);
  // finite is the caller's promise about the values; nothing here checks it.
  if (finite) {
    if (z != nullptr)
      normalise_lanes<W, T, S, true, true, kBias>(xt, yt, g, b, rstd, len, flush, away, stream,
                                                  ot, zt);
    else
      normalise_lanes<W, T, S, false, true, kBias>(xt, yt, g, b, rstd, len, flush, away, stream,
                                                   ot, zt);
  } else if (z != nullptr) {
    normalise_lanes<W, T, S, true, false, kBias>(xt, yt, g, b, rstd, len, flush, away, stream, ot,
                                                 zt);
  } else {
    normalise_lanes<W, T, S, false, false, kBias>(xt, yt, g, b, rstd, len, flush, away, stream,
                                                  ot, zt);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void normalise_as(const void* x, const void* y,
                                                        const float* g, const float* b, float rstd,
                                                        int64_t len, bool flush, bool away,
                                                        bool stream, bool finite, void* out,
                                                        void* z) {
  // A null b is the sign for no bias. It is still passed on, but only together with kBias = false.
  if (b != nullptr)
    normalise_with<W, T, S, true>(x, y, g, b, rstd, len, flush, away, stream, finite, out, z);
  else
    normalise_with<W, T, S, false>(x, y, g, b, rstd, len, flush, away, stream, finite, out, z);
}

template <int W>
__attribute__((always_inline)) inline void normalise_of(int kind, const void* x, const void* y,
                                                        const float* g, const float* b, float rstd,
                                                        int64_t len, bool flush, bool away,
                                                        bool stream, bool finite, void* out,
                                                        void* z) {
// kind_of<T, S>() has to be a constant and differ for every pair, or the case labels would not
// compile.
#define INFER_RMS_NORMALISE_CASE(T, S) \
  case kind_of<T, S>():                \
    return normalise_as<W, T, S>(x, y, g, b, rstd, len, flush, away, stream, finite, out, z);
  // Three element types by three sources give nine kinds, so 9 * 8 = 72 loops for each instruction
  // set. A new type or source needs its case here.
  switch (kind) {
    INFER_RMS_NORMALISE_CASE(float, Src::kX)
    INFER_RMS_NORMALISE_CASE(float, Src::kSum)
    INFER_RMS_NORMALISE_CASE(float, Src::kSumRounded)
    INFER_RMS_NORMALISE_CASE(float16, Src::kX)
    INFER_RMS_NORMALISE_CASE(float16, Src::kSum)
    INFER_RMS_NORMALISE_CASE(float16, Src::kSumRounded)
    INFER_RMS_NORMALISE_CASE(bfloat16, Src::kX)
    INFER_RMS_NORMALISE_CASE(bfloat16, Src::kSum)
    INFER_RMS_NORMALISE_CASE(bfloat16, Src::kSumRounded)
    default:
      // An unlisted kind leaves out and z unwritten and reports nothing to the caller.
      return;
  }
#undef INFER_RMS_NORMALISE_CASE
}

}  // namespace

namespace INFER_KERNEL_ISA {

// The entry point of one build: the enclosing namespace keeps the builds' symbols apart, and the
// untyped pointers with kind give all of them one signature. A call has a single rstd, so its len
// columns must belong to one row, and every pointer starts at the chunk's first column. For
// example v = 3, rstd = 0.5, g = 2 and b = 1 give 3 * 0.5 * 2 + 1 = 4.
void normalise_chunk(int kind, const void* x, const void* y, const float* g, const float* b,
                     float rstd, int64_t len, bool f16_flush, bool bf16_away, bool stream,
                     bool finite, void* out, void* z) {
  // kLanes is this build's vector width, the only choice not taken from the arguments.
  normalise_of<kLanes>(kind, x, y, g, b, rstd, len, f16_flush, bf16_away, stream, finite, out,
                       z);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
