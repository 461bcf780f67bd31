// Dense products on oneDNN's matmul, in the forms it runs fast: float x float
// and bfloat16 x bfloat16 into float, int8 x int8 into int32, no attributes.
// Scales, activations and narrow outputs are the library's own epilogue.
#include <atomic>
#include <cstdio>
#include <string>

#include "core.h"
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

void multiply(const Product& q, const void* x, const void* w, void* acc) {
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
