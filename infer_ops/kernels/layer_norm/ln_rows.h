// The body every layer-norm kernel shares: rows dealt out over the launch's
// invocations, each row normalised as the host reference does.
//
// Per row, the host's arithmetic but for the order of two sums: its values
// v_j (x, x + y in float, or x + y rounded to T), their sum and the sum of
// their squares in the kernels' order (kernels/common/part_sums.h), mean =
// s1 / n (or s1 * (1 / n)), var = s2 / n - mean * mean clamped at 0, rstd =
// 1 / sqrt(var + eps) through double; then, in chunks that stay in the
// first-level cache, o_j = ((v_j - mean) * rstd) * g_j + b_j. The int8 forms
// round o to T where the host path does, take the row's largest |o| and code
// every value against it. A row is summed and then normalised at once, so
// its second pass reads it from the first-level cache. Nothing is contracted
// into fused multiply-adds (the sources are built with -ffp-contract=off), so
// every instruction set gives the same bits, and the host's wherever the two
// sums are exact in any order.
//
// Where two NaN operands can meet, the first one wins, as on the host
// (nan_first.h). Only the sums, x + y and rows with a NaN statistic or NaN
// weights can meet two: those are spelt out with selects that vectorise.
//
// Each chunk is read in full before anything of it is written, and nothing
// is written before a row's last pass over its inputs, so an output may be
// the same buffer as an input.
//
// Only the kernel sources of this directory include this header; its
// functions have internal linkage, so each source keeps its own instances.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "kernels/common/half.h"
#include "kernels/common/isa.h"
#include "kernels/common/part_sums.h"
#include "kernels/common/prefetch.h"
#include "kernels/common/row_groups.h"
#include "kernels/common/stream_out.h"
#include "kernels/quant/quant_rules.h"
#include "ryx/stream.h"

namespace ryx3::ln_rows {

// Where a row's values come from.
enum class Src {
  kX,           // x
  kSum,         // x + y in float; z_add gets it by the fixed bfloat16 rounding
  kSumRounded,  // x + y rounded to T by the process-wide modes
  kSumFixed,    // x + y rounded by the fixed bfloat16 rounding
};

// The conversions and stores of normalise_chunk.
struct Modes {
  bool f16_flush;  // zero and subnormal halves become signed zeros
  bool bf16_away;  // bfloat16 halves away from zero: the values
  bool z_away;     // ... z
  bool out_away;   // ... the outputs
  bool nan_first;  // a step may meet two NaN operands: the first one wins
  bool stream;     // streaming stores
  bool finite = false;  // the row, its statistics and the weights are finite: no NaN results
  // finite, with the variance finite, rstd <= 2^30 and every weight within
  // +-2^20 (kTameWeight): each |v - mean| is then below 2^66, each |o| below
  // 2^117, so no step of the int8 forms makes a NaN and their roundings to T
  // need not look for one.
  bool tame = false;
  // Nearest-even bfloat16 stores of NaN-free rows may take the processor's
  // conversion instruction (machine_bf16_convert()).
  bool bf16_instr = false;
  // The int8 forms' values rounded to float16 keep their zero and
  // subnormal halves unflushed, for the row to flush (flush_tiny) only when
  // its maximum is small: each such value is below 2^-14, so against a
  // maximum of at least 2^-6 it codes 0 either way (|t| * 127 / max < 0.5).
  bool defer_flush = false;
  // The float16 rows' values to code are kept as their halves' bits (t holds
  // them as uint16_t), which the codes then read as float16: a store of half
  // the bytes and no widening back. Tiny halves are left to the row, as with
  // defer_flush. (bfloat16 rows kept so ran slower: their codes widen by
  // shifts, and their rounding back to float was one operation.)
  bool halves = false;
};

// The sums of the row after this one, made a vector at a time inside this
// row's value pass: the next row then streams in from memory while this one
// is computed, where a pass of its own left the memory idle through the
// value pass. The parts and their order are row_moments': step k adds the
// vector of columns [k W, k W + W) (W the lanes of the instruction set) to
// part group k mod (kParts / W). A loop takes at most one step per vector it
// makes, and is given `ahead` only for columns below the row's whole groups
// of kParts (along_body), so the steps never pass them.
struct Ahead {
  const void* x = nullptr;
  const void* y = nullptr;
  int64_t n = 0;      // at least kParts
  int64_t steps = 0;  // vectors added so far
  alignas(64) float p1[kParts] = {}, p2[kParts] = {};
};

// One copy per instruction set of the vector loops. row_moments and
// ahead_moments (ln_moments.isa.cpp) take `kind`, which numbers the element
// type and the source (kind_of below); normalise_chunk and quant_values take
// one overload per element type and source (SrcTag), each built by a source
// of its own (ln_normalise_<type>_<source>.isa.cpp,
// ln_quant_<type>_<source>.isa.cpp) so that no one source holds every
// variant and sets the build's longest step; codes_over is in
// ln_codes.isa.cpp.
//
// row_moments: s1 := the sum of the row's n values v_j from x (and y) and
// s2 := the sum of their squares (each rounded to float), both in the order
// of part_sums.h; the 2-byte roundings of the sum sources by the modes given.
// nan_bits: a NaN sum of the sum sources is the one their first-NaN rule
// gives (outputs carry it); otherwise any NaN. known_nan: plain sums of the
// row were found NaN already (by ahead_moments), so the sum sources go
// straight to the first-NaN pass.
//
// ahead_moments: row_moments of the row `ahead` sums (no nan_bits), from
// what its steps have summed so far.
//
// normalise_chunk: out_j := T(((v_j - mean) * rstd) * g_j + b_j) and, when z
// is given, z_j := T(v_j), for j < len. out and z may be x or y. With
// `ahead`, each vector of the chunk takes a step of it.
//
// quant_values: the int8 forms' values to code, t_j for j < len: o_j =
// ((v_j - mean) * rstd) * g_j + b_j, rounded to T (by f16_flush, bf16_away)
// when `round`; z_j := T(v_j) by z_away when z is given. Returns the larger
// of `top` and the bit patterns of every |t_j| (a NaN counts as 0); *raw :=
// the larger of *raw and those patterns with NaN counted as itself, so that
// *raw < 0x7F800000 says every t_j was finite. `ahead` as for
// normalise_chunk. With t null only z is made (z given), and `top` returned.
// With modes.halves (float16 rows of x or of x + y rounded, `round`), t
// holds t_j's halves' bits as uint16_t instead.
//
// codes_over: out_j := round(t_j / d), halves away from zero, within
// [-128, 127]; a NaN quotient codes -128. `finite`: every t_j and d are
// finite. With `stream` the codes go past the caches (the caller fences).
template <Src S>
using SrcTag = std::integral_constant<Src, S>;
#define INFER_LN_NORMALISE_LOOP(T, S)                                                        \
  void normalise_chunk(SrcTag<S>, const T* x, const T* y, const float* g, const float* b,    \
                       float mean, float rstd, int64_t len, const Modes& modes, T* out, T* z, \
                       Ahead* ahead);
#define INFER_LN_QUANT_LOOP(T, S)                                                            \
  uint32_t quant_values(SrcTag<S>, const T* x, const T* y, const float* g, const float* b,   \
                        float mean, float rstd, int64_t len, const Modes& modes, bool round, \
                        T* z, float* t, uint32_t top, uint32_t* raw, Ahead* ahead);
// (No int8 form takes the sums by the fixed rounding.)
#define INFER_LN_TYPED_LOOPS(T)                                                             \
  INFER_LN_NORMALISE_LOOP(T, Src::kX) INFER_LN_NORMALISE_LOOP(T, Src::kSum)                 \
  INFER_LN_NORMALISE_LOOP(T, Src::kSumRounded) INFER_LN_NORMALISE_LOOP(T, Src::kSumFixed)   \
  INFER_LN_QUANT_LOOP(T, Src::kX) INFER_LN_QUANT_LOOP(T, Src::kSum)                         \
  INFER_LN_QUANT_LOOP(T, Src::kSumRounded)
#define INFER_LN_ROW_LOOPS(isa)                                                          \
  namespace isa {                                                                            \
  void row_moments(int kind, const void* x, const void* y, int64_t n, bool f16_flush,       \
                   bool bf16_away, bool nan_bits, bool known_nan, float* s1, float* s2);     \
  void ahead_moments(int kind, Ahead& ahead, bool f16_flush, bool bf16_away, float* s1,      \
                     float* s2);                                                             \
  INFER_LN_TYPED_LOOPS(float)                                                                \
  INFER_LN_TYPED_LOOPS(float16)                                                              \
  INFER_LN_TYPED_LOOPS(bfloat16)                                                             \
  void codes_over(const float* t, int64_t len, float d, bool finite, bool stream,            \
                  int8_t* out);                                                              \
  void codes_over(const float16* t, int64_t len, float d, bool finite, bool stream,          \
                  int8_t* out);                                                              \
  }
INFER_LN_ROW_LOOPS(isa_base)
INFER_LN_ROW_LOOPS(isa_v3)
INFER_LN_ROW_LOOPS(isa_v4)
#undef INFER_LN_ROW_LOOPS
#undef INFER_LN_TYPED_LOOPS
#undef INFER_LN_QUANT_LOOP
#undef INFER_LN_NORMALISE_LOOP

template <class T, Src S>
constexpr int kind_of() {
  const int t = std::is_same_v<T, float> ? 0 : std::is_same_v<T, float16> ? 1 : 2;
  return t * 4 + int(S);
}

template <class T, Src S>
inline void normalise_chunk(const T* x, const T* y, const float* g, const float* b, float mean,
                            float rstd, int64_t len, const Modes& modes, T* out, T* z,
                            Ahead* ahead) {
  constexpr SrcTag<S> src;
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::normalise_chunk(src, x, y, g, b, mean, rstd, len, modes, out, z, ahead);
    case Isa::kV3:
      return isa_v3::normalise_chunk(src, x, y, g, b, mean, rstd, len, modes, out, z, ahead);
    default:
      return isa_base::normalise_chunk(src, x, y, g, b, mean, rstd, len, modes, out, z, ahead);
  }
}

template <class T, Src S>
inline uint32_t quant_values(const T* x, const T* y, const float* g, const float* b, float mean,
                             float rstd, int64_t len, const Modes& modes, bool round, T* z,
                             float* t, uint32_t top, uint32_t* raw, Ahead* ahead) {
  constexpr SrcTag<S> src;
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::quant_values(src, x, y, g, b, mean, rstd, len, modes, round, z, t, top, raw,
                                  ahead);
    case Isa::kV3:
      return isa_v3::quant_values(src, x, y, g, b, mean, rstd, len, modes, round, z, t, top, raw,
                                  ahead);
    default:
      return isa_base::quant_values(src, x, y, g, b, mean, rstd, len, modes, round, z, t, top,
                                    raw, ahead);
  }
}

template <class TT>
inline void codes_over(const TT* t, int64_t len, float d, bool finite, bool stream,
                       int8_t* out) {
  switch (machine_isa()) {
    case Isa::kV4: return isa_v4::codes_over(t, len, d, finite, stream, out);
    case Isa::kV3: return isa_v3::codes_over(t, len, d, finite, stream, out);
    default: return isa_base::codes_over(t, len, d, finite, stream, out);
  }
}

template <class T, Src S>
inline void row_moments(const T* x, const T* y, int64_t n, bool f16_flush, bool bf16_away,
                        bool nan_bits, float* s1, float* s2, bool known_nan = false) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::row_moments(kind, x, y, n, f16_flush, bf16_away, nan_bits, known_nan, s1,
                                 s2);
    case Isa::kV3:
      return isa_v3::row_moments(kind, x, y, n, f16_flush, bf16_away, nan_bits, known_nan, s1,
                                 s2);
    default:
      return isa_base::row_moments(kind, x, y, n, f16_flush, bf16_away, nan_bits, known_nan, s1,
                                   s2);
  }
}

template <class T, Src S>
inline void ahead_moments(Ahead& ahead, bool f16_flush, bool bf16_away, float* s1, float* s2) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4: return isa_v4::ahead_moments(kind, ahead, f16_flush, bf16_away, s1, s2);
    case Isa::kV3: return isa_v3::ahead_moments(kind, ahead, f16_flush, bf16_away, s1, s2);
    default: return isa_base::ahead_moments(kind, ahead, f16_flush, bf16_away, s1, s2);
  }
}

namespace {

using kernel_detail::widen;
// How the mean and the mean square come from the sums.
enum class Mean {
  kDivide,      // s / n
  kReciprocal,  // s * (1 / n)
};
// What a row's normalised values become.
enum class Out {
  kT,           // T by the process-wide modes
  kTFixed,      // bfloat16 by the fixed rounding
  kCodesOver,   // int8: round(t / (a / 127)), halves away, NaN -128
  kCodesQuant,  // int8: the codes of quant2d against a
};

inline constexpr int kGroup = 16;           // rows dealt out together
inline constexpr int64_t kChunk = 512;
// Rows of up to this many columns are kept on chip between the int8 passes.
inline constexpr int64_t kWholeRow = 16384;
inline constexpr float kScaleFloor = 1e-30f;

// Hot loops: one clone per instruction set, with every conversion inlined
// (the inliner would otherwise call the larger ones, which keeps the loops
// from vectorising).
#define INFER_LN_HOT INFER_OPS_MULTIVERSION __attribute__((flatten))

// The conversions to the 2-byte types: the process-wide modes, or with
// bf16_away the fixed bfloat16 rounding (halves away from zero, NaN 0x7FC0).
struct Narrowing {
  bool f16_flush;  // zero and subnormal halves become signed zeros
  bool bf16_away;  // bfloat16 halves away from zero
};
inline Narrowing narrowing() {
  return {!infer_ops::fp::fp16_keeps_subnormals(), infer_ops::fp::bf16_ties_away()};
}
inline Narrowing fixed(Narrowing mode) { return {mode.f16_flush, true}; }

template <class T>
inline T narrow(float v, const Narrowing& mode) {
  if constexpr (std::is_same_v<T, float16>)
    return float16(kernel_detail::narrow_half(v, mode.f16_flush), float16::from_bits());
  else if constexpr (std::is_same_v<T, bfloat16>)
    return bfloat16(kernel_detail::narrow_bf16(v, mode.bf16_away), bfloat16::from_bits());
  else
    return v;
}

// r, the result of an operation on a and b, with a's NaN (quieted) when a is
// NaN, else b's when b is.
inline float nan_first(float a, float b, float r) {
  using kernel_detail::select;
  const uint32_t ab = infer_ops::fp::bits(a), bb = infer_ops::fp::bits(b);
  uint32_t o = select((bb & 0x7FFFFFFFu) > 0x7F800000u, bb | 0x00400000u, infer_ops::fp::bits(r));
  o = select((ab & 0x7FFFFFFFu) > 0x7F800000u, ab | 0x00400000u, o);
  return infer_ops::fp::from_bits(o);
}
inline float add_nf(float a, float b) { return nan_first(a, b, a + b); }
inline float mul_nf(float a, float b) { return nan_first(a, b, a * b); }
// ((v - mean) * rstd) * g + b; the subtraction keeps its order by itself.
// Without kNanFirst at most one operand of each step may be NaN.
template <bool kNanFirst>
inline float norm_value(float v, float mean, float rstd, float g, float b) {
  if constexpr (kNanFirst) return add_nf(mul_nf(mul_nf(v - mean, rstd), g), b);
  else return ((v - mean) * rstd) * g + b;
}

// The value at j of a row.
template <class T, Src S>
inline float value(const T* x, const T* y, int64_t j, const Narrowing& mode) {
  if constexpr (S == Src::kX) {
    return widen(x[j]);
  } else {
    const float s = add_nf(widen(x[j]), widen(y[j]));
    if constexpr (S == Src::kSum) return s;
    else if constexpr (S == Src::kSumRounded) return widen(narrow<T>(s, mode));
    else return widen(narrow<T>(s, fixed(mode)));
  }
}

// out[j] := p[j] widened (+ 1 with kPlusOne), or `fallback` without p.
template <class TW, bool kPlusOne>
INFER_LN_HOT void weights(const TW* __restrict__ p, int64_t len, float fallback,
                                    float* __restrict__ out) {
  if (p == nullptr) {
    for (int64_t j = 0; j < len; ++j) out[j] = fallback;
  } else {
    for (int64_t j = 0; j < len; ++j) {
      const float w = widen(p[j]);
      out[j] = kPlusOne ? w + 1.0f : w;
    }
  }
}

// The sums of a row whose sums are NaN again, in the host's order: the
// quantiser's int8 code of a NaN depends on its sign, so such a row passes
// on the NaN the host's sums end with (the first one met, or the one an
// infinity minus an infinity makes), not whichever NaN the kernels' order
// meets first.
template <class T, Src S>
void nan_moments(const T* x, const T* y, int64_t n, const Narrowing& mode, float& s1, float& s2) {
  s1 = s2 = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    const float e = value<T, S>(x, y, j, mode);
    const float q = e * e;
    s1 = add_nf(s1, e);
    s2 = add_nf(s2, q);
  }
}

// Bit masks of the NaN, +infinite and -infinite values among a row's
// columns [j, j + len), len <= 32: bit k for column j + k.
struct Specials {
  uint32_t nan = 0, pos = 0, neg = 0;
};
template <class T, Src S>
INFER_LN_HOT Specials specials_at(const T* x, const T* y, int64_t j, int64_t len,
                                  Narrowing mode) {
  Specials s;
  for (int64_t k = 0; k < len; ++k) {
    const uint32_t b = infer_ops::fp::bits(value<T, S>(x, y, j + k, mode));
    s.nan |= uint32_t((b & 0x7FFFFFFFu) > 0x7F800000u) << k;
    s.pos |= uint32_t(b == 0x7F800000u) << k;
    s.neg |= uint32_t(b == 0xFF800000u) << k;
  }
  return s;
}

// The NaN sums the host's order ends with, found without summing in that
// order; false where the rule below cannot tell (nan_moments decides).
//
// In ascending order a sum stays finite or one infinity until it meets a
// NaN value or an infinity of the other sign, and then stays the NaN that
// step made (the first operand's NaN wins). So s1 is the default NaN of
// inf - inf when both infinities come before the first NaN value, and that
// value's NaN, quieted, otherwise, unless a finite sum could overflow into
// the infinity the row's own infinity then cancels: that needs an infinity
// before the NaN and values large enough to overflow. The squares never
// cancel: s2 is the first NaN value's NaN, quieted, or (no NaN value at all)
// the kernels' s2, infinite like the host's.
template <class T, Src S>
bool host_nan_sums(const T* x, const T* y, int64_t n, const Narrowing& mode, float& s1,
                   float& s2) {
  constexpr int64_t kBlock = 32;
  int64_t p = n, pos = n, neg = n;
  for (int64_t j = 0; j < n && p == n; j += kBlock) {
    Specials s = specials_at<T, S>(x, y, j, std::min(kBlock, n - j), mode);
    if (s.nan != 0) {
      const int k = std::countr_zero(s.nan);
      p = j + k;
      const uint32_t before = (uint32_t(1) << k) - 1u;
      s.pos &= before;
      s.neg &= before;
    }
    if (s.pos != 0 && pos == n) pos = j + std::countr_zero(s.pos);
    if (s.neg != 0 && neg == n) neg = j + std::countr_zero(s.neg);
  }
  const bool both = pos < p && neg < p;
  if (!both) {
    if (p == n) return false;
    if (pos < p || neg < p) {
      float most = 0.0f;
      for (int64_t j = 0; j < p; ++j) {
        const float a = std::fabs(value<T, S>(x, y, j, mode));
        if (std::isfinite(a)) most = std::max(most, a);
      }
      if (!(most * float(p) < 0x1p126f)) return false;
    }
  }
  const float e = p < n ? value<T, S>(x, y, p, mode) : 0.0f;
  const float quiet = infer_ops::fp::from_bits(infer_ops::fp::bits(e) | 0x00400000u);
  s1 = both ? add_nf(value<T, S>(x, y, pos, mode), value<T, S>(x, y, neg, mode)) : quiet;
  if (p < n) s2 = quiet;
  return true;
}

// The arguments of one launch in the body's terms.
template <class T, class TW>
struct Rows {
  float eps;
  int64_t m, n;
  const T* x;
  const T* y = nullptr;  // the residual of the sum forms
  T* out = nullptr;      // the normalised rows (Out::kT, kTFixed)
  int8_t* codes = nullptr;
  float* row_scale = nullptr;  // the int8 forms' per-row maxima
  const TW* scale = nullptr;
  const TW* bias = nullptr;
  bool ada = false;       // scale + 1 as the factor when a scale is given
  T* z_add = nullptr;     // when not null: the row's values
  float* mean = nullptr;  // when not null: the mean, and in var the variance or rstd
  float* var = nullptr;
  bool store_rstd = false;
};

struct Stat {
  float mean, var, rstd;
};

// The row's statistics from its two sums; a variance that cancellation made
// negative counts as 0 (NaN stays NaN).
template <Mean M>
inline Stat stat_of(float s1, float s2, int64_t n, float eps) {
  const float nf = float(n);
  float mean, var;
  if constexpr (M == Mean::kDivide) {
    mean = s1 / nf;
    const float sq = mean * mean;
    var = s2 / nf - sq;
  } else {
    const float inv = 1.0f / nf;
    mean = s1 * inv;
    const float sq = mean * mean;
    var = s2 * inv - sq;
  }
  var = var < 0.0f ? 0.0f : var;
  const float v = var + eps;
  return {mean, var, float(1.0 / std::sqrt(double(v)))};
}

// The weights of a null scale and a null bias, a chunk at a time.
template <int V>
constexpr std::array<float, kChunk> filled() {
  std::array<float, kChunk> a{};
  for (float& f : a) f = float(V);
  return a;
}
alignas(64) inline constexpr std::array<float, kChunk> kOnes = filled<1>();
alignas(64) inline constexpr std::array<float, kChunk> kZeros = filled<0>();

inline constexpr uint32_t kTameWeight = 0x49800000u;  // 2^20

// What weights hold, from the largest bit pattern `most` of their
// magnitudes: bit 0 is set when one of them is NaN or infinite, bit 1 when
// one is NaN, bit 2 when one lies beyond +-kTameWeight. (Each test is of
// one magnitude against a bound, so the largest magnitude answers it for
// all of them.)
inline uint32_t kinds_from(uint32_t most) {
  return uint32_t(most >= 0x7F800000u) | uint32_t(most > 0x7F800000u) << 1 |
         uint32_t(most > kTameWeight) << 2;
}

// What n weights hold, from one pass. (Every invocation with rows looks at
// the whole row of weights, a few percent of its time at 16 rows of 4096.)
INFER_LN_HOT inline uint32_t kinds_of(const float* __restrict__ p, int64_t n) {
  uint32_t most = 0;
  for (int64_t j = 0; j < n; ++j) {
    const uint32_t a = infer_ops::fp::bits(p[j]) & 0x7FFFFFFFu;
    most = most > a ? most : a;
  }
  return kinds_from(most);
}

// weights<TW, kPlusOne>(p, n, fallback, out) for a given p, and what the n
// weights written hold, as kinds_of(out, n) gives it, from the same pass.
template <class TW, bool kPlusOne>
INFER_LN_HOT uint32_t widened_kinds(const TW* __restrict__ p, int64_t n,
                                    float* __restrict__ out) {
  if constexpr (std::is_same_v<TW, float16> && !kPlusOne) {
    // By the conversion instruction where there is one, then a scan: the
    // rule above is some ten operations per vector. The instruction quiets a
    // signalling NaN, which changes no output: NaN weights make every row
    // take the first-NaN rule, which quiets the NaN it passes on.
    kernel_detail::widen_half_row(p, n, out);
    return kinds_of(out, n);
  }
  uint32_t most = 0;
  for (int64_t j = 0; j < n; ++j) {
    const float w = kPlusOne ? widen(p[j]) + 1.0f : widen(p[j]);
    out[j] = w;
    const uint32_t a = infer_ops::fp::bits(w) & 0x7FFFFFFFu;
    most = most > a ? most : a;
  }
  return kinds_from(most);
}

// The float factors (scale, or scale + 1 with ada) and offsets of one launch:
// float ones used where they lie, the others widened once per invocation
// into the thread's buffer, or a chunk at a time when no memory is left for
// it. `clean`: no factor or offset is NaN, so a row with finite statistics
// meets at most one NaN per step.
template <class TW>
class Weights {
 public:
  Weights(const TW* scale, const TW* bias, bool ada, int64_t n)
      : scale_(scale), bias_(bias), ada_(ada && scale != nullptr) {
    constexpr bool kFloat = std::is_same_v<TW, float>;
    // What the weights hold, found as they are widened (in place: by a scan).
    uint32_t kinds = 0;
    if (kFloat && !ada_) {
      g_ = reinterpret_cast<const float*>(scale);
      b_ = reinterpret_cast<const float*>(bias);
      kinds = (g_ != nullptr ? kinds_of(g_, n) : 0u) | (b_ != nullptr ? kinds_of(b_, n) : 0u);
    } else if (float* buf = buffer(2 * size_t(n))) {
      if (scale != nullptr) {
        kinds |= ada_ ? widened_kinds<TW, true>(scale, n, buf)
                      : widened_kinds<TW, false>(scale, n, buf);
        g_ = buf;
      }
      if (bias != nullptr) {
        kinds |= widened_kinds<TW, false>(bias, n, buf + n);
        b_ = buf + n;
      }
    } else {
      chunked_ = true;
    }
    if (chunked_) {
      // NaN weights stay NaN widened: their own scan decides.
      clean_ = false;
    } else {
      clean_ = (kinds & 2u) == 0;
      finite_ = (kinds & 1u) == 0;
      tame_ = (kinds & 5u) == 0;
    }
  }
  bool clean() const { return clean_; }
  // No factor or offset is NaN or infinite.
  bool finite() const { return finite_; }
  // Every factor and offset lies within +-kTameWeight.
  bool tame() const { return tame_; }
  // The factors and offsets of columns [j, j + len), len <= kChunk.
  const float* g(int64_t j, int64_t len, float* chunk) const {
    if (scale_ == nullptr) return kOnes.data();
    if (!chunked_) return g_ + j;
    if (ada_) weights<TW, true>(scale_ + j, len, 1.0f, chunk);
    else weights<TW, false>(scale_ + j, len, 1.0f, chunk);
    return chunk;
  }
  const float* b(int64_t j, int64_t len, float* chunk) const {
    if (bias_ == nullptr) return kZeros.data();
    if (!chunked_) return b_ + j;
    weights<TW, false>(bias_ + j, len, 0.0f, chunk);
    return chunk;
  }
  // Both rows of weights are given and lie whole in memory as floats.
  bool whole() const { return !chunked_ && scale_ != nullptr && bias_ != nullptr; }
  const float* g_row() const { return g_; }
  const float* b_row() const { return b_; }

 private:
  static float* buffer(size_t count) {
    thread_local std::vector<float> buf;
    if (buf.size() < count) {
      try {
        buf.resize(count);
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    return buf.data();
  }
  const TW* scale_;
  const TW* bias_;
  bool ada_;
  const float* g_ = nullptr;
  const float* b_ = nullptr;
  bool chunked_ = false;
  bool clean_ = false;
  bool finite_ = false;
  bool tame_ = false;
};

// f(j, len, a) over columns [j, j + len) of a row of n: with `ahead` given to
// the columns below n's whole groups of kParts, null to the rest.
template <class F>
inline auto along_body(int64_t j, int64_t len, int64_t n, Ahead* ahead, F&& f) {
  const int64_t body = ahead == nullptr ? 0 : n / kParts * kParts;
  if (j >= body) return f(j, len, nullptr);
  if (j + len <= body) return f(j, len, ahead);
  f(j, body - j, ahead);
  return f(body, j + len - body, nullptr);
}

// The row after the next one, asked for while the int8 forms code this
// one: the codes pass reads nothing from memory, and the next row's sums
// read it in the value pass that follows. A burst at the start of each row
// stalled on the fetches it could not yet place, a row asked for only as
// its sums began kept them waiting on memory, and asking for half of the
// row in the value pass ran slower than all of it in the codes pass.
template <class T>
struct Later {
  const T* x = nullptr;
  const T* y = nullptr;
  // Columns [j, j + len) of it.
  void ask(int64_t j, int64_t len) const {
    if (x == nullptr) return;
    kernel_detail::prefetch_bytes(x + j, size_t(len) * sizeof(T));
    if (y != nullptr) kernel_detail::prefetch_bytes(y + j, size_t(len) * sizeof(T));
  }
};

using kernel_detail::kDeferBound;  // (Modes::defer_flush)

// The values to code of a row rounded to float16 with tiny halves kept
// (Modes::defer_flush), flushed as the float16 flush mode has it: every
// magnitude below 2^-14 (a zero or subnormal half) becomes the zero of its
// sign. Returns the bits of the largest magnitude then, NaN counted as 0,
// at least the floor's.
INFER_LN_HOT inline uint32_t flush_tiny(float* __restrict__ t, int64_t n) {
  uint32_t top = infer_ops::fp::bits(kScaleFloor);
  for (int64_t j = 0; j < n; ++j) {
    uint32_t b = infer_ops::fp::bits(t[j]);
    uint32_t a = b & 0x7FFFFFFFu;
    const bool tiny = a < 0x38800000u;
    b = tiny ? b & 0x80000000u : b;
    a = tiny || a > 0x7F800000u ? 0u : a;
    t[j] = infer_ops::fp::from_bits(b);
    top = top > a ? top : a;
  }
  return top;
}

// flush_tiny for values to code held as float16 bits (Modes::halves): every
// zero or subnormal half becomes the zero of its sign. Returns the float bits
// of the largest magnitude then, NaN counted as 0, at least the floor's.
INFER_LN_HOT inline uint32_t flush_tiny_halves(uint16_t* __restrict__ h, int64_t n) {
  uint16_t most = 0;
  for (int64_t j = 0; j < n; ++j) {
    uint16_t b = h[j];
    uint16_t a = b & 0x7FFFu;
    const bool tiny = a < 0x0400u;
    b = tiny ? uint16_t(b & 0x8000u) : b;
    a = tiny || a > 0x7C00u ? uint16_t(0) : a;
    h[j] = b;
    most = most > a ? most : a;
  }
  const uint32_t top = infer_ops::fp::bits(widen(float16(most, float16::from_bits())));
  const uint32_t floor = infer_ops::fp::bits(kScaleFloor);
  return top > floor ? top : floor;
}

// The quantiser's codes of a row of x whose mean is NaN. Every normalised
// value is then NaN (x's own where x is NaN, the mean's elsewhere, as
// norm_lanes' kNanMean makes them), so the row's maximum is the floor and
// each code is +-127 by that NaN's sign; rounded to bfloat16 (kRound) every
// NaN becomes 0x7FC0 and codes 127. Only the signs are looked at here.
template <class T, bool kRound>
INFER_LN_HOT void nan_mean_codes(const T* __restrict__ x, int64_t len, bool negative_mean,
                                 int8_t* __restrict__ out) {
  if constexpr (kRound && std::is_same_v<T, bfloat16>) {
    for (int64_t j = 0; j < len; ++j) out[j] = 127;
  } else {
    for (int64_t j = 0; j < len; ++j) {
      if constexpr (std::is_same_v<T, float>) {
        const uint32_t b = infer_ops::fp::bits(x[j]);
        const uint32_t nan = uint32_t((b & 0x7FFFFFFFu) > 0x7F800000u);
        const uint32_t negative = nan != 0 ? b >> 31 : uint32_t(negative_mean);
        out[j] = int8_t(negative != 0 ? -127 : 127);
      } else {
        // In 16-bit lanes, which vectorise twice as wide as the float bits.
        constexpr uint16_t kInf = std::is_same_v<T, float16> ? 0x7C00u : 0x7F80u;
        const uint16_t b = x[j].x;
        const uint16_t negative = uint16_t(b & 0x7FFFu) > kInf ? uint16_t(b >> 15)
                                                              : uint16_t(negative_mean);
        out[j] = int8_t(negative != 0 ? -127 : 127);
      }
    }
  }
}

// Row i of a launch once its statistics are known; `ahead`, when given,
// takes its steps along (see Ahead); the int8 forms ask for `later` as they
// code.
template <class T, class TW, Src S, Out O, bool kRound>
void finish_row(const Rows<T, TW>& a, const Weights<TW>& w, int64_t i, const Stat& st,
                Narrowing mode, bool stream, Ahead* ahead, const Later<T>& later) {
  const int64_t n = a.n;
  const T* xi = a.x + i * n;
  const T* yi = S == Src::kX ? nullptr : a.y + i * n;
  T* zi = a.z_add != nullptr ? a.z_add + i * n : nullptr;
  const Narrowing zmode = S == Src::kSumRounded ? mode : fixed(mode);
  // A row with NaN statistics or NaN weights can meet two NaN operands.
  const bool plain = w.clean() && !infer_ops::fp::is_nan(st.mean) &&
                     !infer_ops::fp::is_nan(st.rstd);
  alignas(64) float gc[kChunk], bc[kChunk];
  auto put = [&](auto* dst, const auto* src, int64_t len) {
    quant::store_bytes(dst, src, len * int64_t(sizeof(*src)), stream);
  };

  if constexpr (O == Out::kT || O == Out::kTFixed) {
    const Modes modes{.f16_flush = mode.f16_flush,
                      .bf16_away = mode.bf16_away,
                      .z_away = zmode.bf16_away,
                      .out_away = O == Out::kT ? mode.bf16_away : true,
                      .nan_first = !plain,
                      .stream = stream,
                      // Finite statistics come from finite values, each
                      // within sqrt(n) / rstd of the mean; with finite
                      // weights nothing is then NaN.
                      .finite = w.finite() && std::isfinite(st.mean) &&
                                std::isfinite(st.rstd),
                      .bf16_instr = machine_bf16_convert()};
    T* out = a.out + i * n;
    if (w.whole()) {
      // Weights in place: the row in one call (or two, for `ahead`).
      along_body(0, n, n, ahead, [&](int64_t j, int64_t len, Ahead* along) {
        normalise_chunk<T, S>(xi + j, yi == nullptr ? nullptr : yi + j, w.g_row() + j,
                              w.b_row() + j, st.mean, st.rstd, len, modes, out + j,
                              zi == nullptr ? nullptr : zi + j, along);
      });
    } else {
      for (int64_t j = 0; j < n; j += kChunk) {
        const int64_t len = std::min(kChunk, n - j);
        const float* g = w.g(j, len, gc);
        const float* b = w.b(j, len, bc);
        along_body(j, len, n, ahead, [&](int64_t k, int64_t part, Ahead* along) {
          normalise_chunk<T, S>(xi + k, yi == nullptr ? nullptr : yi + k, g + (k - j),
                                b + (k - j), st.mean, st.rstd, part, modes, out + k,
                                zi == nullptr ? nullptr : zi + k, along);
        });
      }
    }
  } else {
    alignas(64) float o[kChunk];
    // Rows that fit stay here between finding the maximum and coding: as
    // floats, or with Modes::halves as the halves' bits.
    alignas(64) union {
      float f[kWholeRow];
      uint16_t h[kWholeRow];
    } whole;
    const bool keep = n <= kWholeRow;
    constexpr bool kHalves = kRound && std::is_same_v<T, float16> &&
                             (O == Out::kCodesQuant ? S == Src::kX : S == Src::kSumRounded);
    const bool row_finite = w.finite() && std::isfinite(st.mean) && std::isfinite(st.rstd);
    const Modes modes{.f16_flush = mode.f16_flush,
                      .bf16_away = mode.bf16_away,
                      .z_away = zmode.bf16_away,
                      .out_away = mode.bf16_away,
                      .nan_first = !plain,
                      .stream = stream,
                      .finite = row_finite,
                      .tame = row_finite && w.tame() && std::isfinite(st.var) &&
                              st.rstd <= 0x1p30f,
                      // (Rows kept here; a longer row makes its values again
                      // for the codes, flushed.)
                      .defer_flush = kRound && std::is_same_v<T, float16> &&
                                     mode.f16_flush && keep,
                      .halves = kHalves && keep};
    // The values to code of columns [j, j + len) into t, in one pass from
    // registers; z_add is stored on the row's last pass over x and y only,
    // `ahead` taken along on its first.
    uint32_t raw = 0;
    auto chunk = [&](int64_t j, int64_t len, float* t, bool last, uint32_t top, Ahead* sums) {
      const float* g = w.g(j, len, gc);
      const float* b = w.b(j, len, bc);
      return along_body(j, len, n, sums, [&](int64_t k, int64_t part, Ahead* along) {
        T* zk = last && zi != nullptr ? zi + k : nullptr;
        // (Halves are two bytes apart.)
        float* tk = t == nullptr    ? nullptr
                    : modes.halves ? reinterpret_cast<float*>(reinterpret_cast<uint16_t*>(t) +
                                                              (k - j))
                                   : t + (k - j);
        top = quant_values<T, S>(xi + k, yi == nullptr ? nullptr : yi + k, g + (k - j),
                                 b + (k - j), st.mean, st.rstd, part, modes, kRound, zk, tk,
                                 top, &raw, along);
        return top;
      });
    };
    // With a NaN mean every value to code is NaN and the row's maximum is
    // the floor: the quantiser codes each by a sign (nan_mean_codes), the
    // quotient codes all -128. Only z_add needs a pass over the row (which
    // takes `ahead` along); otherwise ahead_moments sums the next row alone.
    if ((O == Out::kCodesOver || S == Src::kX) && infer_ops::fp::is_nan(st.mean)) {
      a.row_scale[i] = kScaleFloor;
      const bool negative = std::signbit(st.mean);
      for (int64_t j = 0; j < n; j += kChunk) {
        const int64_t len = std::min(kChunk, n - j);
        later.ask(j, len);
        if (O == Out::kCodesOver && zi != nullptr) chunk(j, len, nullptr, true, 0, ahead);
        int8_t* cj = a.codes + i * n + j;
        alignas(64) int8_t ct[kChunk];
        int8_t* c = stream ? ct : cj;
        if constexpr (O == Out::kCodesOver) std::memset(c, -128, size_t(len));
        else nan_mean_codes<T, kRound>(xi + j, len, negative, c);
        if (stream) put(cj, ct, len);
      }
    } else {
      uint32_t top = infer_ops::fp::bits(kScaleFloor);
      for (int64_t j = 0; j < n; j += kChunk) {
        const int64_t len = std::min(kChunk, n - j);
        // (quant_values takes the halves' place as floats' and keeps to
        // it.)
        float* t = modes.halves ? reinterpret_cast<float*>(whole.h + j) : keep ? whole.f + j : o;
        top = chunk(j, len, t, keep, top, ahead);
      }
      if (modes.defer_flush && top < kDeferBound)
        top = modes.halves ? flush_tiny_halves(whole.h, n) : flush_tiny(whole.f, n);
      const float amax = infer_ops::fp::from_bits(top);
      a.row_scale[i] = amax;
      const float d = amax / 127.0f;
      const bool finite = raw < 0x7F800000u;
      for (int64_t j = 0; j < n; j += kChunk) {
        const int64_t len = std::min(kChunk, n - j);
        later.ask(j, len);
        float* t = keep ? whole.f + j : o;
        if (!keep) chunk(j, len, t, true, top, nullptr);
        int8_t* cj = a.codes + i * n + j;
        if (kHalves && modes.halves && O == Out::kCodesOver) {
          codes_over(reinterpret_cast<const float16*>(whole.h + j), len, d, finite, stream, cj);
        } else if constexpr (O == Out::kCodesOver) {
          codes_over(t, len, d, finite, stream, cj);
        } else if (kHalves && modes.halves) {
          quant::int8_codes<float16>(reinterpret_cast<const float16*>(whole.h + j), len, amax,
                                     cj, stream);
        } else {
          quant::int8_codes<float>(t, len, amax, cj, stream);
        }
      }
    }
  }
  if (a.mean != nullptr) {
    a.mean[i] = st.mean;
    a.var[i] = a.store_rstd ? st.rstd : st.var;
  }
}

// Launches of at least kHeldFrom elements and up to kHeldRuns * kHeldGroups
// groups go in at most kHeldRuns runs of whole groups, invocation u + 1
// taking run u, behind a first invocation that only holds the thread running
// the launch until the runs are shared (ryx::hold_alone_phase): the runtime
// then wakes every sleeping thread at once for them (a held run of up to
// eight indices a thread). Dealt a group an invocation, the first
// invocation's group ran alone (25 us at 4096 float16 columns) and the
// threads were woken one after another, each by the one before it once it
// ran: at 13 threads the last ones joined 75-120 us into a call of 800.
// The first runs take up to kHeldGroups groups and the last ones a group
// each, so that the threads, which join and run at their own pace, end
// together. Larger launches would leave too long a tail, and smaller ones
// gain little; those keep a group an invocation.
inline constexpr int64_t kHeldFrom = int64_t(1) << 22;
inline constexpr int64_t kHeldRuns = 96;
inline constexpr int64_t kHeldGroups = 4;

// Rows [r0, r1) of this invocation by the runs above (empty for the first
// one, once it has held, and past the last run); false where the launch
// keeps a group an invocation (my_row_groups).
inline bool held_runs(int64_t m, int64_t n, int64_t& r0, int64_t& r1) {
  const int64_t groups = (m + kGroup - 1) / kGroup;
  if (m * n < kHeldFrom || groups > kHeldRuns * kHeldGroups) return false;
  // The most single groups at the end that keep the runs within kHeldRuns.
  const int64_t single =
      groups <= kHeldRuns ? groups : (kHeldRuns * kHeldGroups - groups) / (kHeldGroups - 1);
  const int64_t head = groups - single;
  const int64_t long_runs = (head + kHeldGroups - 1) / kHeldGroups;
  const int64_t runs = long_runs + single;
  // A launch of fewer invocations (a caller's own cluster count) keeps the
  // deal of a group an invocation, which covers every row however few.
  if (runs >= launch_invocations()) return false;
  const int64_t u = run_behind_hold(runs);
  r0 = r1 = 0;
  if (u >= 0) {
    const int64_t g0 = u < long_runs ? u * kHeldGroups : head + (u - long_runs);
    const int64_t g1 = u < long_runs ? std::min(head, g0 + kHeldGroups) : g0 + 1;
    r0 = g0 * kGroup;
    r1 = std::min(m, g1 * kGroup);
  }
  return true;
}

// The body of every layer-norm kernel: this invocation's rows, a group at a
// time.
template <class T, class TW, Src S, Mean M, Out O, bool kRound>
void rows(const Rows<T, TW>& a) {
  if (a.m <= 0 || a.n <= 0) return;
  int64_t r0, r1;
  // The invocations past the last group have nothing to do, and the runtime
  // is told so from the first one run: it then neither starts them nor
  // deals them out beside the ones with rows. (4096 rows are 256 groups of
  // 768 invocations: two thirds of each thread's share were empty, and its
  // pieces, sized by the whole share, came three times as large, which left
  // a thread that fell behind little to take from.)
  if (!held_runs(a.m, a.n, r0, r1)) {
    ryx::idle_from((a.m + kGroup - 1) / kGroup);
    my_row_groups(a.m, kGroup, r0, r1);
  }
  if (r0 >= r1) return;
  // The first row is asked for before the weights are widened, which then
  // overlaps its fetch (each later row is asked for while the one before it
  // is finished).
  const size_t row_bytes = size_t(a.n) * sizeof(T);
  kernel_detail::prefetch_bytes(a.x + r0 * a.n, row_bytes);
  if constexpr (S != Src::kX) kernel_detail::prefetch_bytes(a.y + r0 * a.n, row_bytes);
  const Narrowing mode = narrowing();
  // Large outputs go past the caches in whole lines: an ordinary store first
  // reads the line it replaces, a third of the traffic of a row normalised
  // from memory, and outputs that large would not stay cached for what
  // reads them next anyway.
  const bool stream = a.m * a.n * int64_t(O == Out::kT || O == Out::kTFixed ? sizeof(T) : 1) >=
                      kernel_detail::kStreamOutBytes;
  const Weights<TW> w(a.scale, a.bias, a.ada, a.n);
  // A row whose sums are NaN codes every value as -128 (Out::kCodesOver),
  // whichever NaN they are: only the statistics' own outputs would show it.
  const bool nan_bits = O != Out::kCodesOver || a.mean != nullptr;
  // Rows of at least kParts columns are summed inside the value pass of the
  // row before them (Ahead), the first row of the invocation by a pass of
  // its own.
  const bool pipelined = a.n >= kParts;
  // Which NaN a sum ends with where two meet is the compiler's choice of
  // operand order: a row whose sums are NaN, where that NaN reaches an
  // output, is summed again by row_moments (the quantiser's codes take the
  // host's NaN below in any case).
  const bool resum_nan = nan_bits && O != Out::kCodesQuant;
  Ahead ahead;
  bool summed = false;
  float s1 = 0.0f, s2 = 0.0f;
  for (int64_t i = r0; i < r1; ++i) {
    const T* xi = a.x + i * a.n;
    const T* yi = S == Src::kX ? nullptr : a.y + i * a.n;
    if (!summed)
      row_moments<T, S>(xi, yi, a.n, mode.f16_flush, mode.bf16_away, nan_bits, &s1, &s2);
    const bool next = i + 1 < r1;
    // (The single-pass forms: asking for the next row here, though its sums
    // read it at once, beat asking for the one after it, and asking for
    // none. The int8 forms ask for the one after it as they code this one
    // (Later), and for the next one here only on the invocation's first row.)
    constexpr bool kCodes = O == Out::kCodesOver || O == Out::kCodesQuant;
    if (next && (!kCodes || i == r0)) {
      kernel_detail::prefetch_bytes(xi + a.n, row_bytes);
      if constexpr (S != Src::kX) kernel_detail::prefetch_bytes(yi + a.n, row_bytes);
    }
    Later<T> later;
    if (kCodes && i + 2 < r1) {
      later.x = xi + 2 * a.n;
      if constexpr (S != Src::kX) later.y = yi + 2 * a.n;
    }
    // Only the quantiser's codes follow a NaN's sign; every other output of
    // a NaN row is NaN whichever NaN its sums end with.
    if (O == Out::kCodesQuant && (infer_ops::fp::is_nan(s1) || infer_ops::fp::is_nan(s2)) &&
        !host_nan_sums<T, S>(xi, yi, a.n, mode, s1, s2))
      nan_moments<T, S>(xi, yi, a.n, mode, s1, s2);
    const Stat st = stat_of<M>(s1, s2, a.n, a.eps);
    summed = pipelined && next;
    if (summed) {
      ahead = Ahead{.x = xi + a.n, .y = yi == nullptr ? nullptr : yi + a.n, .n = a.n};
      finish_row<T, TW, S, O, kRound>(a, w, i, st, mode, stream, &ahead, later);
      ahead_moments<T, S>(ahead, mode.f16_flush, mode.bf16_away, &s1, &s2);
      if (resum_nan && (infer_ops::fp::is_nan(s1) || infer_ops::fp::is_nan(s2))) {
        // That pass reads the row from the cache, and the memory would idle
        // through it: the row after it is asked for first. (It is asked for
        // again as its turn comes: skipping that repeat ran no faster.)
        if (!kCodes && i + 2 < r1) {
          kernel_detail::prefetch_bytes(xi + 2 * a.n, row_bytes);
          if constexpr (S != Src::kX) kernel_detail::prefetch_bytes(yi + 2 * a.n, row_bytes);
        }
        row_moments<T, S>(xi + a.n, yi == nullptr ? nullptr : yi + a.n, a.n, mode.f16_flush,
                          mode.bf16_away, nan_bits, &s1, &s2, /*known_nan=*/true);
      }
    } else {
      finish_row<T, TW, S, O, kRound>(a, w, i, st, mode, stream, nullptr, later);
    }
  }
  if (stream) quant::stream_fence();
}

}  // namespace
}  // namespace ryx3::ln_rows
