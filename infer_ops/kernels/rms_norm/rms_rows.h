// The body every RMS kernel shares: rows dealt out over the launch's
// invocations, each row normalised as the host reference does.
//
// Per row, the host's arithmetic but for the order of one sum: the squares
// of its values v_j (x, x + y in float, or x + y rounded to T) summed in the
// kernels' order (kernels/common/part_sums.h), ms = sum / n and rstd =
// 1 / sqrt(eps + ms); then, in chunks that stay in the first-level cache,
// o_j = ((v_j * rstd) * g_j) + b_j. The int8 forms round o to T where the
// host path does, multiply by the smoothing factors, take the row's largest
// |o| and code every value against it. A row is summed and then normalised
// at once, so its second pass reads it from the first-level cache; the int8
// forms of x + y take the next row's sums inside that second pass. Nothing
// is contracted into fused multiply-adds (the sources are built with
// -ffp-contract=off), so every instruction set gives the same bits, and the
// host's wherever the sum of squares is exact in any order.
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
#include "ryx/stream.h"

namespace ryx3::rms_rows {

// Where a row's values come from.
enum class Src {
  kX,           // x
  kSum,         // x + y in float
  kSumRounded,  // x + y rounded to T, as a host sum into T gives it
};

// One copy per instruction set of the vector loops (rms_sums.isa.cpp);
// `kind` numbers the element type and the source (kind_of below).
//
// row_squares: the sum of the squares v_j^2 of the row's n values from x
// (and y), in the order of part_sums.h; the 2-byte roundings of
// Src::kSumRounded by the modes given. The same sum in pieces: squares_into
// adds columns [from, to) (multiples of kParts) into the kParts partial sums
// `parts` (zeros to start with), squares_done adds the last n % kParts
// columns and folds them; a row shorter than kParts is all squares_done's.
// With `held` (2-byte Src::kSumRounded rows only), squares_into also stores
// each column's rounded x + y there, at its column.
//
// normalise_chunk: out_j := T(((v_j * rstd) * g_j) + b_j) (b_j = 0 when b is
// null) and, when z is given, z_j := T(v_j), for j < len; streaming stores
// with `stream`. out and
// z may be x or y. `finite`: the values, rstd and the weights are finite,
// so no result is NaN.
//
// normalise_bf16_even: normalise_chunk for bfloat16 rows with `finite`,
// nearest even, by the processor's conversion instruction (only where
// machine_bf16_convert() says it has one; other copies take the integer
// steps).
//
// quant_values: the int8 forms' values to code, t_j for j < len (t holds
// Held<T, round> elements, see below): o_j =
// ((v_j * rstd) * g_j) + b_j (nothing added when b is null, which it may be
// only without z and s), rounded to T when `round`, times the smoothing
// factors s_j when given (rounded again when `round`); z_j := T(v_j)
// (z_before) or T(o_j) when z is given, by the fixed bfloat16 conversion
// with z_away. Returns the larger of `top` and the bit patterns of every
// |t_j| (a NaN counts as 0); *raw := the larger of *raw and those patterns
// with NaN counted as itself, so that *raw < 0x7F800000 says every t_j was
// finite. `finite` as for normalise_chunk (no z_j is NaN); `tame`: finite,
// and the smoothing factors too, with every weight within kTameBits, so
// that no step makes a NaN and the roundings to T need not look for one.
// `defer_flush` (float16 rows rounded, in the flush mode): the rounding
// whose halves are held keeps zero and subnormal halves, for the caller to
// flush (flush_tiny_halves) if the row's maximum is below kDeferBound.
//
// quant_codes: out_j := code(t_j, t_j * factor) (times) or
// code(t_j, t_j / factor), t holding halves (`halves`) or floats; `finite`:
// every t_j and the factor are finite;
// with `stream`, by streaming stores (the caller fences).
#define INFER_RMS_ROW_LOOPS(isa)                                                         \
  namespace isa {                                                                            \
  float row_squares(int kind, const void* x, const void* y, int64_t n, bool f16_flush,      \
                    bool bf16_away);                                                         \
  void squares_into(int kind, const void* x, const void* y, int64_t from, int64_t to,         \
                    bool f16_flush, bool bf16_away, float* parts, void* held);               \
  float squares_done(int kind, const void* x, const void* y, int64_t n, bool f16_flush,      \
                     bool bf16_away, float* parts);                                          \
  void normalise_chunk(int kind, const void* x, const void* y, const float* g, const float* b, \
                       float rstd, int64_t len, bool f16_flush, bool bf16_away, bool stream,  \
                       bool finite, void* out, void* z);                                     \
  void normalise_bf16_even(int kind, const void* x, const void* y, const float* g,              \
                           const float* b, float rstd, int64_t len, bool stream, void* out,     \
                           void* z);                                                            \
  uint32_t quant_values(int kind, const void* x, const void* y, const float* g, const float* b, \
                        const float* s, float rstd, int64_t len, bool f16_flush, bool bf16_away, \
                        bool round, bool z_away, bool z_before, bool stream, bool finite,      \
                        bool tame, bool defer_flush, void* z, void* t, uint32_t top,           \
                        uint32_t* raw);                                                        \
  void quant_codes(bool times, const void* t, bool halves, int64_t len, float factor,         \
                   bool finite, bool stream, int8_t* out);                                    \
  }
INFER_RMS_ROW_LOOPS(isa_base)
INFER_RMS_ROW_LOOPS(isa_v3)
INFER_RMS_ROW_LOOPS(isa_v4)
#undef INFER_RMS_ROW_LOOPS

// How the int8 forms hold their values to code between the two passes:
// values rounded to float16 as their halves (exact, and half the bytes),
// all others as floats.
template <class T, bool kRound>
using Held = std::conditional_t<std::is_same_v<T, float16> && kRound, float16, float>;

template <class T, Src S>
constexpr int kind_of() {
  const int t = std::is_same_v<T, float> ? 0 : std::is_same_v<T, float16> ? 1 : 2;
  return t * 3 + int(S);
}

template <class T, Src S>
inline void normalise_chunk(const T* x, const T* y, const float* g, const float* b, float rstd,
                            int64_t len, bool f16_flush, bool bf16_away, bool stream, bool finite,
                            T* out, T* z) {
  constexpr int kind = kind_of<T, S>();
  if constexpr (std::is_same_v<T, bfloat16>) {
    if (finite && !bf16_away && machine_bf16_convert())
      return isa_v4::normalise_bf16_even(kind, x, y, g, b, rstd, len, stream, out, z);
  }
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::normalise_chunk(kind, x, y, g, b, rstd, len, f16_flush, bf16_away, stream,
                                     finite, out, z);
    case Isa::kV3:
      return isa_v3::normalise_chunk(kind, x, y, g, b, rstd, len, f16_flush, bf16_away, stream,
                                     finite, out, z);
    default:
      return isa_base::normalise_chunk(kind, x, y, g, b, rstd, len, f16_flush, bf16_away, stream,
                                       finite, out, z);
  }
}

template <class T, Src S, class TT>
inline uint32_t quant_values(const T* x, const T* y, const float* g, const float* b,
                             const float* s, float rstd, int64_t len, bool f16_flush,
                             bool bf16_away, bool round, bool z_away, bool z_before, bool stream,
                             bool finite, bool tame, bool defer_flush, T* z, TT* t, uint32_t top,
                             uint32_t* raw) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::quant_values(kind, x, y, g, b, s, rstd, len, f16_flush, bf16_away, round,
                                  z_away, z_before, stream, finite, tame, defer_flush, z, t, top,
                                  raw);
    case Isa::kV3:
      return isa_v3::quant_values(kind, x, y, g, b, s, rstd, len, f16_flush, bf16_away, round,
                                  z_away, z_before, stream, finite, tame, defer_flush, z, t, top,
                                  raw);
    default:
      return isa_base::quant_values(kind, x, y, g, b, s, rstd, len, f16_flush, bf16_away, round,
                                    z_away, z_before, stream, finite, tame, defer_flush, z, t,
                                    top, raw);
  }
}

template <class TT>
inline void quant_codes(bool times, const TT* t, int64_t len, float factor, bool finite,
                        bool stream, int8_t* out) {
  constexpr bool h = std::is_same_v<TT, float16>;
  switch (machine_isa()) {
    case Isa::kV4: return isa_v4::quant_codes(times, t, h, len, factor, finite, stream, out);
    case Isa::kV3: return isa_v3::quant_codes(times, t, h, len, factor, finite, stream, out);
    default: return isa_base::quant_codes(times, t, h, len, factor, finite, stream, out);
  }
}

template <class T, Src S>
inline float row_squares(const T* x, const T* y, int64_t n, bool f16_flush, bool bf16_away) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4: return isa_v4::row_squares(kind, x, y, n, f16_flush, bf16_away);
    case Isa::kV3: return isa_v3::row_squares(kind, x, y, n, f16_flush, bf16_away);
    default: return isa_base::row_squares(kind, x, y, n, f16_flush, bf16_away);
  }
}
template <class T, Src S>
inline void squares_into(const T* x, const T* y, int64_t from, int64_t to, bool f16_flush,
                         bool bf16_away, float* parts, T* held) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::squares_into(kind, x, y, from, to, f16_flush, bf16_away, parts, held);
    case Isa::kV3:
      return isa_v3::squares_into(kind, x, y, from, to, f16_flush, bf16_away, parts, held);
    default:
      return isa_base::squares_into(kind, x, y, from, to, f16_flush, bf16_away, parts, held);
  }
}
template <class T, Src S>
inline float squares_done(const T* x, const T* y, int64_t n, bool f16_flush, bool bf16_away,
                          float* parts) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4: return isa_v4::squares_done(kind, x, y, n, f16_flush, bf16_away, parts);
    case Isa::kV3: return isa_v3::squares_done(kind, x, y, n, f16_flush, bf16_away, parts);
    default: return isa_base::squares_done(kind, x, y, n, f16_flush, bf16_away, parts);
  }
}
// memcpy with streaming stores, which bypass the caches: outputs too large to
// stay cached would otherwise be read in before every line is written.
// stream_fence orders them before the invocation ends.
void stream_copy(void* dst, const void* src, size_t bytes);
void stream_fence();

namespace {

using kernel_detail::widen;

// How the normalised values become int8 codes, if they do.
enum class Quant {
  kNone,
  kTimes,  // round(t * (127 / a)), one division per row
  kOver,   // round(t / (a / 127)), one division per value
};

inline constexpr int kGroup = 16;         // rows dealt out together
inline constexpr int64_t kChunk = 512;
// Rows of up to this many columns are kept on chip between the int8 passes.
inline constexpr int64_t kWholeRow = 16384;
inline constexpr uint32_t kFloorBits = 0x0DA24260u;  // 1e-30, the smallest row scale
using kernel_detail::kDeferBound;  // (quant_values' defer_flush)

// The framework's conversions to the 2-byte types under the process-wide
// modes.
struct Narrowing {
  bool f16_flush;  // zero and subnormal halves become signed zeros
  bool bf16_away;  // bfloat16 halves away from zero
};
inline Narrowing narrowing() {
  return {!infer_ops::fp::fp16_keeps_subnormals(), infer_ops::fp::bf16_ties_away()};
}

template <class T>
inline T narrow(float v, const Narrowing& mode) {
  if constexpr (std::is_same_v<T, float16>)
    return float16(kernel_detail::narrow_half(v, mode.f16_flush), float16::from_bits());
  else if constexpr (std::is_same_v<T, bfloat16>)
    return bfloat16(kernel_detail::narrow_bf16(v, mode.bf16_away), bfloat16::from_bits());
  else
    return v;
}

// The value at j of a row.
template <class T, Src S>
inline float value(const T* x, const T* y, int64_t j, const Narrowing& mode) {
  if constexpr (S == Src::kX) {
    return widen(x[j]);
  } else {
    const float s = widen(x[j]) + widen(y[j]);
    if constexpr (S == Src::kSum) return s;
    else return widen(narrow<T>(s, mode));
  }
}

// (float16 by the conversion instruction where there is one: the portable
// rule is some ten operations per vector, in every invocation. It quiets a
// signalling NaN, which changes no output: a weight reaches an output only
// through arithmetic, which quiets it alike.)
template <class TW>
INFER_OPS_MULTIVERSION void widen_into(const TW* __restrict__ p, int64_t len,
                                       float* __restrict__ out) {
  if constexpr (std::is_same_v<TW, float16>) return kernel_detail::widen_half_row(p, len, out);
  for (int64_t j = 0; j < len; ++j) out[j] = widen(p[j]);
}

// The largest bit pattern of |p[j]|, a NaN's above every other. (Every
// invocation with rows looks at the whole row of weights, a few percent of
// its time at 16 rows of 4096: in vectors of the machine's width.)
INFER_OPS_MULTIVERSION inline uint32_t largest_bits(const float* __restrict__ p, int64_t n) {
  uint32_t most = 0;
  for (int64_t j = 0; j < n; ++j) {
    const uint32_t a = infer_ops::fp::bits(p[j]) & 0x7FFFFFFFu;
    most = most > a ? most : a;
  }
  return most;
}

// Weights of at most this magnitude keep every value of a finite row finite
// through the int8 forms' steps: each |v_j * rstd| is at most sqrt(n) <
// 2^32, so |o_j| < 2^73 and |o_j * s_j| < 2^114, far from overflowing.
inline constexpr uint32_t kTameBits = 0x53800000u;  // 2^40

// Float weights of one launch: float weights are used where they lie;
// 2-byte ones are widened once per invocation into the thread's buffer (or,
// when no memory is left for it, a chunk at a time).
template <class TW>
class Weight {
 public:
  Weight(const TW* p, float* full, int64_t n) : p_(p), full_(p == nullptr ? nullptr : full) {
    if constexpr (std::is_same_v<TW, float>) {
      full_ = p;
    } else if (full != nullptr && p != nullptr) {
      widen_into(p, n, full);
    }
    const uint32_t most =
        p == nullptr ? 0u : full_ != nullptr ? largest_bits(full_, n) : 0x7F800000u;
    finite_ = most < 0x7F800000u;
    tame_ = most <= kTameBits;
  }
  bool given() const { return p_ != nullptr; }
  // All n weights as floats, or null when none are given or they are widened
  // a chunk at a time.
  const float* whole() const { return full_; }
  // Known to hold no NaN and no infinity (not known when widened a chunk at
  // a time).
  bool finite() const { return finite_; }
  // Known to be within +-2^40 (kTameBits).
  bool tame() const { return tame_; }
  // The weights of columns [j, j + len), or `fallback` when none are given.
  const float* at(int64_t j, int64_t len, float* chunk, const float* fallback) const {
    if (p_ == nullptr) return fallback;
    if (full_ != nullptr) return full_ + j;
    widen_into(p_ + j, len, chunk);
    return chunk;
  }

 private:
  const TW* p_;
  const float* full_;
  bool finite_ = false;
  bool tame_ = false;
};

// count elements of this thread's buffer `kTag` (one per use), on a line
// boundary, or null when it cannot grow.
template <class E, int kTag>
inline E* thread_buffer(size_t count) {
  constexpr size_t kLine = 64 / sizeof(E);
  thread_local std::vector<E> buffer;
  if (buffer.size() < count + kLine) {
    try {
      buffer.resize(count + kLine);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  const size_t off = (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64 / sizeof(E);
  return buffer.data() + off;
}
// count floats of this thread's weight buffer.
inline float* weight_buffer(size_t count) { return thread_buffer<float, 0>(count); }

// The held halves of a float16 row whose flush was deferred (quant_values'
// defer_flush), flushed as the flush mode has it: every zero or subnormal
// half becomes the zero of its sign. Returns the bits of the largest
// magnitude then as a float, NaN counted as 0, at least the floor's. (Only
// rows whose maximum came out below kDeferBound, rarely met.)
inline uint32_t flush_tiny_halves(float16* t, int64_t n) {
  uint32_t top = kFloorBits;
  for (int64_t j = 0; j < n; ++j) {
    uint16_t h = t[j].x;
    if ((h & 0x7C00u) == 0) h &= 0x8000u;
    t[j] = float16(h, float16::from_bits());
    const uint16_t a = h & 0x7FFFu;
    if (a > 0x7C00u) continue;
    const uint32_t w = infer_ops::fp::bits(widen(float16(a, float16::from_bits())));
    top = top > w ? top : w;
  }
  return top;
}

// The code of t from its scaled value q, as the host's rule gives it: the
// nearest integer with halves away from zero (adding the float just below
// one half with q's sign and truncating does that exactly), within +-127; a
// NaN q codes +-127 for an infinite t and 0 otherwise.
inline int8_t code(float t, float q) {
  const uint32_t qb = infer_ops::fp::bits(q), tb = infer_ops::fp::bits(t);
  const uint32_t nan = 0u - uint32_t((qb & 0x7FFFFFFFu) > 0x7F800000u);
  const float finite = infer_ops::fp::from_bits(qb & ~nan);
  int32_t c = int32_t(finite + std::copysign(0x1.fffffep-2f, finite));
  c = c > 127 ? 127 : c;
  c = c < -127 ? -127 : c;
  const int32_t unbounded = 127 * (int32_t(tb == 0x7F800000u) - int32_t(tb == 0xFF800000u));
  return int8_t((uint32_t(c) & ~nan) | (uint32_t(unbounded) & nan));
}

// The arguments of one launch in the body's terms.
template <class T, class TW>
struct Rows {
  float eps;
  int64_t m, n;
  const T* x;
  const T* y = nullptr;  // the residual of the Src::kSum forms
  T* out = nullptr;      // the normalised rows (Quant::kNone)
  int8_t* codes = nullptr;
  float* row_scale = nullptr;  // the int8 forms' per-row maxima
  const TW* scale = nullptr;
  const TW* bias = nullptr;
  const TW* smooth = nullptr;
  T* z_add = nullptr;         // when not null: the values (z_add_before) or the normalised rows
  bool z_add_before = false;
  float* stat = nullptr;      // when not null: rstd (stat_rstd) or the mean square per row
  bool stat_rstd = false;
};

// The weights of a null scale and a null bias.
template <int V>
constexpr std::array<float, kChunk> filled() {
  std::array<float, kChunk> a{};
  for (float& f : a) f = float(V);
  return a;
}
alignas(64) constexpr std::array<float, kChunk> kOnes = filled<1>();
alignas(64) constexpr std::array<float, kChunk> kZeros = filled<0>();

// len zero codes at out, past the caches with `stream` (the caller fences).
inline void zero_codes(int8_t* out, int64_t len, bool stream) {
  if (!stream) return (void)std::memset(out, 0, size_t(len));
  static_assert(sizeof(kZeros) >= kChunk);
  for (int64_t j = 0; j < len; j += kChunk)
    stream_copy(out + j, kZeros.data(), size_t(std::min(kChunk, len - j)));
}

// len bfloat16 NaNs (0x7FC0) at out, past the caches with `stream` (the
// caller fences).
inline void bf16_nan_fill(bfloat16* out, int64_t len, bool stream) {
  static constexpr std::array<uint16_t, kChunk> kNans = [] {
    std::array<uint16_t, kChunk> a{};
    for (uint16_t& h : a) h = 0x7FC0u;
    return a;
  }();
  for (int64_t j = 0; j < len; j += kChunk) {
    const size_t bytes = size_t(std::min(kChunk, len - j)) * sizeof(bfloat16);
    if (stream) stream_copy(out + j, kNans.data(), bytes);
    else std::memcpy(out + j, kNans.data(), bytes);
  }
}

template <class TW>
struct Weights {
  Weight<TW> scale, bias, smooth;
};

// The row after the one being finished, whose sum of squares the int8 forms
// of x + y take along (x null: none, or a form that does not).
template <class T>
struct NextRow {
  const T* x = nullptr;
  const T* y = nullptr;
  // Where its rounded x + y goes while it is summed, when not null (2-byte
  // Src::kSumRounded rows kept whole): its own value pass then reads them
  // there, from the cache, instead of making them again from x and y.
  T* held = nullptr;
  // The row after it (x and, for x + y, y), when there is one in the int8
  // forms: asked for as this row is coded, a pass that reads nothing from
  // memory, so that it is on hand when its sums are taken.
  const T* later_x = nullptr;
  const T* later_y = nullptr;
  float sum = 0.0f;     // out: its sum of squares, as row_squares gives it
  bool kept = false;    // out: `held` holds its values
};

// Row i of a launch once its mean square is known. kRound: the normalised
// values, and their smoothed products, are rounded to T before they are
// coded. kHalfAway: z_add is stored by the fixed bfloat16 conversion.
//
// held: this row's values as NextRow::held kept them (the int8 forms of
// 2-byte x + y rounded), or null.
template <class T, class TW, Src S, Quant Q, bool kRound, bool kHalfAway>
void finish_row(const Rows<T, TW>& a, const Weights<TW>& w, int64_t i, float ms,
                Narrowing mode, bool stream, const T* held, NextRow<T>& next) {
  const int64_t n = a.n;
  const float rstd = float(1.0 / std::sqrt(double(a.eps + ms)));
  const T* xi = a.x + i * n;
  const T* yi = S == Src::kX ? nullptr : a.y + i * n;
  T* zi = a.z_add != nullptr ? a.z_add + i * n : nullptr;
  alignas(64) float g[kChunk], b[kChunk];

  if constexpr (Q == Quant::kNone) {
    // A finite sum of squares means finite values, each of whose products
    // with a finite rstd lies within +-sqrt(n); with finite weights nothing
    // is then NaN (a product may still overflow to an infinity).
    const bool finite = std::isfinite(ms) && std::isfinite(rstd) && w.scale.finite() &&
                        w.bias.finite();
    T* out = a.out + i * n;
    if (w.scale.whole() != nullptr && (!w.bias.given() || w.bias.whole() != nullptr)) {
      // Weights in place: the row in one call.
      normalise_chunk<T, S>(xi, yi, w.scale.whole(), w.bias.whole(), rstd, n, mode.f16_flush,
                            mode.bf16_away, stream, finite, out, zi);
    } else {
      for (int64_t j = 0; j < n; j += kChunk) {
        const int64_t len = std::min(kChunk, n - j);
        const float* gp = w.scale.at(j, len, g, kOnes.data());
        const float* bp = w.bias.given() ? w.bias.at(j, len, b, nullptr) : nullptr;
        normalise_chunk<T, S>(xi + j, yi == nullptr ? nullptr : yi + j, gp, bp, rstd, len,
                              mode.f16_flush, mode.bf16_away, stream, finite, out + j,
                              zi == nullptr ? nullptr : zi + j);
      }
    }
  } else {
    // A NaN rstd makes every value of the row NaN whatever the weights, so
    // every code is 0 and the maximum is the floor: such a row needs neither
    // pass (only the next row's sums) unless it stores z_add. Normalised
    // bfloat16 z_add is then all 0x7FC0 (both conversions' NaN); float16
    // keeps each NaN's sign, and z_add before the norm its values.
    const bool nan_row = std::isnan(rstd);
    constexpr bool kNanZFill = std::is_same_v<T, bfloat16>;
    // The next row's squares of columns [from, to) (multiples of kParts, or
    // to = n) into the partial sums `parts`, its values kept when asked;
    // next_done then adds the last columns and takes its sum.
    const int64_t body = n / kParts * kParts;
    alignas(64) float parts[kParts] = {};
    auto sum_next = [&](int64_t from, int64_t to) {
      if (next.x != nullptr && from < body)
        squares_into<T, S>(next.x, next.y, from, std::min(to, body), mode.f16_flush,
                           mode.bf16_away, parts, next.held);
    };
    auto next_done = [&] {
      if (next.x == nullptr) return;
      if constexpr (S == Src::kSumRounded) {
        if (next.held != nullptr) {
          // (The last n % kParts columns, which squares_done sums.)
          for (int64_t j = body; j < n; ++j)
            next.held[j] = narrow<T>(widen(next.x[j]) + widen(next.y[j]), mode);
          next.kept = true;
        }
      }
      next.sum = squares_done<T, S>(next.x, next.y, n, mode.f16_flush, mode.bf16_away, parts);
    };
    if (nan_row && (zi == nullptr || (kNanZFill && !a.z_add_before))) {
      a.row_scale[i] = infer_ops::fp::from_bits(kFloorBits);
      zero_codes(a.codes + i * n, n, stream);
      if constexpr (kNanZFill) {
        if (zi != nullptr) bf16_nan_fill(zi, n, stream);
      }
      sum_next(0, n);
      next_done();
      kernel_detail::prefetch_bytes(next.later_x, size_t(n) * sizeof(T));
      kernel_detail::prefetch_bytes(next.later_y, size_t(n) * sizeof(T));
      if (a.stat != nullptr) a.stat[i] = a.stat_rstd ? rstd : ms;
      return;
    }
    alignas(64) float s[kChunk];
    alignas(64) Held<T, kRound> o[kChunk];
    // Rows that fit stay here between finding the maximum and coding.
    alignas(64) Held<T, kRound> whole[kWholeRow];
    const bool keep = n <= kWholeRow;

    // The values to code of columns [j, j + len) into t, in one pass from
    // registers; z_add is stored on the row's last pass over x and y only.
    uint32_t raw = 0;
    // As for the plain rows: nothing stored is NaN.
    const bool finite = std::isfinite(ms) && std::isfinite(rstd) && w.scale.finite() &&
                        w.bias.finite();
    const bool tame = finite && w.scale.tame() && w.bias.tame() &&
                      (!w.smooth.given() || w.smooth.tame());
    // (Rows kept here; a longer row makes its values again for the codes,
    // flushed.)
    constexpr bool kHeldHalves = std::is_same_v<Held<T, kRound>, float16>;
    const bool defer_flush = kHeldHalves && mode.f16_flush && keep;
    auto chunk = [&](int64_t j, int64_t len, Held<T, kRound>* t, bool last, uint32_t top) {
      T* zj = last && zi != nullptr ? zi + j : nullptr;
      const float* sp = w.smooth.given() ? w.smooth.at(j, len, s, nullptr) : nullptr;
      // (Without a bias, only the forms that store z or smooth add zeros.)
      const float* bp = w.bias.given()                   ? w.bias.at(j, len, b, nullptr)
                        : zj != nullptr || sp != nullptr ? kZeros.data()
                                                         : nullptr;
      const float* gp = w.scale.at(j, len, g, kOnes.data());
      // (The held values are the row's x + y rounded to T: as x alone, they
      // give the same floats.)
      if (held != nullptr)
        return quant_values<T, Src::kX>(held + j, nullptr, gp, bp, sp, rstd, len,
                                        mode.f16_flush, mode.bf16_away, kRound, kHalfAway,
                                        a.z_add_before, stream, finite, tame, defer_flush, zj,
                                        t, top, &raw);
      return quant_values<T, S>(xi + j, yi == nullptr ? nullptr : yi + j, gp, bp, sp, rstd,
                                len, mode.f16_flush, mode.bf16_away, kRound, kHalfAway,
                                a.z_add_before, stream, finite, tame, defer_flush, zj, t, top,
                                &raw);
    };

    // The next row's sums are taken inside this row's value pass, each chunk
    // of it right after the same columns here, and its lines are asked for a
    // chunk ahead: the memory fetches the next row while this one is
    // computed from the cache, where it would otherwise idle through the
    // value pass and then keep the next row's sums waiting. The partial sums
    // run on from chunk to chunk in a whole row's order, so the sum has the
    // same bits.
    auto ask_next = [&](int64_t j) {
      if (next.x == nullptr || j >= n) return;
      const size_t bytes = size_t(std::min(kChunk, n - j)) * sizeof(T);
      kernel_detail::prefetch_bytes(next.x + j, bytes);
      if constexpr (S != Src::kX) kernel_detail::prefetch_bytes(next.y + j, bytes);
    };
    ask_next(0);
    // A NaN row's maximum is the floor, as all its values are NaN. Its value
    // pass (when it stores z_add) starts from an infinity's bits, which no
    // counted magnitude exceeds: values held as halves then skip the second
    // look that a chunk holding a NaN takes for its largest magnitude.
    uint32_t top = nan_row ? 0x7F800000u : kFloorBits;
    for (int64_t j = 0; j < n; j += kChunk) {
      const int64_t len = std::min(kChunk, n - j);
      ask_next(j + kChunk);
      top = chunk(j, len, keep ? whole + j : o, keep, top);
      sum_next(j, j + len);
    }
    if constexpr (kHeldHalves) {
      // (A NaN row's values are all NaN: nothing to flush, and its codes
      // are all 0.)
      if (defer_flush && !nan_row && top < kDeferBound) top = flush_tiny_halves(whole, n);
    }
    const float amax = infer_ops::fp::from_bits(nan_row ? kFloorBits : top);
    a.row_scale[i] = amax;
    const float factor = Q == Quant::kTimes ? 127.0f / amax : amax / 127.0f;
    const bool coded_finite = raw < 0x7F800000u;
    for (int64_t j = 0; j < n; j += kChunk) {
      const int64_t len = std::min(kChunk, n - j);
      Held<T, kRound>* t = keep ? whole + j : o;
      if (!keep) chunk(j, len, t, true, top);
      if (next.later_x != nullptr) {
        kernel_detail::prefetch_bytes(next.later_x + j, size_t(len) * sizeof(T));
        if constexpr (S != Src::kX)
          kernel_detail::prefetch_bytes(next.later_y + j, size_t(len) * sizeof(T));
      }
      if (nan_row) zero_codes(a.codes + i * n + j, len, stream);
      else quant_codes(Q == Quant::kTimes, t, len, factor, coded_finite, stream, a.codes + i * n + j);
    }
    next_done();
  }
  if (a.stat != nullptr) a.stat[i] = a.stat_rstd ? rstd : ms;
}

// The int8 forms' large launches (kHeldValues values or more, at least two
// groups a thread): the first invocation only holds the thread that runs the
// launch (ryx::hold_alone_phase), and the groups go in runs of consecutive
// groups to the invocations after it, at most eight runs a thread, which the
// runtime then shares at once, waking every sleeping thread. Dealt a group
// to an invocation, the first group ran alone on that thread (26-35 us at
// 4096 rows of 4096) while the others slept, and they were then woken one
// after another, each by the one woken before it: traced at 13 threads, they
// joined 30-90 us into a call of 1.1-1.5 ms. False where the launch keeps
// that deal; else [r0, r1) is this invocation's rows (none for the first one
// and for those past the last run, which are idle). Only launches of no more
// groups than invocations, whose former deal was a group an invocation: a
// run is worked a group at a time, each as that invocation worked it (its
// first row summed on its own, the others inside the row before), so that
// every row keeps its bits whatever the deal. The two ways do not give the
// same bits in every build: a clang build's float16 rows that store z_add
// came out otherwise when a run was worked as one piece. (Launches of more
// groups keep the former deal: at 16384 rows they were not short.)
inline constexpr int64_t kHeldValues = int64_t(1) << 22;
inline bool groups_behind_hold(int64_t m, int64_t n, int64_t& r0, int64_t& r1) {
  const int64_t groups = (m + kGroup - 1) / kGroup;
  const int64_t threads = ryx_hw_threads();
  const int64_t runs = std::min(groups, 8 * threads);
  const int64_t invocations = launch_invocations();
  if (threads < 2 || groups < 2 * threads || m * n < kHeldValues || groups > invocations ||
      runs >= invocations)
    return false;
  const int64_t u = run_behind_hold(runs);
  r0 = r1 = 0;
  if (u >= 0) {
    // Run u starts at group groups * F(u / runs), F(t) = 1.9 t - 0.9 t^2:
    // the runs shrink from 1.9 times the mean to a tenth of it. Each thread
    // takes its invocations in rising order, so the last runs taken are
    // short and leave little to wait for at the end. (Even runs, two or
    // three groups each at 4096 rows, taken two at a time, ended calls
    // 65-105 us after the threads' mean end.)
    const auto start = [&](int64_t k) {
      return groups * (19 * k * runs - 9 * k * k) / (10 * runs * runs) * kGroup;
    };
    r0 = start(u);
    r1 = std::min(m, start(u + 1));
  }
  return true;
}

// The body of every RMS kernel: this invocation's rows, a group at a time.
template <class T, class TW, Src S, Quant Q, bool kRound, bool kHalfAway>
void rows(const Rows<T, TW>& a) {
  if (a.m <= 0 || a.n <= 0) return;
  int64_t r0, r1;
  // In the int8 forms, the invocations past the last group have nothing to
  // do, and the runtime is told so from the first one run: it then neither
  // starts them nor deals them out beside the ones with rows. (4096 rows
  // are 256 groups of 768 invocations: two thirds of each thread's share
  // were empty, and its pieces, sized by the whole share, three times as
  // large, so that a thread slow to join, or held up elsewhere, kept the
  // launch waiting with little left for the others to take over.)
  bool by_groups = false;  // a run behind a hold, worked a group at a time
  if constexpr (Q != Quant::kNone) {
    by_groups = groups_behind_hold(a.m, a.n, r0, r1);
    if (!by_groups) {
      ryx::idle_from((a.m + kGroup - 1) / kGroup);
      my_row_groups(a.m, kGroup, r0, r1);
    }
  } else {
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
  const bool stream = a.m * a.n * int64_t(Q == Quant::kNone ? sizeof(T) : 1) >=
                      kernel_detail::kStreamOutBytes;
  float* full = std::is_same_v<TW, float> ? nullptr : weight_buffer(3 * size_t(a.n));
  const Weights<TW> w{Weight<TW>(a.scale, full, a.n),
                      Weight<TW>(a.bias, full == nullptr ? nullptr : full + a.n, a.n),
                      Weight<TW>(a.smooth, full == nullptr ? nullptr : full + 2 * a.n, a.n)};
  // The int8 forms of x + y take each next row's sums inside the row before
  // (finish_row); the others, and the int8 forms of x alone, whose value
  // pass is too light to hide a row fetched under it (slower, one core),
  // sum each row at once.
  constexpr bool kPiped = Q != Quant::kNone && S != Src::kX;
  // Rows of 2-byte x + y rounded keep the next row's values as they are
  // summed, two rows' worth (the one finished, the one summed).
  constexpr bool kHold = kPiped && S == Src::kSumRounded && !std::is_same_v<T, float>;
  T* held = kHold && a.n <= kWholeRow ? thread_buffer<T, 1>(2 * size_t(a.n)) : nullptr;
  const T* kept = nullptr;
  int64_t first = r0, piece_end = r1;
  float sum = 0.0f;
  for (int64_t i = r0; i < r1; ++i) {
    if (i == r0 || i == piece_end) {
      first = i;
      if (by_groups) piece_end = std::min(r1, (i / kGroup + 1) * kGroup);
      kept = nullptr;
      sum = row_squares<T, S>(a.x + i * a.n, S == Src::kX ? nullptr : a.y + i * a.n, a.n,
                              mode.f16_flush, mode.bf16_away);
    }
    const int64_t e = piece_end;
    NextRow<T> next;
    if (i + 1 < e) {
      const T* nx = a.x + (i + 1) * a.n;
      const T* ny = S == Src::kX ? nullptr : a.y + (i + 1) * a.n;
      if constexpr (kPiped) {
        next = {nx, ny, held == nullptr ? nullptr : held + (i + 1) % 2 * a.n};
      } else if (Q == Quant::kNone || i == first) {
        // Asked for while this row is finished, summed after it (the int8
        // forms ask for each later row while coding the one two before it).
        kernel_detail::prefetch_bytes(nx, row_bytes);
        kernel_detail::prefetch_bytes(ny, row_bytes);
      }
      if (Q != Quant::kNone && i + 2 < e) {
        next.later_x = nx + a.n;
        if constexpr (S != Src::kX) next.later_y = ny + a.n;
      }
    }
    if (by_groups && i + 1 == e && e < r1) {
      // The next piece's first row, asked for while this one is coded.
      next.later_x = a.x + e * a.n;
      if constexpr (S != Src::kX) next.later_y = a.y + e * a.n;
    }
    finish_row<T, TW, S, Q, kRound, kHalfAway>(a, w, i, sum / float(a.n), mode, stream, kept,
                                               next);
    kept = next.kept ? next.held : nullptr;
    if (i + 1 < e)
      sum = kPiped ? next.sum
                   : row_squares<T, S>(a.x + (i + 1) * a.n,
                                       S == Src::kX ? nullptr : a.y + (i + 1) * a.n, a.n,
                                       mode.f16_flush, mode.bf16_away);
  }
  if (stream) stream_fence();
}

}  // namespace
}  // namespace ryx3::rms_rows
