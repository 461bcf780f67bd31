// The layer-norm normalised rows: o_j = ((v_j - mean) * rstd) * g_j + b_j
// from the values in registers (first NaN operand winning where a row can
// meet two), stored as T (and the values themselves when asked), with
// streaming stores for outputs too large to stay cached. Each element type
// and source has its copy built, once per instruction set (see
// kernels/common/isa.h), by a source of its own
// (ln_normalise_<type>_<source>.isa.cpp).
#pragma once

#include "kernels/layer_norm/ln_lanes.h"

namespace ryx3::ln_rows {
namespace {

// kNoNan: the row, its statistics and the weights are finite, so nothing it
// stores is NaN; kInstr: it stores bfloat16 nearest even by the conversion
// instruction (bf16_even_bits). With md.stream, the outputs' whole lines go
// past the caches (line_walk). kAhead: each vector takes a step of *ahead.
// kFlush: md.f16_flush (fixed per process), so that the float16 loops hold
// their flush steps or none rather than a test per vector; each form is its
// own function, which keeps the loop's pointers in registers.
template <int W, class T, Src S, bool kZ, Rule R, bool kNoNan, bool kInstr, bool kAhead,
          bool kFlush>
__attribute__((noinline)) void normalise_lanes(const T* x, const T* y, const float* g,
                                               const float* b, float mean, float rstd, int64_t len,
                                               const Modes& md, T* out, T* z, Ahead* ahead) {
  using F = typename Vec<W>::f;
  // The modes in locals: the stores through out and z could otherwise be
  // taken to change them, and they were read again for every vector.
  constexpr bool flush = kFlush;
  const bool away = md.bf16_away, z_away = md.z_away, out_away = md.out_away, stream = md.stream;
  const Narrowing mode{flush, away};
  const Narrowing zmode{flush, z_away}, omode{flush, out_away};
  const F mv = F{} + mean, rv = F{} + rstd;
  SumsAlong<kAhead, W, T, S> sums(ahead);
  auto scalar = [&](int64_t k) __attribute__((always_inline)) {
    const float v = value<T, S>(x, y, k, mode);
    const float o = norm_value<R != kPlain>(v, mean, rstd, g[k], b[k]);
    if constexpr (kZ) z[k] = narrow<T>(v, zmode);
    out[k] = narrow<T>(o, omode);
  };
  // Columns [at, at + W) as stored bits.
  auto lanes = [&](int64_t at, Stored<T, W>& ov, Stored<T, W>& zv) __attribute__((always_inline)) {
    sums.step(flush, away);
    if constexpr (kNoNan) {
      typename Lanes<W>::H h;
      const F v = finite_lanes_at<W, T, S, kInstr>(x, y, at, flush, away, &h);
      const F o = norm_lanes<W, R>(v, mv, rv, load_lanes<W>(g + at), load_lanes<W>(b + at));
      if constexpr (kZ && kRoundedBits<T, S>) zv = h;
      else if constexpr (kZ && kInstr) zv = bf16_even_bits<W, true>(v);
      else if constexpr (kZ) zv = stored_bits<T, W, true>(v, flush, z_away);
      if constexpr (kInstr) ov = bf16_even_bits<W, true>(o);
      else ov = stored_bits<T, W, true>(o, flush, out_away);
    } else {
      const F v = lanes_at<W, T, S>(x, y, at, flush, away);
      const F o = norm_lanes<W, R>(v, mv, rv, load_lanes<W>(g + at), load_lanes<W>(b + at));
      if constexpr (kZ) zv = stored_bits<T, W, false>(v, flush, z_away);
      ov = stored_bits<T, W, false>(o, flush, out_away);
    }
  };
  line_walk<T, W>(out, kZ ? z : nullptr, len, stream, scalar, lanes);
  sums.save(ahead);
}

// normalise_lanes of the process's float16 flush mode (only float16
// flushes: one loop serves the other types).
template <int W, class T, Src S, bool kZ, Rule R, bool kNoNan, bool kInstr, bool kAhead>
__attribute__((always_inline)) inline void normalise_flush(const T* x, const T* y, const float* g,
                                                           const float* b, float mean, float rstd,
                                                           int64_t len, const Modes& md, T* out,
                                                           T* z, Ahead* ahead) {
  constexpr bool kH = std::is_same_v<T, float16>;
  if (kH && md.f16_flush)
    normalise_lanes<W, T, S, kZ, R, kNoNan, kInstr, kAhead, kH>(x, y, g, b, mean, rstd, len, md,
                                                                 out, z, ahead);
  else
    normalise_lanes<W, T, S, kZ, R, kNoNan, kInstr, kAhead, false>(x, y, g, b, mean, rstd, len,
                                                                    md, out, z, ahead);
}

// The rows with `finite`: kAhead as for normalise_lanes.
template <int W, class T, Src S, bool kAhead>
__attribute__((always_inline)) inline void normalise_finite(const T* xt, const T* yt,
                                                            const float* g, const float* b,
                                                            float mean, float rstd, int64_t len,
                                                            const Modes& md, T* ot, T* zt,
                                                            Ahead* ahead) {
  if constexpr (std::is_same_v<T, bfloat16> && W == 16) {
    // (Sums, z or out rounded away, or z by the fixed rounding, keep the
    // integer steps.)
    if (md.bf16_instr && !md.bf16_away && !md.out_away && (zt == nullptr || !md.z_away)) {
      if (zt != nullptr)
        normalise_flush<W, T, S, true, kPlain, true, true, kAhead>(xt, yt, g, b, mean, rstd, len,
                                                                   md, ot, zt, ahead);
      else
        normalise_flush<W, T, S, false, kPlain, true, true, kAhead>(xt, yt, g, b, mean, rstd,
                                                                    len, md, ot, zt, ahead);
      return;
    }
  }
  if (zt != nullptr)
    normalise_flush<W, T, S, true, kPlain, true, false, kAhead>(xt, yt, g, b, mean, rstd, len, md,
                                                                ot, zt, ahead);
  else
    normalise_flush<W, T, S, false, kPlain, true, false, kAhead>(xt, yt, g, b, mean, rstd, len,
                                                                 md, ot, zt, ahead);
}

// The rows without `finite` (kAhead as for normalise_lanes).
template <int W, class T, Src S, bool kAhead>
__attribute__((always_inline)) inline void normalise_other(const T* xt, const T* yt,
                                                           const float* g, const float* b,
                                                           float mean, float rstd, int64_t len,
                                                           const Modes& md, T* ot, T* zt,
                                                           Ahead* ahead) {
  const bool nan_mean = md.nan_first && infer_ops::fp::is_nan(mean);
  if (zt != nullptr) {
    if (nan_mean)
      normalise_flush<W, T, S, true, kNanMean, false, false, kAhead>(xt, yt, g, b, mean, rstd, len,
                                                                     md, ot, zt, ahead);
    else if (md.nan_first)
      normalise_flush<W, T, S, true, kNanFirst, false, false, kAhead>(xt, yt, g, b, mean, rstd,
                                                                      len, md, ot, zt, ahead);
    else
      normalise_flush<W, T, S, true, kPlain, false, false, kAhead>(xt, yt, g, b, mean, rstd, len,
                                                                   md, ot, zt, ahead);
  } else {
    if (nan_mean)
      normalise_flush<W, T, S, false, kNanMean, false, false, kAhead>(xt, yt, g, b, mean, rstd,
                                                                      len, md, ot, zt, ahead);
    else if (md.nan_first)
      normalise_flush<W, T, S, false, kNanFirst, false, false, kAhead>(xt, yt, g, b, mean, rstd,
                                                                       len, md, ot, zt, ahead);
    else
      normalise_flush<W, T, S, false, kPlain, false, false, kAhead>(xt, yt, g, b, mean, rstd, len,
                                                                    md, ot, zt, ahead);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void normalise_as(const void* x, const void* y,
                                                        const float* g, const float* b, float mean,
                                                        float rstd, int64_t len, const Modes& md,
                                                        void* out, void* z, Ahead* ahead) {
  const T* xt = static_cast<const T*>(x);
  const T* yt = static_cast<const T*>(y);
  T* ot = static_cast<T*>(out);
  T* zt = static_cast<T*>(z);
  if (md.finite) {
    if (ahead != nullptr)
      normalise_finite<W, T, S, true>(xt, yt, g, b, mean, rstd, len, md, ot, zt, ahead);
    else
      normalise_finite<W, T, S, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt, nullptr);
  } else if (ahead != nullptr) {
    normalise_other<W, T, S, true>(xt, yt, g, b, mean, rstd, len, md, ot, zt, ahead);
  } else {
    normalise_other<W, T, S, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt, nullptr);
  }
}

}  // namespace

}  // namespace ryx3::ln_rows

// The entry of one element type and source (see normalise_chunk in ln_rows.h).
#define INFER_LN_NORMALISE_CHUNK(T, S)                                                       \
  namespace ryx3::ln_rows::INFER_KERNEL_ISA {                                                \
  void normalise_chunk(SrcTag<S>, const T* x, const T* y, const float* g, const float* b,    \
                       float mean, float rstd, int64_t len, const Modes& modes, T* out, T* z, \
                       Ahead* ahead) {                                                       \
    normalise_as<kLanes, T, S>(x, y, g, b, mean, rstd, len, modes, out, z, ahead);           \
  }                                                                                          \
  }
