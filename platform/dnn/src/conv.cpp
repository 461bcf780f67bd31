// The convolution on oneDNN. oneDNN runs float and bfloat16 convolutions on
// its fast kernels when it may choose the layouts of all three operands, so
// x and the filter are reordered into its layouts, and the float result in
// its layout is read back by the library's own epilogue: scales, bias,
// activation, residual, one rounding to y's type and y's order, plane by
// plane while each plane is in cache. 1x1 kernels of stride 1 without
// padding or groups skip the layouts: products on the buffers as they lie,
// in tiles, each from x to y on one thread. Float16 and int16 operands (no
// such convolution on this oneDNN) become float on the way: each tile of x
// as it is taken; for the convolution, x and the filter straight into its
// layouts, where float operands are copied by the same pass. A filter in
// oneDNN's layout is kept for the next call while the caller's bytes stay
// as they were (kept_filters.h).
#include "conv.h"
#include "kept_filters.h"

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "framework/float16.h"
#include "ryx/cpu_level.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryx/transpose16.h"
#include "ryx_onednn/act.h"
#include "ryx_onednn/row_max.h"
#include "ryx_onednn/onednn.h"
#include "ryxapi/report.h"

// The row loops around the convolution (conversions to float, the epilogue),
// compiled for a baseline and for x86-64-v3 and -v4, chosen when the library
// is loaded: at the baseline they cost as much as a small convolution.
#define RYXNN_MULTIVERSION \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace quarn::ryx::ryxnn::detail {
namespace {

using dnnl::memory;

constexpr const char* kFile = "dnn/conv.cpp";

// ---- the checked problem ------------------------------------------------

struct Problem {
  Elem tx, tw, ty;
  const void* x;
  const void* w;
  void* y;
  const void* r;
  int64_t n, c, h, wd, oc, kh, kw, sh, sw, pt, pb, pl, pr, dh, dw, g, oh, ow;
  bool nchw;
  const float* bias;
  api::act_enum act;
  // Scales, read when the work runs (they may be results of earlier work).
  const float* x_scale;
  const float* w_scale;
  float* y_max;
  float factor;  // the product of the two scales, set when the work runs
};

std::string text(int64_t v) { return std::to_string(v); }

int refuse(api::Context* ctx, int line, const std::string& lhs, const char* op,
           const std::string& rhs) {
  api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return api::INVALID_PARAM;
}

bool supported(api::act_enum a) {
  switch (a) {
    case api::LINEAR: case api::RELU: case api::SIGMOID: case api::TANH: case api::GELU:
    case api::APPROXIMATE_GELU: case api::SWISH:
      return true;
    default:
      return false;
  }
}

size_t elem_size(Elem e) { return e == Elem::F32 ? 4 : 2; }

// Whether a * b * c * d elements of up to 8 bytes can be addressed.
bool addressable(int64_t a, int64_t b, int64_t c, int64_t d) {
  int64_t v = 0;
  return !__builtin_mul_overflow(a, b, &v) && !__builtin_mul_overflow(v, c, &v) &&
         !__builtin_mul_overflow(v, d, &v) && !__builtin_mul_overflow(v, int64_t(8), &v);
}

// ---- host scratch ------------------------------------------------------

// Host scratch, one set per thread that runs the library's work (stream
// workers, callers of CPU contexts).
struct Scratch {
  Buffer x, w, xr, dst;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

template <class F>
void for_chunks(int64_t n, int64_t grain, F&& f) {
  const int64_t pieces = (n + grain - 1) / grain;
  ::ryx::parallel_for(pieces, [&](int64_t p) { f(p * grain, std::min(n, (p + 1) * grain)); });
}

// Elements [i0, i1) of type e as float.
RYXNN_MULTIVERSION void to_float_span(Elem e, const void* src, int64_t i0, int64_t i1, float* dst) {
  if (e == Elem::F16) {
    const uint16_t* s = static_cast<const uint16_t*>(src);
    for (int64_t i = i0; i < i1; ++i) dst[i] = infer_ops::fp::f16_to_f32(s[i]);
  } else if (e == Elem::BF16) {
    const uint16_t* s = static_cast<const uint16_t*>(src);
    for (int64_t i = i0; i < i1; ++i) dst[i] = infer_ops::fp::bf16_to_f32(s[i]);
  } else if (e == Elem::I16) {
    const int16_t* s = static_cast<const int16_t*>(src);
    for (int64_t i = i0; i < i1; ++i) dst[i] = float(s[i]);
  } else {
    std::memcpy(dst + i0, static_cast<const float*>(src) + i0, size_t(i1 - i0) * 4);
  }
}

// count elements of type e as float, over the runtime's threads.
void to_float(Elem e, const void* src, int64_t count, float* dst) {
  for_chunks(count, 65536, [&](int64_t i0, int64_t i1) { to_float_span(e, src, i0, i1, dst); });
}

// ---- oneDNN primitives -------------------------------------------------

memory::desc query(const onednn::Primitive& p, dnnl_query_t what) {
  return memory::desc(*dnnl_primitive_desc_query_md(p.prim.get_primitive_desc(), what, 0));
}

struct Plan {
  onednn::Primitive conv;
  memory::desc src_user, wei_user, src, wei, dst;
};

Plan plan(const Problem& p, bool bf16) {
  const memory::data_type dt = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  const memory::dims src_dims{p.n, p.c, p.h, p.wd}, dst_dims{p.n, p.oc, p.oh, p.ow};
  const memory::dims wei_dims = p.g == 1 ? memory::dims{p.oc, p.c, p.kh, p.kw}
                                         : memory::dims{p.g, p.oc / p.g, p.c / p.g, p.kh, p.kw};
  Plan pl;
  pl.src_user = memory::desc(src_dims, dt, p.nchw ? memory::format_tag::nchw : memory::format_tag::nhwc);
  pl.wei_user = memory::desc(wei_dims, dt, p.g == 1 ? memory::format_tag::oihw : memory::format_tag::goihw);
  char key[320];
  std::snprintf(key, sizeof key, "conv %d %d|%lld %lld %lld %lld|%lld %lld %lld|%lld %lld %lld %lld %lld %lld %lld %lld|%lld|%d",
                int(bf16), int(p.nchw), (long long)p.n, (long long)p.c, (long long)p.h,
                (long long)p.wd, (long long)p.oc, (long long)p.kh, (long long)p.kw,
                (long long)p.sh, (long long)p.sw, (long long)p.pt, (long long)p.pb,
                (long long)p.pl, (long long)p.pr, (long long)p.dh, (long long)p.dw,
                (long long)p.g, onednn::threads());
  pl.conv = onednn::cached(key, [&] {
    const memory::desc src(src_dims, dt, memory::format_tag::any);
    const memory::desc wei(wei_dims, dt, memory::format_tag::any);
    const memory::desc dst(dst_dims, memory::data_type::f32, memory::format_tag::any);
    const dnnl::convolution_forward::desc d(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, wei, dst,
        {p.sh, p.sw}, {p.dh - 1, p.dw - 1}, {p.pt, p.pl}, {p.pb, p.pr});
    const dnnl::convolution_forward::primitive_desc pd(d, onednn::attr(), onednn::engine());
    return onednn::Primitive{dnnl::convolution_forward(pd), pd.scratchpad_desc()};
  });
  pl.src = query(pl.conv, dnnl_query_src_md);
  pl.wei = query(pl.conv, dnnl_query_weights_md);
  pl.dst = query(pl.conv, dnnl_query_dst_md);
  return pl;
}

onednn::Primitive reorder(const memory::desc& from, const memory::desc& to, const char* what,
                          const std::string& conv_key) {
  return onednn::cached(std::string(what) + conv_key, [&] {
    const dnnl::reorder::primitive_desc pd(onednn::engine(), from, onednn::engine(), to,
                                           onednn::attr());
    return onednn::Primitive{dnnl::reorder(pd), pd.scratchpad_desc()};
  });
}

// The operand at `user` (layout `from`) in layout `to`, in `buf` unless the
// two are the same.
const void* in_layout(const void* user, const memory::desc& from, const memory::desc& to,
                      Buffer& buf, const char* what) {
  if (from == to) return user;
  void* out = buf.bytes(to.get_size());
  // The key is the pair of layouts, which the descriptors' bytes name.
  std::string key(reinterpret_cast<const char*>(&from.data), sizeof from.data);
  key.append(reinterpret_cast<const char*>(&to.data), sizeof to.data);
  key += std::to_string(onednn::threads());
  const onednn::Primitive r = reorder(from, to, what, key);
  onednn::execute(r, {{DNNL_ARG_FROM, onednn::wrap(from, user)}, {DNNL_ARG_TO, onednn::wrap(to, out)}});
  return out;
}

// ---- conversions into oneDNN's layouts --------------------------------------

// Offsets of an operand of dims (d0, d1, d2, d3) in oneDNN's layout `md` as
// one row of the dimension `rd` (its channels) and one column of the two
// innermost dimensions (dimension 1 as well when rd is 0): element (n, row,
// col) at n * image + rows[row] + cols[col]. Only for layouts in which sixteen
// rows from a multiple of sixteen lie side by side (channels innermost, alone
// or in blocks of a multiple of sixteen), the other dimensions unblocked and
// unpadded; rows padded up to `padded` (to be zeroed).
struct RowsCols {
  std::vector<int64_t> rows, cols;
  // Within each piece of kPieceCols columns, the columns in the order of
  // their offsets (empty when that is their own order, or not `ordered`),
  // so that a piece's stores run along memory: a filter's (i, h, w) columns
  // lie far apart in oneDNN's layouts, its (h, w, i) ones side by side.
  std::vector<int64_t> order;
  int64_t image = 0, padded = 0;
};

constexpr int64_t kPieceCols = 1024;

bool rows_cols(const memory::desc& md, int rd, bool ordered, RowsCols& out) {
  const dnnl_memory_desc_t& d = md.data;
  if (d.ndims != 4 || d.format_kind != dnnl_blocked || d.offset0 != 0) return false;
  const dnnl_blocking_desc_t& b = d.format_desc.blocking;
  int64_t block = 1;
  if (b.inner_nblks == 1 && b.inner_idxs[0] == rd && b.inner_blks[0] % 16 == 0)
    block = b.inner_blks[0];
  else if (b.inner_nblks != 0 || b.strides[rd] != 1)
    return false;
  for (int i = 0; i < 4; ++i)
    if (i != rd && d.padded_dims[i] != d.dims[i]) return false;
  out.padded = d.padded_dims[rd];
  out.rows.resize(size_t(out.padded));
  for (int64_t r = 0; r < out.padded; ++r) out.rows[size_t(r)] = (r / block) * b.strides[rd] + r % block;
  const int64_t d1 = rd == 0 ? d.dims[1] : 1, d2 = d.dims[2], d3 = d.dims[3];
  out.cols.resize(size_t(d1 * d2 * d3));
  for (int64_t i = 0; i < d1; ++i)
    for (int64_t u = 0; u < d2; ++u)
      for (int64_t v = 0; v < d3; ++v)
        out.cols[size_t((i * d2 + u) * d3 + v)] =
            (rd == 0 ? i * b.strides[1] : 0) + u * b.strides[2] + v * b.strides[3];
  out.image = rd == 0 ? 0 : b.strides[0];
  out.order.clear();
  if (ordered && !std::is_sorted(out.cols.begin(), out.cols.end())) {
    out.order.resize(out.cols.size());
    for (size_t q = 0; q < out.order.size(); ++q) out.order[q] = int64_t(q);
    for (size_t q0 = 0; q0 < out.order.size(); q0 += kPieceCols) {
      const auto first = out.order.begin() + int64_t(q0);
      const auto last = out.order.begin() + int64_t(std::min(out.order.size(), q0 + kPieceCols));
      std::sort(first, last, [&](int64_t a, int64_t c) { return out.cols[size_t(a)] < out.cols[size_t(c)]; });
    }
  }
  return true;
}

// Rows [r0, r1) and columns [q0, q1) of a dense source of ncols columns,
// taken as order[q0..q1) when order is given.
template <class T, class O, class F>
__attribute__((always_inline)) inline void scatter_cols(const T* src, int64_t ncols, int64_t r0,
                                                        int64_t r1, int64_t q0, int64_t q1,
                                                        const int64_t* rows, const int64_t* cols,
                                                        const int64_t* order, O* dst, F cvt) {
  // Sixteen rows at a time through a small block: loads along each source
  // row, stores along the sixteen rows lying side by side in dst.
  for (; r0 + 16 <= r1; r0 += 16) {
    O* base = dst + rows[r0];
    if (order != nullptr) {
      // The piece's source rows are in the first-level cache: loads in any
      // order are cheap, stores in the layout's order are what counts.
      for (int64_t k = q0; k < q1; ++k) {
        const int64_t q = order[k];
        O* to = base + cols[q];
        for (int j = 0; j < 16; ++j) to[j] = cvt(src[(r0 + j) * ncols + q]);
      }
      continue;
    }
    int64_t q = q0;
    for (; q + 16 <= q1; q += 16) {
      O b[16][16];
      for (int j = 0; j < 16; ++j)
        for (int w = 0; w < 16; ++w) b[w][j] = cvt(src[(r0 + j) * ncols + q + w]);
      for (int w = 0; w < 16; ++w)
        for (int j = 0; j < 16; ++j) base[cols[q + w] + j] = b[w][j];
    }
    for (; q < q1; ++q)
      for (int j = 0; j < 16; ++j) base[cols[q] + j] = cvt(src[(r0 + j) * ncols + q]);
  }
  for (; r0 < r1; ++r0)
    for (int64_t q = q0; q < q1; ++q) dst[rows[r0] + cols[q]] = cvt(src[r0 * ncols + q]);
}

struct F16ToFloat {
  __attribute__((always_inline)) float operator()(uint16_t h) const { return infer_ops::fp::f16_to_f32(h); }
};
struct Bf16ToFloat {
  __attribute__((always_inline)) float operator()(uint16_t h) const { return infer_ops::fp::bf16_to_f32(h); }
};
struct I16ToFloat {
  __attribute__((always_inline)) float operator()(int16_t v) const { return float(v); }
};
struct SameFloat {
  __attribute__((always_inline)) float operator()(float v) const { return v; }
};
struct SameHalf {
  __attribute__((always_inline)) uint16_t operator()(uint16_t v) const { return v; }
};

// As float, or (a bfloat16 source of a bfloat16 product) as bfloat16.
RYXNN_MULTIVERSION void scatter_span(Elem e, const void* src, int64_t ncols, int64_t r0, int64_t r1,
                                     int64_t q0, int64_t q1, const int64_t* rows,
                                     const int64_t* cols, const int64_t* order, void* out, bool half) {
  float* dst = static_cast<float*>(out);
  if (half)
    scatter_cols(static_cast<const uint16_t*>(src), ncols, r0, r1, q0, q1, rows, cols, order,
                 static_cast<uint16_t*>(out), SameHalf{});
  else if (e == Elem::F16)
    scatter_cols(static_cast<const uint16_t*>(src), ncols, r0, r1, q0, q1, rows, cols, order, dst, F16ToFloat{});
  else if (e == Elem::BF16)
    scatter_cols(static_cast<const uint16_t*>(src), ncols, r0, r1, q0, q1, rows, cols, order, dst, Bf16ToFloat{});
  else if (e == Elem::I16)
    scatter_cols(static_cast<const int16_t*>(src), ncols, r0, r1, q0, q1, rows, cols, order, dst, I16ToFloat{});
  else
    scatter_cols(static_cast<const float*>(src), ncols, r0, r1, q0, q1, rows, cols, order, dst, SameFloat{});
}

// An operand (images x nrows x columns, dense; 2-byte or float) as float in
// the layout rows_cols described (or, `half`, a bfloat16 operand of a
// bfloat16 product as it is), padded rows zero, in one pass over the
// runtime's threads: converting it first and reordering the float copy took
// two, and oneDNN's own reorder of a float filter into its layout ran at
// about a third of this pass's speed (C 1280 3x3 on one core: 25 ms against
// 11 ms, a quarter of the call).
RYX_TARGET_BEGIN("arch=x86-64-v4")

// Sixteen values of a source row from column q as 32-bit lanes: floats,
// 2-byte floats widened exactly (the hardware's half conversion gives the
// scalar one's bits for all 65536 values), int16 as float, or (`half`) a
// bfloat16 copy in the low half of each lane.
inline __attribute__((always_inline)) __m512i lanes16(Elem e, bool half, const void* src) {
  if (e == Elem::F32) return _mm512_loadu_si512(src);
  const __m256i h = _mm256_loadu_si256(static_cast<const __m256i*>(src));
  if (half) return _mm512_cvtepu16_epi32(h);
  if (e == Elem::F16) return _mm512_castps_si512(_mm512_cvtph_ps(h));
  if (e == Elem::BF16) return _mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16);
  return _mm512_castps_si512(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(h)));
}

// Rows [r0, r0 + 16) (side by side in dst from rows[r0]) and columns
// [q0, q0 + 16 * tiles) of a dense source in 16 x 16 tiles: sixteen loads
// along the source rows, a transpose in registers, each column's sixteen
// rows stored by one store. The element-wise form stored 4 bytes at a time
// in the layout's order: a float C 1280 3x3 filter took a tenth of a call
// on one core.
void scatter_wide(Elem e, bool half, const void* src, int64_t ncols, int64_t r0, int64_t q0,
                  int64_t tiles, const int64_t* rows, const int64_t* cols, void* dst) {
  const int64_t es = int64_t(elem_size(e)), os = half ? 2 : 4;
  const char* s = static_cast<const char*>(src) + (r0 * ncols + q0) * es;
  char* base = static_cast<char*>(dst) + rows[r0] * os;
  for (int64_t t = 0; t < tiles; ++t, s += 16 * es) {
    __m512i r[16];
    for (int j = 0; j < 16; ++j) r[j] = lanes16(e, half, s + j * ncols * es);
    ::ryx::transpose16x16_32(r);
    const int64_t* c = cols + q0 + 16 * t;
    if (half) {
      for (int w = 0; w < 16; ++w)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + c[w] * 2), _mm512_cvtepi32_epi16(r[w]));
    } else {
      for (int w = 0; w < 16; ++w) _mm512_storeu_si512(base + c[w] * 4, r[w]);
    }
  }
}

RYX_TARGET_END

void convert_into(Elem e, const void* src, int64_t images, int64_t nrows, const RowsCols& rc,
                  void* dst, bool half) {
  const int64_t ncols = int64_t(rc.cols.size());
  const int64_t os = half ? 2 : 4;
  const bool wide = ::ryx::cpu::runs_v4();
  // Pieces of sixteen rows and up to kPieceCols columns (16K values).
  const int64_t row_tiles = (rc.padded + 15) / 16, col_tiles = (ncols + kPieceCols - 1) / kPieceCols;
  ::ryx::parallel_for(images * row_tiles * col_tiles, [&](int64_t t) {
    const int64_t ni = t / (row_tiles * col_tiles), r0 = (t / col_tiles % row_tiles) * 16;
    const int64_t q0 = (t % col_tiles) * kPieceCols, q1 = std::min(ncols, q0 + kPieceCols);
    const int64_t r1 = std::min(rc.padded, r0 + 16), real = std::min(r1, nrows);
    char* image = static_cast<char*>(dst) + ni * rc.image * os;
    const char* from = static_cast<const char*>(src) + ni * nrows * ncols * int64_t(elem_size(e));
    if (wide && real - r0 == 16 && q1 - q0 >= 16) {
      const int64_t tiles = (q1 - q0) / 16;
      scatter_wide(e, half, from, ncols, r0, q0, tiles, rc.rows.data(), rc.cols.data(), image);
      if (q0 + 16 * tiles < q1)
        scatter_span(e, from, ncols, r0, real, q0 + 16 * tiles, q1, rc.rows.data(), rc.cols.data(),
                     nullptr, image, half);
    } else if (r0 < real) {
      scatter_span(e, from, ncols, r0, real, q0, q1, rc.rows.data(), rc.cols.data(),
                   rc.order.empty() ? nullptr : rc.order.data(), image, half);
    }
    for (int64_t r = std::max(r0, real); r < r1; ++r)
      for (int64_t q = q0; q < q1; ++q)
        std::memset(image + (rc.rows[size_t(r)] + rc.cols[size_t(q)]) * os, 0, size_t(os));
  });
}

// A bfloat16 filter [o][i][kh][kw] in a layout of oneDNN's bfloat16
// convolutions: blocks of `ob` output channels, in each the pairs of input
// channels innermost, (o, i, u, v) at (o / ob) * s[0] + (o % ob) * 2 +
// (i / 2) * s[1] + i % 2 + u * s[2] + v * s[3]; dims padded up to pad[0] and
// pad[1] (zeros there).
struct PairLayout {
  int64_t ob = 0, s[4] = {}, pad[2] = {};
};

bool pair_layout(const memory::desc& md, PairLayout& out) {
  const dnnl_memory_desc_t& d = md.data;
  if (d.ndims != 4 || d.format_kind != dnnl_blocked || d.offset0 != 0 ||
      d.data_type != dnnl_bf16)
    return false;
  const dnnl_blocking_desc_t& b = d.format_desc.blocking;
  if (b.inner_nblks != 2 || b.inner_idxs[0] != 0 || b.inner_idxs[1] != 1 || b.inner_blks[1] != 2 ||
      b.inner_blks[0] < 1 || d.padded_dims[2] != d.dims[2] || d.padded_dims[3] != d.dims[3])
    return false;
  out.ob = b.inner_blks[0];
  for (int i = 0; i < 4; ++i) out.s[i] = b.strides[i];
  // Pairs are written as one 32-bit value.
  for (int i = 0; i < 4; ++i)
    if (out.s[i] % 2 != 0) return false;
  out.pad[0] = d.padded_dims[0];
  out.pad[1] = d.padded_dims[1];
  return true;
}

// Output channels [o0, o0 + L.ob) and input-channel pairs [p0, p1) of the
// filter (o x i x k, k = kh * kw in kk's offsets), each pair of one output
// channel and one (u, v) stored as one 32-bit value, a block's values side by
// side. The piece's source rows stay in the first-level cache.
RYXNN_MULTIVERSION void pairs_span(const uint16_t* src, int64_t o, int64_t i, int64_t k,
                                   const int64_t* kk, const PairLayout& L, int64_t o0, int64_t p0,
                                   int64_t p1, uint32_t* dst) {
  const int64_t rows = std::min(L.ob, o - o0);
  const int64_t ik = i * k;
  const uint16_t* s0 = src + o0 * ik;
  for (int64_t p = p0; p < p1; ++p) {
    const bool both = 2 * p + 1 < i;
    for (int64_t q = 0; q < k; ++q) {
      uint32_t* d = dst + ((o0 / L.ob) * L.s[0] + p * L.s[1] + kk[q]) / 2;
      const uint16_t* lo = s0 + 2 * p * k + q;
      int64_t j = 0;
      if (both) {
        for (; j < rows; ++j) d[j] = uint32_t(lo[j * ik]) | uint32_t(lo[j * ik + k]) << 16;
      } else {
        for (; j < rows; ++j) d[j] = uint32_t(lo[j * ik]);
      }
      for (; j < L.ob; ++j) d[j] = 0;
    }
  }
}

// Pieces of the AVX-512 form: sixteen output channels and up to kWidePairs
// pairs of input channels.
constexpr int64_t kWidePairs = 256;

RYX_TARGET_BEGIN("arch=x86-64-v4")

// Output channels [o0, o0 + 16) (zeros past o) and pairs [p0, p1) in two
// steps: each source row read along memory, its pairs interleaved by one
// permutation per (pair, all of u and v) into a block of 32-bit pairs; then
// 16 x 16 tiles of that block transposed, each register a run of 16 output
// channels of one (pair, u, v), stored whole. The element-wise form reads 16
// rows at once a few values apart and stores 4 bytes at a time: at a third
// of this form's speed per core on a C 1280 3x3 filter.
void pairs_wide(const uint16_t* src, int64_t o, int64_t i, int64_t k, const int64_t* kk,
                const PairLayout& L, int64_t o0, int64_t p0, int64_t p1, uint32_t* dst) {
  thread_local Buffer scratch;
  const int64_t np = p1 - p0, n = np * k, ld = (n + 15) / 16 * 16;
  uint32_t* buf = static_cast<uint32_t*>(scratch.bytes(size_t(16 * ld) * 4));
  alignas(64) uint16_t lanes[32];
  for (int e = 0; e < 32; ++e) lanes[e] = uint16_t(e % 2 == 0 ? e / 2 : k + e / 2);
  const __m512i perm = _mm512_load_si512(lanes);
  const __mmask32 both = __mmask32((uint64_t(1) << (2 * k)) - 1), low = __mmask32((uint64_t(1) << k) - 1);
  const int64_t ik = i * k;
  for (int64_t j = 0; j < 16; ++j) {
    uint32_t* b = buf + j * ld;
    if (o0 + j >= o) {
      std::memset(b, 0, size_t(n) * 4);
      continue;
    }
    const uint16_t* row = src + (o0 + j) * ik;
    for (int64_t p = p0; p < p1; ++p) {
      // The next row's values at the same place, fetched while this row is
      // read: the rows are far apart, and the hardware's fetching ahead
      // starts over on each (one core, C 1280 3x3: 6.6 -> 5.2 ms a filter).
      // A fetch past the filter's end is harmless.
      _mm_prefetch(reinterpret_cast<const char*>(row + ik + 2 * p * k), _MM_HINT_T0);
      // An odd last channel pairs with zero; its partner's place lies past the row.
      const __mmask32 m = 2 * p + 1 < i ? both : low;
      const __m512i v = _mm512_maskz_loadu_epi16(m, row + 2 * p * k);
      _mm512_mask_storeu_epi16(b + (p - p0) * k, both, _mm512_permutexvar_epi16(perm, v));
    }
  }
  uint32_t* base = dst + ((o0 / L.ob) * L.s[0]) / 2 + o0 % L.ob;
  int64_t c0 = 0;
  for (; c0 + 16 <= n; c0 += 16) {
    __m512i r[16];
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_si512(buf + j * ld + c0);
    ::ryx::transpose16x16_32(r);
    for (int c = 0; c < 16; ++c) {
      const int64_t p = p0 + (c0 + c) / k, q = (c0 + c) % k;
      _mm512_storeu_si512(base + (p * L.s[1] + kk[q]) / 2, r[c]);
    }
  }
  for (; c0 < n; ++c0) {
    const int64_t p = p0 + c0 / k, q = c0 % k;
    uint32_t* d = base + (p * L.s[1] + kk[q]) / 2;
    for (int j = 0; j < 16; ++j) d[j] = buf[j * ld + c0];
  }
}

RYX_TARGET_END

// The whole filter, over the runtime's threads. oneDNN's reorder into this
// layout took about a sixth of a C 1280 3x3 call on one core; but a filter
// that fits in the caches is better reordered by oneDNN on its own threads,
// which then read it from where the reorder left it: on eight threads the
// pass made the C 320 and C 640 3x3 calls slower (65-70% of oneDNN's own
// against 84-96% with its reorder) while C 1280 gained (93-104% against
// 86-89%). So the pass takes filters from this many elements (16 MiB).
constexpr int64_t kOwnPairsFrom = int64_t(8) << 20;
void pairs_into(const uint16_t* src, int64_t o, int64_t i, int64_t kh, int64_t kw,
                const PairLayout& L, uint16_t* dst) {
  const int64_t k = kh * kw;
  std::vector<int64_t> kk(static_cast<size_t>(k));
  for (int64_t u = 0; u < kh; ++u)
    for (int64_t v = 0; v < kw; ++v) kk[size_t(u * kw + v)] = u * L.s[2] + v * L.s[3];
  const int64_t pairs = L.pad[1] / 2;
  uint32_t* d = reinterpret_cast<uint32_t*>(dst);
  if (::ryx::cpu::runs_v4() && L.ob % 16 == 0 && k <= 16) {
    const int64_t groups = L.pad[0] / 16, chunks = (pairs + kWidePairs - 1) / kWidePairs;
    ::ryx::parallel_for(groups * chunks, [&](int64_t t) {
      const int64_t p0 = (t % chunks) * kWidePairs;
      pairs_wide(src, o, i, k, kk.data(), L, (t / chunks) * 16, p0, std::min(pairs, p0 + kWidePairs), d);
    });
    return;
  }
  // Pieces of one block of output channels and up to 16 pairs.
  constexpr int64_t kPairs = 16;
  const int64_t blocks = L.pad[0] / L.ob, chunks = (pairs + kPairs - 1) / kPairs;
  ::ryx::parallel_for(blocks * chunks, [&](int64_t t) {
    const int64_t o0 = (t / chunks) * L.ob, p0 = (t % chunks) * kPairs;
    pairs_span(src, o, i, k, kk.data(), L, o0, p0, std::min(pairs, p0 + kPairs), d);
  });
}

// The operand at `user` (layout `from`, element type e) as the product's
// type in layout `to`: in `buf` unless nothing changes; an operand converted
// (or copied) straight into `to` where rows_cols or pair_layout can place
// it, else converted into `conv` and reordered by oneDNN.
const void* operand(Elem e, Elem pe, const void* user, int64_t images, int64_t nrows, int rd,
                    const memory::desc& from, const memory::desc& to, Buffer& conv, Buffer& buf,
                    const char* what) {
  if (e == pe && from == to) return user;
  RowsCols rc;
  const dnnl_memory_desc_t& f = from.data;
  const bool dense = f.ndims == 4 && f.format_kind == dnnl_blocked &&
                     f.format_desc.blocking.inner_nblks == 0 &&
                     f.format_desc.blocking.strides[3] == 1 &&
                     f.format_desc.blocking.strides[2] == f.dims[3] &&
                     f.format_desc.blocking.strides[1] == f.dims[2] * f.dims[3];
  const bool half = pe == Elem::BF16;
  if (dense && (!half || e == Elem::BF16)) {
    PairLayout pl;
    if (half && rd == 0 && images == 1 && int64_t(from.get_size() / 2) >= kOwnPairsFrom &&
        pair_layout(to, pl)) {
      uint16_t* out = static_cast<uint16_t*>(buf.bytes(to.get_size()));
      pairs_into(static_cast<const uint16_t*>(user), f.dims[0], f.dims[1], f.dims[2], f.dims[3], pl, out);
      return out;
    }
    // The 16 x 16 tiles store whole lines in any order: the order is for the
    // element-wise form, and sorting the columns of a large filter took
    // about a third of a millisecond on the calling thread alone.
    if (rows_cols(to, rd, !::ryx::cpu::runs_v4(), rc)) {
      void* out = buf.bytes(to.get_size());
      convert_into(e, user, images, nrows, rc, out, half);
      return out;
    }
  }
  if (e == pe) return in_layout(user, from, to, buf, what);
  const int64_t count = int64_t(from.get_size() / 4);
  float* f32 = static_cast<float*>(conv.bytes(size_t(count) * 4));
  to_float(e, user, count, f32);
  return in_layout(f32, from, to, buf, what);
}

// The filter as `make(buf)` puts it for the product (`form` names how: the
// product's type and layout), where make returns where it lies: the copy
// kept from an earlier call while the caller's bytes are as they were then;
// else a new copy, kept for the next call unless it lies elsewhere than in
// `buf` (the caller's own, or the thread's scratch). `hold` keeps the copy
// alive while the product reads it.
template <class Make>
const void* kept_or_made(const Problem& p, const std::string& form, Make&& make,
                         std::shared_ptr<const KeptFilter>& hold) {
  const size_t bytes = size_t(p.oc * (p.c / p.g) * p.kh * p.kw) * elem_size(p.tw);
  const Digest d = digest(p.w, bytes);
  std::string key(reinterpret_cast<const char*>(&p.w), sizeof p.w);
  key += char(p.tw);
  key += form;
  hold = find_filter(key, d);
  if (hold != nullptr) return hold->data;
  auto f = std::make_shared<KeptFilter>();
  const void* ws = make(f->buf);
  if (ws != f->buf.get()) return ws;
  f->digest = d;
  f->data = ws;
  f->bytes = f->buf.size();
  hold = f;
  keep_filter(key, f);
  return ws;
}

// The filter in the product's type and the convolution's layout, the
// caller's own where that is it.
const void* filter_operand(const Problem& p, Elem pe, const Plan& pl, Scratch& s,
                           std::shared_ptr<const KeptFilter>& hold) {
  if (p.tw == pe && pl.wei_user == pl.wei) return p.w;
  std::string form(1, char(pe));
  form.append(reinterpret_cast<const char*>(&pl.wei.data), sizeof pl.wei.data);
  return kept_or_made(p, form, [&](Buffer& buf) {
    return operand(p.tw, pe, p.w, 1, p.oc, 0, pl.wei_user, pl.wei, s.w, buf, "wei ");
  }, hold);
}

// Where element (n, c, h, w) of the float result lies: a plain layout, or
// one with a single block of channels innermost.
struct DstLayout {
  int64_t s[4];
  int64_t block;  // channels per block; 1 for a plain layout
  int64_t at(int64_t n, int64_t c, int64_t h, int64_t w) const {
    return n * s[0] + (c / block) * s[1] + h * s[2] + w * s[3] + c % block;
  }
};

bool readable(const memory::desc& md, DstLayout& out) {
  const dnnl_memory_desc_t& d = md.data;
  if (d.format_kind != dnnl_blocked || d.offset0 != 0) return false;
  const dnnl_blocking_desc_t& b = d.format_desc.blocking;
  for (int i = 0; i < 4; ++i) out.s[i] = b.strides[i];
  if (b.inner_nblks == 0) {
    out.block = 1;
    return true;
  }
  if (b.inner_nblks == 1 && b.inner_idxs[0] == 1) {
    out.block = b.inner_blks[0];
    return true;
  }
  return false;
}

// ---- the epilogue ------------------------------------------------------

__attribute__((always_inline)) inline void store(Elem e, const float* v, int64_t len, void* y) {
  if (e == Elem::F32) {
    std::memcpy(y, v, size_t(len) * 4);
  } else if (e == Elem::F16) {
    const bool keep = infer_ops::fp::fp16_keeps_subnormals();
    uint16_t* d = static_cast<uint16_t*>(y);
    for (int64_t j = 0; j < len; ++j) d[j] = infer_ops::fp::f32_to_f16(v[j], keep);
  } else {
    const bool away = infer_ops::fp::bf16_ties_away();
    uint16_t* d = static_cast<uint16_t*>(y);
    for (int64_t j = 0; j < len; ++j) d[j] = infer_ops::fp::f32_to_bf16(v[j], away);
  }
}

template <class F>
__attribute__((always_inline)) inline void map(float* v, int64_t n, F f) {
  for (int64_t j = 0; j < n; ++j) v[j] = f(v[j]);
}

// One row of y (len values in v): scale, bias (one per value, or one for the
// row), activation, residual, store. Returns the row's max |y|.
RYXNN_MULTIVERSION float finish_row(const Problem& p, float* v, int64_t len, const float* bias_each,
                                    float bias_one, void* y, const void* r) {
  const float f = p.factor;
  if (bias_each != nullptr) {
    for (int64_t j = 0; j < len; ++j) v[j] = v[j] * f + bias_each[j];
  } else {
    for (int64_t j = 0; j < len; ++j) v[j] = v[j] * f + bias_one;
  }
  switch (p.act) {
    case api::RELU: map(v, len, act::relu); break;
    case api::SIGMOID: map(v, len, act::sigmoid); break;
    case api::TANH: map(v, len, act::tanh); break;
    case api::GELU: map(v, len, act::gelu_erf); break;
    case api::APPROXIMATE_GELU: map(v, len, act::gelu_tanh); break;
    case api::SWISH: map(v, len, act::silu); break;
    default: break;  // LINEAR
  }
  if (r != nullptr) {
    if (p.ty == Elem::F32) {
      const float* rr = static_cast<const float*>(r);
      for (int64_t j = 0; j < len; ++j) v[j] += rr[j];
    } else if (p.ty == Elem::F16) {
      const uint16_t* rr = static_cast<const uint16_t*>(r);
      for (int64_t j = 0; j < len; ++j) v[j] += infer_ops::fp::f16_to_f32(rr[j]);
    } else {
      const uint16_t* rr = static_cast<const uint16_t*>(r);
      for (int64_t j = 0; j < len; ++j) v[j] += infer_ops::fp::bf16_to_f32(rr[j]);
    }
  }
  const float mx = row::abs_max(v, len);
  store(p.ty, v, len, y);
  return mx;
}

// rows[j][wi] = src[wi * stride + j] for j < cnt, wi < ow: a tile of cnt
// channels lying innermost in the result, as rows of y's NCHW planes. Full
// tiles go sixteen positions at a time through a small block, whose loads and
// stores both run along memory.
RYXNN_MULTIVERSION void channel_rows_span(const float* src, int64_t stride, int64_t cnt,
                                          int64_t wi, int64_t ow, float* rows) {
  if (cnt == 16) {
    for (; wi + 16 <= ow; wi += 16) {
      float b[16][16];
      for (int w = 0; w < 16; ++w)
        for (int j = 0; j < 16; ++j) b[j][w] = src[(wi + w) * stride + j];
      for (int j = 0; j < 16; ++j)
        for (int w = 0; w < 16; ++w) rows[j * ow + wi + w] = b[j][w];
    }
  }
  for (; wi < ow; ++wi)
    for (int64_t j = 0; j < cnt; ++j) rows[j * ow + wi] = src[wi * stride + j];
}

RYX_TARGET_BEGIN("arch=x86-64-v4")

// Full tiles of sixteen positions on AVX-512: sixteen loads of a position's
// sixteen channels, a transpose in registers, sixteen stores of a channel's
// sixteen positions. The compiled block form moved 4 bytes at a time and
// took as long as the rest of the epilogue (one core, bfloat16 C 320 3x3).
int64_t channel_rows_wide(const float* src, int64_t stride, int64_t ow, float* rows) {
  int64_t wi = 0;
  for (; wi + 16 <= ow; wi += 16) {
    __m512i r[16];
    for (int w = 0; w < 16; ++w) r[w] = _mm512_loadu_si512(src + (wi + w) * stride);
    ::ryx::transpose16x16_32(r);
    for (int j = 0; j < 16; ++j) _mm512_storeu_si512(rows + j * ow + wi, r[j]);
  }
  return wi;
}

RYX_TARGET_END

void channel_rows(const float* src, int64_t stride, int64_t cnt, int64_t ow, float* rows) {
  const int64_t wi = cnt == 16 && ::ryx::cpu::runs_v4() ? channel_rows_wide(src, stride, ow, rows) : 0;
  channel_rows_span(src, stride, cnt, wi, ow, rows);
}

// Every output plane (image, output row) from the float result `dst`.
float epilogue(const Problem& p, const float* dst, const DstLayout& L) {
  const size_t ys = elem_size(p.ty);
  char* y = static_cast<char*>(p.y);
  const char* r = static_cast<const char*>(p.r);
  std::mutex mu;
  float mx = 0.0f;
  // With channels innermost in the result (oneDNN's usual choice), NCHW rows
  // are gathered a tile of channels at a time, so that each cache line of the
  // result is read once.
  const bool channels_inner = L.block > 1 || L.s[1] == 1;
  const int64_t tile = L.block > 1 && L.block % 16 != 0 ? L.block : 16;
  const int64_t row = p.nchw ? p.ow * (channels_inner ? tile : 1) : p.oc;
  ::ryx::parallel_for(p.n * p.oh, [&](int64_t plane) {
    thread_local Buffer tmp;
    float* v = static_cast<float*>(tmp.bytes(size_t(row) * 4));
    const int64_t ni = plane / p.oh, hi = plane % p.oh;
    float t = 0.0f;
    if (p.nchw && channels_inner) {
      // A tile lies in one channel block: the block size is a multiple of it.
      for (int64_t c0 = 0; c0 < p.oc; c0 += tile) {
        const int64_t cnt = std::min(tile, p.oc - c0);
        channel_rows(dst + L.at(ni, c0, hi, 0), L.s[3], cnt, p.ow, v);
        for (int64_t j = 0; j < cnt; ++j) {
          const int64_t ci = c0 + j, at = ((ni * p.oc + ci) * p.oh + hi) * p.ow;
          const float m = finish_row(p, v + j * p.ow, p.ow, nullptr,
                                     p.bias == nullptr ? 0.0f : p.bias[ci], y + at * ys,
                                     r == nullptr ? nullptr : r + at * ys);
          t = m > t ? m : t;
        }
      }
    } else if (p.nchw) {
      for (int64_t ci = 0; ci < p.oc; ++ci) {
        const float* src = dst + L.at(ni, ci, hi, 0);
        for (int64_t wi = 0; wi < p.ow; ++wi) v[wi] = src[wi * L.s[3]];
        const int64_t at = ((ni * p.oc + ci) * p.oh + hi) * p.ow;
        const float m = finish_row(p, v, p.ow, nullptr, p.bias == nullptr ? 0.0f : p.bias[ci],
                                   y + at * ys, r == nullptr ? nullptr : r + at * ys);
        t = m > t ? m : t;
      }
    } else {
      for (int64_t wi = 0; wi < p.ow; ++wi) {
        for (int64_t ci = 0; ci < p.oc; ++ci) v[ci] = dst[L.at(ni, ci, hi, wi)];
        const int64_t at = ((ni * p.oh + hi) * p.ow + wi) * p.oc;
        const float m = finish_row(p, v, p.oc, p.bias, 0.0f, y + at * ys,
                                   r == nullptr ? nullptr : r + at * ys);
        t = m > t ? m : t;
      }
    }
    std::lock_guard<std::mutex> lock(mu);
    mx = t > mx ? t : mx;
  });
  return mx;
}

// ---- 1x1 convolutions ----------------------------------------------------

// A 1x1 convolution of stride 1 without padding or groups is a product per
// image on the caller's buffers as they lie: y_n[oc][hw] = filter[oc][c] x
// x_n[c][hw] in NCHW, y[n hw][oc] = x[n hw][c] x filter^T in NHWC, the result
// already in y's order. oneDNN's convolution would take x reordered into a
// layout of its own and give the result in another: at these sizes each of
// those passes over memory costs about as much as the product.
bool pointwise(const Problem& p) {
  return p.kh == 1 && p.kw == 1 && p.sh == 1 && p.sw == 1 && p.pt == 0 && p.pb == 0 &&
         p.pl == 0 && p.pr == 0 && p.g == 1;
}

// rows x k times k x cols into a float rows x cols, every operand dense and
// row-major except `b_cols_major` (the filter of an NHWC product, k x cols
// read down its columns); oneDNN on the calling thread alone.
onednn::Primitive tile_product(memory::data_type dt, int64_t rows, int64_t k, int64_t cols,
                               bool b_cols_major) {
  char key[128];
  std::snprintf(key, sizeof key, "conv1x1 tile %d %d|%lld %lld %lld", int(dt), int(b_cols_major),
                (long long)rows, (long long)k, (long long)cols);
  return onednn::cached(key, [&] {
    const memory::desc a({rows, k}, dt, {k, 1});
    const memory::desc b({k, cols}, dt, b_cols_major ? memory::dims{1, k} : memory::dims{cols, 1});
    const memory::desc d({rows, cols}, memory::data_type::f32, {cols, 1});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a, b, d), onednn::attr(),
                                          onednn::engine());
    return onednn::Primitive{dnnl::matmul(pd), pd.scratchpad_desc()};
  });
}

// The 1x1 problem in tiles, each on one thread from its operands to its rows
// of y while it is in cache: the tile of x in the product's type (a
// conversion of float16 or int16, a copy into a dense block otherwise: oneDNN
// multiplies strided blocks on a slower kernel), the product into a float
// block, the epilogue into y. One pass over x and y, where a product of whole
// images into a float result and the epilogue after it took three; and the
// runtime's threads deal the tiles out as they come free, where oneDNN's
// threads each wait at the end of a product for the slowest. `w` is the
// filter in the product's type. Returns max |y|, or -1 if oneDNN refused.
float pointwise_tiled(const Problem& p, const void* w, bool bf16) {
  const memory::data_type dt = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
  const Elem pe = bf16 ? Elem::BF16 : Elem::F32;
  const size_t xs = elem_size(p.tx), ps = elem_size(pe), ys = elem_size(p.ty);
  const int64_t hw = p.h * p.wd;
  // Positions per tile: a tile of x and one of the result of at most 64K
  // values each, within the second-level cache; a power of two, so that the
  // usual image sizes split into equal tiles.
  const int64_t span = std::clamp<int64_t>(
      int64_t(std::bit_floor(uint64_t(65536 / std::max(p.c, p.oc)) | 1)), 16, 256);
  const int64_t per_image = p.nchw ? (hw + span - 1) / span : 0;
  const int64_t spans = p.nchw ? p.n * per_image : (p.n * hw + span - 1) / span;
  // The runtime's threads take the tiles in rounds. With too few to fill the
  // last round, the output channels go in parts as well (of at least 64, a
  // multiple of 16): the fewest parts that fill 95% of the rounds, or that do
  // best. Each part takes x again and costs a few per cent of the product's
  // speed, so parts that fill no more are not taken.
  const int64_t threads = std::max(1, onednn::default_threads());
  auto filled = [&](int64_t k) {
    const int64_t t = spans * k;
    return double(t) / double(threads * ((t + threads - 1) / threads));
  };
  int64_t parts = 1;
  for (int64_t k = 1, most = std::min<int64_t>(8, std::max<int64_t>(1, p.oc / 64)); k <= most; ++k) {
    if (filled(k) >= 0.95) {
      parts = k;
      break;
    }
    if (filled(k) > filled(parts) + 0.05) parts = k;
  }
  const int64_t part = ((p.oc + parts - 1) / parts + 15) / 16 * 16;
  parts = (p.oc + part - 1) / part;
  const char* x = static_cast<const char*>(p.x);
  const char* r = static_cast<const char*>(p.r);
  const char* wc = static_cast<const char*>(w);
  char* y = static_cast<char*>(p.y);
  // The runtime's caller runs the first invocation alone and shares the rest
  // only once that has taken a hand-off's worth of time: a whole tile there
  // would cost the call a round of tiles (16 tiles on eight threads took
  // three rounds in place of two). So the first tile goes in two
  // invocations, a lead of its first 16 output channels, and the rest.
  const int64_t tiles = spans * parts;
  const int64_t lead = threads > 1 && tiles > 1 && std::min(part, p.oc) > 16 ? 16 : 0;
  std::mutex mu;
  float mx = 0.0f;
  bool ok = true;
  ::ryx::parallel_for(tiles + (lead > 0 ? 1 : 0), [&](int64_t t) {
    thread_local Buffer x_tile, d_tile;
    float m = 0.0f;
    // With a lead, invocation 0 is the lead and 1 the rest of tile 0.
    const int64_t at_tile = lead > 0 && t > 0 ? t - 1 : t;
    int64_t o0 = (at_tile % parts) * part, ocs = std::min(part, p.oc - o0);
    if (lead > 0 && t == 0) {
      ocs = lead;
    } else if (lead > 0 && t == 1) {
      o0 += lead;
      ocs -= lead;
    }
    t = at_tile;
    const void* wp = wc + o0 * p.c * int64_t(ps);
    t /= parts;
    try {
      onednn::use_threads(1);
      if (p.nchw) {
        const int64_t ni = t / per_image, j0 = (t % per_image) * span, cols = std::min(span, hw - j0);
        char* xb = static_cast<char*>(x_tile.bytes(size_t(p.c * cols) * ps));
        for (int64_t ci = 0; ci < p.c; ++ci) {
          const char* src = x + ((ni * p.c + ci) * hw + j0) * int64_t(xs);
          if (p.tx == pe)
            std::memcpy(xb + ci * cols * int64_t(ps), src, size_t(cols) * ps);
          else
            to_float_span(p.tx, src, 0, cols, reinterpret_cast<float*>(xb) + ci * cols);
        }
        float* d = static_cast<float*>(d_tile.bytes(size_t(ocs * cols) * 4));
        onednn::execute(tile_product(dt, ocs, p.c, cols, false),
                        {{DNNL_ARG_SRC, onednn::wrap(memory::desc({ocs, p.c}, dt, {p.c, 1}), wp)},
                         {DNNL_ARG_WEIGHTS, onednn::wrap(memory::desc({p.c, cols}, dt, {cols, 1}), xb)},
                         {DNNL_ARG_DST, onednn::wrap(memory::desc({ocs, cols}, memory::data_type::f32, {cols, 1}), d)}});
        for (int64_t o = 0; o < ocs; ++o) {
          const int64_t at = (ni * p.oc + o0 + o) * hw + j0;
          const float v = finish_row(p, d + o * cols, cols, nullptr,
                                     p.bias == nullptr ? 0.0f : p.bias[o0 + o], y + at * int64_t(ys),
                                     r == nullptr ? nullptr : r + at * int64_t(ys));
          m = v > m ? v : m;
        }
      } else {
        const int64_t i0 = t * span, rows = std::min(span, p.n * hw - i0);
        const void* xb = x + i0 * p.c * int64_t(xs);
        if (p.tx != pe) {
          float* f = static_cast<float*>(x_tile.bytes(size_t(rows * p.c) * 4));
          to_float_span(p.tx, xb, 0, rows * p.c, f);
          xb = f;
        }
        float* d = static_cast<float*>(d_tile.bytes(size_t(rows * ocs) * 4));
        onednn::execute(tile_product(dt, rows, p.c, ocs, true),
                        {{DNNL_ARG_SRC, onednn::wrap(memory::desc({rows, p.c}, dt, {p.c, 1}), xb)},
                         {DNNL_ARG_WEIGHTS, onednn::wrap(memory::desc({p.c, ocs}, dt, {1, p.c}), wp)},
                         {DNNL_ARG_DST, onednn::wrap(memory::desc({rows, ocs}, memory::data_type::f32, {ocs, 1}), d)}});
        for (int64_t i = 0; i < rows; ++i) {
          const int64_t at = (i0 + i) * p.oc + o0;
          const float v = finish_row(p, d + i * ocs, ocs, p.bias == nullptr ? nullptr : p.bias + o0,
                                     0.0f, y + at * int64_t(ys), r == nullptr ? nullptr : r + at * int64_t(ys));
          m = v > m ? v : m;
        }
      }
    } catch (const std::exception&) {
      m = -1.0f;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (m < 0.0f) ok = false;
    mx = m > mx ? m : mx;
  });
  return ok ? mx : -1.0f;
}

// max |y| rounded as y's elements are.
void store_max(const Problem& p, float mx) {
  if (p.y_max == nullptr) return;
  float v = mx;
  if (p.ty == Elem::F16)
    v = infer_ops::fp::f16_to_f32(infer_ops::fp::f32_to_f16(mx, infer_ops::fp::fp16_keeps_subnormals()));
  else if (p.ty == Elem::BF16)
    v = infer_ops::fp::bf16_to_f32(infer_ops::fp::f32_to_bf16(mx, infer_ops::fp::bf16_ties_away()));
  *p.y_max = v;
}

constexpr int kWorkFailed = RYX_ERROR_DEVICE_FAULT;

// Whether oneDNN builds bfloat16 convolutions and products on this
// processor (see onednn::bf16_matmul). Elsewhere bfloat16 operands are
// widened to float, as those of the other narrow types are, which the float
// forms multiply exactly and sum in float as the bfloat16 forms do.
bool bf16_convolutions() {
  static const bool ok = [] {
    if (!onednn::bf16_matmul()) return false;
    try {
      const memory::desc x({1, 1, 1, 1}, memory::data_type::bf16, memory::format_tag::nchw);
      const memory::desc w({1, 1, 1, 1}, memory::data_type::bf16, memory::format_tag::oihw);
      const memory::desc y({1, 1, 1, 1}, memory::data_type::f32, memory::format_tag::nchw);
      const dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference,
                                              dnnl::algorithm::convolution_direct, x, w, y,
                                              {1, 1}, {0, 0}, {0, 0}, {0, 0});
      const dnnl::convolution_forward::primitive_desc pd(d, onednn::attr(), onednn::engine());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }();
  return ok;
}

int execute(Problem p) {
  try {
    const float fx = p.x_scale == nullptr ? 1.0f : p.x_scale[0];
    const float fw = p.w_scale == nullptr ? 1.0f : p.w_scale[0] / (p.tw == Elem::I16 ? 32767.0f : 1.0f);
    p.factor = fx * fw;
    onednn::use_threads(onednn::default_threads());
    Scratch& s = scratch();
    const bool bf16 = p.tx == Elem::BF16 && p.tw == Elem::BF16 && bf16_convolutions();
    if (pointwise(p)) {
      const void* w = p.w;
      std::shared_ptr<const KeptFilter> kept;  // held until the products have read it
      if (!bf16 && p.tw != Elem::F32)
        w = kept_or_made(p, "dense float", [&](Buffer& buf) {
          float* wf = static_cast<float*>(buf.bytes(size_t(p.oc * p.c) * 4));
          to_float(p.tw, p.w, p.oc * p.c, wf);
          return static_cast<const void*>(wf);
        }, kept);
      const float mx = pointwise_tiled(p, w, bf16);
      if (mx < 0.0f) return kWorkFailed;
      store_max(p, mx);
      return 0;
    }
    const Plan pl = plan(p, bf16);
    DstLayout L{};
    if (!readable(pl.dst, L)) return kWorkFailed;
    const Elem pe = bf16 ? Elem::BF16 : Elem::F32;
    const void* xs = operand(p.tx, pe, p.x, p.n, p.c, 1, pl.src_user, pl.src, s.x, s.xr, "src ");
    std::shared_ptr<const KeptFilter> kept;  // held until the convolution has read it
    const void* ws = filter_operand(p, pe, pl, s, kept);
    float* dst = static_cast<float*>(s.dst.bytes(pl.dst.get_size()));
    onednn::execute(pl.conv, {{DNNL_ARG_SRC, onednn::wrap(pl.src, xs)},
                              {DNNL_ARG_WEIGHTS, onednn::wrap(pl.wei, ws)},
                              {DNNL_ARG_DST, onednn::wrap(pl.dst, dst)}});
    store_max(p, epilogue(p, dst, L));
    return 0;
  } catch (const std::exception&) {
    return kWorkFailed;  // oneDNN refused, or no host memory for scratch
  }
}

}  // namespace

int conv2d(api::Context* ctx, const Call& a) {
  if (ctx == nullptr) return api::INVALID_PARAM;
  if (a.ksize.size() != 2)
    return refuse(ctx, __LINE__, "ksize size " + text(int64_t(a.ksize.size())), "==", "2");
  if (a.strides.size() != 2)
    return refuse(ctx, __LINE__, "strides size " + text(int64_t(a.strides.size())), "==", "2");
  if (a.dilations.size() != 2)
    return refuse(ctx, __LINE__, "dilations size " + text(int64_t(a.dilations.size())), "==", "2");
  if (a.paddings.size() != 2 && a.paddings.size() != 4)
    return refuse(ctx, __LINE__, "paddings size " + text(int64_t(a.paddings.size())), "==", "2 or 4");
  const char* names[2] = {"[0] ", "[1] "};
  for (int i = 0; i < 2; ++i) {
    if (a.ksize[i] < 1) return refuse(ctx, __LINE__, std::string("ksize") + names[i] + text(a.ksize[i]), ">=", "1");
    if (a.strides[i] < 1) return refuse(ctx, __LINE__, std::string("strides") + names[i] + text(a.strides[i]), ">=", "1");
    if (a.dilations[i] < 1) return refuse(ctx, __LINE__, std::string("dilations") + names[i] + text(a.dilations[i]), ">=", "1");
  }
  for (size_t i = 0; i < a.paddings.size(); ++i)
    if (a.paddings[i] < 0)
      return refuse(ctx, __LINE__, "paddings[" + text(int64_t(i)) + "] " + text(a.paddings[i]), ">=", "0");
  if (a.n < 0) return refuse(ctx, __LINE__, "n " + text(a.n), ">=", "0");
  if (a.oc < 0) return refuse(ctx, __LINE__, "oc " + text(a.oc), ">=", "0");
  if (a.c < 1) return refuse(ctx, __LINE__, "c " + text(a.c), ">=", "1");
  if (a.h < 1) return refuse(ctx, __LINE__, "h " + text(a.h), ">=", "1");
  if (a.wd < 1) return refuse(ctx, __LINE__, "w " + text(a.wd), ">=", "1");
  if (a.groups < 1) return refuse(ctx, __LINE__, "groups " + text(a.groups), ">=", "1");
  if (a.c % a.groups != 0)
    return refuse(ctx, __LINE__, "c " + text(a.c) + " % groups " + text(a.groups), "==", "0");
  if (a.oc % a.groups != 0)
    return refuse(ctx, __LINE__, "oc " + text(a.oc) + " % groups " + text(a.groups), "==", "0");

  Problem p{};
  p.kh = a.ksize[0];
  p.kw = a.ksize[1];
  p.sh = a.strides[0];
  p.sw = a.strides[1];
  p.dh = a.dilations[0];
  p.dw = a.dilations[1];
  const bool four = a.paddings.size() == 4;
  p.pt = a.paddings[0];
  p.pb = four ? a.paddings[1] : a.paddings[0];
  p.pl = four ? a.paddings[2] : a.paddings[1];
  p.pr = four ? a.paddings[3] : a.paddings[1];
  // The padded image and the dilated kernel, and their difference.
  int64_t span_h = 0, span_w = 0, in_h = 0, in_w = 0;
  if (__builtin_mul_overflow(p.dh, p.kh - 1, &span_h) || __builtin_mul_overflow(p.dw, p.kw - 1, &span_w) ||
      __builtin_add_overflow(a.h, p.pt, &in_h) || __builtin_add_overflow(in_h, p.pb, &in_h) ||
      __builtin_add_overflow(a.wd, p.pl, &in_w) || __builtin_add_overflow(in_w, p.pr, &in_w))
    return refuse(ctx, __LINE__, "padded image or dilated kernel", "<=", text(INT64_MAX));
  if (in_h - 1 < span_h)
    return refuse(ctx, __LINE__, "output height (h " + text(a.h) + " + pads - dilated kernel) / stride + 1", ">=", "1");
  if (in_w - 1 < span_w)
    return refuse(ctx, __LINE__, "output width (w " + text(a.wd) + " + pads - dilated kernel) / stride + 1", ">=", "1");
  p.oh = (in_h - 1 - span_h) / p.sh + 1;
  p.ow = (in_w - 1 - span_w) / p.sw + 1;
  if (!addressable(a.n, a.c, a.h, a.wd))
    return refuse(ctx, __LINE__, "x n * c * h * w bytes", "<=", text(INT64_MAX));
  if (!addressable(a.n, a.oc, p.oh, p.ow))
    return refuse(ctx, __LINE__, "y n * oc * oh * ow bytes", "<=", text(INT64_MAX));
  if (!addressable(a.oc, a.c / a.groups, p.kh, p.kw))
    return refuse(ctx, __LINE__, "filter oc * c / groups * kh * kw bytes", "<=", text(INT64_MAX));
  if (!supported(a.act.type)) {
    api::_log_unimplement(ctx, kFile, __LINE__);
    return api::NOT_IMPLEMENT;
  }
  if (a.n == 0 || a.oc == 0) return api::SUCCESS;
  if (a.x == nullptr) return refuse(ctx, __LINE__, "x", "!=", "null");
  if (a.w == nullptr) return refuse(ctx, __LINE__, "filter", "!=", "null");
  if (a.y == nullptr) return refuse(ctx, __LINE__, "y", "!=", "null");

  p.tx = a.tx;
  p.tw = a.tw;
  p.ty = a.ty;
  p.x = a.x;
  p.w = a.w;
  p.y = a.y;
  p.r = a.residual;
  p.n = a.n;
  p.c = a.c;
  p.h = a.h;
  p.wd = a.wd;
  p.oc = a.oc;
  p.g = a.groups;
  p.nchw = a.nchw;
  p.bias = a.bias;
  p.act = a.act.type;
  p.x_scale = a.x_scale;
  p.w_scale = a.w_scale;
  p.y_max = a.y_max;

  void* stream = ctx->get_stream();
  if (ctx->_dev.type_ == api::CPU) {
    if (ryx_wait(stream) != 0) return api::RUNTIME_ERROR;
    return execute(p) == 0 ? 0 : int(api::RUNTIME_ERROR);
  }
  return ::ryx::enqueue(stream, [p] { return execute(p); }) == 0 ? 0 : int(api::RUNTIME_ERROR);
}

}  // namespace quarn::ryx::ryxnn::detail
