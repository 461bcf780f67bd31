// The RMS kernels' shared vector steps: the values of a row's columns as
// the source gives them (x, or x + y as it is rounded). Included only by the
// kernels' *.isa.cpp sources, each built once per instruction set: the
// steps stay in an unnamed namespace so that every copy keeps its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/rms_norm/rms_rows.h"

// The shuffle masks are vectors built at compile time; the warning about
// passing vectors wider than the baseline's registers concerns calls between
// objects built for different machines, which these never are.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "kernels/common/lane_convert.h"
#include "kernels/common/lane_int8.h"
#include "kernels/common/lane_store.h"
#include "kernels/common/part_sums.h"

#ifndef INFER_KERNEL_ISA
#error "INFER_KERNEL_ISA must name the instruction set of this copy"
#endif

namespace ryx3::rms_rows {
namespace {

// Values that are not stored as they are take round_free (lane_convert.h): a NaN codes 0 and
// never counts toward the maximum whatever its bits, every store rewrites a
// NaN to the framework's own (store_lanes), and only NaN-ness reaches the
// sums, so the conversion instruction's own NaN may pass where round_lanes
// rewrites it.

// The values of columns [j, j + W) of a row, as value() gives them.
template <int W, class T, Src S>
__attribute__((always_inline)) inline typename Vec<W>::f lanes_at(const T* x, const T* y, int64_t j,
                                                                 bool flush, bool away) {
  if constexpr (S == Src::kX) {
    return load_lanes<W>(x + j);
  } else {
    const typename Vec<W>::f s = load_lanes<W>(x + j) + load_lanes<W>(y + j);
    if constexpr (S == Src::kSum) return s;
    else return round_free<T, W>(s, flush, away);
  }
}

// lanes_at for kTame rows (see quant_values_lanes).
template <int W, class T, Src S, bool kTame>
__attribute__((always_inline)) inline typename Vec<W>::f values_at(const T* x, const T* y,
                                                                  int64_t j, bool flush,
                                                                  bool away) {
  if constexpr (kTame && S == Src::kSumRounded)
    return round_tame<T, W>(load_lanes<W>(x + j) + load_lanes<W>(y + j), flush, away);
  else
    return lanes_at<W, T, S>(x, y, j, flush, away);
}

// The normalised rows' vectors (rms_normalise.isa.cpp, rms_bf16_even.isa.cpp):
// o_j = ((v_j * rstd) * g_j) + b_j from the values in registers, stored as T
// (and the values themselves when asked).
//
// With `stream`, the outputs' whole lines go past the caches (line_walk);
// kInstr: a NaN-free row rounds (x + y) and stores bfloat16 nearest even by
// the conversion instruction (bf16_even_bits).
template <int W, class T, Src S, bool kZ, bool kNoNan, bool kBias, bool kInstr = false>
__attribute__((always_inline)) inline void normalise_lanes(const T* x, const T* y, const float* g,
                                                           const float* b, float rstd,
                                                           int64_t len, bool flush, bool away,
                                                           bool stream, T* out, T* z) {
  using F = typename Vec<W>::f;
  const Narrowing mode{flush, away};
  const F r = F{} + rstd;
  auto scalar = [&](int64_t k) __attribute__((always_inline)) {
    const float v = value<T, S>(x, y, k, mode);
    const float o = ((v * rstd) * g[k]) + (kBias ? b[k] : 0.0f);
    if constexpr (kZ) z[k] = narrow<T>(v, mode);
    out[k] = narrow<T>(o, mode);
  };
  // Columns [at, at + W) as stored bits.
  auto lanes = [&](int64_t at, Stored<T, W>& ov, Stored<T, W>& zv) __attribute__((always_inline)) {
    F v;
    if constexpr (kInstr && S == Src::kSumRounded)
      v = float_of<W>(__builtin_convertvector(
                          bf16_even_bits<W, true>(load_lanes<W>(x + at) + load_lanes<W>(y + at)),
                          typename Lanes<W>::U)
                      << 16);
    else
      v = lanes_at<W, T, S>(x, y, at, flush, away);
    F o = (v * r) * load_lanes<W>(g + at);
    if constexpr (kBias) o = o + load_lanes<W>(b + at);
    else o = o + F{};
    if constexpr (kZ && kInstr) zv = bf16_even_bits<W, true>(v);
    else if constexpr (kZ) zv = stored_bits<T, W, kNoNan>(v, flush, away);
    if constexpr (kInstr) ov = bf16_even_bits<W, true>(o);
    else ov = stored_bits<T, W, kNoNan>(o, flush, away);
  };
  line_walk<T, W>(out, kZ ? z : nullptr, len, stream, scalar, lanes);
}

}  // namespace
}  // namespace ryx3::rms_rows
