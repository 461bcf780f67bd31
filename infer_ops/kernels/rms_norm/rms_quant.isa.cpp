// The RMS int8 forms' vector loops, built once per instruction set (see
// kernels/common/isa.h): each chunk's values to code in one pass from
// registers (normalised, rounded to T, smoothed, z_add stored, the row's
// largest |t| folded in), then the codes of the row from those values.
#include "kernels/rms_norm/rms_lanes.h"

namespace ryx3::rms_rows {
namespace {

// The halves round_free<float16, W> widens: the bits the codes pass reads
// back (as load_lanes widens them, the same floats).
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::H half_bits(typename Lanes<W>::F f,
                                                                    bool flush) {
  if constexpr (kHalfInstruction<W>)
    return half_instr_bits<W>(f, flush);
  else
    return __builtin_convertvector(narrow_half_lanes<W>(f, flush), typename Lanes<W>::H);
}

// The lane-wise larger of two vectors of 16-bit patterns.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::H max_halves(typename Lanes<W>::H a,
                                                                     typename Lanes<W>::H b) {
  using H = typename Lanes<W>::H;
#if defined(__AVX2__)
  if constexpr (W == 16) return (H)_mm256_max_epu16((__m256i)a, (__m256i)b);
#endif
#if defined(__SSE4_1__)
  if constexpr (W == 8) return (H)_mm_max_epu16((__m128i)a, (__m128i)b);
#endif
  const H m = (H)(a > b);
  return (a & m) | (b & ~m);
}

// The float bits of the half of magnitude bits a (widening keeps the order
// of magnitudes, a NaN's above every other).
inline uint32_t widened_bits(uint16_t a) {
  return infer_ops::fp::bits(widen(float16(a, float16::from_bits())));
}

// fold_chunk_max for values held as halves: most_h holds the lane-wise
// largest magnitude bits, a NaN's counting as itself.
template <int W>
__attribute__((always_inline)) inline uint32_t fold_half_max(typename Lanes<W>::H most_h,
                                                            uint32_t chunk_raw, const float16* t,
                                                            int64_t len, uint32_t top,
                                                            uint32_t* raw) {
  using H = typename Lanes<W>::H;
  uint16_t most = 0;
  for (int l = 0; l < W; ++l) most = most > most_h[l] ? most : most_h[l];
  const uint32_t wide = widened_bits(most);
  chunk_raw = chunk_raw > wide ? chunk_raw : wide;
  *raw = *raw > chunk_raw ? *raw : chunk_raw;
  if (chunk_raw <= 0x7F800000u) return top > chunk_raw ? top : chunk_raw;
  // (No magnitude counted exceeds an infinity's.)
  if (top >= 0x7F800000u) return top;
  // A NaN in the chunk: its largest magnitude with NaN counted as 0.
  H counted_most = H{};
  int64_t k = 0;
  for (; k + W <= len; k += W) {
    H h;
    std::memcpy(&h, t + k, sizeof h);
    h &= 0x7FFFu;
    h &= ~(H)(h > 0x7C00u);
    counted_most = max_halves<W>(counted_most, h);
  }
  most = 0;
  for (int l = 0; l < W; ++l) most = most > counted_most[l] ? most : counted_most[l];
  for (; k < len; ++k) {
    const uint16_t a = t[k].x & 0x7FFFu;
    if (a <= 0x7C00u) most = most > a ? most : a;
  }
  const uint32_t counted = widened_bits(most);
  return top > counted ? top : counted;
}

// The int8 forms' values to code, one vector at a time: the values v (z :=
// v when z_before), o = ((v * rstd) * g) + b (z := o otherwise), rounded to
// T when kRound, then times the smoothing factors s (kSmooth; rounded again
// when kRound); t := the result. z_away stores z (kZ) by the fixed bfloat16
// conversion; with `stream`, z's whole lines go past the caches (line_walk).
// The choices are template arguments, so that each form's loop holds only
// its own steps.
//
// The largest |t| by bit pattern goes into *raw with a NaN counted as itself
// (one maximum per vector); only a chunk in which that finds a NaN is looked
// at again for its largest |t| with NaN counted as 0, which is then folded
// into `top` (otherwise its raw maximum is).
//
// kBias: b holds the biases; without, nothing is added (b is then null).
//
// kTame: the row and every weight are tame (rms_rows.h), so no value is NaN
// at any step, and the roundings skip their NaN rule.
//
// Values rounded to float16 are held as their halves (Held), which the
// codes pass widens again: half the bytes to store and read back, and the
// row's working set fits the first-level cache at n = 4096.
//
// kFlush: the float16 flush mode (fixed per process), so that the loop
// holds its flush steps or none rather than a test per vector. Each form is
// its own function: inlined into one body with all the others, the loop
// kept its pointers on the stack and reloaded two of them per vector.
//
// kAway: the bfloat16 ties-away mode of a tame loop (fixed per process as
// well), so that its roundings hold no nearest-even steps.
//
// kFlushT: the flush of the last rounding, the one whose halves are held.
// A row kept whole may leave it to finish_row (defer_flush): each value it
// would flush is below 2^-14, so against a row maximum of at least 2^-6 it
// codes 0 either way (|t| * 127 / max < 0.5), and that maximum is the same
// flushed or not; a row whose maximum is smaller is flushed afterwards.
// The rounding before the smoothing still flushes: a kept subnormal there
// may grow into a normal value.
template <int W, class T, Src S, bool kRound, bool kSmooth, bool kZ, bool kTame, bool kBias,
          bool kFlush, bool kAway = false, bool kFlushT = kFlush>
__attribute__((noinline)) uint32_t quant_values_lanes(
    const T* x, const T* y, const float* g, const float* b, const float* s, float rstd,
    int64_t len, bool away_mode, bool z_away, bool z_before, bool stream, bool finite, T* z,
    Held<T, kRound>* t, uint32_t top, uint32_t* raw) {
  constexpr bool flush = kFlush;
  const bool away = kTame && std::is_same_v<T, bfloat16> ? kAway : away_mode;
  constexpr bool kHalves = std::is_same_v<Held<T, kRound>, float16>;
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using H = typename L::H;
  H most_h = H{};
  const Narrowing mode{flush, away};
  const Narrowing t_mode{kFlushT, away};
  const Narrowing z_mode{flush, away || z_away};
  const F r = F{} + rstd;
  U most_raw = U{};
  uint32_t chunk_raw = 0;
  auto scalar = [&](int64_t k) __attribute__((always_inline)) {
    const float v = value<T, S>(x, y, k, mode);
    float o = (v * rstd) * g[k];
    if constexpr (kBias) o = o + b[k];
    if constexpr (kZ) z[k] = narrow<T>(z_before ? v : o, z_mode);
    if constexpr (kRound) {
      T h = narrow<T>(o, kSmooth ? mode : t_mode);
      if constexpr (kSmooth) h = narrow<T>(widen(h) * s[k], t_mode);
      o = widen(h);
      if constexpr (kHalves) t[k] = h;
      else t[k] = o;
    } else {
      if constexpr (kSmooth) o = o * s[k];
      t[k] = o;
    }
    const uint32_t a = infer_ops::fp::bits(o) & 0x7FFFFFFFu;
    chunk_raw = chunk_raw > a ? chunk_raw : a;
  };
  // Normalised z is o rounded to T by the rounding the values take (the
  // same modes): its stored bits are then that rounding's, but for the
  // payload of a NaN, which neither the codes nor the maximum see.
  [[maybe_unused]] const bool z_is_o = kZ && kRound && !z_before && z_mode.bf16_away == away;
  // The float of a 2-byte value's stored bits.
  [[maybe_unused]] auto widened = [](const Stored<T, W>& h) __attribute__((always_inline)) {
    if constexpr (std::is_same_v<T, float16>) return widen_half_h<W>(h);
    else if constexpr (std::is_same_v<T, bfloat16>)
      return float_of<W>(__builtin_convertvector(h, U) << 16);
    else return h;
  };
  // Columns [at, at + W): t and the maximum; z's bits into zv.
  auto lanes = [&](int64_t at, Stored<T, W>&, Stored<T, W>& zv) __attribute__((always_inline)) {
    const F v = values_at<W, T, S, kTame>(x, y, at, flush, away);
    F o = (v * r) * load_lanes<W>(g + at);
    if constexpr (kBias) o = o + load_lanes<W>(b + at);
    if constexpr (kZ) {
      if (finite) zv = stored_bits<T, W, true>(z_before ? v : o, flush, z_mode.bf16_away);
      else zv = stored_bits<T, W, false>(z_before ? v : o, flush, z_mode.bf16_away);
    }
    if constexpr (kHalves) {
      H h;
      if constexpr (kSmooth) {
        o = (z_is_o ? widened(zv) : round_free<T, W>(o, flush, away)) * load_lanes<W>(s + at);
        h = half_bits<W>(o, kFlushT);
      } else {
        h = z_is_o ? zv : half_bits<W>(o, kFlushT);
      }
      std::memcpy(t + at, &h, sizeof h);
      most_h = max_halves<W>(most_h, h & 0x7FFFu);
      return;
    } else if constexpr (kRound && kTame) {
      o = z_is_o ? widened(zv) : round_tame<T, W>(o, flush, away);
      if constexpr (kSmooth) o = round_tame<T, W>(o * load_lanes<W>(s + at), flush, away);
    } else if constexpr (kRound) {
      o = z_is_o ? widened(zv) : round_free<T, W>(o, flush, away);
      if constexpr (kSmooth) o = round_free<T, W>(o * load_lanes<W>(s + at), flush, away);
    } else if constexpr (kSmooth) {
      o = o * load_lanes<W>(s + at);
    }
    std::memcpy(t + at, &o, sizeof o);
    most_raw = max_bits<W>(most_raw, bits_of<W>(o) & 0x7FFFFFFFu);
  };
  line_walk<T, W>(nullptr, kZ ? z : nullptr, len, stream, scalar, lanes);
  if constexpr (kHalves) return fold_half_max<W>(most_h, chunk_raw, t, len, top, raw);
  else return fold_chunk_max<W>(most_raw, chunk_raw, t, len, top, raw);
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline uint32_t quant_values_as(
    const T* x, const T* y, const float* g, const float* b, const float* s, float rstd,
    int64_t len, bool flush, bool away, bool round, bool z_away, bool z_before, bool stream,
    bool finite, bool tame, bool defer_flush, T* z, void* t, uint32_t top, uint32_t* raw) {
  // Only bfloat16's rounding gains from a tame row: one loop serves the
  // other types either way.
  constexpr bool kB = std::is_same_v<T, bfloat16>;
  // (Only float16 flushes: one loop serves the other types.)
  constexpr bool kH = std::is_same_v<T, float16>;
#define INFER_RMS_QUANT_CALL(R, SM, Z, TAME, BIAS, FLUSH, AWAY, FLUSH_T)                 \
  quant_values_lanes<W, T, S, R, SM, Z, TAME, BIAS, FLUSH, AWAY, FLUSH_T>(              \
      x, y, g, b, s, rstd, len, away, z_away, z_before, stream, finite, z,               \
      static_cast<Held<T, R>*>(t), top, raw)
  // (A deferred flush only concerns rounded float16 rows: for the others
  // its call is the plain flushing one.)
#define INFER_RMS_QUANT_LOOP(R, SM, Z, BIAS)                                                 \
  return kB && tame && away ? INFER_RMS_QUANT_CALL(R, SM, Z, kB, BIAS, false, kB, false)     \
         : kB && tame       ? INFER_RMS_QUANT_CALL(R, SM, Z, kB, BIAS, false, false, false)  \
         : kH && flush && defer_flush                                                         \
             ? INFER_RMS_QUANT_CALL(R, SM, Z, false, BIAS, kH, false, kH && !(R))             \
         : kH && flush ? INFER_RMS_QUANT_CALL(R, SM, Z, false, BIAS, kH, false, kH)           \
                       : INFER_RMS_QUANT_CALL(R, SM, Z, false, BIAS, false, false, false)
#define INFER_RMS_QUANT_FORM(R, SM, Z) INFER_RMS_QUANT_LOOP(R, SM, Z, true)
  // Without a bias the forms that store no z skip adding zeros: that only
  // turns a -0 into +0, which neither the codes nor the maximum see.
#define INFER_RMS_QUANT_PLAIN(R)                         \
  if (b == nullptr) INFER_RMS_QUANT_LOOP(R, false, false, false); \
  INFER_RMS_QUANT_FORM(R, false, false)
  // (Rounding a float row to float changes nothing: one loop serves both.)
  constexpr bool kR = !std::is_same_v<T, float>;
  if (kR && round) {
    if (s != nullptr) {
      if (z != nullptr) INFER_RMS_QUANT_FORM(kR, true, true);
      INFER_RMS_QUANT_FORM(kR, true, false);
    }
    if (z != nullptr) INFER_RMS_QUANT_FORM(kR, false, true);
    INFER_RMS_QUANT_PLAIN(kR);
  }
  if (s != nullptr) {
    if (z != nullptr) INFER_RMS_QUANT_FORM(false, true, true);
    INFER_RMS_QUANT_FORM(false, true, false);
  }
  if (z != nullptr) INFER_RMS_QUANT_FORM(false, false, true);
  INFER_RMS_QUANT_PLAIN(false);
#undef INFER_RMS_QUANT_PLAIN
#undef INFER_RMS_QUANT_LOOP
#undef INFER_RMS_QUANT_CALL
#undef INFER_RMS_QUANT_FORM
}

template <int W>
__attribute__((always_inline)) inline uint32_t quant_values_of(
    int kind, const void* x, const void* y, const float* g, const float* b, const float* s,
    float rstd, int64_t len, bool flush, bool away, bool round, bool z_away, bool z_before,
    bool stream, bool finite, bool tame, bool defer_flush, void* z, void* t, uint32_t top,
    uint32_t* raw) {
#define INFER_RMS_QUANT_CASE(T, S)                                                         \
  case kind_of<T, S>():                                                                    \
    return quant_values_as<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), g, \
                                    b, s, rstd, len, flush, away, round, z_away, z_before, \
                                    stream, finite, tame, defer_flush, static_cast<T*>(z), \
                                    t, top, raw);
  switch (kind) {
    INFER_RMS_QUANT_CASE(float, Src::kX)
    INFER_RMS_QUANT_CASE(float, Src::kSum)
    INFER_RMS_QUANT_CASE(float, Src::kSumRounded)
    INFER_RMS_QUANT_CASE(float16, Src::kX)
    INFER_RMS_QUANT_CASE(float16, Src::kSum)
    INFER_RMS_QUANT_CASE(float16, Src::kSumRounded)
    INFER_RMS_QUANT_CASE(bfloat16, Src::kX)
    INFER_RMS_QUANT_CASE(bfloat16, Src::kSum)
    INFER_RMS_QUANT_CASE(bfloat16, Src::kSumRounded)
    default:
      return top;
  }
#undef INFER_RMS_QUANT_CASE
}

// code() on W lanes: the scaled value q, its nearest integer with halves
// away from zero within +-127, and for a NaN q +-127 by the sign of an
// infinite t, else 0. `stream` as for codes_walk. t holds floats or halves
// (TT).
template <int W, bool kTimes, class TT>
__attribute__((always_inline)) inline void codes_lanes(const TT* t, int64_t len, float factor,
                                                      bool stream, int8_t* out) {
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using I = typename L::I;
  const F f = F{} + factor;
  int64_t j;
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __m512 fv = _mm512_set1_ps(factor);
    const __m512 sign = _mm512_set1_ps(-0.0f);
    const __m512 below_half = _mm512_set1_ps(0x1.fffffep-2f);
    const __m512 hi = _mm512_set1_ps(127.0f);
    j = codes_walk<W>(out, len, stream, [&](int64_t at) __attribute__((always_inline)) {
      const __m512 tv = (__m512)load_lanes<W>(t + at);
      const __m512 q = kTimes ? _mm512_mul_ps(tv, fv) : _mm512_div_ps(tv, fv);
      const __mmask16 nan = _mm512_cmp_ps_mask(q, q, _CMP_UNORD_Q);
      // A NaN q rounds as 0, or as +-127 by the sign of an infinite t (fpclass
      // 0x18: either infinity). Every other |q| stays within float rounding of
      // 127 (|t| <= a), so the sum truncates to at most 127 unbounded, as in
      // codes_finite.
      const __mmask16 unbounded = nan & _mm512_fpclass_ps_mask(tv, 0x18);
      __m512 fin = _mm512_maskz_mov_ps(__mmask16(~nan), q);
      fin = _mm512_mask_mov_ps(fin, unbounded, _mm512_or_ps(_mm512_and_ps(tv, sign), hi));
      const __m512 r = _mm512_add_ps(fin, _mm512_or_ps(_mm512_and_ps(fin, sign), below_half));
      return (I)_mm512_maskz_cvttps_epi32(__mmask16(0xFFFF), r);
    });
  } else
#endif
  {
    j = codes_walk<W>(out, len, stream, [&](int64_t at) __attribute__((always_inline)) {
      const F tv = load_lanes<W>(t + at);
      const F q = kTimes ? tv * f : tv / f;
      const U qb = bits_of<W>(q);
      const U nan = (U)((qb & 0x7FFFFFFFu) > 0x7F800000u);
      const U fb = qb & ~nan;
      const F half = float_of<W>((fb & 0x80000000u) | 0x3EFFFFFFu);
      // |q| stays within float rounding of 127 (|t| <= a), so bounding the
      // float before truncating bounds the integer the same way.
      F r = float_of<W>(fb) + half;
      r = float_of<W>(pick<W>(r > 127.0f, bits_of<W>(F{} + 127.0f), bits_of<W>(r)));
      r = float_of<W>(pick<W>(r < -127.0f, bits_of<W>(F{} - 127.0f), bits_of<W>(r)));
      const I c = __builtin_convertvector(r, I);
      const U tb = bits_of<W>(tv);
      const I unbounded = I{} + 127 * ((I)(tb == 0xFF800000u) - (I)(tb == 0x7F800000u));
      return (I)(((U)c & ~nan) | ((U)unbounded & nan));
    });
  }
  for (; j < len; ++j) {
    const float tj = widen(t[j]);
    out[j] = code(tj, kTimes ? tj * factor : tj / factor);
  }
}

template <class TT>
void codes_of(bool times, const TT* t, int64_t len, float factor, bool finite, bool stream,
              int8_t* out) {
  // Only 16 lanes make whole lines of codes to stream: narrower copies code
  // a chunk into the cache and stream it from there.
  alignas(64) int8_t chunk[kChunk];
  const bool staged = stream && kLanes < 16 && len <= kChunk;
  int8_t* to = staged ? chunk : out;
  const bool direct = stream && !staged;
  const bool done = finite && kLanes >= 8 &&
                    (times ? codes_finite<kLanes, true>(t, len, factor, to, direct)
                           : codes_finite<kLanes, false>(t, len, factor, to, direct));
  if (!done) {
    if (times) codes_lanes<kLanes, true>(t, len, factor, direct, to);
    else codes_lanes<kLanes, false>(t, len, factor, direct, to);
  }
  if (staged) stream_copy(out, chunk, size_t(len));
}

}  // namespace

namespace INFER_KERNEL_ISA {

uint32_t quant_values(int kind, const void* x, const void* y, const float* g, const float* b,
                      const float* s, float rstd, int64_t len, bool f16_flush, bool bf16_away,
                      bool round, bool z_away, bool z_before, bool stream, bool finite, bool tame,
                      bool defer_flush, void* z, void* t, uint32_t top, uint32_t* raw) {
  return quant_values_of<kLanes>(kind, x, y, g, b, s, rstd, len, f16_flush, bf16_away, round,
                                 z_away, z_before, stream, finite, tame, defer_flush, z, t, top,
                                 raw);
}

void quant_codes(bool times, const void* t, bool halves, int64_t len, float factor, bool finite,
                 bool stream, int8_t* out) {
  if (halves)
    codes_of(times, static_cast<const float16*>(t), len, factor, finite, stream, out);
  else
    codes_of(times, static_cast<const float*>(t), len, factor, finite, stream, out);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
