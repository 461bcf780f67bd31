// The body every layer-norm kernel shares: rows dealt out over the launch's
// invocations, each row normalised as the host reference does.
//
// Per row, exactly the host's arithmetic: its values v_j (x, x + y in float,
// or x + y rounded to T), their sum and the sum of their squares in
// ascending j, mean = s1 / n (or s1 * (1 / n)), var = s2 / n - mean * mean
// clamped at 0, rstd = 1 / sqrt(var + eps) through double; then, in chunks
// that stay in the first-level cache, o_j = ((v_j - mean) * rstd) * g_j + b_j.
// The int8 forms round o to T where the host path does, take the row's
// largest |o| and code every value against it. The sums keep their order and
// still run at vector speed: sixteen rows go together, one per vector lane,
// read straight from x and y (group_moments in ln_moments.isa.cpp). Nothing is contracted into fused
// multiply-adds (the sources are built with -ffp-contract=off), so every
// instruction set gives the host's bits.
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
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "kernels/common/half.h"
#include "kernels/common/isa.h"
#include "kernels/common/row_groups.h"
#include "kernels/quant/quant_rules.h"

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
};

// One copy per instruction set of the vector loops (ln_moments.isa.cpp);
// `kind` numbers the element type and the source (kind_of below).
//
// group_moments: s1[r] := the sum of row r's values v_j and s2[r] := the sum
// of their squares (each rounded to float), both in ascending j, for the
// g <= 16 rows of x (and y) from x, n elements apart; the 2-byte roundings of
// the sum sources by the modes given.
//
// normalise_chunk: out_j := T(((v_j - mean) * rstd) * g_j + b_j) and, when z
// is given, z_j := T(v_j), for j < len. out and z may be x or y.
#define INFER_LN_GROUP_MOMENTS(isa)                                                          \
  namespace isa {                                                                            \
  void group_moments(int kind, const void* x, const void* y, int64_t n, int g, bool f16_flush, \
                     bool bf16_away, float* s1, float* s2);                                  \
  void normalise_chunk(int kind, const void* x, const void* y, const float* g, const float* b, \
                       float mean, float rstd, int64_t len, const Modes& modes, void* out,    \
                       void* z);                                                             \
  }
INFER_LN_GROUP_MOMENTS(isa_base)
INFER_LN_GROUP_MOMENTS(isa_v3)
INFER_LN_GROUP_MOMENTS(isa_v4)
#undef INFER_LN_GROUP_MOMENTS

template <class T, Src S>
constexpr int kind_of() {
  const int t = std::is_same_v<T, float> ? 0 : std::is_same_v<T, float16> ? 1 : 2;
  return t * 4 + int(S);
}

template <class T, Src S>
inline void normalise_chunk(const T* x, const T* y, const float* g, const float* b, float mean,
                            float rstd, int64_t len, const Modes& modes, T* out, T* z) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4:
      return isa_v4::normalise_chunk(kind, x, y, g, b, mean, rstd, len, modes, out, z);
    case Isa::kV3:
      return isa_v3::normalise_chunk(kind, x, y, g, b, mean, rstd, len, modes, out, z);
    default:
      return isa_base::normalise_chunk(kind, x, y, g, b, mean, rstd, len, modes, out, z);
  }
}

template <class T, Src S>
inline void group_moments(const T* x, const T* y, int64_t n, int g, bool f16_flush,
                          bool bf16_away, float* s1, float* s2) {
  constexpr int kind = kind_of<T, S>();
  switch (machine_isa()) {
    case Isa::kV4: return isa_v4::group_moments(kind, x, y, n, g, f16_flush, bf16_away, s1, s2);
    case Isa::kV3: return isa_v3::group_moments(kind, x, y, n, g, f16_flush, bf16_away, s1, s2);
    default: return isa_base::group_moments(kind, x, y, n, g, f16_flush, bf16_away, s1, s2);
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

inline constexpr int kGroup = 16;           // rows whose sums run together
inline constexpr int64_t kChunk = 512;
// Rows of up to this many columns are kept on chip between the int8 passes.
inline constexpr int64_t kWholeRow = 16384;
inline constexpr float kScaleFloor = 1e-30f;
// Outputs of at least this many bytes take streaming stores.
inline constexpr int64_t kStreamBytes = int64_t(16) << 20;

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

template <class T, Src S>
INFER_LN_HOT void values(const T* __restrict__ x, const T* __restrict__ y, int64_t len,
                                   Narrowing mode, float* __restrict__ v) {
  for (int64_t j = 0; j < len; ++j) v[j] = value<T, S>(x, y, j, mode);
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

// o := ((v - mean) * rstd) * g + b, rounded to T and widened back with kRound.
template <class T, bool kRound, bool kNanFirst>
INFER_LN_HOT void normalise(const float* __restrict__ v, const float* __restrict__ g,
                                      const float* __restrict__ b, float mean, float rstd,
                                      int64_t len, Narrowing mode, float* __restrict__ o) {
  for (int64_t j = 0; j < len; ++j) {
    const float t = norm_value<kNanFirst>(v[j], mean, rstd, g[j], b[j]);
    o[j] = kRound ? widen(narrow<T>(t, mode)) : t;
  }
}

template <class T>
INFER_LN_HOT void store(const float* __restrict__ v, int64_t len, Narrowing mode,
                                  T* __restrict__ out) {
  for (int64_t j = 0; j < len; ++j) out[j] = narrow<T>(v[j], mode);
}

// The largest |t_j| that is not NaN, at least `top`: bit patterns of
// non-negative floats order like their values, and a NaN counts as 0.
INFER_LN_HOT inline uint32_t fold_max(const float* __restrict__ t, int64_t len,
                                                uint32_t top) {
  for (int64_t j = 0; j < len; ++j) {
    const uint32_t a = infer_ops::fp::bits(t[j]) & 0x7FFFFFFFu;
    const uint32_t counted = a & (uint32_t(a > 0x7F800000u) - 1u);
    top = top > counted ? top : counted;
  }
  return top;
}

// round(t / d) with halves away from zero (adding the float just below one
// half with the quotient's sign and truncating does that exactly), within
// [-128, 127]; a NaN quotient codes -128.
INFER_LN_HOT inline void codes_over(const float* __restrict__ t, int64_t len, float d,
                                              int8_t* __restrict__ out) {
  for (int64_t j = 0; j < len; ++j) {
    const float q = t[j] / d;
    const uint32_t qb = infer_ops::fp::bits(q);
    const bool nan = (qb & 0x7FFFFFFFu) > 0x7F800000u;
    float r = q + std::copysign(0x1.fffffep-2f, q);
    r = r < -128.0f ? -128.0f : r;
    r = r > 127.0f ? 127.0f : r;
    const int32_t c = nan ? -128 : int32_t(r);
    out[j] = int8_t(c);
  }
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

INFER_LN_HOT inline bool any_nan(const float* __restrict__ p, int64_t n) {
  uint32_t seen = 0;
  for (int64_t j = 0; j < n; ++j)
    seen |= uint32_t((infer_ops::fp::bits(p[j]) & 0x7FFFFFFFu) > 0x7F800000u);
  return seen != 0;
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
    if (kFloat && !ada_) {
      g_ = reinterpret_cast<const float*>(scale);
      b_ = reinterpret_cast<const float*>(bias);
    } else if (float* buf = buffer(2 * size_t(n))) {
      if (scale != nullptr) {
        if (ada_) weights<TW, true>(scale, n, 1.0f, buf);
        else weights<TW, false>(scale, n, 1.0f, buf);
        g_ = buf;
      }
      if (bias != nullptr) {
        weights<TW, false>(bias, n, 0.0f, buf + n);
        b_ = buf + n;
      }
    } else {
      chunked_ = true;
    }
    if (chunked_) {
      // NaN weights stay NaN widened: their own scan decides.
      clean_ = false;
    } else {
      clean_ = !(g_ != nullptr && any_nan(g_, n)) && !(b_ != nullptr && any_nan(b_, n));
    }
  }
  bool clean() const { return clean_; }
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
};

// Row i of a launch once its statistics are known.
template <class T, class TW, Src S, Out O, bool kRound>
void finish_row(const Rows<T, TW>& a, const Weights<TW>& w, int64_t i, const Stat& st,
                Narrowing mode, bool stream) {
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
                      .stream = stream};
    T* out = a.out + i * n;
    for (int64_t j = 0; j < n; j += kChunk) {
      const int64_t len = std::min(kChunk, n - j);
      const float* g = w.g(j, len, gc);
      const float* b = w.b(j, len, bc);
      normalise_chunk<T, S>(xi + j, yi == nullptr ? nullptr : yi + j, g, b, st.mean, st.rstd,
                            len, modes, out + j, zi == nullptr ? nullptr : zi + j);
    }
  } else {
    alignas(64) float v[kChunk], o[kChunk];
    alignas(64) T zt[kChunk];
    // Rows that fit stay here between finding the maximum and coding.
    alignas(64) float whole[kWholeRow];
    const bool keep = n <= kWholeRow;
    // The values to code of columns [j, j + len) into t; z_add is stored on
    // the row's last pass over x and y only.
    auto chunk = [&](int64_t j, int64_t len, float* t, bool last) {
      values<T, S>(xi + j, yi == nullptr ? nullptr : yi + j, len, mode, v);
      if (last && zi != nullptr) {
        store<T>(v, len, zmode, zt);
        put(zi + j, zt, len);
      }
      const float* g = w.g(j, len, gc);
      const float* b = w.b(j, len, bc);
      if (plain) normalise<T, kRound, false>(v, g, b, st.mean, st.rstd, len, mode, t);
      else normalise<T, kRound, true>(v, g, b, st.mean, st.rstd, len, mode, t);
    };
    uint32_t top = infer_ops::fp::bits(kScaleFloor);
    for (int64_t j = 0; j < n; j += kChunk) {
      const int64_t len = std::min(kChunk, n - j);
      float* t = keep ? whole + j : o;
      chunk(j, len, t, keep);
      top = fold_max(t, len, top);
    }
    const float amax = infer_ops::fp::from_bits(top);
    a.row_scale[i] = amax;
    const float d = amax / 127.0f;
    for (int64_t j = 0; j < n; j += kChunk) {
      const int64_t len = std::min(kChunk, n - j);
      float* t = keep ? whole + j : o;
      if (!keep) chunk(j, len, t, true);
      int8_t* cj = a.codes + i * n + j;
      if constexpr (O == Out::kCodesOver) {
        alignas(64) int8_t ct[kChunk];
        codes_over(t, len, d, stream ? ct : cj);
        if (stream) put(cj, ct, len);
      } else {
        quant::int8_codes<float>(t, len, amax, cj, stream);
      }
    }
  }
  if (a.mean != nullptr) {
    a.mean[i] = st.mean;
    a.var[i] = a.store_rstd ? st.rstd : st.var;
  }
}

// The body of every layer-norm kernel: this invocation's rows, a group at a
// time.
template <class T, class TW, Src S, Mean M, Out O, bool kRound>
void rows(const Rows<T, TW>& a) {
  if (a.m <= 0 || a.n <= 0) return;
  int64_t r0, r1;
  my_row_groups(a.m, kGroup, r0, r1);
  if (r0 >= r1) return;
  const Narrowing mode = narrowing();
  const bool stream = uint64_t(a.m) * uint64_t(a.n) * sizeof(T) >= uint64_t(kStreamBytes);
  const Weights<TW> w(a.scale, a.bias, a.ada, a.n);
  for (int64_t i0 = r0; i0 < r1; i0 += kGroup) {
    const int rows_here = int(std::min<int64_t>(kGroup, r1 - i0));
    float s1[kGroup], s2[kGroup];
    group_moments<T, S>(a.x + i0 * a.n, S == Src::kX ? nullptr : a.y + i0 * a.n, a.n, rows_here,
                        mode.f16_flush, mode.bf16_away, s1, s2);
    for (int r = 0; r < rows_here; ++r)
      finish_row<T, TW, S, O, kRound>(a, w, i0 + r, stat_of<M>(s1[r], s2[r], a.n, a.eps), mode,
                                      stream);
  }
  if (stream) quant::stream_fence();
}

}  // namespace
}  // namespace ryx3::ln_rows
