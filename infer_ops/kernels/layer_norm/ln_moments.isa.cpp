// The layer-norm kernels' vector loops, built once per instruction set (see
// kernels/common/isa.h).
//
// The row sums: one row at a time, its columns across the lanes of a few
// accumulators, in the fixed order of fold_parts, so that every width (4, 8
// or 16 floats) gives the same bits. A NaN anywhere makes the sum NaN; which
// NaN is left free.
//
// The normalised rows: o_j = ((v_j - mean) * rstd) * g_j + b_j from the
// values in registers (first NaN operand winning where a row can meet two),
// stored as T (and the values themselves when asked), with streaming stores
// for outputs too large to stay cached.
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

// The sums of a row's values and of their squares in the kernels' fixed
// order (see fold_parts): lane l of accumulator a keeps part a * W + l.
// kFirstNan as for lanes_at.
template <int W, class T, Src S, bool kFirstNan = true>
__attribute__((always_inline)) inline void row_moments_lanes(const T* x, const T* y, int64_t n,
                                                             bool flush, bool away, float* s1,
                                                             float* s2) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  const Narrowing mode{flush, away};
  if (n < kParts) {
    // Shorter than the parts: in ascending order, as cheap for so few.
    float a = 0.0f, b = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
      const float e = value<T, S>(x, y, j, mode);
      const float q = e * e;
      a = add_nf(a, e);
      b = add_nf(b, q);
    }
    *s1 = a;
    *s2 = b;
    return;
  }
  F a1[kAcc], a2[kAcc];
  for (int a = 0; a < kAcc; ++a) a1[a] = a2[a] = F{};
  const int64_t body = n / kParts * kParts;
  for (int64_t j = 0; j < body; j += kParts) {
    for (int a = 0; a < kAcc; ++a) {
      const F v = lanes_at<W, T, S, kFirstNan>(x, y, j + a * W, flush, away);
      a1[a] = a1[a] + v;
      a2[a] = a2[a] + v * v;
    }
  }
  if (body < n) {
    // The last columns join the first parts; the other parts add zeros.
    alignas(64) float t[kParts] = {};
    for (int64_t j = body; j < n; ++j) t[j - body] = value<T, S>(x, y, j, mode);
    for (int a = 0; a < kAcc; ++a) {
      const F v = load_lanes<W>(t + a * W);
      a1[a] = a1[a] + v;
      a2[a] = a2[a] + v * v;
    }
  }
  alignas(64) float p[kParts];
  std::memcpy(p, a1, sizeof p);
  *s1 = fold_parts(p);
  std::memcpy(p, a2, sizeof p);
  *s2 = fold_parts(p);
}

// The sum sources are summed with plain additions first: a row whose x and
// y hold no NaN gets the same sums that way, and one that holds a NaN has a
// NaN sum either way and, with nan_bits, is summed again with the first-NaN
// rule, whose NaN the row's outputs carry. Sums rounded to bfloat16 need no
// second pass: the rounding makes every NaN sum 0x7FC0 whichever operand it
// came from, so both passes add the same values.
template <int W, class T, Src S>
__attribute__((always_inline)) inline void row_moments_as(const T* x, const T* y, int64_t n,
                                                          bool flush, bool away, bool nan_bits,
                                                          float* s1, float* s2) {
  constexpr bool kOneNan = std::is_same_v<T, bfloat16> && S != Src::kSum;
  if constexpr (S == Src::kX) {
    row_moments_lanes<W, T, S>(x, y, n, flush, away, s1, s2);
  } else if constexpr (kOneNan) {
    row_moments_lanes<W, T, S, false>(x, y, n, flush, away, s1, s2);
  } else {
    row_moments_lanes<W, T, S, false>(x, y, n, flush, away, s1, s2);
    if (nan_bits && (infer_ops::fp::is_nan(*s1) || infer_ops::fp::is_nan(*s2)))
      row_moments_lanes<W, T, S>(x, y, n, flush, away, s1, s2);
  }
}

#define INFER_LN_MOMENTS_CASE(T, S) \
  case kind_of<T, S>():             \
    return row_moments_as<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), n, \
                                   flush, away, nan_bits, s1, s2);
#define INFER_LN_MOMENTS_CASES(T)               \
  INFER_LN_MOMENTS_CASE(T, Src::kX)             \
  INFER_LN_MOMENTS_CASE(T, Src::kSum)           \
  INFER_LN_MOMENTS_CASE(T, Src::kSumRounded)    \
  INFER_LN_MOMENTS_CASE(T, Src::kSumFixed)

template <int W>
__attribute__((always_inline)) inline void row_moments_of(int kind, const void* x, const void* y,
                                                          int64_t n, bool flush, bool away,
                                                          bool nan_bits, float* s1, float* s2) {
  switch (kind) {
    INFER_LN_MOMENTS_CASES(float)
    INFER_LN_MOMENTS_CASES(float16)
    INFER_LN_MOMENTS_CASES(bfloat16)
    default:
      return;
  }
}
#undef INFER_LN_MOMENTS_CASES
#undef INFER_LN_MOMENTS_CASE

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
// sources give their bits in T in *h as well.
template <int W, class T, Src S>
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
    } else {
      const typename L::U u = narrow_bf16_lanes<W>(s, S == Src::kSumFixed || away);
      *h = __builtin_convertvector(u, typename L::H);
      return float_of<W>(u << 16);
    }
  }
}

// kNoNan: the row, its statistics and the weights are finite, so nothing it
// stores is NaN. With md.stream, the outputs' whole lines go past the caches
// (line_walk).
template <int W, class T, Src S, bool kZ, Rule R, bool kNoNan>
__attribute__((always_inline)) inline void normalise_lanes(const T* x, const T* y, const float* g,
                                                           const float* b, float mean, float rstd,
                                                           int64_t len, const Modes& md, T* out,
                                                           T* z) {
  using F = typename Vec<W>::f;
  // The modes in locals: the stores through out and z could otherwise be
  // taken to change them, and they were read again for every vector.
  const bool flush = md.f16_flush, away = md.bf16_away, z_away = md.z_away,
             out_away = md.out_away, stream = md.stream;
  const Narrowing mode{flush, away};
  const Narrowing zmode{flush, z_away}, omode{flush, out_away};
  const F mv = F{} + mean, rv = F{} + rstd;
  auto scalar = [&](int64_t k) __attribute__((always_inline)) {
    const float v = value<T, S>(x, y, k, mode);
    const float o = norm_value<R != kPlain>(v, mean, rstd, g[k], b[k]);
    if constexpr (kZ) z[k] = narrow<T>(v, zmode);
    out[k] = narrow<T>(o, omode);
  };
  // Columns [at, at + W) as stored bits.
  auto lanes = [&](int64_t at, Stored<T, W>& ov, Stored<T, W>& zv) __attribute__((always_inline)) {
    if constexpr (kNoNan) {
      typename Lanes<W>::H h;
      const F v = finite_lanes_at<W, T, S>(x, y, at, flush, away, &h);
      const F o = norm_lanes<W, R>(v, mv, rv, load_lanes<W>(g + at), load_lanes<W>(b + at));
      if constexpr (kZ && kRoundedBits<T, S>) zv = h;
      else if constexpr (kZ) zv = stored_bits<T, W, true>(v, flush, z_away);
      ov = stored_bits<T, W, true>(o, flush, out_away);
    } else {
      const F v = lanes_at<W, T, S>(x, y, at, flush, away);
      const F o = norm_lanes<W, R>(v, mv, rv, load_lanes<W>(g + at), load_lanes<W>(b + at));
      if constexpr (kZ) zv = stored_bits<T, W, false>(v, flush, z_away);
      ov = stored_bits<T, W, false>(o, flush, out_away);
    }
  };
  line_walk<T, W>(out, kZ ? z : nullptr, len, stream, scalar, lanes);
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void normalise_as(const void* x, const void* y,
                                                        const float* g, const float* b, float mean,
                                                        float rstd, int64_t len, const Modes& md,
                                                        void* out, void* z) {
  const T* xt = static_cast<const T*>(x);
  const T* yt = static_cast<const T*>(y);
  T* ot = static_cast<T*>(out);
  T* zt = static_cast<T*>(z);
  const bool nan_mean = md.nan_first && infer_ops::fp::is_nan(mean);
  if (md.finite) {
    if (z != nullptr)
      normalise_lanes<W, T, S, true, kPlain, true>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
    else
      normalise_lanes<W, T, S, false, kPlain, true>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
  } else if (z != nullptr) {
    if (nan_mean)
      normalise_lanes<W, T, S, true, kNanMean, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
    else if (md.nan_first)
      normalise_lanes<W, T, S, true, kNanFirst, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
    else
      normalise_lanes<W, T, S, true, kPlain, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
  } else {
    if (nan_mean)
      normalise_lanes<W, T, S, false, kNanMean, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
    else if (md.nan_first)
      normalise_lanes<W, T, S, false, kNanFirst, false>(xt, yt, g, b, mean, rstd, len, md, ot,
                                                        zt);
    else
      normalise_lanes<W, T, S, false, kPlain, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
  }
}

#define INFER_LN_NORMALISE_CASE(T, S) \
  case kind_of<T, S>():               \
    return normalise_as<W, T, S>(x, y, g, b, mean, rstd, len, md, out, z);
#define INFER_LN_NORMALISE_CASES(T)            \
  INFER_LN_NORMALISE_CASE(T, Src::kX)          \
  INFER_LN_NORMALISE_CASE(T, Src::kSum)        \
  INFER_LN_NORMALISE_CASE(T, Src::kSumRounded) \
  INFER_LN_NORMALISE_CASE(T, Src::kSumFixed)

template <int W>
__attribute__((always_inline)) inline void normalise_of(int kind, const void* x, const void* y,
                                                        const float* g, const float* b, float mean,
                                                        float rstd, int64_t len, const Modes& md,
                                                        void* out, void* z) {
  switch (kind) {
    INFER_LN_NORMALISE_CASES(float)
    INFER_LN_NORMALISE_CASES(float16)
    INFER_LN_NORMALISE_CASES(bfloat16)
    default:
      return;
  }
}
#undef INFER_LN_NORMALISE_CASES
#undef INFER_LN_NORMALISE_CASE

// The int8 forms' values to code, one vector at a time: the values v (z :=
// v when kZ), o = ((v - mean) * rstd) * g + b, rounded to T when kRound;
// t := o. kFinite: the row's statistics are finite, so x + y needs no
// first-NaN rule (see finite_lanes_at); kTame: the row is tame (Modes), so no
// value is NaN at any step and the roundings skip their NaN rule.
//
// The largest |o| by bit pattern goes into *raw with a NaN counted as itself
// (one maximum per vector); only a chunk in which that finds a NaN is looked
// at again for its largest |o| with NaN counted as 0, which is then folded
// into `top` (otherwise its raw maximum is).
template <int W, class T, Src S, Rule R, bool kRound, bool kZ, bool kFinite, bool kTame>
__attribute__((always_inline)) inline uint32_t quant_values_lanes(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, T* z, float* t, uint32_t top, uint32_t* raw) {
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  // The modes in locals, as in normalise_lanes: the stores through t and z
  // could otherwise be taken to change them.
  const bool flush = md.f16_flush, away = md.bf16_away, z_away = md.z_away, stream = md.stream;
  const Narrowing mode{flush, away}, zmode{flush, z_away};
  const F mv = F{} + mean, rv = F{} + rstd;
  U most_raw = U{};
  uint32_t chunk_raw = 0;
  auto scalar = [&](int64_t k) __attribute__((always_inline)) {
    const float v = value<T, S>(x, y, k, mode);
    if constexpr (kZ) z[k] = narrow<T>(v, zmode);
    float o = norm_value<R != kPlain>(v, mean, rstd, g[k], b[k]);
    if constexpr (kRound) o = widen(narrow<T>(o, mode));
    t[k] = o;
    const uint32_t a = infer_ops::fp::bits(o) & 0x7FFFFFFFu;
    chunk_raw = chunk_raw > a ? chunk_raw : a;
  };
  // Columns [at, at + W): t and the maximum; z's bits into zv.
  auto lanes = [&](int64_t at, Stored<T, W>&, Stored<T, W>& zv) __attribute__((always_inline)) {
    F v;
    if constexpr (kFinite) {
      // As in normalise_lanes: the rounded sources' bits in T are z's.
      [[maybe_unused]] typename L::H h;
      if constexpr (kTame && S == Src::kSumRounded && std::is_same_v<T, bfloat16>) {
        v = round_tame<T, W>(load_lanes<W>(x + at) + load_lanes<W>(y + at), flush, away);
        h = __builtin_convertvector(bits_of<W>(v) >> 16, typename L::H);
      } else {
        v = finite_lanes_at<W, T, S>(x, y, at, flush, away, &h);
      }
      if constexpr (kZ && kRoundedBits<T, S>) zv = h;
      else if constexpr (kZ) zv = stored_bits<T, W, true>(v, flush, z_away);
    } else {
      v = lanes_at<W, T, S>(x, y, at, flush, away);
      if constexpr (kZ) zv = stored_bits<T, W, false>(v, flush, z_away);
    }
    const F gv = load_lanes<W>(g + at), bv = load_lanes<W>(b + at);
    F o = norm_lanes<W, R>(v, mv, rv, gv, bv);
    if constexpr (kRound && kTame) o = round_tame<T, W>(o, flush, away);
    else if constexpr (kRound) o = round_free<T, W>(o, flush, away);
    std::memcpy(t + at, &o, sizeof o);
    most_raw = max_bits<W>(most_raw, bits_of<W>(o) & 0x7FFFFFFFu);
  };
  // z's whole lines go past the caches with md.stream (line_walk).
  line_walk<T, W>(nullptr, kZ ? z : nullptr, len, stream, scalar, lanes);
  return fold_chunk_max<W>(most_raw, chunk_raw, t, len, top, raw);
}

// The loop of the row's rule, rounding and z (kFinite and kTame follow from
// the modes).
template <int W, class T, Src S, Rule R, bool kFinite>
__attribute__((always_inline)) inline uint32_t quant_values_form(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, bool round, T* z, float* t, uint32_t top, uint32_t* raw) {
  // Rounding a float row to float changes nothing, and only bfloat16's
  // rounding gains from a tame row: one loop serves either choice there.
  constexpr bool kR = !std::is_same_v<T, float>;
  constexpr bool kB = kFinite && std::is_same_v<T, bfloat16>;
#define INFER_LN_QUANT_FORM(RD, ZD, TM)                                                      \
  return quant_values_lanes<W, T, S, R, RD, ZD, kFinite, TM>(x, y, g, b, mean, rstd, len, md, \
                                                             z, t, top, raw)
  if (kB && md.tame) {
    if (round) {
      if (z != nullptr) INFER_LN_QUANT_FORM(kR, true, kB);
      INFER_LN_QUANT_FORM(kR, false, kB);
    }
    if (z != nullptr) INFER_LN_QUANT_FORM(false, true, kB);
    INFER_LN_QUANT_FORM(false, false, kB);
  }
  if (kR && round) {
    if (z != nullptr) INFER_LN_QUANT_FORM(kR, true, false);
    INFER_LN_QUANT_FORM(kR, false, false);
  }
  if (z != nullptr) INFER_LN_QUANT_FORM(false, true, false);
  INFER_LN_QUANT_FORM(false, false, false);
#undef INFER_LN_QUANT_FORM
}

#define INFER_LN_QUANT_CASE(T, S)                                                          \
  case kind_of<T, S>():                                                                    \
    return quant_values_rule<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), \
                                      g, b, mean, rstd, len, md, round,                  \
                                      static_cast<T*>(z), t, top, raw);
template <int W, class T, Src S>
__attribute__((always_inline)) inline uint32_t quant_values_rule(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, bool round, T* z, float* t, uint32_t top, uint32_t* raw) {
  if (md.nan_first && infer_ops::fp::is_nan(mean))
    return quant_values_form<W, T, S, kNanMean, false>(x, y, g, b, mean, rstd, len, md, round, z,
                                                       t, top, raw);
  if (md.nan_first)
    return quant_values_form<W, T, S, kNanFirst, false>(x, y, g, b, mean, rstd, len, md, round,
                                                        z, t, top, raw);
  if (md.finite)
    return quant_values_form<W, T, S, kPlain, true>(x, y, g, b, mean, rstd, len, md, round, z, t,
                                                    top, raw);
  return quant_values_form<W, T, S, kPlain, false>(x, y, g, b, mean, rstd, len, md, round, z, t,
                                                   top, raw);
}

// (No int8 form takes the sums by the fixed rounding.)
#define INFER_LN_QUANT_CASES(T)            \
  INFER_LN_QUANT_CASE(T, Src::kX)          \
  INFER_LN_QUANT_CASE(T, Src::kSum)        \
  INFER_LN_QUANT_CASE(T, Src::kSumRounded)

template <int W>
__attribute__((always_inline)) inline uint32_t quant_values_of(
    int kind, const void* x, const void* y, const float* g, const float* b, float mean,
    float rstd, int64_t len, const Modes& md, bool round, void* z, float* t, uint32_t top,
    uint32_t* raw) {
  switch (kind) {
    INFER_LN_QUANT_CASES(float)
    INFER_LN_QUANT_CASES(float16)
    INFER_LN_QUANT_CASES(bfloat16)
    default:
      return top;
  }
}
#undef INFER_LN_QUANT_CASES
#undef INFER_LN_QUANT_CASE

// round(t / d) with halves away from zero (adding the float just below one
// half with the quotient's sign and truncating does that exactly), within
// [-128, 127]; a NaN quotient codes -128.
// codes_over_lanes for values that are all finite (so is d): the quotients
// lie within float rounding of +-127, so no bound is needed, and t / d comes
// from the reciprocal of d and one fused correction step, which gives the
// correctly rounded quotient, the division's bits, at the cost of two
// multiply-adds instead of a division.
template <int W>
__attribute__((always_inline)) inline bool codes_over_finite(const float* t, int64_t len, float d,
                                                            int8_t* out) {
#if defined(__FMA__)
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using I = typename L::I;
  const F dv = F{} + d;
  const F rec = F{} + 1.0f / d;
  int64_t j = 0;
  for (; j + W <= len; j += W) {
    const F tv = load_lanes<W>(t + j);
    F q;
    if constexpr (W == 16) {
#if defined(__AVX512F__)
      const __m512 q0 = _mm512_mul_ps((__m512)tv, (__m512)rec);
      const __m512 e = _mm512_fnmadd_ps(q0, (__m512)dv, (__m512)tv);
      q = (F)_mm512_fmadd_ps(e, (__m512)rec, q0);
#endif
    } else {
      const __m256 q0 = _mm256_mul_ps((__m256)tv, (__m256)rec);
      const __m256 e = _mm256_fnmadd_ps(q0, (__m256)dv, (__m256)tv);
      q = (F)_mm256_fmadd_ps(e, (__m256)rec, q0);
    }
    const U qb = bits_of<W>(q);
    const F r = q + float_of<W>((qb & 0x80000000u) | 0x3EFFFFFFu);
    store_codes<W>(out + j, __builtin_convertvector(r, I));
  }
  for (; j < len; ++j) {
    const float q = t[j] / d;
    out[j] = int8_t(int32_t(q + std::copysign(0x1.fffffep-2f, q)));
  }
  return true;
#else
  (void)t, (void)len, (void)d, (void)out;
  return false;
#endif
}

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

void normalise_chunk(int kind, const void* x, const void* y, const float* g, const float* b,
                     float mean, float rstd, int64_t len, const Modes& modes, void* out,
                     void* z) {
  normalise_of<kLanes>(kind, x, y, g, b, mean, rstd, len, modes, out, z);
}

void row_moments(int kind, const void* x, const void* y, int64_t n, bool f16_flush,
                 bool bf16_away, bool nan_bits, float* s1, float* s2) {
  row_moments_of<kLanes>(kind, x, y, n, f16_flush, bf16_away, nan_bits, s1, s2);
}

uint32_t quant_values(int kind, const void* x, const void* y, const float* g, const float* b,
                      float mean, float rstd, int64_t len, const Modes& modes, bool round,
                      void* z, float* t, uint32_t top, uint32_t* raw) {
  return quant_values_of<kLanes>(kind, x, y, g, b, mean, rstd, len, modes, round, z, t, top,
                                 raw);
}

void codes_over(const float* t, int64_t len, float d, bool finite, int8_t* out) {
  if (finite && kLanes >= 8 && codes_over_finite<kLanes>(t, len, d, out)) return;
  codes_over_lanes<kLanes>(t, len, d, out);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::ln_rows
