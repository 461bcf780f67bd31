// Stores of rows that hold no NaN: the framework's conversions to the
// 2-byte types differ from the processor's own only in the NaN they give
// (lane_convert.h rewrites it), so a row known to be free of NaN takes the
// conversion instruction as it is. For the *.isa.cpp sources (see isa.h),
// after lane_convert.h.
//
// Internal linkage on purpose, as in lane_transpose.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "kernels/common/lane_convert.h"

namespace ryx3 {
namespace {

// W elements of T at p from floats none of which is NaN: T(f) by the modes
// given.
template <class T, int W>
__attribute__((always_inline)) inline void store_no_nan(T* p, typename Lanes<W>::F f,
                                                       bool f16_flush, bool bf16_away) {
  using L = Lanes<W>;
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(p, &f, sizeof f);
  } else if constexpr (std::is_same_v<T, float16> && kHalfInstruction<W>) {
    const typename L::H h = half_instr_bits<W>(f, f16_flush);
    std::memcpy(p, &h, sizeof h);
  } else if constexpr (std::is_same_v<T, bfloat16>) {
    const typename L::U w = bits_of<W>(f);
    const typename L::U r =
        (w + (bf16_away ? typename L::U{} + 0x8000u : 0x7FFFu + ((w >> 16) & 1u))) >> 16;
    const typename L::H h = __builtin_convertvector(r, typename L::H);
    std::memcpy(p, &h, sizeof h);
  } else {
    store_lanes<T, W>(p, f, f16_flush, bf16_away, false);
  }
}

}  // namespace
}  // namespace ryx3
