// Block-table kernels: the variable-length write (copies or absmax int8
// codes), its running maxima, and the static per-channel quantisation of a
// whole paged cache.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels/cache/paged_cache.h"
#include "kernels/cache/paged_rows.h"
#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_store_rows.h"
#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

using kernel_detail::widen;

// The sequence m of token i: lod[m] <= i < lod[m + 1] (lod non-decreasing).
int64_t sequence_of(const int* lod, int64_t batch, int64_t i) {
  // The first end above i marks the sequence, so empty ones are passed over: with lod {0, 3, 3,
  // 5}, token 3 has index 2. Token i must lie below lod[batch], or the result is batch itself.
  return int64_t(std::upper_bound(lod + 1, lod + batch + 1, int(i)) - (lod + 1));
}

// Element offset of the source row of token i (of sequence m) and head h.
template <int input_layout>
int64_t source_row(const int* lod, int64_t m, int64_t i, int64_t h, int64_t num_heads,
                   int64_t head_dim) {
  // Both layouts count rows from token 0 of the input array, not from lod[0], so tokens before
  // lod[0] keep their place there.
  if constexpr (input_layout == 1) return (i * num_heads + h) * head_dim;  // BLHD
  const int64_t len = int64_t(lod[m + 1]) - lod[m];
  // The rows of earlier sequences come first, then this sequence's earlier heads at len rows
  // apiece. With lod {0, 2, 5} and two heads, token 3 of sequence 1 at head 1 is row 2 * 2 + (1 *
  // 3 + 1) = 8.
  return int64_t(lod[m]) * num_heads * head_dim + (h * len + (i - lod[m])) * head_dim;
}

// Calls f(i, m, h) for this invocation's share of the rows (token, head) of
// the tokens lod[0] .. lod[batch], dealt out in the order the rows lie in
// the input: token-major ("BLHD", input_layout 1), or each sequence's heads
// in turn, a head's tokens together ("BHLD"). An invocation then reads its
// rows straight through, and a head-major one writes a head's positions in
// runs, where token-major steps over heads lying far apart in both arrays.
template <int input_layout, class F>
void for_my_lod_rows(const int* lod, int64_t batch, int64_t num_heads, F&& f) {
  // This test comes before lod is read, so an empty batch may come with no offsets at all.
  if (batch <= 0 || num_heads <= 0) return;
  const int64_t first = lod[0], tokens = int64_t(lod[batch]) - first;
  if (tokens <= 0) return;
  const ryx::Slice s = ryx::worker_slice(tokens * num_heads);
  if (s.begin >= s.end) {
    ryx::idle_from_here();  // as are all later invocations (a decoding step's few rows)
    return;
  }
  if constexpr (input_layout == 1) {
    // Row numbers start at the first token of the batch: with four heads, a share beginning at row
    // 10 starts at token first + 2, head 2.
    int64_t i = first + s.begin / num_heads, h = s.begin % num_heads;
    int64_t m = sequence_of(lod, batch, i);
    // The sequence is searched for once, then only moved forward as tokens pass its end; the inner
    // loop steps over several empty sequences at once.
    for (int64_t r = s.begin; r < s.end; ++r) {
      while (i >= lod[m + 1]) ++m;
      f(i, m, h);
      if (++h == num_heads) h = 0, ++i;
    }
  } else {
    // Row r of the input lies in the sequence m whose rows span
    // [(lod[m] - first) * heads, (lod[m + 1] - first) * heads).
    int64_t m = int64_t(std::upper_bound(lod + 1, lod + batch + 1, s.begin,
                                         [&](int64_t r, int e) {
                                           return r < (int64_t(e) - first) * num_heads;
                                         }) -
                        (lod + 1));
    // The search stops at the first sequence ending past s.begin, which cannot be empty, so the
    // divisions by len below are defined.
    int64_t len = int64_t(lod[m + 1]) - lod[m];
    const int64_t q = s.begin - (int64_t(lod[m]) - first) * num_heads;
    // With lod {0, 2, 5} and two heads, sequence 1 owns rows 4 to 9. A share beginning at row 6
    // has q = 2 and len = 3, hence head 0 and the sequence's third token.
    int64_t h = q / len, j = q % len;
    for (int64_t r = s.begin; r < s.end; ++r) {
      f(int64_t(lod[m]) + j, m, h);
      if (++j < len) continue;
      j = 0;
      if (++h < num_heads) continue;
      h = 0;
      // After the last row of the batch there is no next sequence, and looking for one would read
      // lod past its end.
      if (r + 1 == s.end) break;
      // Empty sequences own no rows, so they are skipped here; this also keeps len above zero.
      do ++m;
      while (lod[m + 1] == lod[m]);
      len = int64_t(lod[m + 1]) - lod[m];
    }
  }
}

// y[c] = round_clamp_int8(x[c] * s[c]), on whole vectors where the machine
// has them (the per-sequence caches' quantisation: the same rule).
template <class T>
void quant_static_row(const T* x, const float* s, int8_t* y, int64_t n, bool stream) {
  seq_rows::quant_from(x, s, n, reinterpret_cast<signed char*>(y), stream);
}

}  // namespace

// Every (token, head) row is placed independently: start_tokens turns the token into a position in
// its sequence, the block table turns that into a block, and the key and value rows go to the same
// offset of their caches. The maxima are left to the two kernels in namespace paged below.
template <class T, class TC, class TID, int input_layout, int variant>
void reshape_cached_kv_v2_qtu<T, TC, TID, input_layout, variant>::run(
    const T* k, const T* v, TC* k_cache, TC* v_cache, const TID* block_table, int* kv_seq_lod,
    int* start_tokens, int* real_batch, int64_t batch, int64_t num_heads, int64_t head_dim,
    int64_t max_batch, int64_t block_size, int64_t mbps, const float* k_scale,
    const float* v_scale) {
  // The block size divides every position below.
  if (block_size < 1) return;
  // The size covers keys and values of the whole batch, not one share, so all invocations make the
  // same choice. The batch test comes first because it guards the reads of kv_seq_lod.
  const bool stream =
      batch > 0 && row_out::streams((int64_t(kv_seq_lod[batch]) - kv_seq_lod[0]) * num_heads *
                                    head_dim * 2 * int64_t(sizeof(TC)));
  for_my_lod_rows<input_layout>(kv_seq_lod, batch, num_heads, [&](int64_t i, int64_t m, int64_t h) {
    const int64_t row = real_batch[m];
    // A sequence continues at its start position: with a start of 30, its third new token goes to
    // position 32.
    const int64_t p = start_tokens[m] + (i - kv_seq_lod[m]);
    // With blocks of 16 positions and mbps 4, position 63 falls in column 3 and is accepted, while
    // 64 would need column 4. The return leaves the lambda only, so the remaining rows are still
    // written.
    if (row < 0 || row >= max_batch || p < 0 || p / block_size >= mbps) {
      ryx_device_fault("reshape_cached_kv_v2_qtu: position outside the block table");
      return;
    }
    const int64_t blk = block_table[row * mbps + p / block_size];
    if (blk < 0) {
      ryx_device_fault("reshape_cached_kv_v2_qtu: negative block id");
      return;
    }
    const int64_t src = source_row<input_layout>(kv_seq_lod, m, i, h, num_heads, head_dim);
    // A block holds its heads in turn, each with block_size consecutive positions. For block 2,
    // four heads, head 1, block size 16 and position 35, the row is (2 * 4 + 1) * 16 + 3 = 147.
    const int64_t dst = ((blk * num_heads + h) * block_size + p % block_size) * head_dim;
    if constexpr (std::is_same_v<TC, int8_t>) {
      // One scale serves the whole row of a head here, unlike the static kernel below, which has a
      // scale per channel.
      paged::int8_codes_any_sign(k + src, head_dim, k_scale[h], k_cache + dst, stream);
      paged::int8_codes_any_sign(v + src, head_dim, v_scale[h], v_cache + dst, stream);
    } else {
      // The byte count comes from T while dst counts elements of TC, so this branch relies on the
      // two having the same size.
      row_out::put(k_cache + dst, k + src, head_dim * int64_t(sizeof(T)), stream);
      row_out::put(v_cache + dst, v + src, head_dim * int64_t(sizeof(T)), stream);
    }
  });
  row_out::end(stream);
}

namespace paged {

// Each row's maximum gets its own slot, so invocations share no output and need no locking.
// lod_fold_maxima reads these slots and must run after this kernel, with the same lod and head
// count.
template <class T, int input_layout>
void lod_row_maxima<T, input_layout>::run(const T* k, const T* v, const int* lod, int64_t batch,
                                          int64_t num_heads, int64_t head_dim, float* k_rows,
                                          float* v_rows) {
  for_my_lod_rows<input_layout>(lod, batch, num_heads, [&](int64_t i, int64_t m, int64_t h) {
    const int64_t src = source_row<input_layout>(lod, m, i, h, num_heads, head_dim);
    // Slots are token-major for either input layout, so the fold need not know which was used.
    // With lod[0] = 5 and four heads, token 7 at head 1 goes to slot 9.
    const int64_t at = (i - lod[0]) * num_heads + h;
    if (k_rows) k_rows[at] = quant::absmax<T>(k + src, head_dim, 0.0f);
    if (v_rows) v_rows[at] = quant::absmax<T>(v + src, head_dim, 0.0f);
  });
}

// Folds the row maxima into kb and vb, which keep their values between launches and so hold
// running maxima per table row, then into km[0] and vm[0] for the batch.
void lod_fold_maxima::run(const float* k_rows, const float* v_rows, const int* lod,
                          const int* start_tokens, const int* real_batch, int64_t batch,
                          int64_t num_heads, int64_t max_batch, int64_t mps, float* kb,
                          float* vb, float* km, float* vm) {
  // Sequences may name the same table row, and all of them update km[0] and vm[0]; a single
  // invocation makes these plain read-and-write updates free of races.
  if (ryx::cluster_id() != 0 || ryx::core_id() != 0) {
    ryx::idle_from_here();  // the first invocation does it all
    return;
  }
  if (km && mps > 0) std::fill(km, km + mps, 0.0f);
  if (vm && mps > 0) std::fill(vm, vm + mps, 0.0f);
  for (int64_t m = 0; m < batch; ++m) {
    const int64_t r = real_batch[m];
    // A sequence with a bad row is left out of all maxima, and the others are still folded.
    if (r < 0 || r >= max_batch) {
      ryx_device_fault("reshape_cached_kv_v2_qtu: block-table row outside the maxima");
      continue;
    }
    for (int side = 0; side < 2; ++side) {
      float* col = side == 0 ? kb : vb;
      if ((side == 0 ? km : vm) == nullptr || col == nullptr) continue;
      // Entry r of the first max_batch values takes over the larger of its later copies, which are
      // then cleared. With max_batch 4, mps 2 and r = 1, col[5] is folded into col[1] and zeroed,
      // so meeting the same row again changes nothing.
      for (int64_t j = 1; j < mps; ++j) {
        if (col[j * max_batch + r] > col[r]) col[r] = col[j * max_batch + r];
        col[j * max_batch + r] = 0.0f;
      }
    }
    const int64_t len = int64_t(lod[m + 1]) - lod[m];
    for (int64_t h = 0; h < num_heads; ++h) {
      for (int64_t q = 0; q < len; ++q) {
        const int64_t at = (int64_t(lod[m]) + q - lod[0]) * num_heads + h;
        if (km && kb && k_rows[at] > kb[r]) kb[r] = k_rows[at];
        if (vm && vb && v_rows[at] > vb[r]) vb[r] = v_rows[at];
      }
    }
    // This follows the fold of row r, so km[0] also reflects maxima that earlier launches left
    // there, even when the sequence is empty now.
    if (km && kb && kb[r] > km[0]) km[0] = kb[r];
    if (vm && vb && vb[r] > vm[0]) vm[0] = vb[r];
  }
  (void)start_tokens;
}

}  // namespace paged

template <class T, class TID>
void infer_cache_quant_static<T, TID>::run(const T* k_cache, const T* v_cache,
                                           const float* k_scale, const float* v_scale,
                                           const int32_t* table, int8_t* kq, int8_t* vq,
                                           const int32_t* lod, int64_t batch, int64_t num_heads,
                                           int64_t head_dim, int64_t max_batch,
                                           int64_t max_seq_len, int64_t bs, int64_t mbps) {
  // bs and mbps are divisors below; without sequences or heads there is nothing to convert.
  if (bs < 1 || mbps < 1 || batch < 1 || num_heads < 1) return;
  const int64_t blocks = max_batch * mbps;
  // Units: (sequence, block column); a unit converts its block's tokens for
  // every head once no earlier column of the row holds the end mark -1.
  const ryx::Slice s = ryx::worker_slice(batch * mbps);
  // The codes form a cache of their own: keys and values of every head.
  const bool stream = row_out::streams(batch * max_seq_len * num_heads * head_dim * 2);
  // The units of one sequence are consecutive in a share, so its length check and end-mark scan
  // run once and end is kept for its other columns.
  int64_t seen_b = -1, end = 0;
  for (int64_t u = s.begin; u < s.end; ++u) {
    const int64_t b = u / mbps, j = u % mbps;
    if (b != seen_b) {
      seen_b = b;
      const int64_t len = lod ? int64_t(lod[b + 1]) - lod[b] : max_seq_len;
      if (len < 0 || len > max_seq_len) {
        ryx_device_fault("cache_quant_static: sequence length outside the cache");
        // A zero end makes the sequence's remaining units skip, so an invocation reports the fault
        // once per sequence.
        end = 0;
      } else {
        end = std::min(len, mbps * bs);
        // The scan starts at column 0 even if the share begins later, since an earlier mark may
        // lie in another invocation's share. With length 40, blocks of 16 and -1 in column 1, end
        // becomes 16 and column 2 is ignored whatever it holds.
        for (int64_t c = 0; c * bs < end; ++c)
          if (table[b * mbps + c] == -1) {
            end = c * bs;
            break;
          }
      }
    }
    if (j * bs >= end) continue;
    const int64_t id = table[b * mbps + j];
    // Columns holding -1 lie at or past end and were skipped above, so a negative id here is an
    // error, not an end mark.
    if (id < 0 || id >= blocks) {
      ryx_device_fault("cache_quant_static: block id outside the cache");
      continue;
    }
    // The last block may be partly filled: with end 40, blocks of 16 and column 2, only 40 - 32 =
    // 8 positions are converted and the rest of the block is left as it was.
    const int64_t t_end = std::min(end, (j + 1) * bs) - j * bs;
    for (int64_t h = 0; h < num_heads; ++h) {
      // Codes go to the same element offset as their source, so the block table serves both
      // caches.
      const int64_t base = (id * num_heads + h) * bs * head_dim;
      const float* ks = k_scale + h * head_dim;
      const float* vs = v_scale + h * head_dim;
      for (int64_t o = 0; o < t_end; ++o) {
        const int64_t at = base + o * head_dim;
        quant_static_row(k_cache + at, ks, kq + at, head_dim, stream);
        quant_static_row(v_cache + at, vs, vq + at, head_dim, stream);
      }
    }
  }
  row_out::end(stream);
}

#define INFER_RCKV_STUB(I)                                                                     \
  template <class T, class TC, class TID, int input_layout, int variant>                       \
  int __device_stub__reshape_cached_kv_v2_qtu(                                                 \
      const T* k, const T* v, TC* k_cache, TC* v_cache, const TID* block_table, int* lod,      \
      int* start, int* rows, I batch, I heads, I head_dim, I max_batch, I bs, I mbps,         \
      const float* ks, const float* vs) {                                                      \
    return infer_ops::fw::kernel_stub<reshape_cached_kv_v2_qtu<T, TC, TID, input_layout,      \
                                                               variant>>(                      \
        k, v, k_cache, v_cache, block_table, lod, start, rows, batch, heads, head_dim,         \
        max_batch, bs, mbps, ks, vs);                                                          \
  }
// long and long long are distinct types even at equal width, so each expansion is a separate
// overload; both start the same kernel.
INFER_RCKV_STUB(long)
INFER_RCKV_STUB(long long)
#undef INFER_RCKV_STUB

#define INFER_CQS_STUB(I)                                                                      \
  template <class T, class TID>                                                                \
  int __device_stub__infer_cache_quant_static(                                                 \
      const T* k_cache, const T* v_cache, const float* ks, const float* vs,                   \
      const int32_t* table, int8_t* kq, int8_t* vq, const int32_t* lod, I batch, I heads,     \
      I head_dim, I max_batch, I max_seq_len, I bs, I mbps) {                                  \
    return infer_ops::fw::kernel_stub<infer_cache_quant_static<T, TID>>(                       \
        k_cache, v_cache, ks, vs, table, kq, vq, lod, batch, heads, head_dim, max_batch,       \
        max_seq_len, bs, mbps);                                                                \
  }
INFER_CQS_STUB(long)
INFER_CQS_STUB(long long)
#undef INFER_CQS_STUB

}  // namespace ryx3

// The stub bodies are visible in this source file alone, so callers elsewhere link against these
// explicit instantiations. A new type or layout needs its own line here.
#define INFER_RCKV_INSTANCE(TC, L)                                                             \
  RYX_KERNEL(1, ryx3::reshape_cached_kv_v2_qtu<float16, TC, int, L, 0>)                        \
  template INFER_OPS_EXPORT int                                                                \
  ryx3::__device_stub__reshape_cached_kv_v2_qtu<float16, TC, int, L, 0>(                       \
      const float16*, const float16*, TC*, TC*, const int*, int*, int*, int*, long, long, long, \
      long, long, long, const float*, const float*);                                           \
  template INFER_OPS_EXPORT int                                                                \
  ryx3::__device_stub__reshape_cached_kv_v2_qtu<float16, TC, int, L, 0>(                       \
      const float16*, const float16*, TC*, TC*, const int*, int*, int*, int*, long long,       \
      long long, long long, long long, long long, long long, const float*, const float*);
// The second argument is the input layout, 1 for token-major and 0 for head-major. The signed char
// instances take the int8 branch of run, the float16 ones the copy.
INFER_RCKV_INSTANCE(float16, 0)
INFER_RCKV_INSTANCE(float16, 1)
INFER_RCKV_INSTANCE(signed char, 0)
INFER_RCKV_INSTANCE(signed char, 1)
#undef INFER_RCKV_INSTANCE

RYX_KERNEL(0, ryx3::paged::lod_row_maxima<float16, 0>)
RYX_KERNEL(0, ryx3::paged::lod_row_maxima<float16, 1>)
RYX_KERNEL(0, ryx3::paged::lod_fold_maxima)

#define INFER_CQS_INSTANCE(T)                                                                  \
  RYX_KERNEL(0, ryx3::infer_cache_quant_static<T, int>)                                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_cache_quant_static<T, int>(         \
      const T*, const T*, const float*, const float*, const int32_t*, int8_t*, int8_t*,        \
      const int32_t*, long, long, long, long, long, long, long);                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_cache_quant_static<T, int>(         \
      const T*, const T*, const float*, const float*, const int32_t*, int8_t*, int8_t*,        \
      const int32_t*, long long, long long, long long, long long, long long, long long,        \
      long long);
INFER_CQS_INSTANCE(float)
INFER_CQS_INSTANCE(float16)
INFER_CQS_INSTANCE(bfloat16)
#undef INFER_CQS_INSTANCE
