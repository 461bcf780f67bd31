// Dense products on oneDNN's matmul, in the forms it runs fast: float x float
// and bfloat16 x bfloat16 into float, int8 x int8 into int32, no attributes.
// Scales, activations and narrow outputs are the library's own epilogue.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "ryx/cpu_level.h"
#include "ryx/stream.h"
#include "ryx_onednn/onednn.h"

namespace quarn::ryx::ryblas::core {
namespace {

using dnnl::memory;

memory::data_type dnnl_type(Elem e) {
  switch (e) {
    case Elem::F32: return memory::data_type::f32;
    case Elem::BF16: return memory::data_type::bf16;
    case Elem::I8: return memory::data_type::s8;
    case Elem::I32: return memory::data_type::s32;
    default: return memory::data_type::undef;
  }
}

// A logical rows x cols operand, `batch` of them `stride` apart (stride 0: one
// matrix for every batch entry).
memory::desc operand_desc(int64_t batch, int64_t rows, int64_t cols, Elem type, int64_t ld,
                          bool trans, int64_t stride) {
  const memory::dim rs = trans ? 1 : ld, cs = trans ? ld : 1;
  if (batch == 1) return memory::desc({rows, cols}, dnnl_type(type), {rs, cs});
  const memory::dim b = stride == 0 ? 1 : batch;
  return memory::desc({b, rows, cols}, dnnl_type(type), {stride, rs, cs});
}

struct Product {
  int64_t batch, m, n, k;
  Matrix x, w;
  int64_t stride_x, stride_w;
  Elem acc_type;
  int64_t ldacc, stride_acc;
};

// Whether oneDNN's int8 products are exact here: without the VNNI
// instructions (AVX512_VNNI or AVX_VNNI) it multiplies through 16-bit sums of
// pairs of products, which saturate for operands near the ends of the range.
bool int8_products() { return ::ryx::cpu::levels().vnni; }

// Rows [r0, r1) and columns [c0, c1) of `count` logical rows x cols
// operands (as operand_desc lays them out) widened by `widen` into dense
// float matrices, one after another at o. Rows of a stored (untransposed)
// operand are read in order, which the compiler turns into vector loops.
template <class E, class F>
void widen_block(const E* p, int64_t count, int64_t r0, int64_t r1, int64_t c0, int64_t c1,
                 int64_t ld, bool trans, int64_t stride, F widen, float* o) {
  for (int64_t b = 0; b < count; ++b)
    for (int64_t i = r0; i < r1; ++i) {
      const E* at = p + b * stride + (trans ? i : i * ld);
      if (trans)
        for (int64_t j = c0; j < c1; ++j) *o++ = widen(at[j * ld]);
      else
        for (int64_t j = c0; j < c1; ++j) *o++ = widen(at[j]);
    }
}

// Columns [k0, k1) of `count` logical rows x cols operands of bfloat16,
// int8 or float (for an operand that is k x cols, `by_rows`: rows [k0, k1))
// as dense float matrices, one after another.
std::vector<float> widened(const void* p, Elem type, int64_t count, int64_t rows, int64_t cols,
                           int64_t ld, bool trans, int64_t stride, int64_t k0, int64_t k1,
                           bool by_rows) {
  const int64_t r0 = by_rows ? k0 : 0, r1 = by_rows ? k1 : rows;
  const int64_t c0 = by_rows ? 0 : k0, c1 = by_rows ? cols : k1;
  std::vector<float> out(size_t(count * (r1 - r0) * (c1 - c0)));
  if (type == Elem::I8) {
    widen_block(static_cast<const int8_t*>(p), count, r0, r1, c0, c1, ld, trans, stride,
                [](int8_t v) { return float(v); }, out.data());
  } else if (type == Elem::F32) {
    widen_block(static_cast<const float*>(p), count, r0, r1, c0, c1, ld, trans, stride,
                [](float v) { return v; }, out.data());
  } else {
    widen_block(static_cast<const uint16_t*>(p), count, r0, r1, c0, c1, ld, trans, stride,
                [](uint16_t h) {
                  const uint32_t bits = uint32_t(h) << 16;
                  float f;
                  std::memcpy(&f, &bits, sizeof f);
                  return f;
                },
                out.data());
  }
  return out;
}

void multiply(const Product& q, const void* x, const void* w, void* acc);

// q's product on float operands widened from its own, over columns [k0, k1)
// of x (rows of w), into acc as q's accumulator type would be laid out with
// float elements.
void multiply_widened(const Product& q, const void* x, const void* w, float* acc, int64_t k0,
                      int64_t k1) {
  Product f = q;
  f.k = k1 - k0;
  const int64_t bx = q.stride_x == 0 ? 1 : q.batch, bw = q.stride_w == 0 ? 1 : q.batch;
  const std::vector<float> xf =
      widened(x, q.x.type, bx, q.m, q.k, q.x.ld, q.x.trans, q.stride_x, k0, k1, false);
  const std::vector<float> wf =
      widened(w, q.w.type, bw, q.k, q.n, q.w.ld, q.w.trans, q.stride_w, k0, k1, true);
  f.x = {Elem::F32, xf.data(), f.k, false};
  f.w = {Elem::F32, wf.data(), q.n, false};
  f.stride_x = q.stride_x == 0 ? 0 : q.m * f.k;
  f.stride_w = q.stride_w == 0 ? 0 : f.k * q.n;
  f.acc_type = Elem::F32;
  multiply(f, xf.data(), wf.data(), acc);
}

void multiply(const Product& q, const void* x, const void* w, void* acc) {
  if (q.x.type == Elem::BF16 && !onednn::bf16_matmul()) {
    // The float product of the operands widened (exactly): it forms the
    // same products and sums them in float, as the bfloat16 one does, in an
    // order of its own.
    return multiply_widened(q, x, w, static_cast<float*>(acc), 0, q.k);
  }
  if (q.x.type == Elem::I8 && !int8_products()) {
    // In float, exactly: a product of two int8 values is at most 2^14 in
    // magnitude, so the sums over 1024 columns stay within 2^24, where
    // floats hold every integer. Longer sums go in such spans, added in
    // int32.
    constexpr int64_t kSpan = 1024;
    const int64_t count = q.stride_acc == 0 ? 1 : q.batch;
    std::vector<float> part(size_t(count * (q.stride_acc == 0 ? q.m * q.ldacc : q.stride_acc)));
    auto* out = static_cast<int32_t*>(acc);
    for (int64_t k0 = 0; k0 < q.k; k0 += kSpan) {
      multiply_widened(q, x, w, part.data(), k0, std::min(q.k, k0 + kSpan));
      for (int64_t b = 0; b < count; ++b)
        for (int64_t i = 0; i < q.m; ++i)
          for (int64_t j = 0; j < q.n; ++j) {
            const int64_t at = b * q.stride_acc + i * q.ldacc + j;
            const int32_t v = int32_t(part[size_t(at)]);
            // (Wrapping as int32 sums do.)
            out[at] = k0 == 0 ? v : int32_t(uint32_t(out[at]) + uint32_t(v));
          }
    }
    return;
  }
  const memory::desc xd = operand_desc(q.batch, q.m, q.k, q.x.type, q.x.ld, q.x.trans, q.stride_x);
  const memory::desc wd = operand_desc(q.batch, q.k, q.n, q.w.type, q.w.ld, q.w.trans, q.stride_w);
  const memory::desc ad = operand_desc(q.batch, q.m, q.n, q.acc_type, q.ldacc, false, q.stride_acc);
  char key[256];
  std::snprintf(key, sizeof key, "mm %lld %lld %lld %lld|%d %lld %d %lld|%d %lld %d %lld|%d %lld %lld|%d",
                (long long)q.batch, (long long)q.m, (long long)q.n, (long long)q.k, int(q.x.type),
                (long long)q.x.ld, int(q.x.trans), (long long)q.stride_x, int(q.w.type),
                (long long)q.w.ld, int(q.w.trans), (long long)q.stride_w, int(q.acc_type),
                (long long)q.ldacc, (long long)q.stride_acc, onednn::threads());
  const onednn::Primitive mm = onednn::cached(key, [&] {
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(xd, wd, ad), onednn::attr(),
                                          onednn::engine());
    return onednn::Primitive{dnnl::matmul(pd), pd.scratchpad_desc()};
  });
  onednn::execute(mm, {{DNNL_ARG_SRC, onednn::wrap(xd, x)},
                       {DNNL_ARG_WEIGHTS, onednn::wrap(wd, w)},
                       {DNNL_ARG_DST, onednn::wrap(ad, acc)}});
}

// Output tiles of the stable form: fixed, so every sum is the same whatever
// the thread count.
constexpr int64_t kTileRows = 256, kTileCols = 256;

}  // namespace

bool onednn_product(int64_t batch, int64_t m, int64_t n, int64_t k, const Matrix& x,
                    int64_t stride_x, const Matrix& w, int64_t stride_w, void* acc,
                    int64_t stride_acc, int64_t ldacc, bool stable) {
  const Elem acc_type = x.type == Elem::I8 ? Elem::I32 : Elem::F32;
  const Product q{batch, m, n, k, x, w, stride_x, stride_w, acc_type, ldacc, stride_acc};
  try {
    if (!stable || batch != 1) {
      const onednn::ScopedThreads threads(onednn::default_threads());
      multiply(q, x.ptr, w.ptr, acc);
      return true;
    }
    const int64_t tm = (m + kTileRows - 1) / kTileRows, tn = (n + kTileCols - 1) / kTileCols;
    std::atomic<bool> ok{true};
    // (A tile is tens of microseconds or more: a first one run alone would
    // hold the other threads back.)
    for_each_held(tm * tn, double(m) * double(n) * double(k), [&](int64_t t) {
      const int64_t i0 = (t / tn) * kTileRows, j0 = (t % tn) * kTileCols;
      Product tile = q;
      tile.m = std::min(kTileRows, m - i0);
      tile.n = std::min(kTileCols, n - j0);
      const size_t xs = elem_size(x.type), ws = elem_size(w.type);
      const char* xp = static_cast<const char*>(x.ptr) + (x.trans ? i0 : i0 * x.ld) * int64_t(xs);
      const char* wp = static_cast<const char*>(w.ptr) + (w.trans ? j0 * w.ld : j0) * int64_t(ws);
      char* ap = static_cast<char*>(acc) + (i0 * ldacc + j0) * 4;
      try {
        const onednn::ScopedThreads threads(1);
        multiply(tile, xp, wp, ap);
      } catch (const std::exception&) {
        ok = false;
      }
    });
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

bool onednn_product_here(int64_t m, int64_t n, int64_t k, const Matrix& x, const Matrix& w, void* acc,
                         int64_t ldacc) {
  const Elem acc_type = x.type == Elem::I8 ? Elem::I32 : Elem::F32;
  const Product q{1, m, n, k, x, w, 0, 0, acc_type, ldacc, 0};
  try {
    const onednn::ScopedThreads threads(1);
    multiply(q, x.ptr, w.ptr, acc);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quarn::ryx::ryblas::core
