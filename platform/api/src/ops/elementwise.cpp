// Element-wise arithmetic: add and mul over flat arrays, and the broadcast
// product, sum and quotient.
#include <algorithm>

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
using ops::v4::lanes_of;
using ops::v4::narrow16;
using ops::v4::narrow32;
using ops::v4::widen16;

constexpr const char* kFile = "platform/api/src/ops/elementwise";

struct Add {
  static float f(float a, float b) { return a + b; }
};
struct Mul {
  static float f(float a, float b) { return a * b; }
};
struct Div {
  static float f(float a, float b) { return a / b; }
};

// float16 rows on x86-64-v4 machines: 16 lanes widened, combined and
// narrowed in registers, in one pass (the float tiles and 8-lane converters
// cost about twice as much). With `stream` the row's whole 32-byte pieces
// bypass the caches: on large outputs an ordinary store first reads each line
// it replaces, which made these products run at a fifth of a copy's rate.

// Op on 16 lanes, x's operand first (the one whose NaN a product of two
// NaNs passes on, as in the element loop).
template <class Op>
RYXAPI_V4 inline __m512 combine16(__m512 a, __m512 b) {
  if constexpr (std::is_same_v<Op, Add>) return _mm512_add_ps(a, b);
  else if constexpr (std::is_same_v<Op, Mul>) return _mm512_mul_ps(a, b);
  else return _mm512_div_ps(a, b);
}

// Elements [i, end) under masks, through the cache.
template <class Op, int XS, int YS>
RYXAPI_V4 inline void f16_masked_v4(const uint16_t* x, const uint16_t* y, uint16_t* z, int64_t i,
                                    int64_t end, __m512 va, __m512 vb, bool keep_subnormal) {
  for (; i < end; i += 16) {
    const __mmask16 k = lanes_of(end - i);
    const __m512 a = XS ? widen16(x + i, k) : va;
    const __m512 b = YS ? widen16(y + i, k) : vb;
    _mm256_mask_storeu_epi16(z + i, k, narrow16(combine16<Op>(a, b), keep_subnormal));
  }
}

// Whole 32- and 16-lane pieces of [i, n), streamed past the caches or stored
// through them; returns where the pieces end. Only the tails go under masks:
// a product of 2 MiB through the cache, every piece loaded and stored under
// a mask, took 2.7 times as long.
template <class Op, int XS, int YS, bool kStream>
RYXAPI_V4 inline int64_t f16_whole_v4(const uint16_t* x, const uint16_t* y, uint16_t* z,
                                      int64_t i, int64_t n, __m512 va, __m512 vb,
                                      bool keep_subnormal) {
  for (; i + 32 <= n; i += 32) {
    const __m512 a0 = XS ? widen16(x + i) : va, a1 = XS ? widen16(x + i + 16) : va;
    const __m512 b0 = YS ? widen16(y + i) : vb, b1 = YS ? widen16(y + i + 16) : vb;
    const __m512i r = narrow32(combine16<Op>(a0, b0), combine16<Op>(a1, b1), keep_subnormal);
    if constexpr (kStream) {  // z is 32-byte aligned here, not always 64
      _mm256_stream_si256(reinterpret_cast<__m256i*>(z + i), _mm512_castsi512_si256(r));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(z + i + 16), _mm512_extracti64x4_epi64(r, 1));
    } else {
      _mm512_storeu_si512(z + i, r);
    }
  }
  for (; i + 16 <= n; i += 16) {
    const __m512 a = XS ? widen16(x + i) : va;
    const __m512 b = YS ? widen16(y + i) : vb;
    const __m256i r = narrow16(combine16<Op>(a, b), keep_subnormal);
    if constexpr (kStream) _mm256_stream_si256(reinterpret_cast<__m256i*>(z + i), r);
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), r);
  }
  return i;
}

// xa, yb: the element of a broadcast operand (stride 0). The caller fences
// the streamed stores once a block (v4::fence_streamed), not once a row.
template <class Op, int XS, int YS>
RYXAPI_V4 void f16_row_v4(const uint16_t* x, const uint16_t* y, uint16_t* z, int64_t n, float xa,
                          float yb, bool keep_subnormal, bool stream) {
  const __m512 va = _mm512_set1_ps(xa), vb = _mm512_set1_ps(yb);
  if (!stream || n < 64) {
    const int64_t i = f16_whole_v4<Op, XS, YS, false>(x, y, z, 0, n, va, vb, keep_subnormal);
    f16_masked_v4<Op, XS, YS>(x, y, z, i, n, va, vb, keep_subnormal);
    return;
  }
  // Up to z's first 32-byte boundary through the cache (z is 2-byte aligned).
  const int64_t head = (32 - int64_t(reinterpret_cast<uintptr_t>(z) % 32)) % 32 / 2;
  f16_masked_v4<Op, XS, YS>(x, y, z, 0, head, va, vb, keep_subnormal);
  const int64_t i = f16_whole_v4<Op, XS, YS, true>(x, y, z, head, n, va, vb, keep_subnormal);
  f16_masked_v4<Op, XS, YS>(x, y, z, i, n, va, vb, keep_subnormal);
}

// bfloat16 rows on x86-64-v4 machines, a 64-byte line of z a step: 16
// lanes widened, combined and narrowed in registers. With `stream` (row_v4)
// z's whole lines go past the caches, for the same reason as above; the
// vectoriser's loop stored through them. (float outputs keep that loop: they
// store NaNs as they come, and of two NaNs the host loop passes on the one
// its compiler orders first, which the intrinsics cannot promise to match;
// a bfloat16 NaN is narrowed to one pattern.)
template <class T>
RYXAPI_LANES_V4 inline __m512 lanes16(const T* p) {
  return v4::widen<T>(raw(p));
}
template <class T>
RYXAPI_LANES_V4 inline __m512 lanes16(const T* p, __mmask16 k) {
  return v4::widen<T>(raw(p), k);
}

template <class Op, class T, int XS, int YS>
struct WideRow {
  static_assert(std::is_same_v<T, bfloat16>);
  static constexpr int64_t kStep = 32;
  const T* x;
  const T* y;
  T* z;
  __m512 va, vb;
  Modes m;
  RYXAPI_LANES_V4 __m512 whole(int64_t i) const {
    return combine16<Op>(XS ? lanes16(x + i) : va, YS ? lanes16(y + i) : vb);
  }
  RYXAPI_LANES_V4 void masked(int64_t i, int64_t end) const {
    for (; i < end; i += 16) {
      const __mmask16 k = lanes_of(end - i);
      const __m512 v = combine16<Op>(XS ? lanes16(x + i, k) : va, YS ? lanes16(y + i, k) : vb);
      _mm256_mask_storeu_epi16(raw(z) + i, k, v4::narrow<T>(v, m));
    }
  }
  RYXAPI_LANES_V4 void step(int64_t i, bool stream) const {
    v4::put_line(raw(z) + i, v4::narrow_pair<T>(whole(i), whole(i + 16), m), stream);
  }
};

template <class Op, class T, int XS, int YS>
RYXAPI_V4 void wide_row_v4(const T* x, const T* y, T* z, int64_t n, float xa, float yb, Modes m,
                           bool stream) {
  v4::row_v4(WideRow<Op, T, XS, YS>{x, y, z, _mm512_set1_ps(xa), _mm512_set1_ps(yb), m}, z, n,
             stream);
}

#undef RYXAPI_V4

// z[i] = Op(x[i * XS], y[i * YS]) for i < n: the strides 0 and 1 make the
// four forms of a broadcast row. `stream`: z is part of a large output,
// written past the caches where the row kernel can; the caller fences.
template <class Op, class T, int XS, int YS>
RYXAPI_MULTIVERSION void binary_row(const T* x, const T* y, T* z, int64_t n, Modes m,
                                    bool stream) {
  if constexpr (std::is_same_v<T, float16>) {
    static const bool v4 = ::ryx::cpu::runs_v4();
    if (v4) {
      f16_row_v4<Op, XS, YS>(raw(x), raw(y), raw(z), n, XS ? 0.0f : load(x, 0),
                             YS ? 0.0f : load(y, 0), m.f16_keep_subnormal, stream);
      return;
    }
    float a[kTile], b[kTile];
    const float xa = load(x, 0), yb = load(y, 0);
    for (int64_t k = 0; k < n; k += kTile) {
      const int64_t len = std::min(kTile, n - k);
      if (XS) widen_f16(raw(x) + k, a, len);
      if (YS) widen_f16(raw(y) + k, b, len);
      for (int64_t i = 0; i < len; ++i) a[i] = Op::f(XS ? a[i] : xa, YS ? b[i] : yb);
      narrow_f16(a, raw(z) + k, len, m.f16_keep_subnormal);
    }
    return;
  }
  if constexpr (std::is_same_v<T, bfloat16>) {
    if (lanes_v4()) {
      wide_row_v4<Op, T, XS, YS>(x, y, z, n, XS ? 0.0f : load(x, 0), YS ? 0.0f : load(y, 0), m,
                                 stream);
      return;
    }
  }
  for (int64_t i = 0; i < n; ++i) store(z, i, Op::f(load(x, i * XS), load(y, i * YS)), m);
}

// ---------------------------------------------------------------------------
// Flat operands.

template <class Op, class T>
int flat(Context* ctx, const T* x, const T* y, T* z, int64_t n) {
  if (ctx == nullptr) return INVALID_PARAM;
  if (!valid_count(n)) {
    _log_invalid_shape(ctx, kFile, 40, {long(n)});
    return INVALID_PARAM;
  }
  if (n == 0) return SUCCESS;
  if (!present(ctx, kFile, 41, x, "x") || !present(ctx, kFile, 42, y, "y") ||
      !present(ctx, kFile, 43, z, "z"))
    return INVALID_PARAM;
  if (!same_or_apart(ctx, kFile, 44, z, n, x, n, "z", "x") ||
      !same_or_apart(ctx, kFile, 44, z, n, y, n, "z", "y"))
    return INVALID_PARAM;
  const Modes m = modes();
  const bool stream = n >= kStreamBytes / int64_t(sizeof(T));
  return run(
      ctx, kFile, 45,
      [&] {
        for (int64_t i = 0; i < n; ++i) store(z, i, Op::f(load(x, i), load(y, i)), m);
        return 0;
      },
      [=] {
        // Blocks of 16384 elements or more take microseconds: long blocks.
        parallel_blocks(
            n, 16384,
            [&](int64_t b, int64_t e) {
              binary_row<Op, T, 1, 1>(x + b, y + b, z + b, e - b, m, stream);
              v4::fence_streamed(stream);
            },
            64, true);
        return 0;
      });
}

// ---------------------------------------------------------------------------
// Broadcast operands.

// The full shape and each operand's element strides in it (0 along a
// broadcast dimension).
struct Layout {
  int rank = 0;
  int64_t dim[kMaxRank];
  int64_t sx[kMaxRank];
  int64_t sy[kMaxRank];
  int64_t numel = 1;
};

// Aligns the shapes at their last dimension; false (reported at line 52)
// when a pair of dimensions is neither equal nor has a 1.
bool align(Context* ctx, const Shape& xs, const Shape& ys, Layout* l) {
  l->rank = std::max(xs.rank, ys.rank);
  int64_t stx = 1, sty = 1;
  for (int d = l->rank - 1; d >= 0; --d) {
    const int dx = d - (l->rank - xs.rank), dy = d - (l->rank - ys.rank);
    const int64_t a = dx >= 0 ? xs[dx] : 1, b = dy >= 0 ? ys[dy] : 1;
    if (a != b && a != 1 && b != 1) {
      report_compare(ctx, kFile, 52, a, "==", b);
      return false;
    }
    l->dim[d] = a == 1 ? b : a;
    l->sx[d] = a == 1 ? 0 : stx;
    l->sy[d] = b == 1 ? 0 : sty;
    stx *= a;
    sty *= b;
  }
  // Neither count overflows, so the full one does not either: its every
  // dimension is one of theirs, and a zero in one makes it empty.
  for (int d = 0; d < l->rank; ++d) l->numel *= l->dim[d];
  return true;
}

// Merges neighbouring dimensions that both operands walk as one (contiguous
// in each, or broadcast in each) and drops extents of 1, so the innermost
// dimension is as long as it can be.
Layout collapse(const Layout& in) {
  Layout out;
  out.numel = in.numel;
  for (int d = 0; d < in.rank; ++d) {
    if (in.dim[d] == 1) continue;
    if (out.rank > 0) {
      const int p = out.rank - 1;
      const auto joins = [&](const int64_t* so, const int64_t* si) {
        return so[p] == si[d] * in.dim[d] || (so[p] == 0 && si[d] == 0);
      };
      if (joins(out.sx, in.sx) && joins(out.sy, in.sy)) {
        out.dim[p] *= in.dim[d];
        out.sx[p] = in.sx[d];
        out.sy[p] = in.sy[d];
        continue;
      }
    }
    out.dim[out.rank] = in.dim[d];
    out.sx[out.rank] = in.sx[d];
    out.sy[out.rank] = in.sy[d];
    ++out.rank;
  }
  if (out.rank == 0) {  // one element
    out.rank = 1;
    out.dim[0] = 1;
    out.sx[0] = out.sy[0] = 0;
  }
  return out;
}

// The output elements [b, e) of a collapsed layout, a row segment at a time.
template <class Op, class T>
void broadcast_block(const Layout& l, const T* x, const T* y, T* z, int64_t b, int64_t e, Modes m,
                     bool stream) {
  const int last = l.rank - 1;
  const int64_t len = l.dim[last];
  const int64_t xs = l.sx[last], ys = l.sy[last];
  for (int64_t i = b; i < e;) {
    int64_t row = i / len, col = i % len;
    const int64_t n = std::min(len - col, e - i);
    int64_t ox = col * xs, oy = col * ys;
    for (int d = last - 1; d >= 0; --d) {
      const int64_t c = row % l.dim[d];
      row /= l.dim[d];
      ox += c * l.sx[d];
      oy += c * l.sy[d];
    }
    if (xs != 0 && ys != 0)
      binary_row<Op, T, 1, 1>(x + ox, y + oy, z + i, n, m, stream);
    else if (xs != 0)
      binary_row<Op, T, 1, 0>(x + ox, y + oy, z + i, n, m, stream);
    else if (ys != 0)
      binary_row<Op, T, 0, 1>(x + ox, y + oy, z + i, n, m, stream);
    else
      binary_row<Op, T, 0, 0>(x + ox, y + oy, z + i, n, m, stream);
    i += n;
  }
}

// The host path: every output element by its own index, in order.
template <class Op, class T>
void broadcast_host(const Layout& l, const T* x, const T* y, T* z, Modes m) {
  int64_t idx[kMaxRank] = {};
  for (int64_t i = 0; i < l.numel; ++i) {
    int64_t ox = 0, oy = 0;
    for (int d = 0; d < l.rank; ++d) {
      ox += idx[d] * l.sx[d];
      oy += idx[d] * l.sy[d];
    }
    store(z, i, Op::f(load(x, ox), load(y, oy)), m);
    for (int d = l.rank - 1; d >= 0 && ++idx[d] == l.dim[d]; --d) idx[d] = 0;
  }
}

// An operand that overlaps z must be z itself with the full shape: a
// broadcast one would be read again after z overwrote it.
template <class T>
bool operand_fits(Context* ctx, const T* z, int64_t full, const T* in, int64_t count,
                  const char* name) {
  if (!overlaps(z, size_t(full) * sizeof(T), in, size_t(count) * sizeof(T))) return true;
  if (z == in && count == full) return true;
  _log_compare_fail(ctx, kFile, 55, "z", "does not overlap", name);
  return false;
}

template <class Op, class T>
int broadcast(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& yshape) {
  if (ctx == nullptr) return INVALID_PARAM;
  Shape xs, ys;
  if (!read_shape(ctx, kFile, 50, xshape, &xs) || !read_shape(ctx, kFile, 51, yshape, &ys))
    return INVALID_PARAM;
  Layout full;
  if (!align(ctx, xs, ys, &full)) return INVALID_PARAM;
  if (full.numel == 0) return SUCCESS;
  if (!present(ctx, kFile, 53, x, "x") || !present(ctx, kFile, 53, y, "y") ||
      !present(ctx, kFile, 54, z, "z"))
    return INVALID_PARAM;
  if (!operand_fits(ctx, z, full.numel, x, xs.numel, "x") ||
      !operand_fits(ctx, z, full.numel, y, ys.numel, "y"))
    return INVALID_PARAM;
  const Modes m = modes();
  const bool stream = full.numel >= kStreamBytes / int64_t(sizeof(T));
  return run(
      ctx, kFile, 56,
      [&] {
        broadcast_host<Op>(full, x, y, z, m);
        return 0;
      },
      [=, l = collapse(full)] {
        // Blocks of a few KiB: a product of a few rows (a smoothing factor
        // times 16 tokens of 4096, 128 KiB) made four blocks of 16384, so
        // the caller ran them nearly alone while the workers were still
        // waking; large products get their blocks from the thread count.
        parallel_blocks(
            l.numel, 2048,
            [&](int64_t b, int64_t e) {
              broadcast_block<Op>(l, x, y, z, b, e, m, stream);
              v4::fence_streamed(stream);
            },
            64, long_blocks_for(l.numel, 2048));
        return 0;
      });
}

}  // namespace

template <typename T>
int add(Context* ctx, const T* x, const T* y, T* z, int64_t n) {
  return flat<Add>(ctx, x, y, z, n);
}
template <typename T>
int mul(Context* ctx, const T* x, const T* y, T* z, int64_t n) {
  return flat<Mul>(ctx, x, y, z, n);
}
template <typename T>
int broadcast_mul(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape) {
  return broadcast<Mul>(ctx, x, y, z, xshape, yshape);
}
template <typename T>
int broadcast_add(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape) {
  return broadcast<Add>(ctx, x, y, z, xshape, yshape);
}
template <typename T>
int broadcast_div(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape) {
  return broadcast<Div>(ctx, x, y, z, xshape, yshape);
}

#define RYXAPI_FLAT_INSTANCES(T)                                                \
  template RYXAPI_EXPORT int add<T>(Context*, const T*, const T*, T*, int64_t); \
  template RYXAPI_EXPORT int mul<T>(Context*, const T*, const T*, T*, int64_t); \
  template RYXAPI_EXPORT int broadcast_mul<T>(                                  \
      Context*, const T*, const T*, T*, const std::vector<int64_t>&, const std::vector<int64_t>&);
RYXAPI_FLAT_INSTANCES(float)
RYXAPI_FLAT_INSTANCES(float16)
RYXAPI_FLAT_INSTANCES(bfloat16)
template RYXAPI_EXPORT int broadcast_add<float>(Context*, const float*, const float*, float*,
                                                const std::vector<int64_t>&,
                                                const std::vector<int64_t>&);
template RYXAPI_EXPORT int broadcast_div<float16>(Context*, const float16*, const float16*,
                                                  float16*, const std::vector<int64_t>&,
                                                  const std::vector<int64_t>&);
template RYXAPI_EXPORT int broadcast_div<bfloat16>(Context*, const bfloat16*, const bfloat16*,
                                                   bfloat16*, const std::vector<int64_t>&,
                                                   const std::vector<int64_t>&);

}  // namespace quarn::ryx::api
