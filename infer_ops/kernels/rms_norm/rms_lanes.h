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

}  // namespace
}  // namespace ryx3::rms_rows
