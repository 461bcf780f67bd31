// Conversions and quantisation: cast between float and the 2-byte floats,
// the largest magnitude (findmax), int8 codes with one scale, int8 rows back
// to floats, and the power-of-two scaled bfloat16 to float16 cast.
#include <algorithm>
#include <cfloat>
#include <cmath>

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "lanes_v4.h"
#include "op_common.h"
#include "ryx/cpu_level.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

constexpr const char* kFile = "platform/api/src/ops/convert";

// Element counts below this are converted on one thread. Blocks of it or
// more take microseconds: long blocks, shared from the start of the run.
constexpr int64_t kGrain = 16384;
// The absolute maximum and the codes of a tensor take blocks of a few KiB:
// a smoothed input of 16 tokens of 4096 (128 KiB, quantised per tensor in
// the smooth-quant FC block) made four blocks of kGrain, which the caller
// ran nearly alone while the workers were still waking. Large tensors get
// their blocks from the thread count; the maximum is order-free and the
// codes are per element, so the results do not depend on the blocks.
constexpr int64_t kQuantGrain = 2048;

// The checks every entry here starts with: a valid count (line) and, when it
// is positive, the two arrays (line + 1, line + 2).
bool counted(Context* ctx, int line, int64_t n, const void* x, const void* y) {
  if (!valid_count(n)) {
    _log_invalid_shape(ctx, kFile, line, {long(n)});
    return false;
  }
  return n == 0 || (present(ctx, kFile, line + 1, x, "x") && present(ctx, kFile, line + 2, y, "y"));
}

// Outputs of another element width than their input cannot share its memory:
// they would overwrite elements not yet read.
template <class TO, class TI>
bool apart(Context* ctx, int line, const TO* y, int64_t yn, const TI* x, int64_t xn) {
  if (!overlaps(y, size_t(yn) * sizeof(TO), x, size_t(xn) * sizeof(TI))) return true;
  _log_compare_fail(ctx, kFile, line, "y", "does not overlap", "x");
  return false;
}

// ---------------------------------------------------------------------------
// Element rules.

// The largest 2-byte magnitude on x86-64-v4 machines, taken over the 16-bit
// patterns (which order like the magnitudes; a NaN's, above the infinity's,
// is left out), 32 a step, then widened: widening is exact and monotone, so
// this is the widened elements' largest magnitude. (bfloat16 took the
// element loop, at about half float16's one-core rate.)
template <class T>
__attribute__((target("arch=x86-64-v4"))) int32_t magnitude_v4(const T* x, int64_t n) {
  constexpr int16_t kInfinity = std::is_same_v<T, float16> ? 0x7C00 : 0x7F80;
  const uint16_t* h = raw(x);
  const __m512i magnitude = _mm512_set1_epi16(0x7FFF), infinity = _mm512_set1_epi16(kInfinity);
  __m512i best = _mm512_setzero_si512();
  for (int64_t i = 0; i < n; i += 32) {
    const __mmask32 k = n - i >= 32 ? ~__mmask32(0) : (__mmask32(1) << (n - i)) - 1u;
    const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi16(k, h + i), magnitude);
    best = _mm512_mask_max_epu16(best, _mm512_cmple_epu16_mask(a, infinity), best, a);
  }
  alignas(64) uint16_t lanes[32];
  _mm512_store_si512(lanes, best);
  uint16_t top = 0;
  for (uint16_t v : lanes) top = v > top ? v : top;
  return magnitude_bits(widen_raw<T>(top));
}

// Largest |x| over n elements, NaN ignored, as ordered bits.
template <class T>
RYXAPI_MULTIVERSION int32_t magnitude_row(const T* x, int64_t n) {
  int32_t top = 0;
  if constexpr (!std::is_same_v<T, float>) {
    if (lanes_v4()) return magnitude_v4(x, n);
  }
  if constexpr (std::is_same_v<T, float16>) {
    float a[kTile];
    for (int64_t b = 0; b < n; b += kTile) {
      const int64_t len = std::min(kTile, n - b);
      widen_f16(raw(x) + b, a, len);
      top = std::max(top, top_of(a, len));
    }
    return top;
  }
  for (int64_t i = 0; i < n; ++i) {
    const int32_t b = magnitude_bits(load(x, i));
    top = b > top ? b : top;
  }
  return top;
}

// float to float16 on x86-64-v4 machines, 32 elements to a 64-byte line of
// y in registers (narrow_f16's rule), past the caches with `stream`.
struct NarrowHalf {
  static constexpr int64_t kStep = 32;
  const float* x;
  float16* y;
  bool keep_subnormal;
  RYXAPI_LANES_V4 void masked(int64_t i, int64_t end) const {
    for (; i < end; i += 16) {
      const __mmask16 k = v4::lanes_of(end - i);
      _mm256_mask_storeu_epi16(raw(y) + i, k,
                               v4::narrow16(_mm512_maskz_loadu_ps(k, x + i), keep_subnormal));
    }
  }
  RYXAPI_LANES_V4 void step(int64_t i, bool stream) const {
    v4::put_line(raw(y) + i,
                 v4::narrow32(_mm512_loadu_ps(x + i), _mm512_loadu_ps(x + i + 16), keep_subnormal),
                 stream);
  }
};

RYXAPI_V4 void narrow_half_row_v4(const float* x, float16* y, int64_t n, bool keep_subnormal,
                                  bool stream) {
  v4::row_v4(NarrowHalf{x, y, keep_subnormal}, y, n, stream);
}

template <class TX, class TY>
RYXAPI_MULTIVERSION void cast_row(const TX* x, TY* y, int64_t n, Modes m, bool stream) {
  if constexpr (std::is_same_v<TX, float16>) return widen_f16(raw(x), y, n);
  if constexpr (std::is_same_v<TY, float16>) {
    if (lanes_v4()) return narrow_half_row_v4(x, y, n, m.f16_keep_subnormal, stream);
    return narrow_f16(x, raw(y), n, m.f16_keep_subnormal);
  }
  for (int64_t i = 0; i < n; ++i) store(y, i, load(x, i), m);
}

// The int8 code of v against s = 127 / absmax: nearest, ties to even, within
// +-127. NaN gives 0 and never reaches the integer conversion; an infinity
// against a zero s (an infinite bound) keeps its sign.
inline int8_t code8(float v, float s) {
  float c = v * s;
  if (c != c) c = v != v ? 0.0f : (v < 0.0f ? -127.0f : 127.0f);
  c = c > 127.0f ? 127.0f : c;
  c = c < -127.0f ? -127.0f : c;
  c = (c + 12582912.0f) - 12582912.0f;  // 1.5 * 2^23 leaves the rounded value
  return int8_t(int32_t(c));
}

inline float code_scale(float absmax) {
  // A bound below 1e-30 (or NaN) would give an infinite or NaN scale.
  return 127.0f / (absmax > 1e-30f ? absmax : 1e-30f);
}

// code8 on x86-64-v4 machines, 16 lanes a step in registers, four steps to a
// 64-byte line of codes. With `stream` whole lines bypass the caches: on a
// large output an ordinary store first reads each line it replaces, and the
// float tiles and 8-lane converters of the plain loop cost as much again.
RYXAPI_V4 inline __m128i codes16_v4(const float16* x, __mmask16 k, __m512 vs) {
  const __m512 v = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, x));
  __m512 c = _mm512_mul_ps(v, vs);
  // A NaN product: 0 for a NaN v, else (an infinity against a zero scale)
  // +-127 with v's sign.
  const __m512 bound = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ),
                                            _mm512_set1_ps(127.0f), _mm512_set1_ps(-127.0f));
  const __m512 fix = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(v, v, _CMP_ORD_Q), bound);
  c = _mm512_mask_mov_ps(c, _mm512_cmp_ps_mask(c, c, _CMP_UNORD_Q), fix);
  c = _mm512_max_ps(_mm512_min_ps(c, _mm512_set1_ps(127.0f)), _mm512_set1_ps(-127.0f));
  const __m512 magic = _mm512_set1_ps(12582912.0f);
  c = _mm512_sub_ps(_mm512_add_ps(c, magic), magic);
  return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(c));
}

// The codes of the 64 elements at x, when none of their products is NaN
// (false, and nothing in `line`, otherwise): each product clamped to +-127 in
// one step (the smaller magnitude with the product's sign) and rounded to
// nearest even by the conversion itself, as the magic-number step rounds
// such a value; the four vectors packed in element order.
RYXAPI_V4 inline bool clean_line_v4(const float16* x, __m512 vs, __m512i* line) {
  __m512 c[4];
  __mmask16 nan = 0;
  for (int k = 0; k < 4; ++k) {
    c[k] = _mm512_mul_ps(
        _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16 * k))), vs);
    nan |= _mm512_cmp_ps_mask(c[k], c[k], _CMP_UNORD_Q);
  }
  if (nan != 0) return false;
  __m512i q[4];
  for (int k = 0; k < 4; ++k)
    q[k] = _mm512_cvtps_epi32(_mm512_range_ps(c[k], _mm512_set1_ps(127.0f), 0x2));
  const __m512i bytes =
      _mm512_packs_epi16(_mm512_packs_epi32(q[0], q[1]), _mm512_packs_epi32(q[2], q[3]));
  // Each 128-bit lane L holds dwords q0.L, q1.L, q2.L, q3.L.
  *line = _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), bytes);
  return true;
}

RYXAPI_V4 inline void codes_masked_v4(const float16* x, int8_t* y, int64_t i, int64_t end,
                                      __m512 vs) {
  for (; i < end; i += 16) {
    const __mmask16 k = end - i >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (end - i)) - 1u);
    _mm_mask_storeu_epi8(y + i, k, codes16_v4(x + i, k, vs));
  }
}

RYXAPI_V4 void quantize_row_v4(const float16* x, int8_t* y, int64_t n, float s, bool stream) {
  const __m512 vs = _mm512_set1_ps(s);
  int64_t i = 0;
  if (stream) {  // up to y's first line boundary through the cache
    i = std::min<int64_t>(n, (64 - int64_t(reinterpret_cast<uintptr_t>(y) % 64)) % 64);
    codes_masked_v4(x, y, 0, i, vs);
  }
  for (; i + 64 <= n; i += 64) {
    __m512i line;
    if (!clean_line_v4(x + i, vs, &line)) {  // a NaN product: the rule lane by lane
      line = _mm512_castsi128_si512(codes16_v4(x + i, 0xFFFF, vs));
      line = _mm512_inserti32x4(line, codes16_v4(x + i + 16, 0xFFFF, vs), 1);
      line = _mm512_inserti32x4(line, codes16_v4(x + i + 32, 0xFFFF, vs), 2);
      line = _mm512_inserti32x4(line, codes16_v4(x + i + 48, 0xFFFF, vs), 3);
    }
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(y + i), line);
    else _mm512_storeu_si512(y + i, line);
  }
  codes_masked_v4(x, y, i, n, vs);
  if (stream) _mm_sfence();  // the streamed lines are seen before the launch ends
}

// The 2-byte and float outputs of the conversions below on x86-64-v4
// machines, in registers: the plain loops' float tiles and out-of-line
// 8-lane narrowing cost about as much as the memory traffic, and an ordinary
// store of a large output first reads each line it replaces. With `stream`
// the whole 64-byte lines of y go past the caches.

// 16 products float(q) * f of the int8 codes q (at x under k).
RYXAPI_LANES_V4 inline __m512 dequant16_v4(__m128i q, __m512 f) {
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), f);
}
RYXAPI_LANES_V4 inline __m512 dequant16_v4(const int8_t* x, __mmask16 k, __m512 f) {
  return dequant16_v4(_mm_maskz_loadu_epi8(k, x), f);
}

// dequantize_row's products, 64 codes a step.
template <class TY>
struct Dequant {
  static constexpr int64_t kStep = 64;
  const int8_t* x;
  TY* y;
  __m512 f;
  Modes m;
  RYXAPI_LANES_V4 void masked(int64_t i, int64_t end) const {
    for (; i < end; i += 16) {
      const __mmask16 k = v4::lanes_of(end - i);
      const __m512 v = dequant16_v4(x + i, k, f);
      if constexpr (std::is_same_v<TY, float16>)
        _mm256_mask_storeu_epi16(raw(y) + i, k, v4::narrow16(v, m.f16_keep_subnormal));
      else
        _mm512_mask_storeu_ps(y + i, k, v);
    }
  }
  RYXAPI_LANES_V4 void step(int64_t i, bool stream) const {
    const __m512i q = _mm512_loadu_si512(x + i);
    __m512 v[4];
    v[0] = dequant16_v4(_mm512_castsi512_si128(q), f);
    v[1] = dequant16_v4(_mm512_extracti32x4_epi32(q, 1), f);
    v[2] = dequant16_v4(_mm512_extracti32x4_epi32(q, 2), f);
    v[3] = dequant16_v4(_mm512_extracti32x4_epi32(q, 3), f);
    if constexpr (std::is_same_v<TY, float16>) {
      v4::put_line(raw(y) + i, v4::narrow32(v[0], v[1], m.f16_keep_subnormal), stream);
      v4::put_line(raw(y) + i + 32, v4::narrow32(v[2], v[3], m.f16_keep_subnormal), stream);
    } else {
      for (int k = 0; k < 4; ++k) v4::put_line(y + i + 16 * k, _mm512_castps_si512(v[k]), stream);
    }
  }
};

template <class TY>
RYXAPI_V4 void dequantize_row_v4(const int8_t* x, TY* y, int64_t n, float f, Modes m,
                                 bool stream) {
  v4::row_v4(Dequant<TY>{x, y, _mm512_set1_ps(f), m}, y, n, stream);
}

// scaled_half_row's products, 32 elements a step.
struct ScaledHalf {
  static constexpr int64_t kStep = 32;
  const bfloat16* x;
  float16* y;
  __m512 g;
  Modes m;
  RYXAPI_LANES_V4 void masked(int64_t i, int64_t end) const {
    for (; i < end; i += 16) {
      const __mmask16 k = v4::lanes_of(end - i);
      const __m512 v = _mm512_mul_ps(v4::widen<bfloat16>(raw(x) + i, k), g);
      _mm256_mask_storeu_epi16(raw(y) + i, k, v4::narrow16(v, m.f16_keep_subnormal));
    }
  }
  RYXAPI_LANES_V4 void step(int64_t i, bool stream) const {
    const __m512i h = _mm512_loadu_si512(raw(x) + i);
    const __m512 lo = _mm512_mul_ps(v4::widen16_bf(_mm512_castsi512_si256(h)), g);
    const __m512 hi = _mm512_mul_ps(v4::widen16_bf(_mm512_extracti64x4_epi64(h, 1)), g);
    v4::put_line(raw(y) + i, v4::narrow32(lo, hi, m.f16_keep_subnormal), stream);
  }
};

RYXAPI_V4 void scaled_half_row_v4(const bfloat16* x, float16* y, int64_t n, float g, Modes m,
                                  bool stream) {
  v4::row_v4(ScaledHalf{x, y, _mm512_set1_ps(g), m}, y, n, stream);
}

RYXAPI_MULTIVERSION void quantize_row(const float16* x, int8_t* y, int64_t n, float s,
                                      bool stream) {
  static const bool v4 = ::ryx::cpu::runs_v4();
  if (v4) {
    quantize_row_v4(x, y, n, s, stream);
    return;
  }
  float a[kTile];
  for (int64_t b = 0; b < n; b += kTile) {
    const int64_t len = std::min(kTile, n - b);
    widen_f16(raw(x) + b, a, len);
    for (int64_t i = 0; i < len; ++i) y[b + i] = code8(a[i], s);
  }
}

template <class TY>
RYXAPI_MULTIVERSION void dequantize_row(const int8_t* x, TY* y, int64_t n, float f, Modes m,
                                        bool stream) {
  if (lanes_v4()) return dequantize_row_v4(x, y, n, f, m, stream);
  if constexpr (std::is_same_v<TY, float16>) {
    float a[kTile];
    for (int64_t b = 0; b < n; b += kTile) {
      const int64_t len = std::min(kTile, n - b);
      for (int64_t i = 0; i < len; ++i) a[i] = float(x[b + i]) * f;
      narrow_f16(a, raw(y) + b, len, m.f16_keep_subnormal);
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) store(y, i, float(x[i]) * f, m);
}

RYXAPI_MULTIVERSION void scaled_half_row(const bfloat16* x, float16* y, int64_t n, float g,
                                         Modes m, bool stream) {
  if (lanes_v4()) return scaled_half_row_v4(x, y, n, g, m, stream);
  float a[kTile];
  for (int64_t b = 0; b < n; b += kTile) {
    const int64_t len = std::min(kTile, n - b);
    for (int64_t i = 0; i < len; ++i) a[i] = load(x, b + i) * g;
    narrow_f16(a, raw(y) + b, len, m.f16_keep_subnormal);
  }
}

// The factor g = 2^(15 - e) of cast_te and its scale 1 / g, from the maximum.
float te_factor(float max, float* scale) {
  if (!(max > 0.0f && max <= FLT_MAX)) {
    *scale = 1.0f;
    return 1.0f;
  }
  const int e = int(std::ceil(std::log2(max + 1e-12f)));  // within [-39, 128]
  *scale = std::ldexp(1.0f, e - 15);
  return std::ldexp(1.0f, 15 - e);
}

// The largest |x| on all kernel threads.
template <class T>
float device_magnitude(const T* x, int64_t n) {
  MaxCell top;
  parallel_blocks(
      n, kQuantGrain, [&](int64_t b, int64_t e) { top.offer(magnitude_row(x + b, e - b)); }, 64,
      long_blocks_for(n, kQuantGrain));
  return top.value();
}

}  // namespace

template <typename TX, typename TY>
int cast(Context* ctx, const TX* x, TY* y, int64_t n) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (!counted(ctx, 20, n, x, y)) return INVALID_PARAM;
  if (!apart(ctx, 23, y, n, x, n)) return INVALID_PARAM;
  const Modes m = modes();
  return run(
      ctx, kFile, 24,
      [&] {
        for (int64_t i = 0; i < n; ++i) store(y, i, load(x, i), m);
        return 0;
      },
      [=] {
        const bool stream = n * int64_t(sizeof(TY)) >= kStreamBytes;
        parallel_blocks(
            n, kGrain,
            [&](int64_t b, int64_t e) {
              cast_row(x + b, y + b, e - b, m, stream);
              v4::fence_streamed(stream);
            },
            64, true);
        return 0;
      });
}

template <typename T>
int findmax(Context* ctx, const T* x, float* max, int64_t n) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (!valid_count(n)) {
    _log_invalid_shape(ctx, kFile, 30, {long(n)});
    return INVALID_PARAM;
  }
  if ((n > 0 && !present(ctx, kFile, 31, x, "x")) || !present(ctx, kFile, 32, max, "max"))
    return INVALID_PARAM;
  return run(
      ctx, kFile, 33,
      [&] {
        int32_t top = 0;
        for (int64_t i = 0; i < n; ++i) top = std::max(top, magnitude_bits(load(x, i)));
        *max = std::bit_cast<float>(top);
        return 0;
      },
      [=] {
        *max = device_magnitude(x, n);
        return 0;
      });
}

template <typename TX, typename TY>
int quantization(Context* ctx, const TX* x, TY* y, int64_t n, const float* max) {
  static_assert(std::is_same_v<TX, float16> && std::is_same_v<TY, int8_t>);
  if (ctx == nullptr) return INVALID_PARAM;
  if (!counted(ctx, 40, n, x, y) || !apart(ctx, 43, y, n, x, n)) return INVALID_PARAM;
  return run(
      ctx, kFile, 44,
      [&] {
        float absmax = 0.0f;
        if (max) {
          absmax = *max;
        } else {
          int32_t top = 0;
          for (int64_t i = 0; i < n; ++i) top = std::max(top, magnitude_bits(load(x, i)));
          absmax = std::bit_cast<float>(top);
        }
        const float s = code_scale(absmax);
        for (int64_t i = 0; i < n; ++i) y[i] = code8(load(x, i), s);
        return 0;
      },
      [=] {
        const float s = code_scale(max ? *max : device_magnitude(x, n));
        const bool stream = n >= kStreamBytes;
        // After the magnitudes' pass the last blocks it read are still in
        // the last-level cache: the codes take the blocks mirrored (the pass
        // over [0, whole) with whole = n rounded up to lines, block [b, e)
        // coding [whole - e, whole - b)), so the threads start on those.
        // Mirrored blocks still start on a line.
        const int64_t whole = (n + 63) / 64 * 64;
        parallel_blocks(
            whole, kQuantGrain,
            [&](int64_t b, int64_t e) {
              const int64_t from = whole - e, to = std::min(n, whole - b);
              if (from < to) quantize_row(x + from, y + from, to - from, s, stream);
            },
            64, long_blocks_for(whole, kQuantGrain));
        return 0;
      });
}

template <typename TX, typename TY>
int dequantization(Context* ctx, const TX* x, TY* y, int64_t n, const float* scale,
                   int64_t row_width) {
  static_assert(std::is_same_v<TX, int8_t>);
  if (ctx == nullptr) return INVALID_PARAM;
  if (!counted(ctx, 50, n, x, y)) return INVALID_PARAM;
  if (row_width < 1 || n % row_width != 0) {
    _log_invalid_shape(ctx, kFile, 53, {long(n), long(row_width)});
    return INVALID_PARAM;
  }
  if (n > 0 && !present(ctx, kFile, 54, scale, "scale")) return INVALID_PARAM;
  if (!apart(ctx, 56, y, n, x, n)) return INVALID_PARAM;
  const Modes m = modes();
  return run(
      ctx, kFile, 55,
      [&] {
        for (int64_t i = 0; i < n; ++i)
          store(y, i, float(x[i]) * (scale[i / row_width] / 127.0f), m);
        return 0;
      },
      [=] {
        const bool stream = n * int64_t(sizeof(TY)) >= kStreamBytes;
        parallel_blocks(
            n, kGrain,
            [&](int64_t b, int64_t e) {
              for (int64_t i = b; i < e;) {
                const int64_t r = i / row_width, len = std::min(e, (r + 1) * row_width) - i;
                dequantize_row(x + i, y + i, len, scale[r] / 127.0f, m, stream);
                i += len;
              }
              v4::fence_streamed(stream);
            },
            64, true);
        return 0;
      });
}

int cast_te(Context* ctx, const bfloat16* x, const float* max, float16* y, float* scale,
            int64_t n) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (!counted(ctx, 60, n, x, y)) return INVALID_PARAM;
  if (!present(ctx, kFile, 63, max, "max") || !present(ctx, kFile, 64, scale, "scale"))
    return INVALID_PARAM;
  if (!same_or_apart(ctx, kFile, 65, y, n, x, n, "y", "x")) return INVALID_PARAM;
  const Modes m = modes();
  return run(
      ctx, kFile, 66,
      [&] {
        const float g = te_factor(*max, scale);
        for (int64_t i = 0; i < n; ++i) store(y, i, load(x, i) * g, m);
        return 0;
      },
      [=] {
        const float g = te_factor(*max, scale);
        const bool stream = n * int64_t(sizeof(float16)) >= kStreamBytes;
        parallel_blocks(
            n, kGrain,
            [&](int64_t b, int64_t e) {
              scaled_half_row(x + b, y + b, e - b, g, m, stream);
              v4::fence_streamed(stream);
            },
            64, true);
        return 0;
      });
}

#define RYXAPI_CAST_INSTANCE(TX, TY) \
  template RYXAPI_EXPORT int cast<TX, TY>(Context*, const TX*, TY*, int64_t);
RYXAPI_CAST_INSTANCE(float16, float)
RYXAPI_CAST_INSTANCE(bfloat16, float)
RYXAPI_CAST_INSTANCE(float, float16)
RYXAPI_CAST_INSTANCE(float, bfloat16)

template RYXAPI_EXPORT int findmax<float>(Context*, const float*, float*, int64_t);
template RYXAPI_EXPORT int findmax<float16>(Context*, const float16*, float*, int64_t);
template RYXAPI_EXPORT int findmax<bfloat16>(Context*, const bfloat16*, float*, int64_t);

template RYXAPI_EXPORT int quantization<float16, int8_t>(Context*, const float16*, int8_t*, int64_t,
                                                         const float*);
template RYXAPI_EXPORT int dequantization<int8_t, float>(Context*, const int8_t*, float*, int64_t,
                                                         const float*, int64_t);
template RYXAPI_EXPORT int dequantization<int8_t, float16>(Context*, const int8_t*, float16*,
                                                           int64_t, const float*, int64_t);

}  // namespace quarn::ryx::api
