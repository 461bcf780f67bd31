// The prefill attention body, compiled once per instruction set: RYFA_ISA
// names the copy and RYFA_TARGET, when set, the target its code is built for.
// The copy whose target has bfloat16 dot products builds the bodies that use
// them; the others build the float body.
//
// Everything from the standard library and the shared headers is included
// before the target is switched on, so that their inline functions stay
// baseline code that any copy may share.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel_sets.h"
#include "problem.h"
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
// The intrinsics' "undefined" vectors read as uninitialised once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "tile/simd.h"
#include "tile/tile_ops.h"

namespace quarn::ryx::ryfa::RYFA_ISA {
namespace {

using detail::Problem;
using detail::Scratch;
using detail::Sequence;
using detail::SoftmaxRow;
using detail::Task;

// Scratch slots.
enum Slot { kQuery, kOut, kStaging, kKeys, kValues, kScores, kProbs, kRowState, kZeros };

// One task: query rows [q_begin, q_end) of every query head of kv head
// t.kv_head, over key tiles of BK keys. KeysBf16 takes the score products
// as bfloat16 dot products (q and k bfloat16), ValuesBf16 the value products
// too (probabilities rounded to bfloat16); otherwise they are float products.
template <int BQ, int BK, bool KeysBf16, bool ValuesBf16>
int prefill_task(const Problem& p, const Sequence& s, const Task& t,
                 std::atomic<uint32_t>* abs_max) {
  static_assert(BK % (kVecs * W) == 0 && BQ % 2 == 0);
  using QElem = std::conditional_t<KeysBf16, uint16_t, float>;
  const int64_t g = p.heads / p.kv_heads;
  const int64_t rows = t.q_end - t.q_begin;
  const int64_t dim = p.head_dim;
  const int64_t vdim = p.v_dim;
  // Key pairs are transposed in blocks of W pairs.
  const int64_t dp = round_up(dim, KeysBf16 ? 2 * W : W);
  const int64_t dvp = round_up(vdim, W);

  Scratch& sc = Scratch::of_this_thread();
  auto* q = static_cast<QElem*>(sc.get(kQuery, size_t(g * BQ * dp) * sizeof(QElem)));
  auto* o = static_cast<float*>(sc.get(kOut, size_t(g * BQ * dvp) * 4));
  void* staging = sc.get(kStaging, size_t(BK * std::max(dp, dvp)) * 4);
  void* keys = sc.get(kKeys, size_t(dp * BK) * 4);
  void* values = sc.get(kValues, size_t(BK * dvp) * 4);
  auto* scores = static_cast<float*>(sc.get(kScores, size_t(BQ * BK) * 4));
  auto* probs = static_cast<uint16_t*>(ValuesBf16 ? sc.get(kProbs, size_t(BQ * BK) * 2) : scores);
  // The online-softmax state of every row: running maxima, then sums.
  auto* row_max = static_cast<float*>(sc.get(kRowState, size_t(2 * g * BQ) * 4));
  // Stands in for the rows of keys past the end of a tile.
  void* zeros = sc.get(kZeros, size_t(dp) * 4);
  if (!q || !o || !staging || !keys || !values || !scores || !probs || !row_max || !zeros) return 1;
  std::memset(zeros, 0, size_t(dp) * 4);
  float* row_sum = row_max + g * BQ;

  // Every query row of the group is read before anything is written: o may
  // be q.
  const int64_t kv = t.kv_head;
  const int64_t q_esize = detail::elem_bytes(p.q_type);
  for (int64_t hh = 0; hh < g; ++hh) {
    const int64_t h = kv * g + hh;
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t token = s.q_row0 + t.q_begin + r;
      const char* src = static_cast<const char*>(p.q) + ((token * p.heads + h) * dim) * q_esize;
      QElem* dst = q + (hh * BQ + r) * dp;
      if constexpr (KeysBf16)
        row_to_bf16(src, dim, dst, dp);
      else
        row_to_f32(src, p.q_type, dim, dst, dp);
    }
  }
  // The state is updated a vector of rows at a time, rows past the task's
  // included.
  std::fill_n(row_max, g * BQ, -std::numeric_limits<float>::infinity());
  std::fill_n(row_sum, g * BQ, 0.0f);
  std::memset(o, 0, size_t(g * BQ * dvp) * 4);

  const KvRows krows(p.k, s.index, s.kv_row0, kv);
  const KvRows vrows(p.v, s.index, s.kv_row0, kv);
  const int64_t mask_esize = detail::elem_bytes(p.mask_type);
  const int64_t shift = s.kv_len - s.q_len;  // end alignment of queries and keys
  // Keys past what the last row sees are never loaded: a tile the causal
  // rule hides from every row is skipped.
  const int64_t key_end = detail::visible_keys(s, p.causal, t.q_end - 1);
  int64_t visible[BQ];
  alignas(64) float tile_max[BQ], base[BQ], alpha[BQ];
  std::fill_n(tile_max, BQ, -std::numeric_limits<float>::infinity());

  for (int64_t j0 = 0; j0 < key_end; j0 += BK) {
    const int64_t nk = std::min<int64_t>(BK, key_end - j0);
    if constexpr (KeysBf16)
      load_keys_bf16(krows, dim, j0, nk, BK, dp, static_cast<uint16_t*>(staging),
                     static_cast<uint32_t*>(keys), zeros);
    else
      load_keys_f32(p.k, krows, kv, j0, nk, BK, dp, static_cast<float*>(staging),
                    static_cast<float*>(keys), zeros);
    if constexpr (ValuesBf16)
      load_values_bf16(vrows, vdim, j0, nk, BK, dvp, static_cast<uint32_t*>(values));
    else
      load_rows_f32(p.v, vrows, kv, j0, nk, BK, dvp, static_cast<float*>(values));
    const int64_t next = std::min<int64_t>(BK, key_end - j0 - nk);
    prefetch_rows(krows, j0 + nk, next, dim * detail::elem_bytes(p.k.type));
    prefetch_rows(vrows, j0 + nk, next, vdim * detail::elem_bytes(p.v.type));
    for (int64_t r = 0; r < rows; ++r)
      visible[r] =
          std::clamp<int64_t>(detail::visible_keys(s, p.causal, t.q_begin + r) - j0, 0, nk);

    for (int64_t hh = 0; hh < g; ++hh) {
      const int64_t h = kv * g + hh;
      const QElem* qh = q + hh * BQ * dp;
      for_blocks(rows, BK, [&](int64_t r0, int64_t c0, int nr, int nv) {
        if constexpr (KeysBf16)
          dispatch_block<QkBf16>(nr, nv, qh + r0 * dp, dp, static_cast<const uint32_t*>(keys) + c0,
                                 int64_t(BK), dp / 2, scores + r0 * BK + c0, int64_t(BK));
        else
          dispatch_block<QkF32>(nr, nv, qh + r0 * dp, dp, static_cast<const float*>(keys) + c0,
                                int64_t(BK), dp, scores + r0 * BK + c0, int64_t(BK));
      });

      for (int64_t r = 0; r < rows; ++r) {
        const int64_t i = t.q_begin + r;
        float* row = scores + r * BK;
        float scale = p.scale;
        if (p.mask != nullptr || p.slopes != nullptr) {
          // Biases come after the scale.
          scale_row(row, BK, scale);
          scale = 1.0f;
          if (p.mask != nullptr) {
            const int64_t at = s.index * p.mask_stride[0] + h * p.mask_stride[1] +
                               i * p.mask_stride[2] + j0 * p.mask_stride[3];
            add_mask_row(row, static_cast<const char*>(p.mask) + at * mask_esize, p.mask_type,
                         p.mask_stride[3], nk);
          }
          if (p.slopes != nullptr)
            add_slope_row(row, p.slopes[s.index * p.slope_batch_stride + h], j0 - i - shift, BK);
        }
        tile_max[r] = score_row_max(row, BK, visible[r], scale);
      }
      rescale_rows(row_max + hh * BQ, tile_max, row_sum + hh * BQ, base, alpha, rows);
      for (int64_t r = 0; r < rows; ++r)
        row_sum[hh * BQ + r] +=
            exp_row(scores + r * BK, BK, base[r], ValuesBf16 ? probs + r * BK : nullptr);

      float* oh = o + hh * BQ * dvp;
      for_blocks(rows, dvp, [&](int64_t r0, int64_t c0, int nr, int nv) {
        // Rows see more keys further down a block: its last row bounds the
        // keys with a non-zero probability.
        const int64_t kb = visible[r0 + nr - 1];
        if constexpr (ValuesBf16)
          dispatch_block<PvBf16>(nr, nv, probs + r0 * BK, int64_t(BK),
                                 static_cast<const uint32_t*>(values) + c0, dvp, (kb + 1) / 2,
                                 alpha + r0, oh + r0 * dvp + c0, dvp);
        else
          dispatch_block<PvF32>(nr, nv, scores + r0 * BK, int64_t(BK),
                                static_cast<const float*>(values) + c0, dvp, kb, alpha + r0,
                                oh + r0 * dvp + c0, dvp);
      });
    }
  }

  const int64_t o_esize = detail::elem_bytes(p.o_type);
  uint32_t big = 0;
  for (int64_t hh = 0; hh < g; ++hh) {
    const int64_t h = kv * g + hh;
    for (int64_t r = 0; r < rows; ++r) {
      float* row = o + (hh * BQ + r) * dvp;
      const SoftmaxRow st{row_max[hh * BQ + r], row_sum[hh * BQ + r]};
      if (!detail::row_has_keys(st)) {
        std::memset(row, 0, size_t(vdim) * 4);
      } else {
        const V f = vset1(detail::finish_factor(st));
        for (int64_t d = 0; d < dvp; d += W) vstore(row + d, vmul(vload(row + d), f));
      }
      const int64_t token = s.q_row0 + t.q_begin + r;
      char* dst = static_cast<char*>(p.o) + ((token * p.heads + h) * vdim) * o_esize;
      big = std::max(big, store_row(row, vdim, p.o_type, dst));
    }
  }
  if (abs_max != nullptr) {
    uint32_t seen = abs_max->load(std::memory_order_relaxed);
    while (big > seen && !abs_max->compare_exchange_weak(seen, big, std::memory_order_relaxed)) {
    }
  }
  return 0;
}

// Query rows per task and keys per tile. The float products keep a tile's
// scores and transposed keys (32 KB each at head size 128) in the first-level
// cache with 64 rows. The bfloat16 products, with half the key bytes, take
// 128 rows for a query head of its own (which halves the key and value loads
// per query) and 64 when several heads share the loaded tiles (whose query
// rows and outputs then fill the second-level cache).
constexpr int kTileK = 64;
#if RYFA_BF16
constexpr int kTileQBf16 = 128;
constexpr int kTileQBf16Grouped = 64;
#else
constexpr int kTileQFloat = 64;
#endif

}  // namespace

#if RYFA_BF16
const detail::KernelSet prefill_bf16_keys{"bf16 scores", kTileQBf16, kTileQBf16Grouped, kTileK,
                                          &prefill_task<kTileQBf16, kTileK, true, false>};
const detail::KernelSet prefill_bf16{"bf16 scores and values", kTileQBf16, kTileQBf16Grouped,
                                     kTileK, &prefill_task<kTileQBf16, kTileK, true, true>};
#else
const detail::KernelSet prefill_f32{RYFA_XSTR(RYFA_ISA), kTileQFloat, kTileQFloat, kTileK,
                                    &prefill_task<kTileQFloat, kTileK, false, false>};
#endif

}  // namespace quarn::ryx::ryfa::RYFA_ISA

#pragma GCC diagnostic pop
#ifdef RYFA_TARGET
RYX_TARGET_END
#endif
