// Element-wise arithmetic: add and mul over flat arrays, and the broadcast
// product, sum and quotient.
#include <algorithm>

#include "op_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::api {
namespace {

using namespace ops;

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

// z[i] = Op(x[i * XS], y[i * YS]) for i < n: the strides 0 and 1 make the
// four forms of a broadcast row.
template <class Op, class T, int XS, int YS>
RYXAPI_MULTIVERSION void binary_row(const T* x, const T* y, T* z, int64_t n, Modes m) {
  if constexpr (std::is_same_v<T, float16>) {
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
  return run(
      ctx, kFile, 45,
      [&] {
        for (int64_t i = 0; i < n; ++i) store(z, i, Op::f(load(x, i), load(y, i)), m);
        return 0;
      },
      [=] {
        parallel_blocks(n, 16384, [&](int64_t b, int64_t e) {
          binary_row<Op, T, 1, 1>(x + b, y + b, z + b, e - b, m);
        });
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
void broadcast_block(const Layout& l, const T* x, const T* y, T* z, int64_t b, int64_t e, Modes m) {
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
      binary_row<Op, T, 1, 1>(x + ox, y + oy, z + i, n, m);
    else if (xs != 0)
      binary_row<Op, T, 1, 0>(x + ox, y + oy, z + i, n, m);
    else if (ys != 0)
      binary_row<Op, T, 0, 1>(x + ox, y + oy, z + i, n, m);
    else
      binary_row<Op, T, 0, 0>(x + ox, y + oy, z + i, n, m);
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
  return run(
      ctx, kFile, 56,
      [&] {
        broadcast_host<Op>(full, x, y, z, m);
        return 0;
      },
      [=, l = collapse(full)] {
        parallel_blocks(l.numel, 16384,
                        [&](int64_t b, int64_t e) { broadcast_block<Op>(l, x, y, z, b, e, m); });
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
