// The device bodies' shared SwiGLU step: out[i] = silu(a[i]) * b[i], with the
// value the host reference gives: sigmoid(v) = float(1 / (exp(double(-v)) + 1))
// and out = (sigmoid(a) * a) * b in float.
//
// float inputs: the double exponential is evaluated in vector form (a
// degree-8 polynomial after the usual reduction by powers of two, relative
// error below 1.1e-12; with AVX-512, a table of 2^(j/16) and a degree-5
// polynomial, relative error below 2^-42). The sigmoid then lies within 2^15
// double units of the one the host's exp gives, so it rounds to the same
// float unless it lies that close to the midpoint of two floats. Those lanes,
// and inputs whose magnitude exceeds 80 or that are not finite, are computed
// again with the scalar exp; that happens for about one lane in 8000 of
// ordinary data.
//
// float16 and bfloat16 inputs have 65536 values each: their sigmoids come from
// a table built once with the scalar formula.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "framework/float16.h"
#include "kernels/common/stream_out.h"

namespace ryx3::act {

#define INFER_OPS_ACT_INLINE inline __attribute__((always_inline))

INFER_OPS_ACT_INLINE uint64_t bits64(double d) {
  uint64_t w;
  std::memcpy(&w, &d, 8);
  return w;
}
INFER_OPS_ACT_INLINE double from_bits64(uint64_t w) {
  double d;
  std::memcpy(&d, &w, 8);
  return d;
}

// The host's formula, one lane at a time.
inline float sigmoid_exact(float a) {
  const float na = -a;
  return float(1.0 / (std::exp(double(na)) + 1.0));
}
// x * y, where a NaN operand gives the first NaN operand, quieted: the
// hardware picks by operand position, which the compiler is free to swap, so
// the rule is spelled out (the host reference follows the same rule).
inline float mul_nan_first(float x, float y) {
  if (x != x) return infer_ops::fp::from_bits(infer_ops::fp::bits(x) | 0x00400000u);
  if (y != y) return infer_ops::fp::from_bits(infer_ops::fp::bits(y) | 0x00400000u);
  return x * y;
}
// Lanes whose first operand is not finite take this form; in every other lane
// sigmoid(a) * a is finite and at most b is NaN, so plain products agree.
inline float swiglu_exact(float a, float b) {
  return mul_nan_first(mul_nan_first(sigmoid_exact(a), a), b);
}

// sigmoid_exact of every float16 or bfloat16 pattern; built on first use.
template <class T>
const float* sigmoid_table();

// a * b + c in one rounding (Fused, for a caller built for FMA) or two. The
// vector sigmoid's order is free: its result only decides lanes that lie far
// from a rounding midpoint, so either gives the same outputs.
template <bool Fused>
INFER_OPS_ACT_INLINE double mul_add(double a, double b, double c) {
  if constexpr (Fused) return __builtin_fma(a, b, c);
  else return a * b + c;
}

// exp(x) for |x| <= 80, relative error below 1.1e-12.
template <bool Fused>
INFER_OPS_ACT_INLINE double exp_vec(double x) {
  constexpr double kLog2e = 0x1.71547652b82fep0;
  constexpr double kShift = 0x1.8p52;                         // rounds to an integer in the low bits
  constexpr double kLn2Hi = 6.93147180369123816490e-01;       // k * kLn2Hi is exact for |k| < 2^11
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double t = mul_add<Fused>(x, kLog2e, kShift);
  const double k = t - kShift;
  const double r = mul_add<Fused>(-k, kLn2Lo, mul_add<Fused>(-k, kLn2Hi, x));  // |r| <= ln2 / 2
  // A degree-8 Chebyshev fit of exp on [-ln2/2, ln2/2].
  double p = 0x1.a15a4f98eb4a5p-16;
  p = mul_add<Fused>(p, r, 0x1.a1aa7f143c60ap-13);
  p = mul_add<Fused>(p, r, 0x1.6c164df443c8cp-10);
  p = mul_add<Fused>(p, r, 0x1.111080ae06089p-7);
  p = mul_add<Fused>(p, r, 0x1.5555557428d91p-5);
  p = mul_add<Fused>(p, r, 0x1.555555a26dedbp-3);
  p = mul_add<Fused>(p, r, 0x1.fffffffff71cfp-2);
  p = mul_add<Fused>(p, r, 0x1.ffffffffd38c1p-1);
  p = mul_add<Fused>(p, r, 1.0);
  // 2^k from the integer in t's low bits; |k| <= 116 stays a normal double.
  const double scale = from_bits64((bits64(t) + 1023u) << 52);
  return p * scale;
}

inline constexpr int kBlock = 256;

// out[i] := (sigmoid(a[i]) * a[i]) * b[i] for the lanes the vector form
// decides; returns non-zero when some lane was flagged for the scalar form
// (flag[i] != 0).
template <bool Fused>
INFER_OPS_ACT_INLINE uint32_t silu_mul_block(const float* a, const float* b, float* out,
                                             uint32_t* flag, int n) {
  constexpr uint32_t kNear = 1u << 15;
  uint32_t any = 0;
  for (int i = 0; i < n; ++i) {
    // Lanes beyond 80 in magnitude or not finite (the bit test is true for
    // NaN too) compute on 0 here and are redone below.
    const uint32_t vb = infer_ops::fp::bits(a[i]);
    const uint32_t extreme = uint32_t((vb & 0x7FFFFFFFu) > 0x42A00000u);  // 80.0f
    const float v = infer_ops::fp::from_bits(vb & (extreme - 1u));
    const double q = 1.0 / (exp_vec<Fused>(double(-v)) + 1.0);
    // The 29 bits below float precision: a midpoint has 0x10000000 there.
    const uint32_t low = uint32_t(bits64(q)) & 0x1FFFFFFFu;
    const uint32_t near = uint32_t((low - (0x10000000u - kNear)) < 2 * kNear);
    const uint32_t f = near | extreme;
    flag[i] = f;
    any |= f;
    out[i] = (float(q) * a[i]) * b[i];
  }
  return any;
}

// The half conversions of the framework, written with masks in place of
// selections so that the compiler vectorises them; bit for bit the same.
INFER_OPS_ACT_INLINE float f16_to_f32(uint16_t h) {
  const uint32_t w = uint32_t(h) << 16;
  const uint32_t sign = w & 0x80000000u;
  const uint32_t two_w = w + w;
  const uint32_t normal =
      infer_ops::fp::bits(infer_ops::fp::from_bits((two_w >> 4) + 0x70000000u) * 0x1.0p-112f);
  const uint32_t denormal =
      infer_ops::fp::bits(infer_ops::fp::from_bits((two_w >> 17) | 0x3F000000u) - 0.5f);
  const uint32_t small = 0u - uint32_t(two_w < 0x08000000u);
  return infer_ops::fp::from_bits(sign | (denormal & small) | (normal & ~small));
}
INFER_OPS_ACT_INLINE uint16_t f32_to_f16(float f, uint32_t flush_mask) {
  const uint32_t w = infer_ops::fp::bits(f);
  float base = (infer_ops::fp::from_bits(w & 0x7FFFFFFFu) * 0x1.0p+112f) * 0x1.0p-110f;
  const uint32_t shl1_w = w + w;
  const uint32_t sign = w & 0x80000000u;
  uint32_t bias = shl1_w & 0xFF000000u;
  bias = bias < 0x71000000u ? 0x71000000u : bias;
  base = infer_ops::fp::from_bits((bias >> 1) + 0x07800000u) + base;
  const uint32_t p = infer_ops::fp::bits(base);
  const uint32_t magnitude = ((p >> 13) & 0x00007C00u) + (p & 0x00000FFFu);
  const uint32_t nan = 0u - uint32_t(shl1_w > 0xFF000000u);
  uint32_t h = (sign >> 16) | (0x7E00u & nan) | (magnitude & ~nan);
  // A zero or subnormal result keeps only its sign unless subnormals are kept.
  const uint32_t tiny = 0u - uint32_t((h & 0x7C00u) == 0);
  h &= ~(tiny & flush_mask & 0x7FFFu);
  return uint16_t(h);
}

// Narrowing as the host's conversion operators do on a run that reproduces
// the device: float16 to nearest even under the process-wide half mode,
// bfloat16 half away from zero with NaN as 0x7FC0.
struct Narrow {
  bool keep_subnormal;
  bool hw_half;  // the AVX2 forms: silu_mul_f16_hw, silu_mul_bf16_hw, silu_mul_f32_fma
  bool avx512;   // every type may take its *_avx512 form
};
INFER_OPS_ACT_INLINE void narrow(const float* s, float16* d, int n, Narrow mode) {
  uint16_t* h = &d->x;
  const uint32_t flush = mode.keep_subnormal ? 0u : ~0u;
  for (int i = 0; i < n; ++i) h[i] = f32_to_f16(s[i], flush);
}
INFER_OPS_ACT_INLINE void narrow(const float* s, bfloat16* d, int n, Narrow) {
  uint16_t* h = &d->x;
  for (int i = 0; i < n; ++i) h[i] = infer_ops::fp::f32_to_bf16(s[i], true);
}

INFER_OPS_ACT_INLINE bool non_finite(float16 h) { return (h.x & 0x7C00u) == 0x7C00u; }
INFER_OPS_ACT_INLINE bool non_finite(bfloat16 h) { return (h.x & 0x7F80u) == 0x7F80u; }
INFER_OPS_ACT_INLINE float widen1(float16 h) { return f16_to_f32(h.x); }
INFER_OPS_ACT_INLINE float widen1(bfloat16 h) { return infer_ops::fp::bf16_to_f32(h.x); }

// Outputs of a launch from this many bytes are written with streaming stores.
inline constexpr int64_t kStreamBytes = kernel_detail::kStreamOutBytes;
using kernel_detail::stream_fence;
using kernel_detail::stream_out;

// float16 through the processor's half conversions (AVX2, F16C, FMA), with the
// framework's NaN and subnormal rules applied to their results; the same bits
// as the portable form. Only when f16_hw_available(). With `stream`, out is
// 16-byte aligned and its whole vectors are streamed.
bool f16_hw_available();
void silu_mul_f16_hw(const float16* a, const float16* b, float16* out, int64_t n,
                     bool keep_subnormal, const float* table, bool stream);
// bfloat16 with AVX2 (available whenever f16_hw_available()); the same bits
// as the portable form.
void silu_mul_bf16_hw(const bfloat16* a, const bfloat16* b, bfloat16* out, int64_t n,
                      const float* table, bool stream);

// float with AVX2 and FMA (only when f16_hw_available()): silu_mul_f32_blocks
// with fused steps in the exponential; the same bits as the portable form.
void silu_mul_f32_fma(const float* a, const float* b, float* out, int64_t n, bool stream);

// float with AVX-512 (only when avx512_available()); the same bits as the
// portable form. With `stream`, out is 64-byte aligned and its whole vectors
// are streamed.
bool avx512_available();
void silu_mul_f32_avx512(const float* a, const float* b, float* out, int64_t n, bool stream);
// The 2-byte types with AVX-512, 32 outputs (a line) per step, the sigmoids
// gathered from `table`; the same bits as the portable forms. With `stream`,
// out is 64-byte aligned and its whole lines are streamed.
void silu_mul_f16_avx512(const float16* a, const float16* b, float16* out, int64_t n,
                         bool keep_subnormal, const float* table, bool stream);
void silu_mul_bf16_avx512(const bfloat16* a, const bfloat16* b, bfloat16* out, int64_t n,
                          const float* table, bool stream);

// The float form below AVX-512, in blocks that stay in the first-level cache.
template <bool Fused>
INFER_OPS_ACT_INLINE void silu_mul_f32_blocks(const float* a, const float* b, float* out,
                                              int64_t n, bool stream) {
  alignas(64) uint32_t flag[kBlock];
  alignas(64) float buf[kBlock];
  for (int64_t at = 0; at < n; at += kBlock) {
    const int c = int(n - at < kBlock ? n - at : kBlock);
    const float* pa = a + at;
    const float* pb = b + at;
    float* po = stream ? buf : out + at;
    if (silu_mul_block<Fused>(pa, pb, po, flag, c)) {
      for (int i = 0; i < c; ++i)
        if (flag[i]) po[i] = swiglu_exact(pa[i], pb[i]);
    }
    if (stream) stream_out(out + at, buf, int64_t(c) * 4);
  }
}

// out[0, n) := silu(a[i]) * b[i] in blocks that stay in the first-level cache.
// `table` is sigmoid_table<T>() for the 2-byte types, unused for float. With
// `stream` the blocks are streamed: out is 64-byte aligned.
template <class T>
INFER_OPS_ACT_INLINE void silu_mul_blocks(const T* a, const T* b, T* out, int64_t n, Narrow mode,
                                          const float* table, bool stream) {
  if constexpr (std::is_same_v<T, float>) {
    (void)table;
    if (mode.avx512) {
      silu_mul_f32_avx512(a, b, out, n, stream);
      return;
    }
    if (mode.hw_half) {
      silu_mul_f32_fma(a, b, out, n, stream);
      return;
    }
    silu_mul_f32_blocks<false>(a, b, out, n, stream);
  } else {
    if (mode.avx512) {
      if constexpr (std::is_same_v<T, float16>)
        silu_mul_f16_avx512(a, b, out, n, mode.keep_subnormal, table, stream);
      else
        silu_mul_bf16_avx512(a, b, out, n, table, stream);
      return;
    }
    if (mode.hw_half) {
      if constexpr (std::is_same_v<T, float16>)
        silu_mul_f16_hw(a, b, out, n, mode.keep_subnormal, table, stream);
      else
        silu_mul_bf16_hw(a, b, out, n, table, stream);
      return;
    }
    alignas(64) float of[kBlock];
    alignas(64) T ob[kBlock];
    for (int64_t at = 0; at < n; at += kBlock) {
      const int c = int(n - at < kBlock ? n - at : kBlock);
      const T* pa = a + at;
      const T* pb = b + at;
      const uint16_t* ha = &pa->x;
      uint32_t redo = 0;
      for (int i = 0; i < c; ++i) {
        of[i] = (table[ha[i]] * widen1(pa[i])) * widen1(pb[i]);
        redo |= uint32_t(non_finite(pa[i]));
      }
      // A NaN or infinite first operand meets a NaN in the products; those
      // lanes take the scalar form, whose NaN is the host's.
      if (redo) {
        for (int i = 0; i < c; ++i)
          if (non_finite(pa[i])) of[i] = swiglu_exact(widen1(pa[i]), widen1(pb[i]));
      }
      if (stream) {
        narrow(of, ob, c, mode);
        stream_out(out + at, ob, int64_t(c) * 2);
      } else {
        narrow(of, out + at, c, mode);
      }
    }
  }
}

// silu_mul_blocks over out[0, n); with `stream` the outputs from the first
// 64-byte boundary on are streamed (the invocation ends with stream_fence()).
template <class T>
INFER_OPS_ACT_INLINE void silu_mul_run(const T* a, const T* b, T* out, int64_t n, Narrow mode,
                                       const float* table, bool stream = false) {
  if (!stream || reinterpret_cast<uintptr_t>(out) % sizeof(T) != 0) {
    silu_mul_blocks<T>(a, b, out, n, mode, table, false);
    return;
  }
  // Up to the line boundary as usual, so that every streamed block starts a line.
  const int64_t head = std::min<int64_t>(
      n, int64_t((64 - reinterpret_cast<uintptr_t>(out) % 64) % 64) / int64_t(sizeof(T)));
  if (head > 0) silu_mul_blocks<T>(a, b, out, head, mode, table, false);
  if (head < n) silu_mul_blocks<T>(a + head, b + head, out + head, n - head, mode, table, true);
}

}  // namespace ryx3::act
