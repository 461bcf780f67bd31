// The RMS row sums of squares, built once per instruction set (see
// kernels/common/isa.h): one row at a time, its columns across the lanes of
// a few accumulators, in the fixed order of fold_parts, so that every width
// (4, 8 or 16 floats) gives the same bits.
#include <type_traits>

#include "kernels/rms_norm/rms_lanes.h"

namespace ryx3::rms_rows {
namespace {

// W sums of x and y rounded to T (S == Src::kSumRounded) as lanes_at
// rounds them, their T bits stored at p: load_lanes widens those to the
// same floats, bit for bit.
template <int W, class T>
__attribute__((always_inline)) inline typename Vec<W>::f held_lanes(typename Vec<W>::f s,
                                                                   bool flush, bool away, T* p) {
  using H = typename Lanes<W>::H;
  H h;
  if constexpr (std::is_same_v<T, float16>) {
    if constexpr (kHalfInstruction<W>) h = half_instr_bits<W>(s, flush);
    else h = __builtin_convertvector(narrow_half_lanes<W>(s, flush), H);
    std::memcpy(p, &h, sizeof h);
    return widen_half_h<W>(h);
  } else {
    // (The float from the 32-bit lanes, not from the stored halves; the
    // masked narrowing, as GCC 12 warns of the plain one's undefined operand.)
    const typename Lanes<W>::U r = narrow_bf16_lanes<W>(s, away);
#if defined(__AVX512F__)
    if constexpr (W == 16) {
      const __m256i v = _mm512_maskz_cvtepi32_epi16(__mmask16(0xFFFF), (__m512i)r);
      std::memcpy(&h, &v, sizeof h);
    } else
#endif
    {
      h = __builtin_convertvector(r, H);
    }
    std::memcpy(p, &h, sizeof h);
    return float_of<W>(r << 16);
  }
}

// Columns [from, to) of a row (both multiples of kParts) added into the
// partial sums p of the kernels' fixed order (see fold_parts): lane l of
// accumulator a keeps part a * W + l, so a row summed in pieces gives the
// bits of one summed at once. kKeep (2-byte sums rounded to T): each
// rounded value is also stored at held[j], for the row's own value pass to
// read instead of making it again.
template <int W, class T, Src S, bool kKeep = false>
__attribute__((always_inline)) inline void squares_into_lanes(const T* x, const T* y,
                                                              int64_t from, int64_t to,
                                                              bool flush, bool away, float* p,
                                                              [[maybe_unused]] T* held = nullptr) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  F acc[kAcc];
  std::memcpy(acc, p, sizeof acc);
  for (int64_t j = from; j < to; j += kParts) {
    for (int a = 0; a < kAcc; ++a) {
      F v;
      if constexpr (kKeep) {
        v = held_lanes<W, T>(load_lanes<W>(x + j + a * W) + load_lanes<W>(y + j + a * W), flush,
                             away, held + j + a * W);
      } else {
        v = lanes_at<W, T, S>(x, y, j + a * W, flush, away);
      }
      acc[a] = acc[a] + v * v;
    }
  }
  std::memcpy(p, acc, sizeof acc);
}

// The sum of the squares of a row's n values once p holds the parts of its
// first n / kParts * kParts columns: the last columns join the first parts
// (the other parts add zeros), then the parts are folded. A row shorter
// than the parts is summed here alone, in ascending order (p unused).
template <int W, class T, Src S>
__attribute__((always_inline)) inline float squares_done_lanes(const T* x, const T* y, int64_t n,
                                                               bool flush, bool away, float* p) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  const Narrowing mode{flush, away};
  if (n < kParts) {
    // Shorter than the parts: in ascending order, as cheap for so few.
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
      const float v = value<T, S>(x, y, j, mode);
      sum = sum + v * v;
    }
    return sum;
  }
  const int64_t body = n / kParts * kParts;
  if (body < n) {
    F acc[kAcc];
    std::memcpy(acc, p, sizeof acc);
    alignas(64) float t[kParts] = {};
    for (int64_t j = body; j < n; ++j) t[j - body] = value<T, S>(x, y, j, mode);
    for (int a = 0; a < kAcc; ++a) {
      const F v = load_lanes<W>(t + a * W);
      acc[a] = acc[a] + v * v;
    }
    std::memcpy(p, acc, sizeof acc);
  }
  return fold_parts(p);
}

// f(T, S tag) for the element type and source that `kind` numbers.
template <class F>
__attribute__((always_inline)) inline void by_kind(int kind, F&& f) {
#define INFER_RMS_SQUARES_CASE(T, S) \
  case kind_of<T, S>():              \
    return f(std::type_identity<T>{}, std::integral_constant<Src, S>{});
  switch (kind) {
    INFER_RMS_SQUARES_CASE(float, Src::kX)
    INFER_RMS_SQUARES_CASE(float, Src::kSum)
    INFER_RMS_SQUARES_CASE(float, Src::kSumRounded)
    INFER_RMS_SQUARES_CASE(float16, Src::kX)
    INFER_RMS_SQUARES_CASE(float16, Src::kSum)
    INFER_RMS_SQUARES_CASE(float16, Src::kSumRounded)
    INFER_RMS_SQUARES_CASE(bfloat16, Src::kX)
    INFER_RMS_SQUARES_CASE(bfloat16, Src::kSum)
    INFER_RMS_SQUARES_CASE(bfloat16, Src::kSumRounded)
    default:
      return;
  }
#undef INFER_RMS_SQUARES_CASE
}

}  // namespace

namespace INFER_KERNEL_ISA {

float row_squares(int kind, const void* x, const void* y, int64_t n, bool f16_flush,
                  bool bf16_away) {
  float sum = 0.0f;
  by_kind(kind, [&](auto t, auto src) {
    using T = typename decltype(t)::type;
    constexpr Src S = decltype(src)::value;
    const T* xt = static_cast<const T*>(x);
    const T* yt = static_cast<const T*>(y);
    alignas(64) float p[kParts] = {};
    if (n >= kParts)
      squares_into_lanes<kLanes, T, S>(xt, yt, 0, n / kParts * kParts, f16_flush, bf16_away, p);
    sum = squares_done_lanes<kLanes, T, S>(xt, yt, n, f16_flush, bf16_away, p);
  });
  return sum;
}

void squares_into(int kind, const void* x, const void* y, int64_t from, int64_t to,
                  bool f16_flush, bool bf16_away, float* parts, void* held) {
  by_kind(kind, [&](auto t, auto src) {
    using T = typename decltype(t)::type;
    constexpr Src S = decltype(src)::value;
    const T* xt = static_cast<const T*>(x);
    const T* yt = static_cast<const T*>(y);
    if constexpr (S == Src::kSumRounded && !std::is_same_v<T, float>) {
      if (held != nullptr)
        return squares_into_lanes<kLanes, T, S, true>(xt, yt, from, to, f16_flush, bf16_away,
                                                      parts, static_cast<T*>(held));
    }
    squares_into_lanes<kLanes, T, S>(xt, yt, from, to, f16_flush, bf16_away, parts);
  });
}

float squares_done(int kind, const void* x, const void* y, int64_t n, bool f16_flush,
                   bool bf16_away, float* parts) {
  float sum = 0.0f;
  by_kind(kind, [&](auto t, auto src) {
    using T = typename decltype(t)::type;
    sum = squares_done_lanes<kLanes, T, decltype(src)::value>(
        static_cast<const T*>(x), static_cast<const T*>(y), n, f16_flush, bf16_away, parts);
  });
  return sum;
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
