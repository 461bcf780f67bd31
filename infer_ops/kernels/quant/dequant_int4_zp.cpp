#include "kernels/quant/dequant_int4_zp.h"

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>

#include "kernels/common/half.h"
#include "kernels/quant/quant_rules.h"
#include "ryx/cpu_level.h"

namespace ryx3 {
namespace {

// Columns handled at a time: a block of every row of the invocation shares
// one unpacking of its group's zero points and one widening of its scales.
constexpr int64_t kBlock = 1024;
// The same on x86-64-v4 machines (a multiple of 128, whole MODE 1 chunks):
// the floats of a block's zero points and scales, 16 KiB, stay in the
// first-level cache through the group's rows.
constexpr int64_t kBlockV4 = 2048;

// The codes of columns [0, len) of a packed row from its first byte b (len
// even; for MODE 1 a multiple of 64), one per byte.
template <int MODE>
INFER_OPS_MULTIVERSION void unpack(const uint8_t* __restrict__ b, int64_t len,
                                   uint8_t* __restrict__ q) {
  if constexpr (MODE == 0) {
    for (int64_t i = 0; i < len / 2; ++i) {
      q[2 * i] = uint8_t(b[i] >> 4);
      q[2 * i + 1] = uint8_t(b[i] & 0xF);
    }
  } else {
    for (int64_t t = 0; t < len / 64; ++t) {
      for (int64_t j = 0; j < 32; ++j) {
        q[64 * t + j] = uint8_t(b[32 * t + j] >> 4);
        q[64 * t + 32 + j] = uint8_t(b[32 * t + j] & 0xF);
      }
    }
  }
}

INFER_OPS_MULTIVERSION void as_floats(const uint8_t* __restrict__ q, int64_t len,
                                      float* __restrict__ out) {
  for (int64_t j = 0; j < len; ++j) out[j] = float(q[j]);
}

// o := (q - z) * s, the difference first.
INFER_OPS_MULTIVERSION void expand(const uint8_t* __restrict__ q, const float* __restrict__ z,
                                   const float* __restrict__ s, int64_t len,
                                   float* __restrict__ o) {
  for (int64_t j = 0; j < len; ++j) o[j] = (float(q[j]) - z[j]) * s[j];
}

// The same steps for x86-64-v4 machines, 64 columns a step (the unpacking
// of the codes, the difference, the product and the rounding to half
// precision in registers, no staging; a group's zero points and scales
// prepared once per block of columns): the conversion instruction rounds to
// nearest even as narrow_half does, and its NaN and, with `flush`, its
// zeros and subnormals are then set as narrow_half sets them.
#define INFER_DEQUANT_V4 __attribute__((target("arch=x86-64-v4")))

// narrow_half's NaN and flush rules on 32 halves.
INFER_DEQUANT_V4 inline __m512i fix_halves(__m512i h, bool flush) {
  const __m512i sign = _mm512_and_si512(h, _mm512_set1_epi16(short(0x8000)));
  const __mmask32 nan = _mm512_cmpgt_epu16_mask(_mm512_and_si512(h, _mm512_set1_epi16(0x7FFF)),
                                                _mm512_set1_epi16(0x7C00));
  h = _mm512_mask_mov_epi16(h, nan, _mm512_or_si512(sign, _mm512_set1_epi16(0x7E00)));
  if (flush) h = _mm512_mask_mov_epi16(h, _mm512_testn_epi16_mask(h, _mm512_set1_epi16(0x7C00)), sign);
  return h;
}

// The 64 codes of 32 packed bytes as four vectors of 16 floats 2^23 + code,
// in column order: the float is built by setting the code into the
// mantissa of 2^23, and the difference of two such floats is the
// difference of their codes, exactly.
template <int MODE>
INFER_DEQUANT_V4 inline void biased64(const uint8_t* b, __m512 f[4]) {
  const __m512i bias = _mm512_set1_epi32(0x4B000000);  // 2^23
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  __m512i q[4];
  if constexpr (MODE == 0) {
    // Byte i holds columns 2i (high nibble) and 2i + 1 (low nibble): as a
    // word, column 2i goes to its low byte and column 2i + 1 to its high one.
    const __m512i w = _mm512_cvtepu8_epi16(bytes);
    const __m512i c = _mm512_ternarylogic_epi32(_mm512_srli_epi16(w, 4), _mm512_slli_epi16(w, 8),
                                                _mm512_set1_epi16(0x0F00), 0xF8);  // a | (b & c)
    q[0] = _mm512_cvtepu8_epi32(_mm512_castsi512_si128(c));
    q[1] = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(c, 1));
    q[2] = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(c, 2));
    q[3] = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(c, 3));
    for (int i = 0; i < 4; ++i) f[i] = _mm512_castsi512_ps(_mm512_or_si512(q[i], bias));
  } else {
    // 32 bytes hold 64 columns: the high nibbles the first 32, the low
    // nibbles the next 32.
    const __m512i d0 = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(bytes));
    const __m512i d1 = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(bytes, 1));
    const __m512i low = _mm512_set1_epi32(0xF);
    f[0] = _mm512_castsi512_ps(_mm512_or_si512(_mm512_srli_epi32(d0, 4), bias));
    f[1] = _mm512_castsi512_ps(_mm512_or_si512(_mm512_srli_epi32(d1, 4), bias));
    f[2] = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(d0, low, bias, 0xEA));  // (a & b) | c
    f[3] = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(d1, low, bias, 0xEA));
  }
}

// The zero points (as biased64 gives them) and scales of columns [0, len)
// of one group (len a multiple of 64) as floats: every row of the group
// reads them from here, so they are unpacked and widened once per group,
// not once per row. Returns whether every scale is a zero or a finite
// normal half: the products (at most 15 steps of a scale) are then zeros,
// normal halves or infinities, which narrow_half's rules leave as the
// conversion gives them.
template <int MODE>
INFER_DEQUANT_V4 bool group_floats_v4(const uint8_t* zb, const float16* sc, int64_t len, float* z,
                                      float* s) {
  const auto* sh = reinterpret_cast<const uint16_t*>(sc);
  const __m512i exponent = _mm512_set1_epi16(0x7C00), magnitude = _mm512_set1_epi16(0x7FFF);
  __mmask32 odd = 0;
  for (int64_t j = 0; j < len; j += 64) {
    __m512 q[4];
    biased64<MODE>(zb + j / 2, q);
    for (int k = 0; k < 2; ++k) {
      const __m512i h = _mm512_loadu_si512(sh + j + 32 * k);
      const __m512i e = _mm512_and_si512(h, exponent);
      // Subnormal (no exponent, not zero), infinite or NaN (all exponent).
      odd |= _mm512_mask_test_epi16_mask(_mm512_cmpeq_epi16_mask(e, _mm512_setzero_si512()), h,
                                         magnitude) |
             _mm512_cmpeq_epi16_mask(e, exponent);
    }
    for (int i = 0; i < 4; ++i) {
      _mm512_store_ps(z + j + 16 * i, q[i]);
      _mm512_store_ps(s + j + 16 * i, _mm512_cvtph_ps(_mm256_loadu_si256(
                                          reinterpret_cast<const __m256i*>(sh + j + 16 * i))));
    }
  }
  return odd == 0;
}

// Columns [0, len) of one row (len a multiple of 64) from its packed bytes b
// and its group's zero points z and scales s (group_floats_v4); kFix: the
// halves go through narrow_half's NaN and flush rules. With `stream` (and y
// on a cache line) the halves bypass the caches.
template <int MODE, bool kFix>
INFER_DEQUANT_V4 void dequant_row_v4(const uint8_t* b, const float* z, const float* s, int64_t len,
                                     uint16_t* y, bool flush, bool stream) {
  stream = stream && reinterpret_cast<uintptr_t>(y) % 64 == 0;
  for (int64_t j = 0; j < len; j += 64) {
    __m512 q[4];
    biased64<MODE>(b + j / 2, q);
    __m256i h[4];
    for (int i = 0; i < 4; ++i) {
      const __m512 d = _mm512_sub_ps(q[i], _mm512_load_ps(z + j + 16 * i));
      h[i] = _mm512_cvtps_ph(_mm512_mul_ps(d, _mm512_load_ps(s + j + 16 * i)),
                             _MM_FROUND_TO_NEAREST_INT);
    }
    __m512i h0 = _mm512_inserti64x4(_mm512_castsi256_si512(h[0]), h[1], 1);
    __m512i h1 = _mm512_inserti64x4(_mm512_castsi256_si512(h[2]), h[3], 1);
    if constexpr (kFix) {
      h0 = fix_halves(h0, flush);
      h1 = fix_halves(h1, flush);
    }
    if (stream) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(y + j), h0);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(y + j + 32), h1);
    } else {
      _mm512_storeu_si512(y + j, h0);
      _mm512_storeu_si512(y + j + 32, h1);
    }
  }
}

#undef INFER_DEQUANT_V4

template <int MODE>
void dequant_rows(const int* x, const float16* scale, const int* zero, float16* y, int64_t k,
                  int64_t n_packed, int64_t rows_per_group) {
  if (rows_per_group < 1 || k % rows_per_group != 0) {
    ryx_device_fault("infer_dequant_int4_zp: group_arg must be at least 1 and divide k");
    return;
  }
  const int64_t n = 8 * n_packed;
  // Columns in whole 128-column granules: 64 bytes of x, whole MODE 1 chunks.
  // At least four rows to an invocation (while that leaves kMinBusy busy):
  // each invocation first widens its group's zero points and scales, as many
  // floats as a row has columns, which shares of a row or two paid about
  // once a row (1024 rows of 4096 columns: 40% of the time on one core).
  constexpr int64_t kMinRows = 4;
  const quant::Work w =
      quant::my_work(quant::Spread::kAuto, k, n, 128, quant::kMinShareBytes / kMinRows);
  if (w.empty()) return;
  const bool flush = !infer_ops::fp::fp16_keeps_subnormals();
  const bool stream = k * n * int64_t(sizeof(float16)) >= quant::kStreamBytes;
  const auto* xb = reinterpret_cast<const uint8_t*>(x);
  const auto* zb = reinterpret_cast<const uint8_t*>(zero);
  const int64_t row_bytes = 4 * n_packed;
  static const bool v4 = ::ryx::cpu::runs_v4();
  if (v4 && (w.c1 - w.c0) % 64 == 0) {
    // Each group's rows in blocks of columns, the block's zero points and
    // scales widened once into floats that stay in the first-level cache.
    alignas(64) float zf[kBlockV4], sf[kBlockV4];
    for (int64_t g0 = w.r0; g0 < w.r1;) {
      const int64_t group = g0 / rows_per_group;
      const int64_t g1 = std::min(w.r1, (group + 1) * rows_per_group);
      for (int64_t c = w.c0; c < w.c1; c += kBlockV4) {
        const int64_t len = std::min(kBlockV4, w.c1 - c);
        const bool plain = group_floats_v4<MODE>(zb + group * row_bytes + c / 2,
                                                 scale + group * n + c, len, zf, sf);
        for (int64_t r = g0; r < g1; ++r) {
          const uint8_t* b = xb + r * row_bytes + c / 2;
          auto* out = reinterpret_cast<uint16_t*>(y + r * n + c);
          if (plain) dequant_row_v4<MODE, false>(b, zf, sf, len, out, flush, stream);
          else dequant_row_v4<MODE, true>(b, zf, sf, len, out, flush, stream);
        }
      }
      g0 = g1;
    }
    if (stream) quant::stream_fence();
    return;
  }
  alignas(64) uint8_t q[kBlock];
  alignas(64) float z[kBlock], s[kBlock], o[kBlock];
  alignas(64) float16 h[kBlock];
  for (int64_t c = w.c0; c < w.c1; c += kBlock) {
    const int64_t len = std::min(kBlock, w.c1 - c);
    int64_t group = -1;
    for (int64_t r = w.r0; r < w.r1; ++r) {
      if (r / rows_per_group != group) {
        group = r / rows_per_group;
        unpack<MODE>(zb + group * row_bytes + c / 2, len, q);
        as_floats(q, len, z);
        kernel_detail::widen_half_row(scale + group * n + c, len, s);
      }
      unpack<MODE>(xb + r * row_bytes + c / 2, len, q);
      expand(q, z, s, len, o);
      kernel_detail::narrow_half_row(o, len, h, flush);
      quant::store_bytes(y + r * n + c, h, len * int64_t(sizeof(float16)), stream);
    }
  }
  if (stream) quant::stream_fence();
}

}  // namespace

template <int MODE, bool FLAG, class T>
void infer_dequant_int4_zp<MODE, FLAG, T>::run(const int* x, const T* scale, const int* zero, T* y,
                                               int64_t k, int64_t n_packed, int64_t group_arg) {
  dequant_rows<MODE>(x, scale, zero, y, k, n_packed, group_arg);
}

template <int MODE, bool FLAG, class T>
int __device_stub__infer_dequant_int4_zp(const int* x, const T* scale, const int* zero, T* y,
                                         long k, long n_packed, long group_arg) {
  return infer_ops::fw::kernel_stub<infer_dequant_int4_zp<MODE, FLAG, T>>(x, scale, zero, y, k,
                                                                          n_packed, group_arg);
}
template <int MODE, bool FLAG, class T>
int __device_stub__infer_dequant_int4_zp(const int* x, const T* scale, const int* zero, T* y,
                                         long long k, long long n_packed, long long group_arg) {
  return infer_ops::fw::kernel_stub<infer_dequant_int4_zp<MODE, FLAG, T>>(x, scale, zero, y, k,
                                                                          n_packed, group_arg);
}

}  // namespace ryx3

#define INFER_DEQUANT_KERNEL(MODE)                                                                \
  RYX_KERNEL(0, ryx3::infer_dequant_int4_zp<MODE, false, float16>)                                \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_dequant_int4_zp<MODE, false, float16>( \
      const int*, const float16*, const int*, float16*, long, long, long);                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_dequant_int4_zp<MODE, false, float16>( \
      const int*, const float16*, const int*, float16*, long long, long long, long long);
INFER_DEQUANT_KERNEL(0)
INFER_DEQUANT_KERNEL(1)
