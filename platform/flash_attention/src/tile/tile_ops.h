// The pieces every attention body is made of, for one instruction set:
// loading query rows and key/value tiles from any source into the layouts the
// products want, the two register-blocked products, and the online-softmax
// step of one score row. Include after simd.h.
//
// Layouts (W = lanes of a vector, BK = keys of a tile):
//   float products:    q rows [rows][Dp] float, keys transposed [Dp][BK],
//                      values [BK][Dvp], scores [rows][BK];
//   bfloat16 products: q rows [rows][Dp] bf16, key pairs [Dp/2][BK] (two
//                      adjacent dims of one key in 32 bits), value pairs
//                      [BK/2][Dvp] (one dim of two adjacent keys in 32 bits),
//                      probabilities [rows][BK] bf16.
// Padding columns and rows past the loaded keys are zero, so the products
// never meet stale values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tile/kv_source.h"
#include "tile/softmax_state.h"

namespace quarn::ryx::ryfa::RYFA_ISA {

using detail::Elem;
using detail::KvRows;
using detail::KvSource;
using detail::Quant;

inline int64_t round_up(int64_t n, int64_t m) { return (n + m - 1) / m * m; }

// ---------------------------------------------------------------------------
// Rows.

// n elements of type t to float into dst, zeros up to `padded`.
inline void row_to_f32(const void* src, Elem t, int64_t n, float* dst, int64_t padded) {
  int64_t d = 0;
  switch (t) {
    case Elem::F32:
      std::memcpy(dst, src, size_t(n) * 4);
      d = n;
      break;
    case Elem::F16: {
      const auto* s = static_cast<const uint16_t*>(src);
      for (; d + W <= n; d += W) vstore(dst + d, vload_f16(s + d));
      for (; d < n; ++d) dst[d] = f16_to_f32(s[d]);
      break;
    }
    case Elem::BF16: {
      const auto* s = static_cast<const uint16_t*>(src);
      for (; d + W <= n; d += W) vstore(dst + d, vload_bf16(s + d));
      for (; d < n; ++d) dst[d] = bf16_to_f32(s[d]);
      break;
    }
    case Elem::I8: {
      const auto* s = static_cast<const int8_t*>(src);
      for (; d + W <= n; d += W) vstore(dst + d, vload_i8(s + d));
      for (; d < n; ++d) dst[d] = float(s[d]);
      break;
    }
  }
  for (; d < padded; ++d) dst[d] = 0.0f;
}

// The int8 codes of a row, as floats, to values.
inline void dequantise_row(float* row, int64_t n, Quant q, const float* channel_scale,
                           float tensor_factor) {
  if (q == Quant::PerTensor) {
    const V f = vset1(tensor_factor);
    int64_t d = 0;
    for (; d + W <= n; d += W) vstore(row + d, vmul(vload(row + d), f));
    for (; d < n; ++d) row[d] *= tensor_factor;
  } else if (q == Quant::PerChannel) {
    for (int64_t d = 0; d < n; ++d) row[d] = row[d] / channel_scale[d];
  }
}

// n bfloat16 values, zeros up to `padded`.
inline void row_to_bf16(const void* src, int64_t n, uint16_t* dst, int64_t padded) {
  std::memcpy(dst, src, size_t(n) * 2);
  for (int64_t d = n; d < padded; ++d) dst[d] = 0;
}

// Stores n floats as elements of type t. Returns the bits of the largest
// magnitude stored, which order like the magnitudes (a NaN above infinity).
inline uint32_t store_row(const float* src, int64_t n, Elem t, void* dst) {
  uint32_t big = 0;
  switch (t) {
    case Elem::F32:
      std::memcpy(dst, src, size_t(n) * 4);
      for (int64_t e = 0; e < n; ++e) big = std::max(big, f32_bits(src[e]) & 0x7FFFFFFFu);
      break;
    case Elem::F16: {
      auto* o = static_cast<uint16_t*>(dst);
      for (int64_t e = 0; e < n; ++e) {
        o[e] = f32_to_f16(src[e]);
        big = std::max(big, f32_bits(f16_to_f32(o[e])) & 0x7FFFFFFFu);
      }
      break;
    }
    case Elem::BF16: {
      auto* o = static_cast<uint16_t*>(dst);
      for (int64_t e = 0; e < n; ++e) {
        o[e] = f32_to_bf16(src[e]);
        big = std::max(big, (uint32_t(o[e]) << 16) & 0x7FFFFFFFu);
      }
      break;
    }
    case Elem::I8:
      break;  // no int8 outputs
  }
  return big;
}

// ---------------------------------------------------------------------------
// Key and value tiles.

// Keys (or values) [j0, j0 + n) of `rows` as float rows of `padded` elements
// into dst [tile][padded]; rows from n to `tile` are zero.
inline void load_rows_f32(const KvSource& src, const KvRows& rows, int64_t head, int64_t j0,
                          int64_t n, int64_t tile, int64_t padded, float* dst) {
  const float* channel = src.quant == Quant::PerChannel ? src.scale + head * src.dim : nullptr;
  const float factor = src.quant == Quant::PerTensor ? src.scale[0] / 127.0f : 1.0f;
  for (int64_t j = 0; j < n; ++j) {
    float* row = dst + j * padded;
    row_to_f32(rows.row(j0 + j), src.type, src.dim, row, padded);
    dequantise_row(row, src.dim, src.quant, channel, factor);
  }
  std::memset(dst + n * padded, 0, size_t((tile - n) * padded) * 4);
}

// Asks for rows [j0, j0 + n) of `rows` (row_bytes each) to be brought into
// cache: the next tile's rows, while the current one is computed. Rows of
// one head lie a token apart, each on a page of its own, so without this
// every tile would wait for memory row by row.
inline void prefetch_rows(const KvRows& rows, int64_t j0, int64_t n, int64_t row_bytes) {
  for (int64_t j = 0; j < n; ++j) {
    const char* r = static_cast<const char*>(rows.row(j0 + j));
    for (int64_t b = 0; b < row_bytes; b += 64) _mm_prefetch(r + b, _MM_HINT_T1);
  }
}

// dst [cols][ld_dst] = transpose of src [rows][ld_src], both multiples of W,
// for 32-bit elements.
inline void transpose(const void* src, int64_t rows, int64_t cols, int64_t ld_src, void* dst,
                      int64_t ld_dst) {
  const auto* s = static_cast<const float*>(src);
  auto* d = static_cast<float*>(dst);
  for (int64_t r = 0; r < rows; r += W)
    for (int64_t c = 0; c < cols; c += W) {
      const float* b = s + r * ld_src + c;
      transpose_block([&](int i) { return vload(b + i * ld_src); }, d + c * ld_dst + r, ld_dst);
    }
}

// W source rows of a tile at a time, a zero row in place of keys past n.
class RowBlock {
 public:
  RowBlock(const KvRows& rows, int64_t j0, int64_t n, int64_t jb, const void* zeros) {
    for (int c = 0; c < W; ++c) row_[c] = jb + c < n ? rows.row(j0 + jb + c) : zeros;
  }
  template <class T>
  const T* row(int c) const {
    return static_cast<const T*>(row_[c]);
  }

 private:
  const void* row_[W];
};

// Keys for the float products: kt [Dp][tile]. When the rows are a whole
// number of vectors they are converted and transposed in one pass; other
// widths go through the staging rows [tile][Dp]. Dp and tile are multiples
// of W; `zeros` holds a zero row.
inline void load_keys_f32(const KvSource& src, const KvRows& rows, int64_t head, int64_t j0,
                          int64_t n, int64_t tile, int64_t dp, float* staging, float* kt,
                          const void* zeros) {
  if (src.dim != dp || src.quant == Quant::PerChannel) {
    load_rows_f32(src, rows, head, j0, n, tile, dp, staging);
    transpose(staging, tile, dp, dp, kt, tile);
    return;
  }
  const V factor = vset1(src.quant == Quant::PerTensor ? src.scale[0] / 127.0f : 1.0f);
  for (int64_t jb = 0; jb < tile; jb += W) {
    const RowBlock blk(rows, j0, n, jb, zeros);
    for (int64_t c = 0; c < dp; c += W) {
      float* dst = kt + c * tile + jb;
      switch (src.type) {
        case Elem::F32:
          transpose_block([&](int i) { return vload(blk.row<float>(i) + c); }, dst, tile);
          break;
        case Elem::F16:
          transpose_block([&](int i) { return vload_f16(blk.row<uint16_t>(i) + c); }, dst, tile);
          break;
        case Elem::BF16:
          transpose_block([&](int i) { return vload_bf16(blk.row<uint16_t>(i) + c); }, dst, tile);
          break;
        case Elem::I8:
          transpose_block([&](int i) { return vmul(vload_i8(blk.row<int8_t>(i) + c), factor); },
                          dst, tile);
          break;
      }
    }
  }
}

// Keys [j0, j0 + n) as bfloat16, transposed by pairs of dims into
// [dp / 2][tile] (dp a multiple of 2W); rows that are a whole number of
// pair vectors go straight from the source, others through the staging rows
// [tile][dp].
inline void load_keys_bf16(const KvRows& rows, int64_t dim, int64_t j0, int64_t n, int64_t tile,
                           int64_t dp, uint16_t* staging, uint32_t* kt, const void* zeros) {
  if (dim != dp) {
    for (int64_t j = 0; j < n; ++j) row_to_bf16(rows.row(j0 + j), dim, staging + j * dp, dp);
    std::memset(staging + n * dp, 0, size_t((tile - n) * dp) * 2);
    transpose(staging, tile, dp / 2, dp / 2, kt, tile);
    return;
  }
  for (int64_t jb = 0; jb < tile; jb += W) {
    const RowBlock blk(rows, j0, n, jb, zeros);
    for (int64_t c = 0; c < dp / 2; c += W)
      transpose_block([&](int i) { return vload(blk.row<float>(i) + c); },
                      reinterpret_cast<float*>(kt + c * tile + jb), tile);
  }
}

// Values [j0, j0 + n) as pairs of adjacent keys [tile / 2][dvp]: element
// (jp, d) holds key 2 jp in its low half and key 2 jp + 1 in its high half;
// dims from `dim` on and keys from n on are zero.
inline void load_values_bf16(const KvRows& rows, int64_t dim, int64_t j0, int64_t n, int64_t tile,
                             int64_t dvp, uint32_t* vp) {
  for (int64_t jp = 0; jp < tile / 2; ++jp) {
    uint32_t* out = vp + jp * dvp;
    const int64_t j = 2 * jp;
    if (j >= n) {
      std::memset(out, 0, size_t(dvp) * 4);
      continue;
    }
    const auto* a = static_cast<const uint16_t*>(rows.row(j0 + j));
    const auto* b = j + 1 < n ? static_cast<const uint16_t*>(rows.row(j0 + j + 1)) : nullptr;
    if (b != nullptr) {
      for (int64_t d = 0; d < dim; ++d) out[d] = uint32_t(a[d]) | (uint32_t(b[d]) << 16);
    } else {
      for (int64_t d = 0; d < dim; ++d) out[d] = a[d];
    }
    for (int64_t d = dim; d < dvp; ++d) out[d] = 0;
  }
}

// ---------------------------------------------------------------------------
// Products. Rows per register block and vectors per row of the float
// products: as many accumulators as the registers hold beside the operands.

inline constexpr int kRows = 6;
inline constexpr int kVecs = W == 16 ? 4 : 2;

// s[r][0, NV W) = sum over d < depth of q[r][d] * kt[d][...], r < R.
template <int R, int NV>
inline void qk_block(const float* q, int64_t ldq, const float* kt, int64_t ldk, int64_t depth,
                     float* s, int64_t lds) {
  V acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < NV; ++c) acc[r][c] = vzero();
  for (int64_t d = 0; d < depth; ++d) {
    V k[NV];
    for (int c = 0; c < NV; ++c) k[c] = vload(kt + d * ldk + c * W);
    for (int r = 0; r < R; ++r) {
      const V a = vset1(q[r * ldq + d]);
      for (int c = 0; c < NV; ++c) acc[r][c] = vfma(a, k[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < NV; ++c) vstore(s + r * lds + c * W, acc[r][c]);
}

// o[r][0, NV W) = o[r][...] * alpha[r] + sum over j < keys of p[r][j] v[j][...].
template <int R, int NV>
inline void pv_block(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t keys,
                     const float* alpha, float* o, int64_t ldo) {
  V acc[R][NV];
  for (int r = 0; r < R; ++r) {
    const V a = vset1(alpha[r]);
    for (int c = 0; c < NV; ++c) acc[r][c] = vmul(vload(o + r * ldo + c * W), a);
  }
  for (int64_t j = 0; j < keys; ++j) {
    V x[NV];
    for (int c = 0; c < NV; ++c) x[c] = vload(v + j * ldv + c * W);
    for (int r = 0; r < R; ++r) {
      const V a = vset1(p[r * ldp + j]);
      for (int c = 0; c < NV; ++c) acc[r][c] = vfma(a, x[c], acc[r][c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < NV; ++c) vstore(o + r * ldo + c * W, acc[r][c]);
}

// Calls block<R, NV> over `rows` rows in blocks of kRows and `cols` columns
// (a multiple of W) in chunks of kVecs vectors; block(r0, c0, R, NV) style
// through the Emit functor's templated call.
template <class Emit>
inline void for_blocks(int64_t rows, int64_t cols, Emit&& emit) {
  for (int64_t c0 = 0; c0 < cols; c0 += kVecs * W) {
    const int64_t nv = std::min<int64_t>(kVecs, (cols - c0) / W);
    for (int64_t r0 = 0; r0 < rows; r0 += kRows) {
      const int64_t nr = std::min<int64_t>(kRows, rows - r0);
      emit(r0, c0, int(nr), int(nv));
    }
  }
}

// Runs F<R, NV> for runtime R in [1, kRows] and NV in [1, kVecs].
template <template <int, int> class F, class... A>
inline void dispatch_block(int r, int nv, A&&... args) {
  auto by_nv = [&]<int R>() {
    switch (nv) {
      case 1:
        F<R, 1>::run(args...);
        break;
      case 2:
        F<R, 2>::run(args...);
        break;
      case 3:
        if constexpr (kVecs >= 3) F<R, 3>::run(args...);
        break;
      case 4:
        if constexpr (kVecs >= 4) F<R, 4>::run(args...);
        break;
      default:
        break;
    }
  };
  switch (r) {
    case 1:
      by_nv.template operator()<1>();
      break;
    case 2:
      by_nv.template operator()<2>();
      break;
    case 3:
      by_nv.template operator()<3>();
      break;
    case 4:
      by_nv.template operator()<4>();
      break;
    case 5:
      by_nv.template operator()<5>();
      break;
    case 6:
      by_nv.template operator()<6>();
      break;
    default:
      break;
  }
}

template <int R, int NV>
struct QkF32 {
  static void run(const float* q, int64_t ldq, const float* kt, int64_t ldk, int64_t depth,
                  float* s, int64_t lds) {
    qk_block<R, NV>(q, ldq, kt, ldk, depth, s, lds);
  }
};
template <int R, int NV>
struct PvF32 {
  static void run(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t keys,
                  const float* alpha, float* o, int64_t ldo) {
    pv_block<R, NV>(p, ldp, v, ldv, keys, alpha, o, ldo);
  }
};

#if RYFA_BF16

// The bfloat16 dot-product forms: each step takes two dims (scores) or two
// keys (values) at once and accumulates in float.
template <int R, int NV>
inline void qk_block_bf16(const uint16_t* q, int64_t ldq, const uint32_t* kt, int64_t ldk,
                          int64_t pairs, float* s, int64_t lds) {
  __m512 acc[R][NV];
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < NV; ++c) acc[r][c] = _mm512_setzero_ps();
  for (int64_t dp = 0; dp < pairs; ++dp) {
    __m512bh k[NV];
    for (int c = 0; c < NV; ++c) k[c] = (__m512bh)_mm512_loadu_si512(kt + dp * ldk + c * 16);
    for (int r = 0; r < R; ++r) {
      uint32_t pair;
      std::memcpy(&pair, q + r * ldq + 2 * dp, 4);
      const __m512bh a = (__m512bh)_mm512_set1_epi32(int(pair));
      for (int c = 0; c < NV; ++c) acc[r][c] = _mm512_dpbf16_ps(acc[r][c], a, k[c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < NV; ++c) _mm512_storeu_ps(s + r * lds + c * 16, acc[r][c]);
}

template <int R, int NV>
inline void pv_block_bf16(const uint16_t* p, int64_t ldp, const uint32_t* vp, int64_t ldv,
                          int64_t pairs, const float* alpha, float* o, int64_t ldo) {
  __m512 acc[R][NV];
  for (int r = 0; r < R; ++r) {
    const __m512 a = _mm512_set1_ps(alpha[r]);
    for (int c = 0; c < NV; ++c)
      acc[r][c] = _mm512_mul_ps(_mm512_loadu_ps(o + r * ldo + c * 16), a);
  }
  for (int64_t jp = 0; jp < pairs; ++jp) {
    __m512bh x[NV];
    for (int c = 0; c < NV; ++c) x[c] = (__m512bh)_mm512_loadu_si512(vp + jp * ldv + c * 16);
    for (int r = 0; r < R; ++r) {
      uint32_t pair;
      std::memcpy(&pair, p + r * ldp + 2 * jp, 4);
      const __m512bh a = (__m512bh)_mm512_set1_epi32(int(pair));
      for (int c = 0; c < NV; ++c) acc[r][c] = _mm512_dpbf16_ps(acc[r][c], a, x[c]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < NV; ++c) _mm512_storeu_ps(o + r * ldo + c * 16, acc[r][c]);
}

template <int R, int NV>
struct QkBf16 {
  static void run(const uint16_t* q, int64_t ldq, const uint32_t* kt, int64_t ldk, int64_t pairs,
                  float* s, int64_t lds) {
    qk_block_bf16<R, NV>(q, ldq, kt, ldk, pairs, s, lds);
  }
};
template <int R, int NV>
struct PvBf16 {
  static void run(const uint16_t* p, int64_t ldp, const uint32_t* vp, int64_t ldv, int64_t pairs,
                  const float* alpha, float* o, int64_t ldo) {
    pv_block_bf16<R, NV>(p, ldp, vp, ldv, pairs, alpha, o, ldo);
  }
};

#else

// Named by bodies whose bfloat16 branches this copy never instantiates.
template <int R, int NV>
struct QkBf16;
template <int R, int NV>
struct PvBf16;

#endif

// ---------------------------------------------------------------------------
// Scores.

// s[j] += mask value j (stride `step` elements: 0 broadcasts one value), j < n.
inline void add_mask_row(float* s, const void* mask, Elem t, int64_t step, int64_t n) {
  switch (t) {
    case Elem::F32: {
      const auto* m = static_cast<const float*>(mask);
      if (step == 0) {
        for (int64_t j = 0; j < n; ++j) s[j] += m[0];
      } else {
        for (int64_t j = 0; j < n; ++j) s[j] += m[j];
      }
      break;
    }
    case Elem::F16: {
      const auto* m = static_cast<const uint16_t*>(mask);
      for (int64_t j = 0; j < n; ++j) s[j] += f16_to_f32(m[j * step]);
      break;
    }
    case Elem::BF16: {
      const auto* m = static_cast<const uint16_t*>(mask);
      for (int64_t j = 0; j < n; ++j) s[j] += bf16_to_f32(m[j * step]);
      break;
    }
    case Elem::I8:
      break;  // no int8 masks
  }
}

// s[j] += slope * (j + offset) for j < n (tile is a multiple of W).
inline void add_slope_row(float* s, float slope, int64_t offset, int64_t tile) {
  alignas(64) float lane[W];
  for (int c = 0; c < W; ++c) lane[c] = float(c);
  const V step = vset1(float(W));
  V pos = vadd(vload(lane), vset1(float(offset)));
  const V sl = vset1(slope);
  for (int64_t j = 0; j < tile; j += W) {
    vstore(s + j, vfma(sl, pos, vload(s + j)));
    pos = vadd(pos, step);
  }
}

// The online-softmax step over the rows of a tile, in three passes so that
// the per-row state is updated a vector of rows at a time:
//   score_row_max  per row: scales the products (when scale is not 1), keeps
//                  the first `visible` keys (the rest become -inf) and
//                  returns the row's largest score;
//   rescale_rows   per W rows: folds the tile maxima into the running maxima
//                  and gives each row the base its exponentials are taken
//                  against and the factor its accumulator and sum shrink by;
//   exp_row        per row: the exponentials against the base, and their sum.
inline float score_row_max(float* s, int64_t tile, int64_t visible, float scale) {
  const V ninf = vset1(-std::numeric_limits<float>::infinity());
  const V f = vset1(scale);
  V m = ninf;
  if (visible >= tile) {
    for (int64_t j = 0; j < tile; j += W) {
      const V x = scale == 1.0f ? vload(s + j) : vmul(vload(s + j), f);
      vstore(s + j, x);
      m = vmax(m, x);
    }
  } else {
    for (int64_t j = 0; j < tile; j += W) {
      V x = scale == 1.0f ? vload(s + j) : vmul(vload(s + j), f);
      x = vkeep_first(x, int(std::min<int64_t>(visible - j, W)), ninf);
      vstore(s + j, x);
      m = vmax(m, x);
    }
  }
  // A NaN score may or may not reach the maximum; either way its own
  // exponential is NaN and keeps the row NaN.
  return hmax(m);
}

// For rows [0, n): max[r] becomes the larger of itself and tile_max[r];
// base[r] is that maximum (0 while it is -inf); alpha[r] = exp(old max -
// base) multiplies the row's sum (here) and accumulator (by the caller).
// The arrays have room for n rounded up to W.
inline void rescale_rows(float* max, const float* tile_max, float* sum, float* base, float* alpha,
                         int64_t n) {
  const V ninf = vset1(-std::numeric_limits<float>::infinity());
  for (int64_t r = 0; r < n; r += W) {
    const V old = vload(max + r);
    const V t = vload(tile_max + r);
    // The old maximum wins a NaN tile maximum, and a NaN old maximum stays.
    const V m = vsel_lt(old, t, t, old);
    const V b = vsel_lt(ninf, m, m, vzero());
    const V a = vexp_nonpositive(vsub(old, b));
    vstore(max + r, m);
    vstore(base + r, b);
    vstore(alpha + r, a);
    vstore(sum + r, vmul(vload(sum + r), a));
  }
}

// s[j] = exp(s[j] - base) for the tile; returns their sum. With p16 the
// exponentials are also stored as bfloat16 and the sum is taken over the
// rounded values, which the value product will use.
inline float exp_row(float* s, int64_t tile, float base, uint16_t* p16) {
  const V b = vset1(base);
  V sum = vzero();
  if (p16 == nullptr) {
    for (int64_t j = 0; j < tile; j += W) {
      const V e = vexp_nonpositive(vsub(vload(s + j), b));
      vstore(s + j, e);
      sum = vadd(sum, e);
    }
  } else {
#if RYFA_BF16
    for (int64_t j = 0; j < tile; j += W) {
      const __m256i h = (__m256i)_mm512_cvtneps_pbh(vexp_nonpositive(vsub(vload(s + j), b)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(p16 + j), h);
      sum = vadd(sum, vload_bf16(p16 + j));
    }
#else
    for (int64_t j = 0; j < tile; j += W) {
      alignas(64) float e[W];
      vstore(e, vexp_nonpositive(vsub(vload(s + j), b)));
      for (int c = 0; c < W; ++c) {
        p16[j + c] = f32_to_bf16(e[c]);
        e[c] = bf16_to_f32(p16[j + c]);
      }
      sum = vadd(sum, vload(e));
    }
#endif
  }
  return hsum(sum);
}

// Multiplies a row by the score scale.
inline void scale_row(float* s, int64_t tile, float scale) {
  const V f = vset1(scale);
  for (int64_t j = 0; j < tile; j += W) vstore(s + j, vmul(vload(s + j), f));
}

}  // namespace quarn::ryx::ryfa::RYFA_ISA
