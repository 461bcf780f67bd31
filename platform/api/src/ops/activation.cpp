// Activations: sigmoid, SiLU and GELU element by element, the gated SwiGLU
// along an axis, and softmax along an axis.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lanes_v4.h"
#include "math.h"
#include "math_v4.h"
#include "op_common.h"
#include "ryx/cpu_level.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

constexpr const char* kFile = "platform/api/src/ops/activation";

struct Sigmoid {
  static float f(float v) { return sigmoid_of(v); }
};
struct Silu {
  static float f(float v) { return silu_of(v); }
};
struct Gelu {
  static float f(float v) { return gelu_of(v); }
};

// The largest of 16 magnitude bits (magnitude_bits of each lane).
RYXAPI_LANES_V4 inline __m512i magnitudes_v4(__m512 v, __mmask16 k) {
  const __m512i u = _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF));
  return _mm512_maskz_mov_epi32(k & ~_mm512_cmpgt_epi32_mask(u, _mm512_set1_epi32(0x7F800000)), u);
}

// ---------------------------------------------------------------------------
// Results of the 2-byte types by their 65536 patterns. The element functions
// cost an exponential per element; the device work looks each input pattern
// up in a table of what the element function and the narrowing give for it,
// built once per process mode with the same functions the host path calls,
// so the bits are the host's.

// F of every pattern, narrowed as stored under the mode that selects it.
template <class F, class T>
struct ResultTable {
  uint16_t v[65536];
  explicit ResultTable(Modes m) {
    for (uint32_t h = 0; h < 65536; ++h) v[h] = narrow_raw<T>(F::f(widen_raw<T>(uint16_t(h))), m);
  }
};
template <class F, class T>
const uint16_t* result_table(Modes m) {
  const bool mode = std::is_same_v<T, float16> ? m.f16_keep_subnormal : m.bf16_ties_away;
  if (mode) {
    static const ResultTable<F, T> on(m);
    return on.v;
  }
  static const ResultTable<F, T> off(m);
  return off.v;
}

// out[i] = table[in[i]], i < n, one lane at a time: on the processors we
// measured, scalar loads beat the vector gather by far. Each index goes
// through an empty asm statement so that no vectoriser turns the loop into
// gathers; eight lanes a step keep the loop's own count and branch off the
// load units' path (one lane a step, or four lanes taken from one 8-byte
// load by shifts, cost a third more).
template <class V>
inline void look_up(const uint16_t* in, const V* table, V* out, int64_t n) {
  const auto one = [&](int64_t i) {
    size_t h = in[i];
    asm("" : "+r"(h));
    out[i] = table[h];
  };
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) one(i + k);
  for (; i < n; ++i) one(i);
}

// The table rows ask for their inputs this many bytes ahead, with the
// non-temporal hint. The float16 tables' entries for the usual inputs spread
// over about 16 KB (results) or 40 KB (the SwiGLU's float SiLUs), and the
// input lines the hardware fetched pushed parts of them out of the cache;
// lines asked for so leave it first.
constexpr int64_t kAheadBytes = 3072;

// The SwiGLU table rows ask for their gate and up halves further ahead and
// into the second-level cache only, where the loads find them: their float
// SiLUs want more than the first-level cache holds, and lines asked for
// into it, even non-temporally, still took room from them, while the up
// half's loads waited on memory. The requests run on across the ends of
// the halves' rows, where the hardware's own fetches start each stream anew.
constexpr int64_t kGluAheadBytes = 6144;

// Prefetch localities: kNear asks for a line into every cache level with
// the non-temporal hint, kSecond into the second level and below.
constexpr int kNear = 0, kSecond = 2;

// A request for the line `ahead` bytes past p; p + ahead may lie past the
// end of p's array (a prefetch never faults), so the address is an integer.
template <int kLocality = kNear>
inline void ask_ahead(const void* p, int64_t ahead) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(ahead)),
                     0, kLocality);
}

// look_up over a run of n inputs of at most kTile, asking for the inputs
// `ahead` bytes on first.
template <int kLocality = kNear, class V>
inline void look_up_ahead(const uint16_t* in, const V* table, V* out, int64_t n,
                          int64_t ahead = kAheadBytes) {
  for (int64_t l = 0; l < n; l += 32) ask_ahead<kLocality>(in + l, ahead);
  look_up(in, table, out, n);
}

// silu_of every pattern as a float: the gate of a SwiGLU without bias is a
// stored 2-byte value, so its SiLU is one of these (no mode selects them).
template <class T>
struct SiluTable {
  float v[65536];
  SiluTable() {
    for (uint32_t h = 0; h < 65536; ++h) v[h] = silu_of(widen_raw<T>(uint16_t(h)));
  }
};
template <class T>
const float* silu_table() {
  static const SiluTable<T> table;
  return table.v;
}

// The largest magnitude of n stored 2-byte values, NaN ignored, as the bits
// of its float (magnitudes order alike in both widths).
template <class T>
inline int32_t top_of_raw(const uint16_t* h, int64_t n) {
  constexpr int32_t kInf = std::is_same_v<T, float16> ? 0x7C00 : 0x7F80;
  int32_t top = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t v = h[i] & 0x7FFF;
    const int32_t c = v > kInf ? 0 : v;
    top = c > top ? c : top;
  }
  return magnitude_bits(widen_raw<T>(uint16_t(top)));
}

// ---------------------------------------------------------------------------
// Element by element.

// The float rows on x86-64-v4 machines, returning the largest |y| as bits:
// sigmoid(x) (GLU false, unary_row's) or gated(silu(x), u) (GLU true,
// glu_row's without bias), four vectors at a time with their exponentials
// interleaved, then the rest 16 lanes at a time.
// With `stream` (y on a line boundary) the whole lines of y go past the
// caches, fenced by the caller once a block (v4::fence_streamed).
template <bool GLU>
RYXAPI_LANES_V4 inline __m512i logistic_out_v4(__m512 s, const float* u, float* y, int64_t i,
                                               __mmask16 k, __m512i top, bool stream = false) {
  if constexpr (GLU) s = v4::gated(s, _mm512_maskz_loadu_ps(k, u + i));
  if (stream) _mm512_stream_ps(y + i, s);
  else _mm512_mask_storeu_ps(y + i, k, s);
  return _mm512_max_epi32(top, magnitudes_v4(s, k));
}
template <bool GLU>
RYXAPI_V4 int32_t logistic_row_v4(const float* x, const float* u, float* y, int64_t n,
                                  bool stream = false) {
  stream = stream && reinterpret_cast<uintptr_t>(y) % 64 == 0;
  __m512i top = _mm512_setzero_si512();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // The gate and up halves asked for as the 2-byte table rows ask for
    // theirs (kGluAheadBytes): their streams too start anew at each row.
    if constexpr (GLU)
      for (int j = 0; j < 4; ++j) {
        ask_ahead<kSecond>(x + i + 16 * j, kGluAheadBytes);
        ask_ahead<kSecond>(u + i + 16 * j, kGluAheadBytes);
      }
    __m512 v[4];
    for (int j = 0; j < 4; ++j) v[j] = _mm512_loadu_ps(x + i + 16 * j);
    v4::logistic_n<GLU>(v);
    for (int j = 0; j < 4; ++j)
      top = logistic_out_v4<GLU>(v[j], u, y, i + 16 * j, 0xFFFF, top, stream);
  }
  for (; i < n; i += 16) {
    const __mmask16 k = v4::lanes_of(n - i);
    const __m512 v = _mm512_maskz_loadu_ps(k, x + i);
    top = logistic_out_v4<GLU>(GLU ? v4::silu_of(v) : v4::sigmoid_of(v), u, y, i, k, top);
  }
  return _mm512_reduce_max_epi32(top);
}

// y = F(x) over n elements; returns the largest |y| as stored, as bits
// (the 2-byte rows only when `with_top`: else 0).
template <class F, class T>
RYXAPI_MULTIVERSION int32_t unary_row(const T* x, T* y, int64_t n, Modes m, bool with_top) {
  int32_t top = 0;
  if constexpr (std::is_same_v<T, float>) {
    if constexpr (std::is_same_v<F, Sigmoid>) {
      if (lanes_v4()) return logistic_row_v4<false>(x, nullptr, y, n);
    }
    for (int64_t i = 0; i < n; ++i) {
      const float v = F::f(x[i]);
      y[i] = v;
      const int32_t b = magnitude_bits(v);
      top = b > top ? b : top;
    }
  } else {
    const uint16_t* table = result_table<F, T>(m);
    // With no maximum asked for, a bfloat16 row is one run of lookups,
    // without the pass that reads each tile's results back. Its inputs fall
    // on a few lines of the table, which the hardware's fetches leave alone:
    // asking ahead gained nothing there.
    if (std::is_same_v<T, bfloat16> && !with_top) {
      look_up(raw(x), table, raw(y), n);
      return 0;
    }
    for (int64_t b = 0; b < n; b += kTile) {
      const int64_t len = std::min(kTile, n - b);
      if constexpr (std::is_same_v<T, float16>) look_up_ahead(raw(x) + b, table, raw(y) + b, len);
      else look_up(raw(x) + b, table, raw(y) + b, len);
      if (with_top) top = std::max(top, top_of_raw<T>(raw(y) + b, len));
    }
  }
  return top;
}

template <class F, class T>
int unary(Context* ctx, const T* x, T* y, int64_t n, float* y_max) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (!valid_count(n)) {
    _log_invalid_shape(ctx, kFile, 30, {long(n)});
    return INVALID_PARAM;
  }
  if (n > 0 && (!present(ctx, kFile, 31, x, "x") || !present(ctx, kFile, 32, y, "y")))
    return INVALID_PARAM;
  if (!same_or_apart(ctx, kFile, 33, y, n, x, n, "y", "x")) return INVALID_PARAM;
  const Modes m = modes();
  return run(
      ctx, kFile, 34,
      [&] {
        int32_t top = 0;
        for (int64_t i = 0; i < n; ++i) {
          store(y, i, F::f(load(x, i)), m);
          top = std::max(top, magnitude_bits(load(y, i)));
        }
        if (y_max) *y_max = std::bit_cast<float>(top);
        return 0;
      },
      [=] {
        MaxCell top;
        // A block of 8192 elements or more takes microseconds: long blocks.
        parallel_blocks(
            n, 8192,
            [&](int64_t b, int64_t e) {
              top.offer(unary_row<F>(x + b, y + b, e - b, m, y_max != nullptr));
            },
            64, true);
        if (y_max) *y_max = top.value();
        return 0;
      });
}

// ---------------------------------------------------------------------------
// SwiGLU.

// x viewed as [outer, 2h, inner] around the axis; y is [outer, h, inner].
struct GluShape {
  int64_t outer = 1, h = 0, inner = 1;
  int64_t out_numel() const { return outer * h * inner; }
};

enum class Bias { kNone, kVector, kScalar };

// The magnitudes of 16 stored 2-byte values as integers, a NaN as 0, lanes
// outside k as 0: they order as the values do (top_of_raw's rule).
template <class T>
RYXAPI_LANES_V4 inline __m256i magnitudes_v4(__m256i h, __mmask16 k) {
  constexpr int16_t kInf = std::is_same_v<T, float16> ? 0x7C00 : 0x7F80;
  const __m256i v = _mm256_and_si256(h, _mm256_set1_epi16(0x7FFF));
  return _mm256_maskz_mov_epi16(k & ~_mm256_cmpgt_epi16_mask(v, _mm256_set1_epi16(kInf)), v);
}
RYXAPI_LANES_V4 inline uint16_t largest_v4(__m256i v) {
  __m128i m = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epu16(m, _mm_srli_si128(m, 8));
  m = _mm_max_epu16(m, _mm_srli_si128(m, 4));
  m = _mm_max_epu16(m, _mm_srli_si128(m, 2));
  return uint16_t(_mm_cvtsi128_si32(m));
}

// The 32 lanes of a line, as magnitudes_v4 does for 16.
template <class T>
RYXAPI_LANES_V4 inline __m512i magnitudes_v4(__m512i h) {
  constexpr int16_t kInf = std::is_same_v<T, float16> ? 0x7C00 : 0x7F80;
  const __m512i v = _mm512_and_si512(h, _mm512_set1_epi16(0x7FFF));
  return _mm512_maskz_mov_epi16(~_mm512_cmpgt_epi16_mask(v, _mm512_set1_epi16(kInf)), v);
}

// gated(s, b) for a gate s whose NaNs are quiet, as every SiLU table entry
// is (each is a computed result): one multiply with s as its first operand,
// which the processor returns when it is a NaN, whatever b is. The asm keeps
// that order, which the compiler would be free to swap.
RYXAPI_LANES_V4 inline __m512 gated_quiet(__m512 s, __m512 b) {
  __m512 r;
  asm("vmulps %2, %1, %0" : "=v"(r) : "v"(s), "v"(b));
  return r;
}

// The table form of glu_row below for x86-64-v4: a tile's gate SiLUs looked
// up, then product, narrowing, store and largest magnitude in one pass of
// registers (separate passes through the tile cost more than the lookups),
// 32 elements at a time into one 64-byte register; with `stream` (y on a
// line boundary) those lines go past the caches, fenced by the caller once a
// block. Without kTop (no maximum asked for) the magnitudes are not kept,
// and it returns 0.
template <class T, bool kTop>
RYXAPI_V4 int32_t glu_row_table_v4(const uint16_t* g, const uint16_t* u, uint16_t* y, int64_t n,
                                   const float* table, Modes m, bool stream) {
  alignas(64) float a[kTile];
  stream = stream && reinterpret_cast<uintptr_t>(y) % 64 == 0;
  __m256i top = _mm256_setzero_si256();
  __m512i lines = _mm512_setzero_si512();  // the largest magnitudes of whole lines
  for (int64_t k = 0; k < n; k += kTile) {
    const int64_t len = std::min(kTile, n - k);
    for (int64_t l = 0; l < len; l += 32) ask_ahead<kSecond>(u + k + l, kGluAheadBytes);
    look_up_ahead<kSecond>(g + k, table, a, len, kGluAheadBytes);
    int64_t i = 0;
    for (; i + 32 <= len; i += 32) {
      const __m512i line = v4::narrow_pair<T>(
          gated_quiet(_mm512_load_ps(a + i), v4::widen<T>(u + k + i)),
          gated_quiet(_mm512_load_ps(a + i + 16), v4::widen<T>(u + k + i + 16)), m);
      v4::put_line(y + k + i, line, stream);
      if constexpr (kTop) lines = _mm512_max_epu16(lines, magnitudes_v4<T>(line));
    }
    for (; i < len; i += 16) {
      const __mmask16 lanes = v4::lanes_of(len - i);
      const __m512 s = _mm512_maskz_loadu_ps(lanes, a + i);
      const __m256i h = v4::narrow<T>(gated_quiet(s, v4::widen<T>(u + k + i, lanes)), m);
      _mm256_mask_storeu_epi16(y + k + i, lanes, h);
      if constexpr (kTop) top = _mm256_max_epu16(top, magnitudes_v4<T>(h, lanes));
    }
  }
  if constexpr (!kTop) return 0;
  top = _mm256_max_epu16(top, _mm256_max_epu16(_mm512_castsi512_si256(lines),
                                               _mm512_extracti64x4_epi64(lines, 1)));
  return magnitude_bits(widen_raw<T>(largest_v4(top)));
}

// y[i] = silu(g[i] + bg) * (u[i] + bu) over n elements, the biases per
// element (kVector), one each (kScalar) or none; returns the largest |y|.
// `stream`: y is part of a large output (the rows without bias store it past
// the caches). Without `with_top` the 2-byte rows without bias may return 0
// on x86-64-v4 machines.
template <class T, Bias B>
RYXAPI_MULTIVERSION int32_t glu_row(const T* g, const T* u, T* y, int64_t n, const float* bg,
                                    const float* bu, Modes m, bool stream, bool with_top) {
  int32_t top = 0;
  if constexpr (!std::is_same_v<T, float> && B == Bias::kNone) {
    // The gates' SiLU from the table in place of an exponential and a
    // division per element; the rest as below.
    const float* table = silu_table<T>();
    if (lanes_v4()) {
      if (with_top) return glu_row_table_v4<T, true>(raw(g), raw(u), raw(y), n, table, m, stream);
      return glu_row_table_v4<T, false>(raw(g), raw(u), raw(y), n, table, m, stream);
    }
    float a[kTile], c[kTile];
    for (int64_t k = 0; k < n; k += kTile) {
      const int64_t len = std::min(kTile, n - k);
      look_up(raw(g) + k, table, a, len);
      if constexpr (std::is_same_v<T, float16>)
        widen_f16(raw(u) + k, c, len);
      else
        for (int64_t i = 0; i < len; ++i) c[i] = load(u + k, i);
      for (int64_t i = 0; i < len; ++i) a[i] = gated(a[i], c[i]);
      if constexpr (std::is_same_v<T, float16>)
        narrow_f16(a, raw(y) + k, len, m.f16_keep_subnormal);
      else
        for (int64_t i = 0; i < len; ++i) raw(y)[k + i] = narrow_raw<T>(a[i], m);
      top = std::max(top, top_of_raw<T>(raw(y) + k, len));
    }
    return top;
  } else if constexpr (std::is_same_v<T, float16>) {
    float a[kTile], c[kTile];
    for (int64_t k = 0; k < n; k += kTile) {
      const int64_t len = std::min(kTile, n - k);
      widen_f16(raw(g) + k, a, len);
      widen_f16(raw(u) + k, c, len);
      for (int64_t i = 0; i < len; ++i) {
        if constexpr (B == Bias::kVector) {
          a[i] += bg[k + i];
          c[i] += bu[k + i];
        } else if constexpr (B == Bias::kScalar) {
          a[i] += bg[0];
          c[i] += bu[0];
        }
        a[i] = gated(silu_of(a[i]), c[i]);
      }
      narrow_f16(a, raw(y) + k, len, m.f16_keep_subnormal);
      top = std::max(top, top_of_raw<T>(raw(y) + k, len));
    }
    return top;
  }
  if constexpr (std::is_same_v<T, float> && B == Bias::kNone) {
    if (lanes_v4()) return logistic_row_v4<true>(g, u, y, n, stream);
  }
  for (int64_t i = 0; i < n; ++i) {
    float a = load(g, i), b = load(u, i);
    if constexpr (B == Bias::kVector) {
      a += bg[i];
      b += bu[i];
    } else if constexpr (B == Bias::kScalar) {
      a += bg[0];
      b += bu[0];
    }
    const raw_t<T> v = narrow_raw<T>(gated(silu_of(a), b), m);
    raw(y)[i] = v;
    const int32_t mb = magnitude_bits(widen_raw<T>(v));
    top = mb > top ? mb : top;
  }
  return top;
}

// The host path, one output element at a time. The gate half starts at
// element `gate` of the axis, the other half at `up`.
template <class T>
int32_t glu_host(const GluShape& s, const T* x, T* y, int64_t gate, int64_t up, const float* bias,
                 Modes m) {
  int32_t top = 0;
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t j = 0; j < s.h; ++j)
      for (int64_t k = 0; k < s.inner; ++k) {
        float a = load(x, (o * 2 * s.h + gate + j) * s.inner + k);
        float b = load(x, (o * 2 * s.h + up + j) * s.inner + k);
        if (bias) {
          a += bias[gate + j];
          b += bias[up + j];
        }
        const int64_t at = (o * s.h + j) * s.inner + k;
        store(y, at, gated(silu_of(a), b), m);
        top = std::max(top, magnitude_bits(load(y, at)));
      }
  return top;
}

// The output elements [b, e), a row segment at a time: along the axis when
// it is the last one (bias per element), else along the inner extent (one
// bias value per segment). The largest |y| only with_top (else it may be 0).
template <class T>
int32_t glu_block(const GluShape& s, const T* x, T* y, int64_t gate, int64_t up, const float* bias,
                  int64_t b, int64_t e, Modes m, bool stream, bool with_top) {
  int32_t top = 0;
  const bool last = s.inner == 1;
  const int64_t len = last ? s.h : s.inner;
  for (int64_t i = b; i < e;) {
    const int64_t seg = i / len, col = i % len, n = std::min(len - col, e - i);
    const int64_t o = last ? seg : seg / s.h, j = last ? col : seg % s.h;
    const int64_t k = last ? 0 : col;
    const T* g = x + (o * 2 * s.h + gate + j) * s.inner + k;
    const T* u = x + (o * 2 * s.h + up + j) * s.inner + k;
    int32_t t;
    if (bias == nullptr)
      t = glu_row<T, Bias::kNone>(g, u, y + i, n, nullptr, nullptr, m, stream, with_top);
    else if (last)
      t = glu_row<T, Bias::kVector>(g, u, y + i, n, bias + gate + j, bias + up + j, m, stream,
                                    true);
    else
      t = glu_row<T, Bias::kScalar>(g, u, y + i, n, bias + gate + j, bias + up + j, m, stream,
                                    true);
    top = std::max(top, t);
    i += n;
  }
  return top;
}

template <class T>
int glu(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape, int64_t axis,
        bool gate_first, float* y_max, const float* bias) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs;
  int ax;
  if (!read_shape(ctx, kFile, 60, xshape, &xs) || !read_axis(ctx, kFile, 61, axis, xs.rank, &ax))
    return INVALID_PARAM;
  if (xs[ax] % 2 != 0) {
    report_compare(ctx, kFile, 62, xs[ax] % 2, "==", 0);
    return INVALID_PARAM;
  }
  GluShape s;
  for (int d = 0; d < ax; ++d) s.outer *= xs[d];
  for (int d = ax + 1; d < xs.rank; ++d) s.inner *= xs[d];
  s.h = xs[ax] / 2;
  const int64_t n = s.out_numel();
  if (xs.numel > 0 && (!present(ctx, kFile, 63, x, "x") || !present(ctx, kFile, 64, y, "y")))
    return INVALID_PARAM;
  if (overlaps(y, size_t(n) * sizeof(T), x, size_t(xs.numel) * sizeof(T))) {
    _log_compare_fail(ctx, kFile, 65, "y", "does not overlap", "x");
    return INVALID_PARAM;
  }
  const int64_t gate = gate_first ? 0 : s.h, up = gate_first ? s.h : 0;
  const Modes m = modes();
  return run(
      ctx, kFile, 66,
      [&] {
        const int32_t top = glu_host(s, x, y, gate, up, bias, m);
        if (y_max) *y_max = std::bit_cast<float>(top);
        return 0;
      },
      [=] {
        MaxCell top;
        const bool stream = n * int64_t(sizeof(T)) >= kStreamBytes;
        parallel_blocks(
            n, 8192,
            [&](int64_t b, int64_t e) {
              top.offer(glu_block(s, x, y, gate, up, bias, b, e, m, stream, y_max != nullptr));
              v4::fence_streamed(stream);
            },
            64, true);
        if (y_max) *y_max = top.value();
        return 0;
      });
}

// ---------------------------------------------------------------------------
// Softmax.

// The largest value, NaN ignored; -infinity when there is none.
inline float row_max(float a, float v) { return v > a ? v : a; }

// One contiguous row in place of the host's strided walk: the maximum, the
// exponentials into y, their sum in 16 running partial sums, the quotients.
RYXAPI_MULTIVERSION void softmax_row(const float* x, float* y, int64_t n) {
  // The maximum in 64 lanes: one running maximum would be a chain of
  // dependent selects, which the vectoriser leaves scalar, and one vector of
  // them still waits on each select; four vectors keep the unit busy.
  float lane[64];
  for (int l = 0; l < 64; ++l) lane[l] = -INFINITY;
  int64_t k = 0;
  for (; k + 64 <= n; k += 64)
    for (int l = 0; l < 64; ++l) lane[l] = row_max(lane[l], x[k + l]);
  for (; k + 16 <= n; k += 16)
    for (int l = 0; l < 16; ++l) lane[l] = row_max(lane[l], x[k + l]);
  float top = -INFINITY;
  for (; k < n; ++k) top = row_max(top, x[k]);
  for (int l = 0; l < 64; ++l) top = row_max(top, lane[l]);
  if (top == -INFINITY) {
    for (int64_t i = 0; i < n; ++i) y[i] = 0.0f;
    return;
  }
  float part[16] = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int l = 0; l < 16; ++l) {
      const float e = exp_approx(x[i + l] - top);
      y[i + l] = e;
      part[l] += e;
    }
  float sum = 0.0f;
  for (; i < n; ++i) {
    y[i] = exp_approx(x[i] - top);
    sum += y[i];
  }
  for (int l = 0; l < 16; ++l) sum += part[l];
  const float inv = 1.0f / sum;
  for (int64_t j = 0; j < n; ++j) y[j] = y[j] * inv;
}

// softmax_row on x86-64-v4 machines, with the same results, in three steps
// per row. The maximum in four registers (a maximum is the same in any
// order), NaN passed over as by row_max: _mm512_max_ps(v, a) is
// v > a ? v : a.
RYXAPI_V4 inline float row_top_v4(const float* x, int64_t n) {
  const __m512 low = _mm512_set1_ps(-INFINITY);
  __m512 m0 = low, m1 = low, m2 = low, m3 = low;
  int64_t k = 0;
  for (; k + 64 <= n; k += 64) {
    m0 = _mm512_max_ps(_mm512_loadu_ps(x + k), m0);
    m1 = _mm512_max_ps(_mm512_loadu_ps(x + k + 16), m1);
    m2 = _mm512_max_ps(_mm512_loadu_ps(x + k + 32), m2);
    m3 = _mm512_max_ps(_mm512_loadu_ps(x + k + 48), m3);
  }
  for (; k < n; k += 16)
    m0 = _mm512_max_ps(_mm512_mask_loadu_ps(low, v4::lanes_of(n - k), x + k), m0);
  return _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(m0, m1), _mm512_max_ps(m2, m3)));
}

// N vectors of exponentials of x - top into e, added to the partial sums in
// their order.
template <int N>
RYXAPI_LANES_V4 inline void exps_step_v4(const float* x, float* e_out, __m512 vtop, __m512& part) {
  __m512 e[N];
  for (int j = 0; j < N; ++j) e[j] = _mm512_sub_ps(_mm512_loadu_ps(x + 16 * j), vtop);
  v4::exp_approx_n(e);
  for (int j = 0; j < N; ++j) {
    _mm512_storeu_ps(e_out + 16 * j, e[j]);
    part = _mm512_add_ps(e[j], part);
  }
}

// The exponentials of x - top into e and their sum: partial sums in one
// register, lane by lane as softmax_row's 16 sums, each taking its
// exponentials in the row's order; eight vectors of them at a time, then
// four, then one.
RYXAPI_V4 inline float row_exps_v4(const float* x, int64_t n, float top, float* e_out) {
  const __m512 vtop = _mm512_set1_ps(top);
  __m512 part = _mm512_setzero_ps();
  int64_t i = 0;
  for (; i + 128 <= n; i += 128) exps_step_v4<8>(x + i, e_out + i, vtop, part);
  for (; i + 64 <= n; i += 64) exps_step_v4<4>(x + i, e_out + i, vtop, part);
  for (; i + 16 <= n; i += 16) exps_step_v4<1>(x + i, e_out + i, vtop, part);
  float sum = 0.0f;
  for (; i < n; ++i) {
    e_out[i] = exp_approx(x[i] - top);
    sum += e_out[i];
  }
  alignas(64) float lane[16];
  _mm512_store_ps(lane, part);
  for (int l = 0; l < 16; ++l) sum += lane[l];
  return sum;
}

// y = e * inv; with stream (e is then a tile, not y), y's whole lines past
// the caches (the caller fences).
RYXAPI_V4 inline void row_scale_v4(const float* e, float* y, int64_t n, float sum_inv,
                                   bool stream) {
  const __m512 inv = _mm512_set1_ps(sum_inv);
  int64_t j = 0;
  const int64_t head = v4::line_head(y, n);
  if (stream && head < 16) {
    // y holds whole floats: those before its first line as usual, then
    // whole lines streamed.
    if (head > 0)
      _mm512_mask_storeu_ps(y, v4::lanes_of(head),
                            _mm512_mul_ps(_mm512_maskz_loadu_ps(v4::lanes_of(head), e), inv));
    for (j = head; j + 16 <= n; j += 16)
      _mm512_stream_ps(y + j, _mm512_mul_ps(_mm512_loadu_ps(e + j), inv));
  }
  for (; j < n; j += 16) {
    const __mmask16 lanes = v4::lanes_of(n - j);
    _mm512_mask_storeu_ps(y + j, lanes, _mm512_mul_ps(_mm512_maskz_loadu_ps(lanes, e + j), inv));
  }
}

// Rows of at most this many floats keep their exponentials in a tile on the
// stack (in the first-level cache) between the sum and the quotients, so
// that y is written once, by the quotients, and can be streamed.
constexpr int64_t kSoftmaxTile = 2048;

// softmax_row over `rows` consecutive rows of n. Rows that fit a tile are
// overlapped: row r's quotients are written after row r + 1's maximum, so
// that the wait on one row's sum, division and maximum's reduction is
// filled with the other row's work (each row's operations are as before).
RYXAPI_V4 void softmax_rows_v4(const float* x, float* y, int64_t rows, int64_t n, bool stream) {
  if (n > kSoftmaxTile) {
    for (int64_t r = 0; r < rows; ++r) {
      const float* xr = x + r * n;
      float* yr = y + r * n;
      const float top = row_top_v4(xr, n);
      if (top == -INFINITY) {
        for (int64_t i = 0; i < n; ++i) yr[i] = 0.0f;
        continue;
      }
      row_scale_v4(yr, yr, n, 1.0f / row_exps_v4(xr, n, top, yr), false);
    }
    return;
  }
  alignas(64) float tile[2][kSoftmaxTile];
  int64_t held = -1;  // the row whose quotients are still to be written
  float held_inv = 0.0f;
  for (int64_t r = 0; r < rows; ++r) {
    const float top = row_top_v4(x + r * n, n);
    if (held >= 0) row_scale_v4(tile[held % 2], y + held * n, n, held_inv, stream);
    held = -1;
    if (top == -INFINITY) {
      for (int64_t i = 0; i < n; ++i) y[r * n + i] = 0.0f;
      continue;
    }
    held_inv = 1.0f / row_exps_v4(x + r * n, n, top, tile[r % 2]);
    held = r;
  }
  if (held >= 0) row_scale_v4(tile[held % 2], y + held * n, n, held_inv, stream);
}

// The rows of one outer index when the axis is not the last: each of the
// `inner` columns is a row along the axis, all walked together, each
// column's sum in the axis order.
RYXAPI_MULTIVERSION void softmax_columns(const float* x, float* y, int64_t ext, int64_t inner,
                                         float* top, float* sum) {
  for (int64_t c = 0; c < inner; ++c) top[c] = -INFINITY;
  for (int64_t k = 0; k < ext; ++k)
    for (int64_t c = 0; c < inner; ++c) top[c] = row_max(top[c], x[k * inner + c]);
  for (int64_t c = 0; c < inner; ++c) sum[c] = 0.0f;
  for (int64_t k = 0; k < ext; ++k)
    for (int64_t c = 0; c < inner; ++c) {
      const float e = top[c] == -INFINITY ? 0.0f : exp_approx(x[k * inner + c] - top[c]);
      y[k * inner + c] = e;
      sum[c] += e;
    }
  for (int64_t c = 0; c < inner; ++c) sum[c] = 1.0f / sum[c];
  for (int64_t k = 0; k < ext; ++k)
    for (int64_t c = 0; c < inner; ++c)
      y[k * inner + c] = top[c] == -INFINITY ? 0.0f : y[k * inner + c] * sum[c];
}

void softmax_host(const float* x, float* y, int64_t outer, int64_t ext, int64_t inner) {
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t c = 0; c < inner; ++c) {
      const float* xr = x + o * ext * inner + c;
      float* yr = y + o * ext * inner + c;
      float top = -INFINITY;
      for (int64_t k = 0; k < ext; ++k) top = row_max(top, xr[k * inner]);
      if (top == -INFINITY) {
        for (int64_t k = 0; k < ext; ++k) yr[k * inner] = 0.0f;
        continue;
      }
      float sum = 0.0f;
      for (int64_t k = 0; k < ext; ++k) {
        yr[k * inner] = exp_approx(xr[k * inner] - top);
        sum += yr[k * inner];
      }
      const float inv = 1.0f / sum;
      for (int64_t k = 0; k < ext; ++k) yr[k * inner] = yr[k * inner] * inv;
    }
}

}  // namespace

template <typename T>
int sigmoid(Context* ctx, const T* x, T* y, int64_t n, const float*, float* y_max) {
  return unary<Sigmoid>(ctx, x, y, n, y_max);
}
template <typename T>
int silu(Context* ctx, const T* x, T* y, int64_t n, const float*, float* y_max) {
  return unary<Silu>(ctx, x, y, n, y_max);
}
template <typename T>
int gelu(Context* ctx, const T* x, T* y, int64_t n, const float*, float* y_max) {
  return unary<Gelu>(ctx, x, y, n, y_max);
}

template <typename T>
int swiglu(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape, int64_t axis,
           bool gate_first, const float*, float* y_max, const float* bias) {
  return glu(ctx, x, y, xshape, axis, gate_first, y_max, bias);
}
template <typename T>
int fast_swiglu(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape, int64_t axis,
                bool gate_first, const float*, float* y_max) {
  return glu(ctx, x, y, xshape, axis, gate_first, y_max, nullptr);
}

template <typename T>
int softmax(Context* ctx, const T* x, T* y, const std::vector<int64_t>& shape, int64_t axis) {
  static_assert(std::is_same_v<T, float>);
  if (ctx == nullptr) return INVALID_PARAM;
  Shape s;
  int ax;
  if (!read_shape(ctx, kFile, 80, shape, &s) || !read_axis(ctx, kFile, 81, axis, s.rank, &ax))
    return INVALID_PARAM;
  int64_t outer = 1, inner = 1;
  for (int d = 0; d < ax; ++d) outer *= s[d];
  for (int d = ax + 1; d < s.rank; ++d) inner *= s[d];
  const int64_t ext = s[ax];
  if (s.numel > 0 && (!present(ctx, kFile, 82, x, "x") || !present(ctx, kFile, 83, y, "y")))
    return INVALID_PARAM;
  if (!same_or_apart(ctx, kFile, 84, y, s.numel, x, s.numel, "y", "x")) return INVALID_PARAM;
  return run(
      ctx, kFile, 85,
      [&] {
        softmax_host(x, y, outer, ext, inner);
        return 0;
      },
      [=] {
        if (s.numel == 0) return 0;
        if (inner == 1) {
          const bool stream = s.numel * int64_t(sizeof(float)) >= kStreamBytes;
          parallel_blocks(
              outer, std::max<int64_t>(1, 16384 / std::max<int64_t>(ext, 1)),
              [&](int64_t b, int64_t e) {
                if (lanes_v4()) {
                  softmax_rows_v4(x + b * ext, y + b * ext, e - b, ext, stream);
                  if (stream) _mm_sfence();  // the streamed lines are seen before the run ends
                } else
                  for (int64_t r = b; r < e; ++r) softmax_row(x + r * ext, y + r * ext, ext);
              },
              1, /*long_blocks=*/true);  // 8192 elements or more a block
        } else {
          parallel_blocks(
              outer, 1,
              [&](int64_t b, int64_t e) {
                std::vector<float> top(static_cast<size_t>(inner)), sum(static_cast<size_t>(inner));
                for (int64_t o = b; o < e; ++o)
                  softmax_columns(x + o * ext * inner, y + o * ext * inner, ext, inner, top.data(),
                                  sum.data());
              },
              1, long_blocks_for(s.numel, ext * inner));
        }
        return 0;
      });
}

template RYXAPI_EXPORT int sigmoid<float>(Context*, const float*, float*, int64_t, const float*,
                                          float*);
template RYXAPI_EXPORT int silu<float16>(Context*, const float16*, float16*, int64_t, const float*,
                                         float*);
template RYXAPI_EXPORT int silu<bfloat16>(Context*, const bfloat16*, bfloat16*, int64_t,
                                          const float*, float*);
template RYXAPI_EXPORT int gelu<float16>(Context*, const float16*, float16*, int64_t, const float*,
                                         float*);

#define RYXAPI_GLU_INSTANCES(T)                                                                  \
  template RYXAPI_EXPORT int swiglu<T>(Context*, const T*, T*, const std::vector<int64_t>&,      \
                                       int64_t, bool, const float*, float*, const float*);       \
  template RYXAPI_EXPORT int fast_swiglu<T>(Context*, const T*, T*, const std::vector<int64_t>&, \
                                            int64_t, bool, const float*, float*);
RYXAPI_GLU_INSTANCES(float)
RYXAPI_GLU_INSTANCES(float16)
RYXAPI_GLU_INSTANCES(bfloat16)

template RYXAPI_EXPORT int softmax<float>(Context*, const float*, float*,
                                          const std::vector<int64_t>&, int64_t);

}  // namespace quarn::ryx::api
