// Layer norm over rows and group norm over (image, channel group), with the
// optional per-row or per-group statistics outputs.
//
// The statistics are sums whose order is free: the host path adds in double,
// one element after the other; the device work adds in 16 float lanes per
// block of 4096 elements and the blocks in double (channels-last group norm:
// per channel in float over blocks of about 4096 values, then per group and
// over runs of blocks and the runs in double). Both normalise each
// element with the same function, so they differ only by the rounding of the
// mean and of 1 / sqrt(var + eps).

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "lanes_v4.h"
#include "op_common.h"
#include "ryx/cpu_level.h"
#include "strided.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

constexpr const char* kFile = "platform/api/src/ops/norm";

// One normalised element: (v - mean) * rstd * g + b.
inline float normed(float v, float mean, float rstd, float g, float b) {
  return (v - mean) * rstd * g + b;
}

struct Stats {
  float mean;
  float rstd;
};

inline float rstd_of(double sq, double count, float eps) {
  return 1.0f / std::sqrt(float(sq / count) + eps);
}

// The sum of the n values of x (SQ false) or of their squared distances to
// mean (SQ true).
template <class T, bool SQ>
RYXAPI_MULTIVERSION double lane_sum(const T* x, int64_t n, float mean) {
  double total = 0.0;
  // float16 blocks are widened first, the rest read as they are.
  float wide[std::is_same_v<T, float16> ? 4096 : 1];
  for (int64_t b = 0; b < n; b += 4096) {
    const int64_t e = std::min<int64_t>(n, b + 4096);
    const auto at = [&](int64_t i) {
      if constexpr (std::is_same_v<T, float16>) return wide[i - b];
      else return load(x, i);
    };
    if constexpr (std::is_same_v<T, float16>) widen_f16(raw(x) + b, wide, e - b);
    float part[16] = {};
    int64_t i = b;
    for (; i + 16 <= e; i += 16)
      for (int l = 0; l < 16; ++l) {
        float v = at(i + l);
        if constexpr (SQ) v = (v - mean) * (v - mean);
        part[l] += v;
      }
    float s = 0.0f;
    for (; i < e; ++i) {
      float v = at(i);
      if constexpr (SQ) v = (v - mean) * (v - mean);
      s += v;
    }
    for (int l = 0; l < 16; ++l) s += part[l];
    total += s;
  }
  return total;
}

// The 2-byte loops on x86-64-v4 machines, in registers: the plain loops
// widen each tile into a float buffer and narrow from another, every pass
// (the sums, the squared distances and the normalisation) converting each
// element on its own, which left float16 group norm at a sixteenth of a
// copy's rate. The sums keep lane_sum's order exactly: lane l of a block of
// 4096 adds elements l, l + 16, ... in turn, the tail one after the other,
// then the lanes in order, and the blocks in double in order. A lane's adds
// depend on each other, so four blocks go side by side, each with its own
// register, where one block alone would wait on every add.

// One block of a sum: its elements and the mean of the squared distances.
struct Block {
  const uint16_t* x;
  int64_t n;
  float mean;
};

// The tail of a block from element i and its lanes: the block's float sum.
template <class T, bool SQ>
RYXAPI_V4 inline float finish_block(const Block& b, int64_t i, __m512 part) {
  const __m512 vm = _mm512_set1_ps(b.mean);
  for (; i + 16 <= b.n; i += 16) {
    __m512 v = v4::widen<T>(b.x + i);
    if constexpr (SQ) v = _mm512_mul_ps(_mm512_sub_ps(v, vm), _mm512_sub_ps(v, vm));
    part = _mm512_add_ps(part, v);
  }
  float s = 0.0f;
  for (; i < b.n; ++i) {
    float v = widen_raw<T>(b.x[i]);
    if constexpr (SQ) v = (v - b.mean) * (v - b.mean);
    s += v;
  }
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, part);
  // The running sum is the first operand, as in lane_sum's loop: of two
  // NaNs, the sum's is kept (the compiler may order the operands of a plain
  // addition either way).
  for (int l = 0; l < 16; ++l) s = s != s ? s : s + lanes[l];
  return s;
}

// The float sums of K blocks, side by side as far as the shortest goes.
template <class T, bool SQ, int K>
RYXAPI_V4 void block_sums(const Block* b, float* s) {
  __m512 part[K], vm[K];
  int64_t common = b[0].n;
  for (int k = 0; k < K; ++k) {
    part[k] = _mm512_setzero_ps();
    vm[k] = _mm512_set1_ps(b[k].mean);
    common = std::min(common, b[k].n);
  }
  int64_t i = 0;
  for (; i + 16 <= common; i += 16)
    for (int k = 0; k < K; ++k) {
      __m512 v = v4::widen<T>(b[k].x + i);
      if constexpr (SQ) v = _mm512_mul_ps(_mm512_sub_ps(v, vm[k]), _mm512_sub_ps(v, vm[k]));
      part[k] = _mm512_add_ps(part[k], v);
    }
  for (int k = 0; k < K; ++k) s[k] = finish_block<T, SQ>(b[k], i, part[k]);
}

// sums[r] = lane_sum<T, SQ>(x[r], n, mean[r]) for r < count.
template <class T, bool SQ>
RYXAPI_V4 void lane_sums_v4(const T* const* x, int64_t n, const float* mean, int count,
                            double* sums) {
  Block b[4];
  int owner[4];
  int used = 0;
  const auto flush = [&] {
    // A short last set still goes side by side: one block alone waits on
    // every add (a group's 10 blocks of 4096 left 2 of them so).
    float s[4];
    if (used == 4) block_sums<T, SQ, 4>(b, s);
    else if (used == 3) block_sums<T, SQ, 3>(b, s);
    else if (used == 2) block_sums<T, SQ, 2>(b, s);
    else if (used == 1) block_sums<T, SQ, 1>(b, s);
    for (int k = 0; k < used; ++k) sums[owner[k]] += double(s[k]);
    used = 0;
  };
  for (int r = 0; r < count; ++r) {
    sums[r] = 0.0;
    for (int64_t at = 0; at < n; at += 4096) {
      b[used] = {raw(x[r]) + at, std::min<int64_t>(4096, n - at), mean[r]};
      owner[used++] = r;
      if (used == 4) flush();
    }
  }
  flush();
}

// y[i] = normed(x[i], mean[i * MS], rstd[i * MS], g[i * GS], b[i * GS]) for
// i < n, 16 lanes a step: the operations of normed in its order, then
// narrow_raw's rule. The operands that do not vary along the row are
// broadcast once: read through their pointers at every step, they were
// loaded again after each store (the stores may alias them).
template <class T, int MS, int GS>
struct Normer {
  const float *mean, *rstd, *g, *b;
  __m512 vmean, vrstd, vg, vb;

  RYXAPI_V4 Normer(const float* mean_, const float* rstd_, const float* g_, const float* b_)
      : mean(mean_), rstd(rstd_), g(g_), b(b_) {
    vmean = MS ? _mm512_setzero_ps() : _mm512_set1_ps(mean[0]);
    vrstd = MS ? _mm512_setzero_ps() : _mm512_set1_ps(rstd[0]);
    vg = GS ? _mm512_setzero_ps() : _mm512_set1_ps(g[0]);
    vb = GS ? _mm512_setzero_ps() : _mm512_set1_ps(b[0]);
  }
  RYXAPI_V4 __m512 operator()(const uint16_t* h, int64_t i, __mmask16 k) const {
    const __m512 m = MS ? _mm512_maskz_loadu_ps(k, mean + i) : vmean;
    const __m512 r = MS ? _mm512_maskz_loadu_ps(k, rstd + i) : vrstd;
    const __m512 f = GS ? _mm512_maskz_loadu_ps(k, g + i) : vg;
    const __m512 s = GS ? _mm512_maskz_loadu_ps(k, b + i) : vb;
    const __m512 v = v4::widen<T>(h + i, k);
    return _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(v, m), r), f), s);
  }
};

// Whether the x86-64-v4 loops may take the processor's instruction that
// narrows 32 floats to bfloat16.
bool bf16_instruction() {
  static const bool yes = lanes_v4() && ::ryx::cpu::has_bf16_convert();
  return yes;
}

// 32 elements from i, narrowed: float16's fix-ups are done once for both
// halves (done for each 16 they cost about as much as the arithmetic).
// kInstr (bfloat16 rounded to nearest even, where bf16_instruction() holds):
// the instruction gives the integer rounding's bits for every float but a
// NaN or a subnormal (checked over all 2^32 patterns), so 32 values free of
// both take it in one step; any other set takes the integer rounding. (It is
// written as assembly so that no other code of these loops can be compiled
// to it.)
template <class T, bool kInstr>
RYXAPI_V4 inline __m512i narrowed32_v4(__m512 a, __m512 c, Modes m) {
  if constexpr (std::is_same_v<T, float16>) {
    // Halves whose exponents are neither 0 nor all ones (finite, normal)
    // are what the fix-ups leave as they are: a set of only those skips them.
    const __m512i r = _mm512_inserti64x4(
        _mm512_castsi256_si512(_mm512_cvtps_ph(a, v4::kNearest)), _mm512_cvtps_ph(c, v4::kNearest), 1);
    const __m512i off = _mm512_sub_epi16(_mm512_and_si512(r, _mm512_set1_epi16(0x7FFF)),
                                         _mm512_set1_epi16(0x0400));
    if (__builtin_expect(_mm512_cmpge_epu16_mask(off, _mm512_set1_epi16(0x7800)) == 0, 1)) return r;
    return v4::narrow_fixups(r, m.f16_keep_subnormal);
  } else {
    if constexpr (kInstr) {
      constexpr int kNanOrSubnormal = 0x01 | 0x20 | 0x80;
      if (__builtin_expect((_mm512_fpclass_ps_mask(a, kNanOrSubnormal) |
                            _mm512_fpclass_ps_mask(c, kNanOrSubnormal)) == 0,
                           1)) {
        __m512i r;
        asm("vcvtne2ps2bf16 %1, %2, %0" : "=v"(r) : "v"(a), "v"(c));
        return r;
      }
    }
    return v4::narrow_pair<T>(a, c, m);
  }
}

template <class T, int MS, int GS, bool kInstr>
RYXAPI_V4 inline __m512i normed32_v4(const Normer<T, MS, GS>& f, const uint16_t* h, int64_t i,
                                     Modes m) {
  constexpr __mmask16 kAll = 0xFFFF;
  return narrowed32_v4<T, kInstr>(f(h, i, kAll), f(h, i + 16, kAll), m);
}

// The k lanes of 16 elements from i, narrowed one by one and stored.
template <class T, int MS, int GS>
RYXAPI_V4 inline void normed_part_v4(const Normer<T, MS, GS>& f, const uint16_t* h,
                                     uint16_t* out, int64_t i, __mmask16 k, Modes m) {
  _mm256_mask_storeu_epi16(out + i, k, v4::narrow<T>(f(h, i, k), m));
}

// With `stream` the row's whole 64-byte lines bypass the caches, one store
// each (y is 2-byte aligned: the elements before its first line boundary
// go through them). kAhead: `next` (n 2-byte values) is asked for into the
// second-level cache a line per 32 elements as the row goes (asked for all
// at once, several rows' lines waited behind each other).
template <class T, int MS, int GS, bool kInstr, bool kAhead = false>
RYXAPI_V4 void norm_row_v4(const T* x, T* y, int64_t n, const float* mean, const float* rstd,
                           const float* g, const float* b, Modes m, bool stream,
                           const T* next = nullptr) {
  const uint16_t* h = raw(x);
  uint16_t* out = raw(y);
  const char* pre = reinterpret_cast<const char*>(raw(next));
  const Normer<T, MS, GS> f(mean, rstd, g, b);
  int64_t i = 0;
  if (stream && n >= 64) {
    const int64_t head = v4::line_head(out, n);
    for (; i < head; i += 16) normed_part_v4(f, h, out, i, v4::lanes_of(head - i), m);
    for (i = head; i + 32 <= n; i += 32) {
      if constexpr (kAhead) _mm_prefetch(pre + 2 * i, _MM_HINT_T1);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out + i),
                          normed32_v4<T, MS, GS, kInstr>(f, h, i, m));
    }
  } else {
    for (; i + 32 <= n; i += 32) {
      if constexpr (kAhead) _mm_prefetch(pre + 2 * i, _MM_HINT_T1);
      _mm512_storeu_si512(out + i, normed32_v4<T, MS, GS, kInstr>(f, h, i, m));
    }
  }
  // The lines the steps of 32 did not reach (at most two at each end).
  if constexpr (kAhead) {
    _mm_prefetch(pre, _MM_HINT_T1);
    _mm_prefetch(pre + 2 * n - 1, _MM_HINT_T1);
    if (i < n) _mm_prefetch(pre + 2 * i, _MM_HINT_T1);
  }
  for (; i < n; i += 16) normed_part_v4(f, h, out, i, v4::lanes_of(n - i), m);
}

// norm_row_v4 with the bfloat16 instruction where it may be taken, and
// asking for `next` where one is given.
template <class T, int MS, int GS, bool kInstr>
void norm_row_next_v4(const T* x, T* y, int64_t n, const float* mean, const float* rstd,
                      const float* g, const float* b, Modes m, bool stream, const T* next) {
  if (next) return norm_row_v4<T, MS, GS, kInstr, true>(x, y, n, mean, rstd, g, b, m, stream, next);
  norm_row_v4<T, MS, GS, kInstr, false>(x, y, n, mean, rstd, g, b, m, stream);
}

template <class T, int MS, int GS>
void norm_row_v4(const T* x, T* y, int64_t n, const float* mean, const float* rstd,
                 const float* g, const float* b, Modes m, bool stream,
                 const T* next = nullptr) {
  if constexpr (std::is_same_v<T, bfloat16>) {
    if (!m.bf16_ties_away && bf16_instruction())
      return norm_row_next_v4<T, MS, GS, true>(x, y, n, mean, rstd, g, b, m, stream, next);
  }
  norm_row_next_v4<T, MS, GS, false>(x, y, n, mean, rstd, g, b, m, stream, next);
}

// norm_row_v4<T, 1, 1> on each of `rows` rows of C values (a channels-last
// block), in memory order: the channels' means, rstds, factors and shifts
// are read with each row, from the first-level cache. The rows' loop is
// inline, with one Normer for the block (a call a row of 320 values, each
// with its setup, took about 3% of the operator). (Down the rows 32
// channels at a time, every load and store went to a line C / 32 lines
// from the last, which the hardware's fetching follows poorly.)
template <class T, bool kInstr>
RYXAPI_V4 void norm_block_v4(const T* x, T* y, int64_t rows, int64_t C, const float* mean,
                             const float* rstd, const float* g, const float* b, Modes m) {
  const Normer<T, 1, 1> f(mean, rstd, g, b);
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* h = raw(x) + r * C;
    uint16_t* out = raw(y) + r * C;
    int64_t i = 0;
    for (; i + 32 <= C; i += 32)
      _mm512_storeu_si512(out + i, normed32_v4<T, 1, 1, kInstr>(f, h, i, m));
    for (; i < C; i += 16) normed_part_v4(f, h, out, i, v4::lanes_of(C - i), m);
  }
}

template <class T>
void norm_block_v4(const T* x, T* y, int64_t rows, int64_t C, const float* mean,
                   const float* rstd, const float* g, const float* b, Modes m) {
  if constexpr (std::is_same_v<T, bfloat16>) {
    if (!m.bf16_ties_away && bf16_instruction())
      return norm_block_v4<T, true>(x, y, rows, C, mean, rstd, g, b, m);
  }
  norm_block_v4<T, false>(x, y, rows, C, mean, rstd, g, b, m);
}

// channel_sums on the 2-byte values of `rows` rows of C, widened in
// registers: acc[c] adds channel c of each row in turn, as there. The
// channels go in bands of K runs of 16 whose sums stay in registers while
// the band walks down the rows; the last run of the last band takes only
// the lanes of `last`. The first band reads most of each row, so the block
// (about 8 KB) is in the first-level cache for the rest. (Kept in acc, every
// add also loaded and stored its sum; runs of 64 channels down the rows read
// a line C / 32 lines from the last at every step, which the hardware's
// fetching follows poorly.)
template <class T, bool SQ>
RYXAPI_V4 inline __m512 channel_term_v4(const uint16_t* h, __mmask16 k, const float* mean_c,
                                        int64_t c) {
  __m512 v = v4::widen<T>(h, k);
  // The plain sums get no means (mean_c is null there): the offset is taken
  // only for the squared ones.
  if constexpr (SQ) {
    const __m512 d = _mm512_sub_ps(v, _mm512_maskz_loadu_ps(k, mean_c + c));
    v = _mm512_mul_ps(d, d);
  }
  return v;
}

// a + b, a's NaN kept where both are NaN (a plain addition may be compiled
// with its operands either way round).
RYXAPI_V4 inline __m512 add_keeping_first(__m512 a, __m512 b) {
  __m512 r;
  asm("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
  return r;
}

// Of two NaNs, a channel's sum keeps the new term's, but in the last
// partial run of bfloat16 plain sums, which keeps the sum's (the bits
// these sums have always had).
template <class T, bool SQ, int K>
RYXAPI_V4 void channel_band_v4(const uint16_t* h, int64_t rows, int64_t C, const float* mean_c,
                               int64_t c0, __mmask16 last, float* acc) {
  constexpr __mmask16 kAll = 0xFFFF;
  constexpr bool kSumFirstInTail = std::is_same_v<T, bfloat16> && !SQ;
  __m512 s[K];
  for (int j = 0; j < K; ++j) s[j] = _mm512_setzero_ps();
  for (int64_t r = 0; r < rows; ++r) {
    const uint16_t* row = h + r * C + c0;
    for (int j = 0; j < K; ++j) {
      const __mmask16 k = j == K - 1 ? last : kAll;
      const __m512 t = channel_term_v4<T, SQ>(row + 16 * j, k, mean_c, c0 + 16 * j);
      s[j] = kSumFirstInTail && k != kAll ? add_keeping_first(s[j], t) : add_keeping_first(t, s[j]);
    }
  }
  for (int j = 0; j < K - 1; ++j) _mm512_storeu_ps(acc + c0 + 16 * j, s[j]);
  _mm512_mask_storeu_ps(acc + c0 + 16 * (K - 1), last, s[K - 1]);
}

template <class T, bool SQ>
RYXAPI_V4 void channel_sums_v4(const T* x, int64_t rows, int64_t C, const float* mean_c,
                               float* acc) {
  const uint16_t* h = raw(x);
  constexpr __mmask16 kAll = 0xFFFF;
  const int64_t runs = (C + 15) / 16;
  const __mmask16 kLast = v4::lanes_of(C - (runs - 1) * 16);
  int64_t j = 0;
  for (; j + 16 <= runs; j += 16)
    channel_band_v4<T, SQ, 16>(h, rows, C, mean_c, 16 * j, j + 16 == runs ? kLast : kAll, acc);
  // The rest in bands of 8, 4, 2 and 1 runs.
  const auto band = [&](auto k) {
    constexpr int K = decltype(k)::value;
    if (j + K > runs) return;
    channel_band_v4<T, SQ, K>(h, rows, C, mean_c, 16 * j, j + K == runs ? kLast : kAll, acc);
    j += K;
  };
  band(std::integral_constant<int, 8>());
  band(std::integral_constant<int, 4>());
  band(std::integral_constant<int, 2>());
  band(std::integral_constant<int, 1>());
}

#undef RYXAPI_V4

// y[i] = normed(x[i], ...) with the factor and shift g[i * GS], b[i * GS].
// With `stream` y is written past the caches: each tile is normalised and
// narrowed into a buffer that is then streamed out, with the same bits.
template <class T, int GS>
RYXAPI_MULTIVERSION void norm_row(const T* x, T* y, int64_t n, Stats s, const float* g,
                                  const float* b, Modes m, bool stream = false) {
  if constexpr (sizeof(T) == 2) {
    if (lanes_v4()) return norm_row_v4<T, 0, GS>(x, y, n, &s.mean, &s.rstd, g, b, m, stream);
  }
  if constexpr (std::is_same_v<T, float16>) {
    float a[kTile];
    uint16_t h[kTile];
    for (int64_t k = 0; k < n; k += kTile) {
      const int64_t len = std::min(kTile, n - k);
      widen_f16(raw(x) + k, a, len);
      for (int64_t i = 0; i < len; ++i)
        a[i] = normed(a[i], s.mean, s.rstd, g[(k + i) * GS], b[(k + i) * GS]);
      if (stream) {
        narrow_f16(a, h, len, m.f16_keep_subnormal);
        copy_bytes(raw(y) + k, h, len * 2, true);
      } else {
        narrow_f16(a, raw(y) + k, len, m.f16_keep_subnormal);
      }
    }
    return;
  }
  if (stream) {
    raw_t<T> t[kTile];
    for (int64_t k = 0; k < n; k += kTile) {
      const int64_t len = std::min(kTile, n - k);
      for (int64_t i = 0; i < len; ++i)
        t[i] = narrow_raw<T>(
            normed(load(x, k + i), s.mean, s.rstd, g[(k + i) * GS], b[(k + i) * GS]), m);
      copy_bytes(raw(y) + k, t, len * int64_t(sizeof(T)), true);
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i)
    store(y, i, normed(load(x, i), s.mean, s.rstd, g[i * GS], b[i * GS]), m);
}

// Asks for the lines of [p, p + bytes) into the second-level cache.
inline void ahead(const void* p, int64_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (int64_t i = 0; i < bytes; i += 64) _mm_prefetch(c + i, _MM_HINT_T1);
}

// Statistics over `count` runs of `len` elements, `stride` apart.
template <class T>
Stats device_stats(const T* x, int64_t len, int64_t count, int64_t stride, float eps) {
  const double n = double(len) * double(count);
  if constexpr (sizeof(T) == 2) {
    if (lanes_v4() && count == 1) {
      double sum = 0.0, sq = 0.0;
      const float zero = 0.0f;
      lane_sums_v4<T, false>(&x, len, &zero, 1, &sum);
      const float mean = float(sum / n);
      lane_sums_v4<T, true>(&x, len, &mean, 1, &sq);
      return {mean, rstd_of(sq, n, eps)};
    }
  }
  double sum = 0.0;
  for (int64_t r = 0; r < count; ++r) sum += lane_sum<T, false>(x + r * stride, len, 0.0f);
  const float mean = float(sum / n);
  double sq = 0.0;
  for (int64_t r = 0; r < count; ++r) sq += lane_sum<T, true>(x + r * stride, len, mean);
  return {mean, rstd_of(sq, n, eps)};
}

template <class T>
Stats host_stats(const T* x, int64_t len, int64_t count, int64_t stride, float eps) {
  const double n = double(len) * double(count);
  double sum = 0.0;
  for (int64_t r = 0; r < count; ++r)
    for (int64_t i = 0; i < len; ++i) sum += load(x, r * stride + i);
  const float mean = float(sum / n);
  double sq = 0.0;
  for (int64_t r = 0; r < count; ++r)
    for (int64_t i = 0; i < len; ++i) {
      const double d = double(load(x, r * stride + i)) - double(mean);
      sq += d * d;
    }
  return {mean, rstd_of(sq, n, eps)};
}

// Layer norm of rows [r0, r1) of n 2-byte values on x86-64-v4 machines: the
// statistics of four rows at a time, whose blocks' sums go side by side
// (rows of 4096 or 8192 are one or two blocks, too few to fill the lanes'
// adds alone), each row's the bits of device_stats; the next four rows are
// asked for while these are normalised, a line at a time.
template <class T>
void rows_v4(const T* x, T* y, int64_t n, int64_t r0, int64_t r1, float eps, const float* g,
             const float* b, float* mean, float* rstd, Modes md, bool stream) {
  constexpr int kRows = 4;
  const double count = double(n);
  for (int64_t r = r0; r < r1; r += kRows) {
    const int rows = int(std::min<int64_t>(kRows, r1 - r));
    const T* row[kRows];
    float mu[kRows], zero[kRows] = {}, rs[kRows];
    double sum[kRows], sq[kRows];
    for (int k = 0; k < rows; ++k) row[k] = x + (r + k) * n;
    lane_sums_v4<T, false>(row, n, zero, rows, sum);
    for (int k = 0; k < rows; ++k) mu[k] = float(sum[k] / count);
    lane_sums_v4<T, true>(row, n, mu, rows, sq);
    for (int k = 0; k < rows; ++k) {
      rs[k] = rstd_of(sq[k], count, eps);
      // Row k of the next four asked for as row k is normalised.
      const T* next = r + kRows + k < r1 ? row[k] + kRows * n : nullptr;
      norm_row_v4<T, 0, 1>(row[k], y + (r + k) * n, n, mu + k, rs + k, g, b, md, stream, next);
      if (mean) mean[r + k] = mu[k];
      if (rstd) rstd[r + k] = rs[k];
    }
  }
  if (stream) stream_fence();
}

// Channels-last group normalisation. A group's values lie in runs of cg
// channels in every pixel's row of C, so a task per (image, group) would read
// every row of the image for a few of its values, in calls per run of cg
// values. The pixels of an image are cut instead into blocks of about 4096
// values, contiguous in memory, which one pass adds per channel in float and
// then per group in double; the groups' sums add the blocks' in order.
inline int64_t pixels_per_block(int64_t C) { return std::max<int64_t>(1, 4096 / C); }

// Consecutive blocks of an image whose group sums one double per group
// takes, in block order; the images' sums then add these in order. A double
// per block and group (2 images of 342 blocks of 32 groups: 175 KB, written
// by every thread) left the calling thread adding them up between the
// passes for about 15 us each time.
constexpr int64_t kBlocksPerPart = 8;

template <class T>
RYXAPI_MULTIVERSION void widen_block(const T* x, float* a, int64_t n) {
  if constexpr (std::is_same_v<T, float16>) {
    widen_f16(raw(x), a, n);
  } else {
    for (int64_t i = 0; i < n; ++i) a[i] = load(x, i);
  }
}

template <class T>
RYXAPI_MULTIVERSION void narrow_block(const float* a, T* y, int64_t n, Modes m) {
  if constexpr (std::is_same_v<T, float16>) {
    narrow_f16(a, raw(y), n, m.f16_keep_subnormal);
  } else {
    for (int64_t i = 0; i < n; ++i) store(y, i, a[i], m);
  }
}

// acc[c] = the sum over `rows` rows of C values of channel c (SQ: of its
// squared distances to mean_c[c]).
template <bool SQ>
RYXAPI_MULTIVERSION void channel_sums(const float* a, int64_t rows, int64_t C, const float* mean_c,
                                      float* acc) {
  for (int64_t c = 0; c < C; ++c) acc[c] = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = a + r * C;
    for (int64_t c = 0; c < C; ++c) {
      float v = row[c];
      if constexpr (SQ) v = (v - mean_c[c]) * (v - mean_c[c]);
      acc[c] += v;
    }
  }
}

// Normalises `rows` rows of C values in place, channel c with its group's
// mean_c[c] and rstd_c[c].
RYXAPI_MULTIVERSION void norm_rows(float* a, int64_t rows, int64_t C, const float* mean_c,
                                   const float* rstd_c, const float* g, const float* b) {
  for (int64_t r = 0; r < rows; ++r) {
    float* row = a + r * C;
    for (int64_t c = 0; c < C; ++c) row[c] = normed(row[c], mean_c[c], rstd_c[c], g[c], b[c]);
  }
}

template <class T>
void group_norm_channels_last(const T* x, T* y, int64_t N, int64_t C, int64_t hw, int64_t groups,
                              float eps, const float* g, const float* b, float* mean, float* rstd,
                              Modes md) {
  const int64_t cg = C / groups, pb = pixels_per_block(C), blocks = (hw + pb - 1) / pb;
  const int64_t parts = (blocks + kBlocksPerPart - 1) / kBlocksPerPart;
  const double count = double(cg) * double(hw);
  std::vector<double> part(size_t(N * parts * groups));
  std::vector<float> mean_c(size_t(N * C)), rstd_c(size_t(N * C));
  // 2-byte values on x86-64-v4 machines are widened in registers by the
  // passes themselves, each with the bits of the plain one.
  bool direct = false;
  if constexpr (sizeof(T) == 2) direct = lanes_v4();
  // One pass over every block of every image, the blocks of a part
  // together; `each` gets the part, whether the block is its first, the
  // block's widened values (unless direct), its image and its row count.
  // A part (8 blocks of about 4096 values) takes microseconds: long blocks,
  // shared from the start of each pass.
  const auto over_blocks = [&](const auto& each) {
    parallel_blocks(
        N * parts, 1,
        [&](int64_t q0, int64_t q1) {
          std::vector<float> a(static_cast<size_t>(direct ? 0 : pb * C)), acc(static_cast<size_t>(C));
          for (int64_t q = q0; q < q1; ++q) {
            const int64_t i = q / parts, b0 = (q % parts) * kBlocksPerPart;
            for (int64_t bl = b0; bl < std::min(blocks, b0 + kBlocksPerPart); ++bl) {
              const int64_t p0 = bl * pb, rows = std::min(pb, hw - p0);
              const int64_t at = (i * hw + p0) * C;
              if (!direct) widen_block(x + at, a.data(), rows * C);
              each(q, bl == b0, i, rows, at, a.data(), acc.data());
            }
          }
        },
        1, true);
  };
  // A block's group sums added to part q's (the first block's start it).
  // Four groups side by side: each group's adds wait on each other.
  const auto group_sums = [&](int64_t q, bool first, const float* acc) {
    double* out = part.data() + q * groups;
    int64_t k = 0;
    for (; k + 4 <= groups; k += 4) {
      double s[4] = {};
      for (int64_t c = 0; c < cg; ++c)
        for (int j = 0; j < 4; ++j) s[j] += acc[(k + j) * cg + c];
      for (int j = 0; j < 4; ++j) out[k + j] = first ? s[j] : out[k + j] + s[j];
    }
    for (; k < groups; ++k) {
      double s = 0.0;
      for (int64_t c = k * cg; c < (k + 1) * cg; ++c) s += acc[c];
      out[k] = first ? s : out[k] + s;
    }
  };
  // Sums of the parts of image i for group k, in order.
  const auto total = [&](int64_t i, int64_t k) {
    double s = 0.0;
    for (int64_t q = 0; q < parts; ++q) s += part[size_t((i * parts + q) * groups + k)];
    return s;
  };
  // The channel sums of a block, from its widened values or (direct) x.
  const auto sums = [&](auto sq, int64_t rows, int64_t at, const float* a, const float* mu,
                        float* acc) {
    constexpr bool SQ = decltype(sq)::value;
    if constexpr (sizeof(T) == 2) {
      if (direct) return channel_sums_v4<T, SQ>(x + at, rows, C, mu, acc);
    }
    channel_sums<SQ>(a, rows, C, mu, acc);
  };
  over_blocks([&](int64_t q, bool first, int64_t, int64_t rows, int64_t at, float* a, float* acc) {
    sums(std::false_type(), rows, at, a, nullptr, acc);
    group_sums(q, first, acc);
  });
  for (int64_t i = 0; i < N; ++i)
    for (int64_t k = 0; k < groups; ++k) {
      const float mu = float(total(i, k) / count);
      std::fill_n(mean_c.begin() + i * C + k * cg, cg, mu);
    }
  over_blocks([&](int64_t q, bool first, int64_t i, int64_t rows, int64_t at, float* a,
                  float* acc) {
    sums(std::true_type(), rows, at, a, mean_c.data() + i * C, acc);
    group_sums(q, first, acc);
  });
  for (int64_t i = 0; i < N; ++i)
    for (int64_t k = 0; k < groups; ++k) {
      const float rs = rstd_of(total(i, k), count, eps);
      std::fill_n(rstd_c.begin() + i * C + k * cg, cg, rs);
      if (mean) mean[i * groups + k] = mean_c[size_t(i * C + k * cg)];
      if (rstd) rstd[i * groups + k] = rs;
    }
  over_blocks([&](int64_t, bool, int64_t i, int64_t rows, int64_t at, float* a, float*) {
    const float* mu = mean_c.data() + i * C;
    const float* rs = rstd_c.data() + i * C;
    if constexpr (sizeof(T) == 2) {
      if (direct) return norm_block_v4<T>(x + at, y + at, rows, C, mu, rs, g, b, md);
    }
    norm_rows(a, rows, C, mu, rs, g, b);
    narrow_block(a, y + at, rows * C, md);
  });
}

// The factors and shifts, 1 and 0 where none are given.
std::vector<float> or_constant(const float* v, int64_t n, float c) {
  return v ? std::vector<float>(v, v + n) : std::vector<float>(size_t(n), c);
}

bool eps_ok(Context* ctx, int line, float eps) {
  if (eps > 0.0f) return true;
  _log_compare_fail(ctx, kFile, line, std::to_string(eps), ">", "0");
  return false;
}

}  // namespace

template <typename TX, typename TS>
int layer_norm(Context* ctx, const TX* x, TX* y, int64_t m, int64_t n, float eps, const TS* scale,
               const TS* bias, float* mean, float* rstd, bool flag) {
  static_assert(std::is_same_v<TS, float>);
  if (ctx == nullptr) return INVALID_PARAM;
  int64_t numel;
  if (!count_of(ctx, kFile, 20, {m, n}, &numel)) return INVALID_PARAM;
  if (m > 0 && n == 0) {
    _log_invalid_shape(ctx, kFile, 20, {long(m), long(n)});
    return INVALID_PARAM;
  }
  if (!eps_ok(ctx, 21, eps)) return INVALID_PARAM;
  if (numel > 0 && (!present(ctx, kFile, 22, x, "x") || !present(ctx, kFile, 23, y, "y")))
    return INVALID_PARAM;
  if (!same_or_apart(ctx, kFile, 24, y, numel, x, numel, "y", "x")) return INVALID_PARAM;
  if (flag) {
    _log_unimplement(ctx, kFile, 25);
    return NOT_IMPLEMENT;
  }
  const Modes md = modes();
  return run(
      ctx, kFile, 26,
      [&] {
        const std::vector<float> g = or_constant(scale, n, 1.0f), b = or_constant(bias, n, 0.0f);
        for (int64_t r = 0; r < m; ++r) {
          const Stats s = host_stats(x + r * n, n, 1, 0, eps);
          for (int64_t j = 0; j < n; ++j)
            store(y, r * n + j, normed(load(x, r * n + j), s.mean, s.rstd, g[j], b[j]), md);
          if (mean) mean[r] = s.mean;
          if (rstd) rstd[r] = s.rstd;
        }
        return 0;
      },
      [=] {
        // Device memory of the factors is read in place; the host copy is
        // only for the missing ones.
        const std::vector<float> g = scale ? std::vector<float>() : or_constant(nullptr, n, 1.0f);
        const std::vector<float> b = bias ? std::vector<float>() : or_constant(nullptr, n, 0.0f);
        const float* gp = scale ? scale : g.data();
        const float* bp = bias ? bias : b.data();
        // Outputs larger than the caches are written past them.
        const bool stream = numel * int64_t(sizeof(TX)) >= kStreamBytes;
        // Blocks of 16384 values or more take microseconds: long blocks.
        parallel_blocks(
            m, std::max<int64_t>(1, 16384 / std::max<int64_t>(n, 1)),
            [&](int64_t b0, int64_t e0) {
              if constexpr (sizeof(TX) == 2) {
                if (lanes_v4()) {
                  rows_v4(x, y, n, b0, e0, eps, gp, bp, mean, rstd, md, stream);
                  return;
                }
              }
              for (int64_t r = b0; r < e0; ++r) {
                // The next row asked for while this one is worked on: the
                // sums wait on memory otherwise, since one thread's reads
                // run ahead of the hardware's fetching only so far.
                if (r + 1 < e0) ahead(x + (r + 1) * n, n * int64_t(sizeof(TX)));
                const Stats s = device_stats(x + r * n, n, 1, 0, eps);
                norm_row<TX, 1>(x + r * n, y + r * n, n, s, gp, bp, md, stream);
                if (mean) mean[r] = s.mean;
                if (rstd) rstd[r] = s.rstd;
              }
              if (stream) stream_fence();
            },
            1, true);
        return 0;
      });
}

template <typename TX, typename TS>
int group_norm(Context* ctx, const TX* x, TX* y, int64_t N, int64_t C, int64_t H, int64_t W,
               int64_t groups, float eps, const TS* scale, const TS* bias, float* mean, float* rstd,
               bool channel_first) {
  static_assert(std::is_same_v<TS, float>);
  if (ctx == nullptr) return INVALID_PARAM;
  int64_t numel;
  if (!count_of(ctx, kFile, 40, {N, C, H, W}, &numel)) return INVALID_PARAM;
  if (groups < 1) {
    report_compare(ctx, kFile, 41, groups, ">=", 1);
    return INVALID_PARAM;
  }
  if (C % groups != 0) {
    _log_compare_fail(ctx, kFile, 42, std::to_string(C) + " % " + std::to_string(groups),
                      "==", "0");
    return INVALID_PARAM;
  }
  if (!eps_ok(ctx, 43, eps)) return INVALID_PARAM;
  if (numel > 0 && (!present(ctx, kFile, 44, x, "x") || !present(ctx, kFile, 45, y, "y")))
    return INVALID_PARAM;
  if (!same_or_apart(ctx, kFile, 46, y, numel, x, numel, "y", "x")) return INVALID_PARAM;
  if (numel == 0) return SUCCESS;
  const int64_t hw = H * W, cg = C / groups;
  const Modes md = modes();
  // Where group g of image i starts, and how its values lie: NCHW one run of
  // cg * hw values; NHWC hw runs of cg values, C apart.
  const auto start = [=](int64_t i, int64_t g) {
    return channel_first ? (i * C + g * cg) * hw : i * hw * C + g * cg;
  };
  const int64_t len = channel_first ? cg * hw : cg, runs = channel_first ? 1 : hw;
  const int64_t stride = channel_first ? 0 : C;
  return run(
      ctx, kFile, 47,
      [&] {
        const std::vector<float> g = or_constant(scale, C, 1.0f), b = or_constant(bias, C, 0.0f);
        for (int64_t i = 0; i < N; ++i)
          for (int64_t k = 0; k < groups; ++k) {
            const int64_t at = start(i, k);
            const Stats s = host_stats(x + at, len, runs, stride, eps);
            for (int64_t c = k * cg; c < (k + 1) * cg; ++c)
              for (int64_t p = 0; p < hw; ++p) {
                const int64_t e = channel_first ? (i * C + c) * hw + p : (i * hw + p) * C + c;
                store(y, e, normed(load(x, e), s.mean, s.rstd, g[c], b[c]), md);
              }
            if (mean) mean[i * groups + k] = s.mean;
            if (rstd) rstd[i * groups + k] = s.rstd;
          }
        return 0;
      },
      [=] {
        const std::vector<float> g = scale ? std::vector<float>() : or_constant(nullptr, C, 1.0f);
        const std::vector<float> b = bias ? std::vector<float>() : or_constant(nullptr, C, 0.0f);
        const float* gp = scale ? scale : g.data();
        const float* bp = bias ? bias : b.data();
        if (!channel_first) {
          group_norm_channels_last(x, y, N, C, hw, groups, eps, gp, bp, mean, rstd, md);
          return 0;
        }
        const int64_t total = N * groups;
        // Pairs [b0, e0), then (when below total) pair `then`. As a pair's
        // rows are normalised, the values of the pair after it are asked
        // for into the second-level cache (2-byte values on x86-64-v4
        // machines), a line at a time: its first pass then reads there,
        // where it waited on the last-level cache with the arithmetic idle.
        const auto pairs = [&](int64_t b0, int64_t e0, int64_t then) {
          for (int64_t u = b0; u < e0; ++u) {
            const int64_t i = u / groups, k = u % groups, at = start(i, k);
            const Stats s = device_stats(x + at, len, runs, stride, eps);
            const int64_t after = u + 1 < e0 ? u + 1 : then;
            const TX* next = nullptr;
            if constexpr (sizeof(TX) == 2) {
              if (lanes_v4() && after < total) next = x + start(after / groups, after % groups);
            }
            for (int64_t c = 0; c < cg; ++c) {
              if constexpr (sizeof(TX) == 2) {
                if (next) {
                  norm_row_v4<TX, 0, 0>(x + at + c * hw, y + at + c * hw, hw, &s.mean, &s.rstd,
                                        gp + k * cg + c, bp + k * cg + c, md, false,
                                        next + c * hw);
                  continue;
                }
              }
              norm_row<TX, 0>(x + at + c * hw, y + at + c * hw, hw, s, gp + k * cg + c,
                              bp + k * cg + c, md);
            }
            if (mean) mean[u] = s.mean;
            if (rstd) rstd[u] = s.rstd;
          }
        };
        // Few long pairs (2 images of 32 groups: 64 over 13 threads) are one
        // task each, after a first index that only holds the caller until
        // the rest is shared: in blocks of two they took 3 rounds of two
        // pairs where 5 of one do, and the caller ran its first block alone.
        // Short pairs (under a few microseconds) are left to run alone.
        // The pool deals index v to thread v mod threads first, so a task's
        // likely successor on its thread is `threads` pairs on.
        const int64_t threads = std::max(1, ryx_hw_threads());
        if (total > 1 && len >= 4096 && total <= 8 * threads) {
          ::ryx::parallel_for(total + 1, [&](int64_t u) {
            if (u == 0) ::ryx::hold_alone_phase();
            else pairs(u - 1, u, u - 1 + threads);
          });
        } else {
          parallel_blocks(total, 1, [&](int64_t b0, int64_t e0) { pairs(b0, e0, total); }, 1);
        }
        return 0;
      });
}

#define RYXAPI_NORM_INSTANCES(T)                                                                   \
  template RYXAPI_EXPORT int layer_norm<T, float>(Context*, const T*, T*, int64_t, int64_t, float, \
                                                  const float*, const float*, float*, float*,      \
                                                  bool);                                           \
  template RYXAPI_EXPORT int group_norm<T, float>(Context*, const T*, T*, int64_t, int64_t,        \
                                                  int64_t, int64_t, int64_t, float, const float*,  \
                                                  const float*, float*, float*, bool);
RYXAPI_NORM_INSTANCES(float)
RYXAPI_NORM_INSTANCES(float16)
RYXAPI_NORM_INSTANCES(bfloat16)

}  // namespace quarn::ryx::api
