// The layer-norm int8 forms' value loops: the normalised values to code with
// their largest magnitude. Each element type and source has its copy built,
// once per instruction set (see kernels/common/isa.h), by a source of its own
// (ln_quant_<type>_<source>.isa.cpp); the codes of a row from those values
// are in ln_codes.isa.cpp.
#pragma once

#include "kernels/layer_norm/ln_lanes.h"

namespace ryx3::ln_rows {
namespace {

// fold_chunk_max for values to code held as float16 bits (kHalves below):
// most_half holds the lane-wise bits of the halves' magnitudes, chunk_raw
// the float bits of the columns made one at a time. A half's magnitude bits
// order as its value's, so the widened maximum is the floats' one.
template <int W>
__attribute__((always_inline)) inline uint32_t fold_half_max(typename Lanes<W>::H most_half,
                                                            uint32_t chunk_raw,
                                                            const uint16_t* th, int64_t len,
                                                            uint32_t top, uint32_t* raw) {
  auto widened = [](uint16_t h) {
    return infer_ops::fp::bits(widen(float16(h, float16::from_bits())));
  };
  uint16_t most = 0;
  for (int l = 0; l < W; ++l) most = most > most_half[l] ? most : most_half[l];
  const uint32_t m = widened(most);
  chunk_raw = chunk_raw > m ? chunk_raw : m;
  *raw = *raw > chunk_raw ? *raw : chunk_raw;
  if (chunk_raw <= 0x7F800000u) return top > chunk_raw ? top : chunk_raw;
  // A NaN among them: the largest again with NaN counted as 0.
  most = 0;
  for (int64_t k = 0; k < len; ++k) {
    const uint16_t a = th[k] & 0x7FFFu;
    const uint16_t counted = a > 0x7C00u ? 0 : a;
    most = most > counted ? most : counted;
  }
  const uint32_t c = widened(most);
  return top > c ? top : c;
}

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
//
// kAhead: each vector takes a step of *ahead. Without kCodes only z is
// made (t and the maximum are left alone).
//
// kFlush: md.f16_flush (fixed per process), so that the float16 loops hold
// their flush steps or none rather than a test per vector. Each form is its
// own function: inlined into one body with all the others, the loop kept
// its pointers on the stack and reloaded two of them per vector. kFlushO:
// the flush of o's rounding, which Modes::defer_flush leaves to the row.
template <int W, class T, Src S, Rule R, bool kRound, bool kZ, bool kFinite, bool kTame,
          bool kAhead, bool kFlush, bool kFlushO, bool kCodes = true, bool kHalves = false>
__attribute__((noinline)) uint32_t quant_values_lanes(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {
  // kHalves: t holds the float16 rows' rounded values as their halves' bits
  // (Modes::halves), the largest magnitude taken from those bits.
  static_assert(!kHalves || (std::is_same_v<T, float16> && kRound && kCodes));
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using H = typename L::H;
  [[maybe_unused]] uint16_t* const th = reinterpret_cast<uint16_t*>(t);
  H most_half = H{};
  // The modes in locals, as in normalise_lanes: the stores through t and z
  // could otherwise be taken to change them.
  constexpr bool flush = kFlush;
  const bool away = md.bf16_away, z_away = md.z_away, stream = md.stream;
  const Narrowing mode{flush, away}, zmode{flush, z_away}, omode{kFlushO, away};
  const F mv = F{} + mean, rv = F{} + rstd;
  U most_raw = U{};
  uint32_t chunk_raw = 0;
  SumsAlong<kAhead, W, T, S> sums(ahead);
  auto scalar = [&](int64_t k) __attribute__((always_inline)) {
    const float v = value<T, S>(x, y, k, mode);
    if constexpr (kZ) z[k] = narrow<T>(v, zmode);
    if constexpr (!kCodes) return;
    float o = norm_value<R != kPlain>(v, mean, rstd, g[k], b[k]);
    if constexpr (kHalves) {
      const uint16_t h = narrow<T>(o, omode).x;
      th[k] = h;
      o = widen(float16(h, float16::from_bits()));
    } else if constexpr (kRound) {
      o = widen(narrow<T>(o, omode));
    }
    if constexpr (!kHalves) t[k] = o;
    const uint32_t a = infer_ops::fp::bits(o) & 0x7FFFFFFFu;
    chunk_raw = chunk_raw > a ? chunk_raw : a;
  };
  // Columns [at, at + W): t and the maximum; z's bits into zv.
  auto lanes = [&](int64_t at, Stored<T, W>&, Stored<T, W>& zv) __attribute__((always_inline)) {
    sums.step(flush, away);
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
    } else if constexpr (kZ && !kCodes && S == Src::kSumRounded && !std::is_same_v<T, float>) {
      // z alone: the rounded sum's own bits, NaN as a store writes it. (The
      // rounded value widened and narrowed again for the store gives them
      // back, two conversions more.)
      const F s = add_first_nan<W>(load_lanes<W>(x + at), load_lanes<W>(y + at));
      if constexpr (std::is_same_v<T, float16> && kHalfInstruction<W>)
        zv = fix_half_lanes<W>(half_instr_bits<W>(s, flush), false);
      else if constexpr (std::is_same_v<T, float16>)
        zv = __builtin_convertvector(narrow_half_lanes<W>(s, flush), typename L::H);
      else
        zv = __builtin_convertvector(narrow_bf16_lanes<W>(s, away), typename L::H);
      return;
    } else {
      v = lanes_at<W, T, S>(x, y, at, flush, away);
      if constexpr (kZ) zv = stored_bits<T, W, false>(v, flush, z_away);
    }
    if constexpr (!kCodes) return;
    const F gv = load_lanes<W>(g + at), bv = load_lanes<W>(b + at);
    F o = norm_lanes<W, R>(v, mv, rv, gv, bv);
    if constexpr (kHalves) {
      // The half itself, its magnitude's bits ordered as the float's.
      H h;
      if constexpr (kHalfInstruction<W>) h = half_instr_bits<W>(o, kFlushO);
      else h = __builtin_convertvector(narrow_half_lanes<W>(o, kFlushO), H);
      std::memcpy(th + at, &h, sizeof h);
      const H a = h & 0x7FFFu;
      most_half = most_half > a ? most_half : a;
      return;
    }
    if constexpr (kRound && kTame) o = round_tame<T, W>(o, kFlushO, away);
    else if constexpr (kRound) o = round_free<T, W>(o, kFlushO, away);
    std::memcpy(t + at, &o, sizeof o);
    most_raw = max_bits<W>(most_raw, bits_of<W>(o) & 0x7FFFFFFFu);
  };
  // z's whole lines go past the caches with md.stream (line_walk).
  line_walk<T, W>(nullptr, kZ ? z : nullptr, len, stream, scalar, lanes);
  sums.save(ahead);
  if constexpr (!kCodes) return top;
  if constexpr (kHalves) return fold_half_max<W>(most_half, chunk_raw, th, len, top, raw);
  return fold_chunk_max<W>(most_raw, chunk_raw, t, len, top, raw);
}

// quant_values_lanes of the process's float16 flush mode (only float16
// flushes: one loop serves the other types).
template <int W, class T, Src S, Rule R, bool kRound, bool kZ, bool kFinite, bool kTame,
          bool kAhead, bool kCodes = true>
__attribute__((always_inline)) inline uint32_t quant_values_flush(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {
  constexpr bool kH = std::is_same_v<T, float16>;
  if constexpr (kH && kRound && kCodes && (S == Src::kX || S == Src::kSumRounded)) {
    // (Tiny halves are left to the row, as with defer_flush; x's values are
    // not rounded, so their loop needs no flush of its own.)
    if (md.halves) {
      if (S == Src::kSumRounded && md.f16_flush)
        return quant_values_lanes<W, T, S, R, kRound, kZ, kFinite, kTame, kAhead, true, false,
                                  true, true>(x, y, g, b, mean, rstd, len, md, z, t, top, raw,
                                              ahead);
      return quant_values_lanes<W, T, S, R, kRound, kZ, kFinite, kTame, kAhead, false, false,
                                true, true>(x, y, g, b, mean, rstd, len, md, z, t, top, raw,
                                            ahead);
    }
  }
  if (kH && md.f16_flush) {
    if constexpr (kH && kRound && kCodes) {
      if (md.defer_flush)
        return quant_values_lanes<W, T, S, R, kRound, kZ, kFinite, kTame, kAhead, true, false>(
            x, y, g, b, mean, rstd, len, md, z, t, top, raw, ahead);
    }
    return quant_values_lanes<W, T, S, R, kRound, kZ, kFinite, kTame, kAhead, kH, kH, kCodes>(
        x, y, g, b, mean, rstd, len, md, z, t, top, raw, ahead);
  }
  return quant_values_lanes<W, T, S, R, kRound, kZ, kFinite, kTame, kAhead, false, false, kCodes>(
      x, y, g, b, mean, rstd, len, md, z, t, top, raw, ahead);
}

// The loop of the row's rule, rounding and z (kFinite and kTame follow from
// the modes; kAhead as for quant_values_lanes).
template <int W, class T, Src S, Rule R, bool kFinite, bool kAhead>
__attribute__((always_inline)) inline uint32_t quant_values_form(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, bool round, T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {
  // Rounding a float row to float changes nothing, and only bfloat16's
  // rounding gains from a tame row: one loop serves either choice there.
  constexpr bool kR = !std::is_same_v<T, float>;
  constexpr bool kB = kFinite && std::is_same_v<T, bfloat16>;
#define INFER_LN_QUANT_FORM(RD, ZD, TM)                                                      \
  return quant_values_flush<W, T, S, R, RD, ZD, kFinite, TM, kAhead>(                   \
      x, y, g, b, mean, rstd, len, md, z, t, top, raw, ahead)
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

template <int W, class T, Src S, bool kAhead>
__attribute__((always_inline)) inline uint32_t quant_values_along(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, bool round, T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {
  // z alone (t null): its loop reads the row as every NaN-mean loop does.
  if (t == nullptr)
    return quant_values_flush<W, T, S, kNanMean, false, true, false, false, kAhead, false>(
        x, y, g, b, mean, rstd, len, md, z, t, top, raw, ahead);
  if (md.nan_first && infer_ops::fp::is_nan(mean))
    return quant_values_form<W, T, S, kNanMean, false, kAhead>(x, y, g, b, mean, rstd, len, md,
                                                               round, z, t, top, raw, ahead);
  if (md.nan_first)
    return quant_values_form<W, T, S, kNanFirst, false, kAhead>(x, y, g, b, mean, rstd, len, md,
                                                                round, z, t, top, raw, ahead);
  if (md.finite)
    return quant_values_form<W, T, S, kPlain, true, kAhead>(x, y, g, b, mean, rstd, len, md,
                                                            round, z, t, top, raw, ahead);
  return quant_values_form<W, T, S, kPlain, false, kAhead>(x, y, g, b, mean, rstd, len, md, round,
                                                           z, t, top, raw, ahead);
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline uint32_t quant_values_rule(
    const T* x, const T* y, const float* g, const float* b, float mean, float rstd, int64_t len,
    const Modes& md, bool round, T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {
  if (ahead != nullptr)
    return quant_values_along<W, T, S, true>(x, y, g, b, mean, rstd, len, md, round, z, t, top,
                                             raw, ahead);
  return quant_values_along<W, T, S, false>(x, y, g, b, mean, rstd, len, md, round, z, t, top,
                                            raw, nullptr);
}

}  // namespace

}  // namespace ryx3::ln_rows

// The entry of one element type and source (see quant_values in ln_rows.h).
#define INFER_LN_QUANT_VALUES(T, S)                                                           \
  namespace ryx3::ln_rows::INFER_KERNEL_ISA {                                                 \
  uint32_t quant_values(SrcTag<S>, const T* x, const T* y, const float* g, const float* b,    \
                        float mean, float rstd, int64_t len, const Modes& modes, bool round,  \
                        T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {          \
    return quant_values_rule<kLanes, T, S>(x, y, g, b, mean, rstd, len, modes, round, z, t,   \
                                           top, raw, ahead);                                  \
  }                                                                                           \
  }
