// The layer-norm kernels' shared vector steps: the first-NaN operations, a
// vector of a row's values (x, or x + y as the source rounds it), and one
// vector of normalised values. Included only by the kernels' *.isa.cpp
// sources, each built once per instruction set: the steps stay in an
// unnamed namespace so that every copy keeps its own.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kernels/layer_norm/ln_rows.h"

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

// The cases of a switch over kind_of<T, S>(): CASE(T, S) for every element
// type and source.
#define INFER_LN_EVERY_KIND(CASE)                                                       \
  CASE(float, Src::kX) CASE(float, Src::kSum) CASE(float, Src::kSumRounded)             \
  CASE(float, Src::kSumFixed) CASE(float16, Src::kX) CASE(float16, Src::kSum)           \
  CASE(float16, Src::kSumRounded) CASE(float16, Src::kSumFixed) CASE(bfloat16, Src::kX) \
  CASE(bfloat16, Src::kSum) CASE(bfloat16, Src::kSumRounded) CASE(bfloat16, Src::kSumFixed)

namespace ryx3::ln_rows {
namespace {

// r, the result of an operation on a and b, or a's NaN (quieted) when a is
// NaN, else b's when b is: nan_first per lane.
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f first_nan(typename Vec<W>::f a,
                                                                   typename Vec<W>::f b,
                                                                   typename Vec<W>::f r) {
  using L = Lanes<W>;
  const typename L::U ab = bits_of<W>(a), bb = bits_of<W>(b);
  typename L::U o = bits_of<W>(r);
  o = pick<W>((bb & 0x7FFFFFFFu) > 0x7F800000u, bb | 0x00400000u, o);
  o = pick<W>((ab & 0x7FFFFFFFu) > 0x7F800000u, ab | 0x00400000u, o);
  return float_of<W>(o);
}
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f add_first_nan(typename Vec<W>::f a,
                                                                       typename Vec<W>::f b) {
  return first_nan<W>(a, b, a + b);
}
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f mul_first_nan(typename Vec<W>::f a,
                                                                       typename Vec<W>::f b) {
  return first_nan<W>(a, b, a * b);
}

// Values that are not stored as they are take round_free (lane_convert.h): every store
// rewrites a NaN to the framework's own (store_lanes), the codes and the
// maximum look at a NaN's sign at most, which the conversion instruction
// keeps, and only NaN-ness reaches the sums; so the instruction's own NaN
// may pass where round_lanes rewrites it.

// The values of columns [j, j + W) of a row, as value() gives them.
// Without kFirstNan, x + y is a plain addition: the same for operands that
// are not NaN.
template <int W, class T, Src S, bool kFirstNan = true>
__attribute__((always_inline)) inline typename Vec<W>::f lanes_at(const T* x, const T* y, int64_t j,
                                                                 bool flush, bool away) {
  if constexpr (S == Src::kX) {
    return load_lanes<W>(x + j);
  } else {
    const typename Vec<W>::f xv = load_lanes<W>(x + j), yv = load_lanes<W>(y + j);
    const typename Vec<W>::f s = kFirstNan ? add_first_nan<W>(xv, yv) : xv + yv;
    if constexpr (S == Src::kSum) return s;
    else if constexpr (S == Src::kSumRounded) return round_free<T, W>(s, flush, away);
    else return round_lanes<T, W>(s, flush, true);
  }
}

// How a vector of normalised values is computed: plainly (no step can meet
// two NaN operands), with the first NaN operand winning each step, or for a
// row whose mean is NaN. There every step's first operand is already NaN, so
// each value is v's NaN where v is NaN and the mean's elsewhere, quieted.
enum Rule { kPlain, kNanFirst, kNanMean };

template <int W, Rule R>
__attribute__((always_inline)) inline typename Vec<W>::f norm_lanes(
    typename Vec<W>::f v, typename Vec<W>::f mv, typename Vec<W>::f rv, typename Vec<W>::f gv,
    typename Vec<W>::f bv) {
  using L = Lanes<W>;
  if constexpr (R == kNanMean) {
    const typename L::U vb = bits_of<W>(v);
    return float_of<W>(pick<W>((vb & 0x7FFFFFFFu) > 0x7F800000u, vb, bits_of<W>(mv)) |
                       0x00400000u);
  } else if constexpr (R == kNanFirst) {
    return add_first_nan<W>(mul_first_nan<W>(mul_first_nan<W>(v - mv, rv), gv), bv);
  } else {
    return ((v - mv) * rv) * gv + bv;
  }
}

// The 2-byte sums rounded to T whose bits a NaN-free row stores as z as
// they are: z is the rounded value itself (the fixed rounding's z takes the
// fixed rounding as well).
template <class T, Src S>
constexpr bool kRoundedBits =
    !std::is_same_v<T, float> && (S == Src::kSumRounded || S == Src::kSumFixed);

// lanes_at for a row with finite statistics, whose x and y then hold no NaN
// and no infinity (either would make the sum of the values, and so the
// mean, NaN or infinite): x + y needs no first-NaN rule, and the rounded
// sources give their bits in T in *h as well. kInstr: x + y rounded to
// bfloat16 nearest even takes the conversion instruction (bf16_even_bits).
template <int W, class T, Src S, bool kInstr = false>
__attribute__((always_inline)) inline typename Vec<W>::f finite_lanes_at(
    const T* x, const T* y, int64_t j, bool flush, bool away,
    [[maybe_unused]] typename Lanes<W>::H* h) {
  using L = Lanes<W>;
  if constexpr (S == Src::kX) {
    return load_lanes<W>(x + j);
  } else {
    const typename L::F s = load_lanes<W>(x + j) + load_lanes<W>(y + j);
    if constexpr (S == Src::kSum || std::is_same_v<T, float>) {
      return s;
    } else if constexpr (std::is_same_v<T, float16> && kHalfInstruction<W>) {
      *h = half_instr_bits<W>(s, flush);
      return widen_half_h<W>(*h);
    } else if constexpr (std::is_same_v<T, float16>) {
      const typename L::U u = narrow_half_lanes<W>(s, flush);
      *h = __builtin_convertvector(u, typename L::H);
      return widen_half_lanes<W>(u);
    } else if constexpr (kInstr && S == Src::kSumRounded) {
      *h = bf16_even_bits<W, true>(s);
      return float_of<W>(__builtin_convertvector(*h, typename L::U) << 16);
    } else {
      const typename L::U u = narrow_bf16_lanes<W>(s, S == Src::kSumFixed || away);
      *h = __builtin_convertvector(u, typename L::H);
      return float_of<W>(u << 16);
    }
  }
}

// The sums of a row a vector at a time (see Ahead): its parts in registers,
// q[0] the group the next step adds to.
template <int W, class T, Src S>
struct PartSums {
  using F = typename Vec<W>::f;
  static constexpr int kAcc = kParts / W;
  const T* x;
  const T* y;
  int64_t steps;
  F q1[kAcc], q2[kAcc];

  __attribute__((always_inline)) explicit PartSums(const Ahead* a)
      : x(static_cast<const T*>(a->x)), y(static_cast<const T*>(a->y)), steps(a->steps) {
    const int front = int(steps % kAcc);
    for (int k = 0; k < kAcc; ++k) {
      const int g = (front + k) % kAcc;
      std::memcpy(&q1[k], a->p1 + g * W, sizeof(F));
      std::memcpy(&q2[k], a->p2 + g * W, sizeof(F));
    }
  }
  __attribute__((always_inline)) void save(Ahead* a) const {
    a->steps = steps;
    const int front = int(steps % kAcc);
    for (int k = 0; k < kAcc; ++k) {
      const int g = (front + k) % kAcc;
      std::memcpy(a->p1 + g * W, &q1[k], sizeof(F));
      std::memcpy(a->p2 + g * W, &q2[k], sizeof(F));
    }
  }
  // The next W columns. The parts rotate, so that unrolled loops keep them
  // in place.
  __attribute__((always_inline)) void step(bool flush, bool away) {
    F t1, t2;
#if defined(__AVX512BW__) && defined(__AVX512VL__)
    if constexpr (W == 16 && std::is_same_v<T, float16> && S == Src::kSumRounded) {
      if (flush) {
        // A sum that rounds to a zero or subnormal half flushes to a signed
        // zero, whose addition leaves a part as it is: the parts start at
        // +0 and are never -0 (x + -x is +0, and no square is negative).
        // So such lanes skip the additions rather than flush the half.
        const typename Lanes<W>::H h = half_instr_bits<W>(
            load_lanes<W>(x + steps * W) + load_lanes<W>(y + steps * W), false);
        const F v = widen_half_h<W>(h);
        __m256i hv;
        std::memcpy(&hv, &h, sizeof hv);
        const __mmask16 keep = _mm256_test_epi16_mask(hv, _mm256_set1_epi16(0x7C00));
        t1 = (F)_mm512_mask_add_ps((__m512)q1[0], keep, (__m512)q1[0], (__m512)v);
        t2 = (F)_mm512_mask_add_ps((__m512)q2[0], keep, (__m512)q2[0], (__m512)(v * v));
        rotate(t1, t2);
        return;
      }
    }
#endif
    const F v = lanes_at<W, T, S, false>(x, y, steps * W, flush, away);
    t1 = q1[0] + v;
    t2 = q2[0] + v * v;
    rotate(t1, t2);
  }
  __attribute__((always_inline)) void rotate(F t1, F t2) {
    for (int k = 0; k + 1 < kAcc; ++k) {
      q1[k] = q1[k + 1];
      q2[k] = q2[k + 1];
    }
    q1[kAcc - 1] = t1;
    q2[kAcc - 1] = t2;
    ++steps;
  }
};

// No sums along (the loops' kAhead = false).
struct NoSums {
  explicit NoSums(const Ahead*) {}
  void step(bool, bool) {}
  void save(Ahead*) const {}
};
template <bool kAhead, int W, class T, Src S>
using SumsAlong = std::conditional_t<kAhead, PartSums<W, T, S>, NoSums>;

}  // namespace
}  // namespace ryx3::ln_rows
