// The decoding attention body, compiled once per instruction set like the
// prefill body (see prefill_kernels.cpp for how the copies are built).
//
// A task holds the query rows of the heads that share one kv head (one row
// per head: one new token per sequence) and streams a range of that
// sequence's keys and values once for all of them, in tiles: scores of all
// rows against a tile of keys, the online-softmax step, the value product.
// It leaves the rows' softmax states and unnormalised outputs for the pass
// that merges split sequences and writes the output.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "decode.h"
#include "kernel_sets.h"
#include "ryx/cpu_level.h"
#include "ryx/half_bits.h"
#include "tile/kv_source.h"
#include "tile/scratch.h"
#include "tile/softmax_state.h"

#define RYFA_STR(x) #x
#define RYFA_XSTR(x) RYFA_STR(x)
#ifdef RYFA_TARGET
RYX_TARGET_BEGIN(RYFA_TARGET)
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tile/simd.h"
#include "tile/tile_ops.h"

namespace quarn::ryx::ryfa::RYFA_ISA {
namespace {

using detail::DecodeProblem;
using detail::DecodeSeq;
using detail::DecodeTask;
using detail::Partials;
using detail::Scratch;

enum Slot { kQuery, kOut, kStaging, kKeys, kValues, kScores, kProbs, kRowState, kZeros };

// Values [j0, j0 + n) of one head into vals [bk][dvp] (codes as floats), from
// a cache whose tiles of `tile` positions below len are stored transposed,
// [dim][tile], and whose last incomplete tile is stored by rows. Gathered
// by dims into staging [dvp][bk], then transposed.
inline void load_values_tiled(const KvSource& src, const KvRows& rows, int64_t len, int64_t tile,
                              int64_t j0, int64_t n, int64_t bk, int64_t dvp, float* staging,
                              float* vals) {
  const int64_t dim = src.dim;
  const int64_t esize = detail::elem_bytes(src.type);
  if (n < bk)
    for (int64_t d = 0; d < dim; ++d) std::fill(staging + d * bk + n, staging + (d + 1) * bk, 0.0f);
  std::fill(staging + dim * bk, staging + dvp * bk, 0.0f);
  for (int64_t j = j0; j < j0 + n;) {
    const int64_t t0 = j - j % tile;
    const int64_t end = std::min(j0 + n, t0 + tile);
    if (t0 + tile <= len) {
      const char* base = static_cast<const char*>(rows.row(t0));
      for (int64_t d = 0; d < dim; ++d)
        row_to_f32(base + (d * tile + j - t0) * esize, src.type, end - j,
                   staging + d * bk + (j - j0), end - j);
    } else {
      // vals stands in for one converted row: the transpose below fills it.
      for (int64_t jj = j; jj < end; ++jj) {
        row_to_f32(rows.row(jj), src.type, dim, vals, dim);
        for (int64_t d = 0; d < dim; ++d) staging[d * bk + (jj - j0)] = vals[d];
      }
    }
    j = end;
  }
  transpose(staging, dvp, bk, bk, vals, dvp);
}

// ---------------------------------------------------------------------------
// Asks for the rows of a tile a few lines at a time, between the products
// of the tile before it: asked for in one burst, most requests would wait
// for the memory system's queues. The rows are looked up when the tile is
// started, as byte ranges (a block's run of adjacent rows is one range), so
// that a step is a plain run of prefetches.
class TileAhead {
 public:
  static constexpr int64_t kMaxRows = 64;  // rows of a tile, at most
  static constexpr int kMaxSources = 2;
  static constexpr int64_t kMaxRanges = kMaxSources * kMaxRows;

  // At most kMaxSources sources and 2 * kMaxRows ranges are kept: a request
  // past either is dropped, which only leaves those rows unprefetched.
  void add(const KvRows& rows, int64_t row_bytes) {
    if (n_ == kMaxSources) return;
    src_[n_] = &rows;
    bytes_[n_] = row_bytes;
    ++n_;
  }
  // Rows [j0, j0 + count) of every source, spread over `steps` calls of step().
  void start(int64_t j0, int64_t count, int64_t steps) {
    ranges_ = 0;
    at_ = 0;
    int64_t lines = 0;
    for (int i = 0; i < n_; ++i) {
      const KvRows& rows = *src_[i];
      const int64_t step = rows.step();
      for (int64_t j = 0; j < count;) {
        const char* r = static_cast<const char*>(rows.row(j0 + j));
        const int64_t run = std::min(count - j, rows.run(j0 + j));
        if (step == bytes_[i])
          lines += add_range(r, run * bytes_[i]);
        else
          for (int64_t m = 0; m < run; ++m) lines += add_range(r + m * step, bytes_[i]);
        j += run;
      }
    }
    per_step_ = (lines + steps - 1) / std::max<int64_t>(steps, 1);
  }
  void step() { issue(per_step_); }
  void finish() { issue(std::numeric_limits<int64_t>::max()); }
  // Rows [j0, j0 + count) of every source at once: a task's first tile,
  // asked for before the task sets up its query so that the two overlap.
  void first_tile(int64_t j0, int64_t count) {
    start(j0, count, 1);
    finish();
  }

 private:
  struct Range {
    const char* line;  // the first line's address
    int64_t lines;
  };

  int64_t add_range(const char* begin, int64_t bytes) {
    if (ranges_ == kMaxRanges) return 0;
    const auto first = reinterpret_cast<uintptr_t>(begin) & ~uintptr_t(63);
    const auto end = reinterpret_cast<uintptr_t>(begin) + uintptr_t(bytes);
    const int64_t lines = int64_t((end - first + 63) / 64);
    range_[ranges_++] = Range{reinterpret_cast<const char*>(first), lines};
    return lines;
  }

  void issue(int64_t lines) {
    while (lines > 0 && at_ < ranges_) {
      Range& r = range_[at_];
      const int64_t n = std::min(lines, r.lines);
      for (int64_t i = 0; i < n; ++i) _mm_prefetch(r.line + i * 64, _MM_HINT_T1);
      r.line += n * 64;
      r.lines -= n;
      lines -= n;
      if (r.lines == 0) ++at_;
    }
  }

  const KvRows* src_[kMaxSources] = {};
  int64_t bytes_[kMaxSources] = {};
  int n_ = 0;
  Range range_[kMaxRanges];
  int64_t ranges_ = 0, at_ = 0, per_step_ = 0;
};

// ---------------------------------------------------------------------------
// The streaming body, for tasks of a few query heads over plain key and
// value rows (grouped-query attention): each key and value row is read once,
// straight from the cache, converted in registers and used by every head of
// the task. Scores are dot products taken a few keys at a time, each left as
// a vector of partial sums that W of them turn into one vector of scores;
// the value products add each value row into the heads' accumulators. The
// tiled body below transposes keys and stages values instead, which pays
// off only when many heads share each tile (latent attention).
//
// A tile's rows are looked up once, a block's run of rows at a time, into a
// table of addresses that the products read: looked up row by row in every
// product loop, the block-table arithmetic and the prefetch addresses cost
// as much as the int8 conversions.

inline constexpr int64_t kStreamRows = 8;  // query heads of a task, at most

template <Elem E>
inline V load_f32(const void* row, int64_t i) {
  if constexpr (E == Elem::F32)
    return vload(static_cast<const float*>(row) + i);
  else if constexpr (E == Elem::F16)
    return vload_f16(static_cast<const uint16_t*>(row) + i);
  else if constexpr (E == Elem::BF16)
    return vload_bf16(static_cast<const uint16_t*>(row) + i);
  else
    return vload_i8(static_cast<const int8_t*>(row) + i);
}

// out[0, n) = the addresses of rows [j0, j0 + n).
inline void row_addresses(const KvRows& rows, int64_t j0, int64_t n, const void** out) {
  const int64_t step = rows.step();
  for (int64_t j = 0; j < n;) {
    const char* r = static_cast<const char*>(rows.row(j0 + j));
    const int64_t run = std::min(n - j, rows.run(j0 + j));
    for (int64_t m = 0; m < run; ++m) out[j + m] = r + m * step;
    j += run;
  }
}

// Keys whose dot products with R rows are taken at a time: R KB accumulators.
template <int R>
inline constexpr int kScoreKeys = R <= 4 ? 4 : 2;

// s[r][0, n) = q[r] . key j for R rows q [R][d] (d a multiple of W) and the
// key rows at kr[0, n rounded up to W) (zero rows past n); part holds R W
// vectors. One step of `ahead` per kScoreKeys keys, so that the requests
// for the next tile go out a few at a time.
template <int R, Elem E>
void stream_scores(const float* q, int64_t d, const void* const* kr, int64_t n, float* part,
                   float* s, int64_t lds, TileAhead& ahead) {
  constexpr int KB = kScoreKeys<R>;
  static_assert(W % KB == 0);
  for (int64_t jb = 0; jb < n; jb += W) {
    for (int64_t jj = 0; jj < W; jj += KB) {
      const void* const* k_at = kr + jb + jj;
      V acc[R][KB];
      for (int r = 0; r < R; ++r)
        for (int b = 0; b < KB; ++b) acc[r][b] = vzero();
      for (int64_t c = 0; c < d; c += W) {
        V k[KB];
        for (int b = 0; b < KB; ++b) k[b] = load_f32<E>(k_at[b], c);
        for (int r = 0; r < R; ++r) {
          const V x = vload(q + r * d + c);
          for (int b = 0; b < KB; ++b) acc[r][b] = vfma(x, k[b], acc[r][b]);
        }
      }
      if constexpr (KB == 4) {
        // Four keys' vectors folded at once, into one vector of each row.
        for (int r = 0; r < R; ++r) vstore(part + (r * W + jj) / 4 * W, sum_lanes4(acc[r]));
      } else {
        for (int r = 0; r < R; ++r)
          for (int b = 0; b < KB; ++b) vstore(part + (r * W + jj + b) * W, acc[r][b]);
      }
      ahead.step();
    }
    for (int r = 0; r < R; ++r) {
      V c[W];
      if constexpr (KB == 4) {
        for (int i = 0; i < W / 4; ++i) c[i] = vload(part + (r * W / 4 + i) * W);
        vstore(s + r * lds + jb, sum_lanes_join(c));
      } else {
        for (int i = 0; i < W; ++i) c[i] = vload(part + (r * W + i) * W);
        vstore(s + r * lds + jb, sum_lanes(c));
      }
    }
  }
}

// Value rows between two steps of the prefetch.
inline constexpr int64_t kValueStep = 8;

// o[r][c0, c0 + G W) = o[r][...] alpha[r] + sum over j < n of p[r][j] value
// row vr[j].
template <int R, int G, Elem E>
void stream_values_group(const float* p, int64_t ldp, const void* const* vr, int64_t n,
                         int64_t c0, const float* alpha, float* o, int64_t ldo, TileAhead& ahead) {
  V acc[R][G];
  for (int r = 0; r < R; ++r) {
    const V a = vset1(alpha[r]);
    for (int g = 0; g < G; ++g) acc[r][g] = vmul(vload(o + r * ldo + c0 + g * W), a);
  }
  for (int64_t j = 0; j < n; ++j) {
    if (j % kValueStep == 0) ahead.step();
    V x[G];
    for (int g = 0; g < G; ++g) x[g] = load_f32<E>(vr[j], c0 + g * W);
    for (int r = 0; r < R; ++r) {
      const V pr = vset1(p[r * ldp + j]);
      for (int g = 0; g < G; ++g) acc[r][g] = vfma(pr, x[g], acc[r][g]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < G; ++g) vstore(o + r * ldo + c0 + g * W, acc[r][g]);
}

// Vectors of value columns the registers hold accumulators for, per row.
template <int R>
inline constexpr int kValueGroup = R <= 2 ? 8 : R <= 4 ? 4 : 2;

// Prefetch steps of the passes over n value rows for dv columns: groups of
// columns, then single vectors.
template <int R>
inline int64_t value_steps(int64_t n, int64_t dv) {
  constexpr int64_t G = kValueGroup<R>;
  return (dv / (G * W) + dv % (G * W) / W) * ((n + kValueStep - 1) / kValueStep);
}

// Every column of o [R][dv] (dv a multiple of W), in groups of as many
// vectors as the registers hold accumulators for; one step of `ahead` per
// kValueStep rows of each pass.
template <int R, Elem E>
void stream_values(const float* p, int64_t ldp, const void* const* vr, int64_t n, int64_t dv,
                   const float* alpha, float* o, TileAhead& ahead) {
  constexpr int G = kValueGroup<R>;
  int64_t c0 = 0;
  for (; c0 + G * W <= dv; c0 += G * W) {
    stream_values_group<R, G, E>(p, ldp, vr, n, c0, alpha, o, dv, ahead);
  }
  for (; c0 < dv; c0 += W) {
    stream_values_group<R, 1, E>(p, ldp, vr, n, c0, alpha, o, dv, ahead);
  }
}

// The task's kv heads one after another within each tile of keys: over a
// paged cache, the rows of one block for all its kv heads lie together, so
// a task over every kv head reads each block as one run where a task per kv
// head would read small pieces of it far apart. While a kv head's tile is
// computed, its next tile is asked for.
template <int R, Elem E>
int stream_task(const DecodeProblem& p, const DecodeSeq& s, const DecodeTask& t,
                const Partials& out) {
  constexpr int64_t BK = 64;  // keys of one softmax step
  const int64_t d = p.k[0].dim, vdim = p.v.dim;
  const int64_t nkv = t.kv_end - t.kv_head;
  const int64_t rp = round_up(R, W);
  Scratch& sc = Scratch::of_this_thread();
  auto* q_all = static_cast<float*>(sc.get(kQuery, size_t(nkv * R * d) * 4));
  auto* o_all = static_cast<float*>(sc.get(kOut, size_t(nkv * R * vdim) * 4));
  auto* part = static_cast<float*>(sc.get(kStaging, size_t(R * W * W) * 4));
  auto* scores = static_cast<float*>(sc.get(kScores, size_t(R * BK) * 4));
  auto* state = static_cast<float*>(sc.get(kRowState, size_t(nkv * 5 * rp) * 4));
  void* zeros = sc.get(kZeros, size_t(d) * 4);
  if (!q_all || !o_all || !part || !scores || !state || !zeros) return 1;
  std::memset(zeros, 0, size_t(d) * 4);

  // The score scale and the int8 key scales go into the query rows.
  const float tensor_k = p.k_quant == Quant::PerTensor ? p.k_scale[0] / 127.0f : 1.0f;
  const detail::QueryPart& qp = p.q[0];
  for (int64_t i = 0; i < nkv; ++i) {
    const int64_t kv = t.kv_head + i;
    const float* channel_k = p.k_quant == Quant::PerChannel ? p.k_scale + kv * d : nullptr;
    for (int r = 0; r < R; ++r) {
      const int64_t h = t.head_begin + i * R + r;
      const char* src = static_cast<const char*>(qp.base) + (s.index * qp.token_stride +
                                                             h * qp.head_stride) *
                                                                detail::elem_bytes(qp.type);
      float* row = q_all + (i * R + r) * d;
      row_to_f32(src, qp.type, d, row, d);
      for (int64_t c = 0; c < d; ++c) {
        float x = row[c];
        if (channel_k != nullptr)
          x = x / channel_k[c];
        else if (tensor_k != 1.0f)
          x *= tensor_k;
        row[c] = x * p.scale;
      }
    }
  }
  for (int64_t i = 0; i < nkv; ++i) {
    float* st = state + i * 5 * rp;
    std::fill_n(st, rp, -std::numeric_limits<float>::infinity());           // row maxima
    std::fill_n(st + rp, rp, 0.0f);                                          // row sums
    std::fill_n(st + 2 * rp, rp, -std::numeric_limits<float>::infinity());  // tile maxima
  }
  std::memset(o_all, 0, size_t(nkv * R * vdim) * 4);

  const int64_t k_bytes = d * detail::elem_bytes(E), v_bytes = vdim * detail::elem_bytes(E);
  // The first tile of every kv head, before the loops below ask for those
  // further on.
  for (int64_t i = 0; i < nkv; ++i) {
    const KvRows krows(p.k[0], s.index, 0, t.kv_head + i);
    const KvRows vrows(p.v, s.index, 0, t.kv_head + i);
    const int64_t n = std::min(BK, t.key_end - t.key_begin);
    prefetch_rows(krows, t.key_begin, n, k_bytes);
    prefetch_rows(vrows, t.key_begin, n, v_bytes);
  }
  const void* kr[BK];
  const void* vr[BK];
  for (int64_t j0 = t.key_begin; j0 < t.key_end; j0 += BK) {
    const int64_t nk = std::min<int64_t>(BK, t.key_end - j0);
    const int64_t steps = round_up(nk, W) / kScoreKeys<R> + value_steps<R>(nk, vdim);
    for (int64_t i = 0; i < nkv; ++i) {
      const KvRows krows(p.k[0], s.index, 0, t.kv_head + i);
      const KvRows vrows(p.v, s.index, 0, t.kv_head + i);
      row_addresses(krows, j0, nk, kr);
      std::fill(kr + nk, kr + round_up(nk, W), zeros);
      row_addresses(vrows, j0, nk, vr);
      TileAhead ahead;
      ahead.add(krows, k_bytes);
      ahead.add(vrows, v_bytes);
      ahead.start(j0 + BK, std::clamp<int64_t>(t.key_end - j0 - BK, 0, BK), steps);
      const float* q = q_all + i * R * d;
      float* o = o_all + i * R * vdim;
      float* row_max = state + i * 5 * rp;
      float* row_sum = row_max + rp;
      float* tile_max = row_sum + rp;
      float* base = tile_max + rp;
      float* alpha = base + rp;
      const int64_t h0 = t.head_begin + i * R;
      stream_scores<R, E>(q, d, kr, nk, part, scores, BK, ahead);
      for (int r = 0; r < R; ++r) {
        float* row = scores + r * BK;
        if (p.slopes != nullptr) add_slope_row(row, p.slopes[h0 + r], j0 - s.len + 1, BK);
        tile_max[r] = score_row_max(row, BK, nk, 1.0f);
      }
      rescale_rows(row_max, tile_max, row_sum, base, alpha, R);
      for (int r = 0; r < R; ++r) row_sum[r] += exp_row(scores + r * BK, BK, base[r], nullptr);
      stream_values<R, E>(scores, BK, vr, nk, vdim, alpha, o, ahead);
      ahead.finish();
    }
  }

  for (int64_t i = 0; i < nkv; ++i)
    for (int r = 0; r < R; ++r) {
      const int64_t e = t.entry + i * R + r;
      out.max[e] = state[i * 5 * rp + r];
      out.sum[e] = state[i * 5 * rp + rp + r];
      std::memcpy(out.acc + e * out.ld, o_all + (i * R + r) * vdim, size_t(vdim) * 4);
    }
  return 0;
}

// Whether the streaming body runs tasks of `rows` query heads per kv head.
bool stream_fits(const DecodeProblem& p, int64_t rows) {
  return p.parts == 1 && p.v_tile == 0 && rows <= kStreamRows && p.k[0].dim % W == 0 &&
         p.v.dim % W == 0 && p.k[0].type == p.v.type;
}

// Whether the streaming body runs the task, and it if so (st its status).
bool try_stream_task(const DecodeProblem& p, const DecodeSeq& s, const DecodeTask& t,
                     const Partials& out, int& st) {
  const int64_t rows = (t.head_end - t.head_begin) / (t.kv_end - t.kv_head);
  if (!stream_fits(p, rows)) return false;
  auto by_rows = [&]<Elem E>() {
    switch (rows) {
      case 1: return stream_task<1, E>(p, s, t, out);
      case 2: return stream_task<2, E>(p, s, t, out);
      case 3: return stream_task<3, E>(p, s, t, out);
      case 4: return stream_task<4, E>(p, s, t, out);
      case 5: return stream_task<5, E>(p, s, t, out);
      case 6: return stream_task<6, E>(p, s, t, out);
      case 7: return stream_task<7, E>(p, s, t, out);
      default: return stream_task<8, E>(p, s, t, out);
    }
  };
  switch (p.k[0].type) {
    case Elem::F32: st = by_rows.template operator()<Elem::F32>(); break;
    case Elem::F16: st = by_rows.template operator()<Elem::F16>(); break;
    case Elem::BF16: st = by_rows.template operator()<Elem::BF16>(); break;
    case Elem::I8: st = by_rows.template operator()<Elem::I8>(); break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The tiled body.

// The start of a lane body's task: per-lane slopes (zero without them), empty
// running maxima and sums, and zero output columns.
inline void reset_lane_state(const DecodeProblem& p, const DecodeTask& t, int64_t rows,
                             int64_t vdim, int64_t ld, float* slope, float* row_max,
                             float* row_sum, float* ot) {
  std::fill_n(slope, ld, 0.0f);
  if (p.slopes != nullptr) std::copy_n(p.slopes + t.head_begin, rows, slope);
  std::fill_n(row_max, ld, -std::numeric_limits<float>::infinity());
  std::fill_n(row_sum, ld, 0.0f);
  std::fill_n(ot, vdim * ld, 0.0f);
}

// dst [cols][ld_dst] = the transpose of src [rows][ld_src] for 32-bit
// elements: whole W x W blocks in registers, the rest one by one.
inline void transpose_lanes(const float* src, int64_t ld_src, int64_t rows, int64_t cols,
                            float* dst, int64_t ld_dst) {
  const int64_t whole_rows = rows / W * W, whole_cols = cols / W * W;
  for (int64_t r0 = 0; r0 < whole_rows; r0 += W)
    for (int64_t c0 = 0; c0 < whole_cols; c0 += W) {
      const float* b = src + r0 * ld_src + c0;
      transpose_block([&](int i) { return vload(b + i * ld_src); }, dst + c0 * ld_dst + r0, ld_dst);
    }
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = r < whole_rows ? whole_cols : 0; c < cols; ++c)
      dst[c * ld_dst + r] = src[r * ld_src + c];
}

// A latent task's partial softmax states: each row's maximum, sum and
// accumulator, the accumulator read out of the tile that holds the heads in
// its lanes (column c of row r at ot[c * ld + r]). Read lane by lane, the
// rows took a store per value, each waiting for its line of the partial
// states: whole blocks of W heads go through registers.
inline void store_lane_partials(const Partials& out, int64_t entry, int64_t rows, int64_t vdim,
                                const float* row_max, const float* row_sum, const float* ot,
                                int64_t ld) {
  for (int64_t r = 0; r < rows; ++r) {
    out.max[entry + r] = row_max[r];
    out.sum[entry + r] = row_sum[r];
  }
  transpose_lanes(ot, ld, vdim, rows, out.acc + entry * out.ld, out.ld);
}

#if !RYFA_BF16

// ---------------------------------------------------------------------------
// The latent body, for tasks whose values are the keys' first part (latent
// attention: every head reads the same cache rows): the heads lie in the
// vector lanes, so that each element of a key or value row, once converted,
// is broadcast against W heads' query or probability values; no key or
// value tile is transposed. Float products.

// s[b][h W, ...) = sum over d of qt[d][h W, ...] k[b][d], HB vectors of heads
// and KB keys (rows of kf, ldk apart).
template <int HB, int KB>
inline void lanes_scores(const float* qt, int64_t ldq, const float* kf, int64_t ldk,
                         int64_t depth, float* s, int64_t lds) {
  V acc[HB][KB];
  for (int h = 0; h < HB; ++h)
    for (int b = 0; b < KB; ++b) acc[h][b] = vzero();
  for (int64_t d = 0; d < depth; ++d) {
    V q[HB];
    for (int h = 0; h < HB; ++h) q[h] = vload(qt + d * ldq + h * W);
    for (int b = 0; b < KB; ++b) {
      const V k = vset1(kf[b * ldk + d]);
      for (int h = 0; h < HB; ++h) acc[h][b] = vfma(q[h], k, acc[h][b]);
    }
  }
  for (int h = 0; h < HB; ++h)
    for (int b = 0; b < KB; ++b) vstore(s + b * lds + h * W, acc[h][b]);
}

// ot[c][...] = ot[c][...] alpha + sum over j < n of p[j][...] v[j][c] for one
// vector of heads and CB columns from c0.
template <int CB>
inline void lanes_values(const float* p, int64_t ldp, const float* vf, int64_t ldv, int64_t n,
                         V alpha, float* ot, int64_t ldo, int64_t c0) {
  V acc[CB];
  for (int c = 0; c < CB; ++c) acc[c] = vmul(vload(ot + (c0 + c) * ldo), alpha);
  for (int64_t j = 0; j < n; ++j) {
    const V pj = vload(p + j * ldp);
    for (int c = 0; c < CB; ++c) acc[c] = vfma(pj, vset1(vf[j * ldv + c0 + c]), acc[c]);
  }
  for (int c = 0; c < CB; ++c) vstore(ot + (c0 + c) * ldo, acc[c]);
}

// With every head of a task in one vector, the products above read a tile
// of key rows converted whole into floats (64 rows of a latent 512 plus
// rotary 64: 147 KB), which went out of the first-level cache and back: its
// conversion, a pass of its own, took an eighth of the task. The two below
// take the same products in the same order from pieces converted next to
// their use. The scores take KB keys x kCut dims at a time; the next piece
// is converted among the current one's products, a key row every kCut / KB
// dims (all at once, its loads held up the products behind them), and the
// one after it is asked into the first-level cache. The values come straight
// from the value rows, a vector of columns against every head at a time
// (the accumulators then hold a row per head, not a column).
inline constexpr int64_t kCut = 64;  // dims of a converted piece of keys
inline constexpr int64_t kValueRun = 16;  // value rows between two steps of the prefetch

// Whether the one-vector products run the task: one vector of heads, every
// part and the values whole vectors of the same type.
bool one_vector_fits(const DecodeProblem& p, int64_t head_vectors) {
  if (head_vectors != 1 || p.v.dim % W != 0) return false;
  for (int i = 0; i < p.parts; ++i)
    if (p.k[i].type != p.k[0].type || p.k[i].dim % W != 0) return false;
  return p.k[0].type == Elem::F32 || p.k[0].type == Elem::F16 || p.k[0].type == Elem::BF16;
}

// piece [KB][kCut] = dims [d0, d0 + nd) of the KB key rows at kr.
template <Elem E, int KB>
inline void convert_piece(const void* const* kr, int64_t d0, int64_t nd, float* piece) {
  for (int k = 0; k < KB; ++k)
    for (int64_t d = 0; d < nd; d += W) vstore(piece + k * kCut + d, load_f32<E>(kr[k], d0 + d));
}

// s[b][lanes] = sum over d of qt[d][lanes] k_b[d] for the nb keys whose
// rows of part i are kr[i][0, nb) (nb a multiple of KB), the parts one after
// another in qt's depth. The pieces of all blocks of KB keys run as one
// stream, so that a block's first piece is converted among the products of
// the block before it like every other piece.
template <Elem E, int KB>
void one_vector_scores(const float* qt, int parts, const int64_t* dims,
                       const void* const* const* kr, int64_t nb, float* pieces, float* s) {
  constexpr int64_t kBytes = E == Elem::F32 ? 4 : 2;  // of an element
  // A piece: dims [d0, d0 + kCut) of part i of the block of keys from b.
  struct At {
    int64_t b;
    int i;
    int64_t d0;
  };
  const auto next = [&](At a) {
    a.d0 += kCut;
    if (a.d0 >= dims[a.i]) {
      a.d0 = 0;
      if (++a.i == parts) a.i = 0, a.b += KB;
    }
    return a;
  };
  const auto width = [&](const At& a) { return std::min(kCut, dims[a.i] - a.d0); };
  At at{0, 0, 0};
  convert_piece<E, KB>(kr[0], 0, width(at), pieces);
  V acc[KB];
  for (int k = 0; k < KB; ++k) acc[k] = vzero();
  const float* q = qt;
  for (int c = 0; at.b < nb; ++c) {
    const float* piece = pieces + (c & 1) * KB * kCut;
    const At nx = next(at);
    const int64_t nd = width(at);
    const bool more = nx.b < nb;
    // The next piece's key rows one at a time between the products of a
    // whole piece, else all at once before them.
    constexpr int64_t kSpread = kCut / KB;  // dims of products per key row converted
    static_assert(kCut % KB == 0);
    const bool spread = more && nd == kCut;
    float* next_piece = pieces + ((c + 1) & 1) * KB * kCut;
    const int64_t next_nd = more ? width(nx) : 0;
    if (more) {
      if (!spread) convert_piece<E, KB>(kr[nx.i] + nx.b, nx.d0, next_nd, next_piece);
      // The piece after it, into the first-level cache.
      const At pf = next(nx);
      if (pf.b < nb) {
        const int64_t bytes = width(pf) * kBytes;
        for (int k = 0; k < KB; ++k) {
          const char* r = static_cast<const char*>(kr[pf.i][pf.b + k]) + pf.d0 * kBytes;
          for (int64_t o = 0; o < bytes; o += 64) _mm_prefetch(r + o, _MM_HINT_T0);
        }
      }
    }
    if (spread) {
      const void* const* rows = kr[nx.i] + nx.b;
      for (int64_t d = 0; d < kCut; d += kSpread) {
        const int64_t k = d / kSpread;
        for (int64_t e = 0; e < next_nd; e += W)
          vstore(next_piece + k * kCut + e, load_f32<E>(rows[k], nx.d0 + e));
        for (int64_t dd = d; dd < d + kSpread; ++dd) {
          const V qd = vload(q + dd * W);
          for (int kk = 0; kk < KB; ++kk)
            acc[kk] = vfma(qd, vset1(piece[kk * kCut + dd]), acc[kk]);
        }
      }
    } else {
      for (int64_t d = 0; d < nd; ++d) {
        const V qd = vload(q + d * W);
        for (int k = 0; k < KB; ++k) acc[k] = vfma(qd, vset1(piece[k * kCut + d]), acc[k]);
      }
    }
    q += nd * W;
    if (nx.b != at.b) {  // the block's last piece
      for (int k = 0; k < KB; ++k) {
        vstore(s + (at.b + k) * W, acc[k]);
        acc[k] = vzero();
      }
      q = qt;
    }
    at = nx;
  }
}

// ot[h][c] = ot[h][c] alpha[h] + sum over j < n of p[j][h] v_j[c] for every
// head h of the vector (ot rows vdim apart, vdim a multiple of W) and the
// value rows at vr; one step of `ahead` per kValueRun rows.
template <Elem E>
void one_vector_values(const float* p, const void* const* vr, int64_t n, V alpha, float* ot,
                       int64_t vdim, TileAhead& ahead) {
  alignas(64) float a[W];
  vstore(a, alpha);
  for (int64_t c0 = 0; c0 < vdim; c0 += W) {
    V acc[W];
    for (int h = 0; h < W; ++h) acc[h] = vmul(vload(ot + h * vdim + c0), vset1(a[h]));
    // The rows' next line, while this line's two vectors of columns (one for
    // a float row) are taken.
    constexpr int64_t kLine = 64 / (E == Elem::F32 ? 4 : 2);  // elements of a line
    const bool fetch = c0 % kLine == 0 && c0 + kLine < vdim;
    const auto rows = [&]<bool Fetch>(int64_t j0, int64_t j1) {
      for (int64_t j = j0; j < j1; ++j) {
        const V v = load_f32<E>(vr[j], c0);
        if constexpr (Fetch)
          _mm_prefetch(static_cast<const char*>(vr[j]) + (c0 + kLine) * 64 / kLine, _MM_HINT_T0);
        for (int h = 0; h < W; ++h) acc[h] = vfma(vset1(p[j * W + h]), v, acc[h]);
      }
    };
    // Runs of kValueRun rows with a step of the prefetch after each whole
    // one, so that the row loop itself tests nothing.
    for (int64_t j0 = 0; j0 < n; j0 += kValueRun) {
      const int64_t j1 = std::min(n, j0 + kValueRun);
      if (fetch)
        rows.template operator()<true>(j0, j1);
      else
        rows.template operator()<false>(j0, j1);
      if (j1 - j0 == kValueRun) ahead.step();
    }
    for (int h = 0; h < W; ++h) vstore(ot + h * vdim + c0, acc[h]);
  }
}

int lanes_task(const DecodeProblem& p, const DecodeSeq& s, const DecodeTask& t,
               const Partials& out) {
  constexpr int64_t BK = 64;  // keys of a tile
  constexpr int KB = 8, CB = 16;
  // Keys at a time for a single vector of heads: as many accumulators as
  // the registers hold beside the query vector.
  constexpr int KB1 = W == 16 ? 16 : KB;
  const int64_t rows = t.head_end - t.head_begin;
  const int64_t hv = (rows + W - 1) / W, ld = hv * W;  // head vectors, lanes
  int64_t off[2] = {0, 0};
  int64_t depth = 0;
  for (int i = 0; i < p.parts; ++i) off[i] = depth, depth += p.k[i].dim;
  const int64_t vdim = p.v.dim;

  Scratch& sc = Scratch::of_this_thread();
  auto* qt = static_cast<float*>(sc.get(kQuery, size_t(depth * ld) * 4));
  auto* ot = static_cast<float*>(sc.get(kOut, size_t(vdim * ld) * 4));
  auto* kf = static_cast<float*>(sc.get(kKeys, size_t(std::max(BK, ld) * depth) * 4));
  auto* sp = static_cast<float*>(sc.get(kScores, size_t(BK * ld) * 4));
  auto* state = static_cast<float*>(sc.get(kRowState, size_t(3 * ld) * 4));
  if (!qt || !ot || !kf || !sp || !state) return 1;
  float* row_max = state;
  float* row_sum = state + ld;

  const KvRows krows[2] = {KvRows(p.k[0], s.index, 0, t.kv_head),
                           KvRows(p.k[p.parts - 1], s.index, 0, t.kv_head)};
  TileAhead ahead;
  for (int i = 0; i < p.parts; ++i)
    ahead.add(krows[i], p.k[i].dim * detail::elem_bytes(p.k[i].type));
  ahead.first_tile(t.key_begin, std::min(BK, t.key_end - t.key_begin));

  // The query transposed, [depth][lanes], the score scale in it; lanes past
  // the task's heads are zero. The rows are converted into kf, not yet in
  // use, [lanes][depth], and transposed by blocks: stored lane by lane, each
  // value took a store of its own.
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t h = t.head_begin + r;
    float* row = kf + r * depth;
    for (int i = 0; i < p.parts; ++i) {
      const detail::QueryPart& qp = p.q[i];
      const char* src = static_cast<const char*>(qp.base) +
                        (s.index * qp.token_stride + h * qp.head_stride) *
                            detail::elem_bytes(qp.type);
      row_to_f32(src, qp.type, qp.dim, row + off[i], qp.dim);
    }
    for (int64_t d = 0; d < depth; ++d) row[d] *= p.scale;
  }
  std::fill(kf + rows * depth, kf + ld * depth, 0.0f);
  transpose_lanes(kf, depth, ld, depth, qt, ld);
  float* slope = state + 2 * ld;  // per lane
  reset_lane_state(p, t, rows, vdim, ld, slope, row_max, row_sum, ot);

  const bool one_vector = one_vector_fits(p, hv);
  const int64_t steps = one_vector ? vdim / W * (BK / kValueRun) : hv * ((vdim + CB - 1) / CB);
  const V ninf = vset1(-std::numeric_limits<float>::infinity());
  const Elem kt = p.k[0].type;
  const int64_t dims[2] = {p.k[0].dim, p.k[p.parts - 1].dim};
  const void* rows_at[2][BK];
  const void* const* parts_at[2] = {rows_at[0], rows_at[1]};
  alignas(64) float pieces[2 * KB1 * kCut];
  for (int64_t j0 = t.key_begin; j0 < t.key_end; j0 += BK) {
    const int64_t nk = std::min<int64_t>(BK, t.key_end - j0);
    const int64_t nb = round_up(nk, KB1);
    if (one_vector) {
      // Keys past nk repeat the last one: their scores are not read.
      for (int i = 0; i < p.parts; ++i) {
        row_addresses(krows[i], j0, nk, rows_at[i]);
        std::fill(rows_at[i] + nk, rows_at[i] + nb, rows_at[i][nk - 1]);
      }
      ahead.start(j0 + BK, std::clamp<int64_t>(t.key_end - j0 - BK, 0, BK), steps);
      if (kt == Elem::F16)
        one_vector_scores<Elem::F16, KB1>(qt, p.parts, dims, parts_at, nb, pieces, sp);
      else if (kt == Elem::BF16)
        one_vector_scores<Elem::BF16, KB1>(qt, p.parts, dims, parts_at, nb, pieces, sp);
      else
        one_vector_scores<Elem::F32, KB1>(qt, p.parts, dims, parts_at, nb, pieces, sp);
    } else {
      for (int64_t j = 0; j < nk; ++j)
        for (int i = 0; i < p.parts; ++i)
          row_to_f32(krows[i].row(j0 + j), p.k[i].type, p.k[i].dim, kf + j * depth + off[i],
                     p.k[i].dim);
      std::fill(kf + nk * depth, kf + nb * depth, 0.0f);
      ahead.start(j0 + BK, std::clamp<int64_t>(t.key_end - j0 - BK, 0, BK), steps);
    }

    int64_t h0 = 0;
    for (; !one_vector && h0 + 2 <= hv; h0 += 2)
      for (int64_t b = 0; b < nb; b += KB)
        lanes_scores<2, KB>(qt + h0 * W, ld, kf + b * depth, depth, depth, sp + b * ld + h0 * W,
                            ld);
    for (; !one_vector && h0 < hv; ++h0)
      for (int64_t b = 0; b < nb; b += KB1)
        lanes_scores<1, KB1>(qt + h0 * W, ld, kf + b * depth, depth, depth, sp + b * ld + h0 * W,
                            ld);

    for (int64_t h = 0; h < hv; ++h) {
      float* col = sp + h * W;
      V m = ninf;
      for (int64_t j = 0; j < nk; ++j) {
        if (p.slopes != nullptr) {
          const V sl = vload(slope + h * W);
          vstore(col + j * ld, vfma(sl, vset1(float(j0 + j - s.len + 1)), vload(col + j * ld)));
        }
        m = vmax(m, vload(col + j * ld));
      }
      // As rescale_rows: the old maximum wins a NaN tile maximum.
      const V old = vload(row_max + h * W);
      const V mx = vsel_lt(old, m, m, old);
      const V base = vsel_lt(ninf, mx, mx, vzero());
      const V alpha = vexp_nonpositive(vsub(old, base));
      V sum = vmul(vload(row_sum + h * W), alpha);
      for (int64_t j = 0; j < nk; ++j) {
        const V e = vexp_nonpositive(vsub(vload(col + j * ld), base));
        vstore(col + j * ld, e);
        sum = vadd(sum, e);
      }
      vstore(row_max + h * W, mx);
      vstore(row_sum + h * W, sum);
      if (one_vector) {
        if (kt == Elem::F16)
          one_vector_values<Elem::F16>(col, rows_at[0], nk, alpha, ot, vdim, ahead);
        else if (kt == Elem::BF16)
          one_vector_values<Elem::BF16>(col, rows_at[0], nk, alpha, ot, vdim, ahead);
        else
          one_vector_values<Elem::F32>(col, rows_at[0], nk, alpha, ot, vdim, ahead);
        continue;
      }
      int64_t c0 = 0;
      for (; c0 + CB <= vdim; c0 += CB) {
        lanes_values<CB>(col, ld, kf, depth, nk, alpha, ot + h * W, ld, c0);
        ahead.step();
      }
      for (; c0 < vdim; ++c0) lanes_values<1>(col, ld, kf, depth, nk, alpha, ot + h * W, ld, c0);
    }
    ahead.finish();
  }

  if (one_vector) {
    for (int64_t r = 0; r < rows; ++r) {
      out.max[t.entry + r] = row_max[r];
      out.sum[t.entry + r] = row_sum[r];
      std::copy_n(ot + r * vdim, vdim, out.acc + (t.entry + r) * out.ld);
    }
    return 0;
  }
  store_lane_partials(out, t.entry, rows, vdim, row_max, row_sum, ot, ld);
  return 0;
}

#endif  // the bfloat16 copies take latent attention in bfloat16 dot products

// Whether the task's values are the rows of its keys' first part.
bool values_are_keys(const DecodeProblem& p) {
  return p.v.base == p.k[0].base && p.v.type == p.k[0].type && p.v.dim == p.k[0].dim &&
         p.v.stride == p.k[0].stride && p.v.block_table == p.k[0].block_table &&
         p.v_tile == 0 && p.k_quant == Quant::None;
}

#if RYFA_BF16

// ---------------------------------------------------------------------------
// The latent body in bfloat16 dot products: as the float latent body, the
// heads lie in the vector lanes. A lane of a query vector holds one head's
// pair of adjacent dims, and each key's pair of the same dims, broadcast
// straight from the cached row, meets W heads in one dot-product step; no
// key tile is transposed or converted. The value products take pairs of
// adjacent keys: each head's two probabilities (rounded to bfloat16) in its
// lane against the two keys' value element, broadcast from a staged copy of
// one block of the tile's value columns that interleaves the rows of key
// pairs, used by every vector of heads before the next block is staged.

inline __m512bh bcast_pair(const uint16_t* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return (__m512bh)_mm512_set1_epi32(int(x));
}

// s[b][h W, ...) = sum over pairs d of qp[d][h W, ...] . key b's pair d, for
// HB vectors of heads and KB keys; kr[b][i] is key b's row of part i.
template <int HB, int KB>
inline void pair_scores(const uint32_t* qp, int64_t ld, const uint16_t* const (*kr)[2],
                        const int64_t* pairs, int parts, float* s, int64_t lds) {
  __m512 acc[HB][KB];
  for (int h = 0; h < HB; ++h)
    for (int b = 0; b < KB; ++b) acc[h][b] = _mm512_setzero_ps();
  const uint32_t* qd = qp;
  for (int i = 0; i < parts; ++i)
    for (int64_t d = 0; d < pairs[i]; ++d, qd += ld) {
      __m512bh q[HB];
      for (int h = 0; h < HB; ++h) q[h] = (__m512bh)_mm512_loadu_si512(qd + h * W);
      for (int b = 0; b < KB; ++b) {
        const __m512bh k = bcast_pair(kr[b][i] + 2 * d);
        for (int h = 0; h < HB; ++h) acc[h][b] = _mm512_dpbf16_ps(acc[h][b], q[h], k);
      }
    }
  for (int h = 0; h < HB; ++h)
    for (int b = 0; b < KB; ++b) _mm512_storeu_ps(s + b * lds + h * W, acc[h][b]);
}

// ot[c][...] = ot[c][...] alpha + sum over key pairs j < n of pp[j][...] .
// vp[j][c], for one vector of heads and CB columns (vp [n][CB]).
template <int CB>
inline void pair_values(const uint32_t* pp, int64_t ldp, const uint32_t* vp, int64_t n,
                        __m512 alpha, float* ot, int64_t ldo) {
  __m512 acc[CB];
  for (int c = 0; c < CB; ++c) acc[c] = _mm512_mul_ps(_mm512_loadu_ps(ot + c * ldo), alpha);
  for (int64_t j = 0; j < n; ++j) {
    const __m512bh pj = (__m512bh)_mm512_loadu_si512(pp + j * ldp);
    const uint32_t* row = vp + j * CB;
    for (int c = 0; c < CB; ++c)
      acc[c] = _mm512_dpbf16_ps(acc[c], pj, (__m512bh)_mm512_set1_epi32(int(row[c])));
  }
  for (int c = 0; c < CB; ++c) _mm512_storeu_ps(ot + c * ldo, acc[c]);
}

// out[c] = a[c] | b[c] << 16 for c < n: the value elements of two keys as
// one pair. Two whole vectors of each row at a time make 32 pairs in two
// word permutations.
inline void interleave_rows(const uint16_t* a, const uint16_t* b, int64_t n, uint32_t* out) {
  alignas(64) static constexpr uint16_t kLow[32] = {
      0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
      8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47};
  alignas(64) static constexpr uint16_t kHigh[32] = {
      16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54, 23, 55,
      24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62, 31, 63};
  const __m512i low = _mm512_load_si512(kLow), high = _mm512_load_si512(kHigh);
  int64_t c = 0;
  for (; c + 2 * W <= n; c += 2 * W) {
    const __m512i x = _mm512_loadu_si512(a + c), y = _mm512_loadu_si512(b + c);
    _mm512_storeu_si512(out + c, _mm512_permutex2var_epi16(x, low, y));
    _mm512_storeu_si512(out + c + W, _mm512_permutex2var_epi16(x, high, y));
  }
  for (; c + W <= n; c += W) {
    const __m512i x =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + c)));
    const __m512i y =
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c)));
    _mm512_storeu_si512(out + c, _mm512_or_si512(x, _mm512_slli_epi32(y, 16)));
  }
  for (; c < n; ++c) out[c] = uint32_t(a[c]) | (uint32_t(b[c]) << 16);
}

int pair_lanes_task(const DecodeProblem& p, const DecodeSeq& s, const DecodeTask& t,
                    const Partials& out) {
  constexpr int64_t BK = 64;  // keys of a tile
  constexpr int CB = 16;
  const int64_t rows = t.head_end - t.head_begin;
  const int64_t hv = (rows + W - 1) / W, ld = hv * W;  // head vectors, lanes
  int64_t pairs[2] = {0, 0}, depth = 0;
  for (int i = 0; i < p.parts; ++i) pairs[i] = p.k[i].dim / 2, depth += p.k[i].dim;
  const int64_t vdim = p.v.dim;

  Scratch& sc = Scratch::of_this_thread();
  auto* qp = static_cast<uint32_t*>(sc.get(kQuery, size_t(depth / 2 * ld) * 4));
  auto* ot = static_cast<float*>(sc.get(kOut, size_t(vdim * ld) * 4));
  auto* vp = static_cast<uint32_t*>(sc.get(kValues, size_t(BK / 2 * CB) * 4));
  auto* sp = static_cast<float*>(sc.get(kScores, size_t(BK * ld) * 4));
  auto* pp = static_cast<uint32_t*>(sc.get(kProbs, size_t(BK / 2 * ld) * 4));
  auto* state = static_cast<float*>(sc.get(kRowState, size_t(4 * ld) * 4));
  auto* zeros = static_cast<uint16_t*>(sc.get(kZeros, size_t(depth) * 2));
  if (!qp || !ot || !vp || !sp || !pp || !state || !zeros) return 1;
  std::memset(zeros, 0, size_t(depth) * 2);
  float* row_max = state;
  float* row_sum = state + ld;
  float* slope = state + 2 * ld;  // per lane
  float* alpha = state + 3 * ld;  // per lane, of the current tile

  const KvRows krows[2] = {KvRows(p.k[0], s.index, 0, t.kv_head),
                           KvRows(p.k[p.parts - 1], s.index, 0, t.kv_head)};
  TileAhead ahead;
  for (int i = 0; i < p.parts; ++i) ahead.add(krows[i], p.k[i].dim * 2);
  ahead.first_tile(t.key_begin, std::min(BK, t.key_end - t.key_begin));

  // The query by pairs of dims, [depth / 2][lanes]; lanes past the task's
  // heads are zero. A row's pairs are its 32-bit words: the rows [lanes][depth
  // / 2] are gathered, then transposed.
  auto* rows_by_pairs = static_cast<uint32_t*>(sc.get(kStaging, size_t(depth / 2 * ld) * 4));
  if (!rows_by_pairs) return 1;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t h = t.head_begin + r;
    uint32_t* dst = rows_by_pairs + r * (depth / 2);
    for (int i = 0; i < p.parts; ++i) {
      const detail::QueryPart& qp_i = p.q[i];
      const auto* src = static_cast<const uint16_t*>(qp_i.base) + s.index * qp_i.token_stride +
                        h * qp_i.head_stride;
      std::memcpy(dst, src, size_t(pairs[i]) * 4);
      dst += pairs[i];
    }
  }
  std::memset(rows_by_pairs + rows * (depth / 2), 0, size_t((ld - rows) * (depth / 2)) * 4);
  transpose_lanes(reinterpret_cast<const float*>(rows_by_pairs), depth / 2, ld, depth / 2,
                  reinterpret_cast<float*>(qp), ld);
  reset_lane_state(p, t, rows, vdim, ld, slope, row_max, row_sum, ot);

  const int64_t steps = hv * (vdim / CB);
  const __m512 ninf = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  const __m512 scale = _mm512_set1_ps(p.scale);
  const uint16_t* kr[BK][2];
  for (int64_t j0 = t.key_begin; j0 < t.key_end; j0 += BK) {
    const int64_t nk = std::min<int64_t>(BK, t.key_end - j0);
    const int64_t np = (nk + 1) / 2;  // key pairs
    for (int64_t j = 0; j < BK; ++j)
      for (int i = 0; i < p.parts; ++i)
        kr[j][i] = j < nk ? static_cast<const uint16_t*>(krows[i].row(j0 + j)) : zeros;
    ahead.start(j0 + BK, std::clamp<int64_t>(t.key_end - j0 - BK, 0, BK), steps);

    int64_t h0 = 0;
    for (; h0 + 4 <= hv; h0 += 4)
      for (int64_t b = 0; b < nk; b += 4)
        pair_scores<4, 4>(qp + h0 * W, ld, kr + b, pairs, p.parts, sp + b * ld + h0 * W, ld);
    for (; h0 + 2 <= hv; h0 += 2)
      for (int64_t b = 0; b < nk; b += 8)
        pair_scores<2, 8>(qp + h0 * W, ld, kr + b, pairs, p.parts, sp + b * ld + h0 * W, ld);
    // Eight keys at a time: their row addresses stay in registers.
    for (; h0 < hv; ++h0)
      for (int64_t b = 0; b < nk; b += 8)
        pair_scores<1, 8>(qp + h0 * W, ld, kr + b, pairs, p.parts, sp + b * ld + h0 * W, ld);

    for (int64_t h = 0; h < hv; ++h) {
      float* col = sp + h * W;
      const __m512 sl = _mm512_loadu_ps(slope + h * W);
      __m512 m = ninf;
      for (int64_t j = 0; j < nk; ++j) {
        __m512 x = _mm512_mul_ps(_mm512_loadu_ps(col + j * ld), scale);
        if (p.slopes != nullptr)
          x = _mm512_fmadd_ps(sl, _mm512_set1_ps(float(j0 + j - s.len + 1)), x);
        _mm512_storeu_ps(col + j * ld, x);
        m = _mm512_max_ps(m, x);
      }
      // As rescale_rows: the old maximum wins a NaN tile maximum.
      const __m512 old = _mm512_loadu_ps(row_max + h * W);
      const __m512 mx = vsel_lt(old, m, m, old);
      const __m512 base = vsel_lt(ninf, mx, mx, _mm512_setzero_ps());
      const __m512 a = vexp_nonpositive(_mm512_sub_ps(old, base));
      _mm512_storeu_ps(alpha + h * W, a);
      // The probabilities rounded to bfloat16, summed as rounded; a key past
      // the tile's end pairs with a probability of zero.
      __m512 sum = _mm512_mul_ps(_mm512_loadu_ps(row_sum + h * W), a);
      for (int64_t j = 0; j < 2 * np; ++j) {
        __m512i e = _mm512_setzero_si512();
        if (j < nk) {
          const __m512 x = vexp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(col + j * ld), base));
          const __m256i b16 = (__m256i)_mm512_cvtneps_pbh(x);
          e = _mm512_slli_epi32(_mm512_cvtepu16_epi32(b16), 16);
          sum = _mm512_add_ps(sum, _mm512_castsi512_ps(e));
        }
        uint32_t* pair = pp + (j / 2) * ld + h * W;
        if (j % 2 == 0)
          _mm512_storeu_si512(pair, _mm512_srli_epi32(e, 16));
        else
          _mm512_storeu_si512(pair, _mm512_or_si512(_mm512_loadu_si512(pair), e));
      }
      _mm512_storeu_ps(row_max + h * W, mx);
      _mm512_storeu_ps(row_sum + h * W, sum);
    }
    // The key pairs' value elements of one block of columns at a time, for
    // every vector of heads: staged for the whole tile, the pairs went to
    // the second-level cache and back.
    for (int64_t c0 = 0; c0 < vdim; c0 += CB) {
      for (int64_t j = 0; j < np; ++j)
        interleave_rows(kr[2 * j][0] + c0, kr[2 * j + 1][0] + c0, CB, vp + j * CB);
      for (int64_t h = 0; h < hv; ++h) {
        pair_values<CB>(pp + h * W, ld, vp, np, _mm512_loadu_ps(alpha + h * W),
                        ot + c0 * ld + h * W, ld);
        ahead.step();
      }
    }
    ahead.finish();
  }

  store_lane_partials(out, t.entry, rows, vdim, row_max, row_sum, ot, ld);
  return 0;
}

// Whether the bfloat16 latent body runs the problem: its values are its
// keys' first part, every part a whole number of pairs and the values a
// whole number of column blocks.
bool pair_lanes_fit(const DecodeProblem& p) {
  if (!values_are_keys(p) || p.v.dim % 16 != 0) return false;
  for (int i = 0; i < p.parts; ++i)
    if (p.k[i].dim % 2 != 0 || p.q[i].type != Elem::BF16 || p.k[i].type != Elem::BF16)
      return false;
  return true;
}

#endif

// KeysBf16: q and k bfloat16, the scores as bfloat16 dot products;
// ValuesBf16: the value products too, with the probabilities rounded to
// bfloat16. Otherwise float products.
template <int BK, bool KeysBf16, bool ValuesBf16>
int decode_task(const DecodeProblem& p, const DecodeSeq& s, const DecodeTask& t,
                const Partials& out) {
  static_assert(BK % (kVecs * W) == 0);
  if (int st = 0; try_stream_task(p, s, t, out, st)) return st;
#if !RYFA_BF16
  if (values_are_keys(p)) return lanes_task(p, s, t, out);
#else
  if constexpr (KeysBf16 && ValuesBf16)
    if (pair_lanes_fit(p)) return pair_lanes_task(p, s, t, out);
#endif
  using QElem = std::conditional_t<KeysBf16, uint16_t, float>;
  const int64_t rows = t.head_end - t.head_begin;
  const int64_t unit = KeysBf16 ? 2 * W : W;
  int64_t off[2] = {0, 0}, width[2] = {0, 0};
  int64_t dp = 0;
  for (int i = 0; i < p.parts; ++i) {
    off[i] = dp;
    width[i] = round_up(p.k[i].dim, unit);
    dp += width[i];
  }
  const int64_t vdim = p.v.dim;
  const int64_t dvp = round_up(vdim, W);
  const int64_t rp = round_up(rows, W);

  Scratch& sc = Scratch::of_this_thread();
  auto* q = static_cast<QElem*>(sc.get(kQuery, size_t(rows * dp) * sizeof(QElem)));
  auto* o = static_cast<float*>(sc.get(kOut, size_t(rows * dvp) * 4));
  auto* staging = static_cast<float*>(sc.get(kStaging, size_t(BK * std::max(dp, dvp)) * 4));
  void* keys = sc.get(kKeys, size_t(dp * BK) * 4);
  void* values = sc.get(kValues, size_t(BK * dvp) * 4);
  auto* scores = static_cast<float*>(sc.get(kScores, size_t(rows * BK) * 4));
  auto* probs = static_cast<uint16_t*>(ValuesBf16 ? sc.get(kProbs, size_t(rows * BK) * 2) : scores);
  auto* row_max = static_cast<float*>(sc.get(kRowState, size_t(5 * rp) * 4));
  void* zeros = sc.get(kZeros, size_t(dp) * 4);
  if (!q || !o || !staging || !keys || !values || !scores || !probs || !row_max || !zeros) return 1;
  std::memset(zeros, 0, size_t(dp) * 4);
  float* row_sum = row_max + rp;
  float* tile_max = row_sum + rp;
  float* base = tile_max + rp;
  float* alpha = base + rp;

  const int64_t kv = t.kv_head;
  // Int8 key scales go into the query: score = sum q[d] code[d] / s[d].
  const float tensor_k = p.k_quant == Quant::PerTensor ? p.k_scale[0] / 127.0f : 1.0f;
  const float* channel_k = p.k_quant == Quant::PerChannel ? p.k_scale + kv * p.k[0].dim : nullptr;
  for (int64_t r = 0; r < rows; ++r) {
    const int64_t h = t.head_begin + r;
    QElem* dst = q + r * dp;
    for (int i = 0; i < p.parts; ++i) {
      const detail::QueryPart& qp = p.q[i];
      const char* src =
          static_cast<const char*>(qp.base) +
          (s.index * qp.token_stride + h * qp.head_stride) * detail::elem_bytes(qp.type);
      if constexpr (KeysBf16) {
        row_to_bf16(src, qp.dim, dst + off[i], width[i]);
      } else {
        float* row = dst + off[i];
        row_to_f32(src, qp.type, qp.dim, row, width[i]);
        if (channel_k != nullptr)
          for (int64_t d = 0; d < qp.dim; ++d) row[d] = row[d] / channel_k[d];
        else if (tensor_k != 1.0f)
          for (int64_t d = 0; d < qp.dim; ++d) row[d] *= tensor_k;
      }
    }
  }
  std::fill_n(row_max, rp, -std::numeric_limits<float>::infinity());
  std::fill_n(tile_max, rp, -std::numeric_limits<float>::infinity());
  std::fill_n(row_sum, rp, 0.0f);
  std::memset(o, 0, size_t(rows * dvp) * 4);

  const KvRows krows[2] = {KvRows(p.k[0], s.index, 0, kv),
                           KvRows(p.k[p.parts - 1], s.index, 0, kv)};
  const KvRows vrows(p.v, s.index, 0, kv);
  for (int64_t j0 = t.key_begin; j0 < t.key_end; j0 += BK) {
    const int64_t nk = std::min<int64_t>(BK, t.key_end - j0);
    for (int i = 0; i < p.parts; ++i) {
      if constexpr (KeysBf16)
        load_keys_bf16(krows[i], p.k[i].dim, j0, nk, BK, width[i],
                       reinterpret_cast<uint16_t*>(staging),
                       static_cast<uint32_t*>(keys) + off[i] / 2 * BK, zeros);
      else
        load_keys_f32(p.k[i], krows[i], kv, j0, nk, BK, width[i], staging,
                      static_cast<float*>(keys) + off[i] * BK, zeros);
    }
    if (p.v_tile > 0)
      load_values_tiled(p.v, vrows, s.len, p.v_tile, j0, nk, BK, dvp, staging,
                        static_cast<float*>(values));
    else if constexpr (ValuesBf16)
      load_values_bf16(vrows, vdim, j0, nk, BK, dvp, static_cast<uint32_t*>(values));
    else
      load_rows_f32(p.v, vrows, kv, j0, nk, BK, dvp, static_cast<float*>(values));
    // The rows two tiles ahead are asked for while this one is computed: a
    // tile's compute is shorter than the wait for memory.
    for (int64_t ahead = j0 == t.key_begin ? 1 : 2; ahead <= 2; ++ahead) {
      const int64_t at = j0 + ahead * BK;
      const int64_t next = std::clamp<int64_t>(t.key_end - at, 0, BK);
      for (int i = 0; i < p.parts; ++i)
        prefetch_rows(krows[i], at, next, p.k[i].dim * detail::elem_bytes(p.k[i].type));
      prefetch_rows(vrows, at, next, vdim * detail::elem_bytes(p.v.type));
    }

    for_blocks(rows, BK, [&](int64_t r0, int64_t c0, int nr, int nv) {
      if constexpr (KeysBf16)
        dispatch_block<QkBf16>(nr, nv, q + r0 * dp, dp, static_cast<const uint32_t*>(keys) + c0,
                               int64_t(BK), dp / 2, scores + r0 * BK + c0, int64_t(BK));
      else
        dispatch_block<QkF32>(nr, nv, q + r0 * dp, dp, static_cast<const float*>(keys) + c0,
                              int64_t(BK), dp, scores + r0 * BK + c0, int64_t(BK));
    });
    for (int64_t r = 0; r < rows; ++r) {
      float* row = scores + r * BK;
      float scale = p.scale;
      if (p.slopes != nullptr) {
        // The slope comes after the scale.
        scale_row(row, BK, scale);
        scale = 1.0f;
        add_slope_row(row, p.slopes[t.head_begin + r], j0 - s.len + 1, BK);
      }
      tile_max[r] = score_row_max(row, BK, nk, scale);
    }
    rescale_rows(row_max, tile_max, row_sum, base, alpha, rows);
    for (int64_t r = 0; r < rows; ++r)
      row_sum[r] += exp_row(scores + r * BK, BK, base[r], ValuesBf16 ? probs + r * BK : nullptr);
    for_blocks(rows, dvp, [&](int64_t r0, int64_t c0, int nr, int nv) {
      if constexpr (ValuesBf16)
        dispatch_block<PvBf16>(nr, nv, probs + r0 * BK, int64_t(BK),
                               static_cast<const uint32_t*>(values) + c0, dvp, (nk + 1) / 2,
                               alpha + r0, o + r0 * dvp + c0, dvp);
      else
        dispatch_block<PvF32>(nr, nv, scores + r0 * BK, int64_t(BK),
                              static_cast<const float*>(values) + c0, dvp, nk, alpha + r0,
                              o + r0 * dvp + c0, dvp);
    });
  }

  for (int64_t r = 0; r < rows; ++r) {
    const int64_t e = t.entry + r;
    out.max[e] = row_max[r];
    out.sum[e] = row_sum[r];
    std::memcpy(out.acc + e * out.ld, o + r * dvp, size_t(vdim) * 4);
  }
  return 0;
}

constexpr int kTileK = 64;

bool spans_kv_heads(const DecodeProblem& p) { return stream_fits(p, p.heads / p.kv_heads); }

// Element by element, in this copy's vectors: in the baseline copy the
// narrowing took more of the merge pass than the merging (a latent call's
// 262144 values about 0.25 ms of its 0.45 ms on one core).
void narrow_row(const float* x, int64_t n, Elem t, void* dst) {
  auto* o = static_cast<uint16_t*>(dst);
  switch (t) {
    case Elem::F32:
      std::memcpy(dst, x, size_t(n) * 4);
      break;
    case Elem::F16:
      for (int64_t d = 0; d < n; ++d) o[d] = f32_to_f16(x[d]);
      break;
    case Elem::BF16:
      for (int64_t d = 0; d < n; ++d) o[d] = f32_to_bf16(x[d]);
      break;
    case Elem::I8:
      break;  // no int8 outputs
  }
}

}  // namespace

#if RYFA_BF16
const detail::DecodeKernels decode_bf16_keys{"bf16 scores", kTileK,
                                             &decode_task<kTileK, true, false>, &spans_kv_heads,
                                             &narrow_row};
const detail::DecodeKernels decode_bf16{"bf16 scores and values", kTileK,
                                        &decode_task<kTileK, true, true>, &spans_kv_heads,
                                        &narrow_row};
#else
const detail::DecodeKernels decode_f32{RYFA_XSTR(RYFA_ISA), kTileK,
                                       &decode_task<kTileK, false, false>, &spans_kv_heads,
                                       &narrow_row};
#endif

}  // namespace quarn::ryx::ryfa::RYFA_ISA

#pragma GCC diagnostic pop
#ifdef RYFA_TARGET
RYX_TARGET_END
#endif
