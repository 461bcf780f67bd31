/*
 * Processes whole sequences at once: packed query, key and value heads are split, queries and keys
 * are rotated by position, and keys and values are stored in a paged cache from position 0 on. The
 * exported template checks sizes, offsets and rows, then picks a path by device type. The RYX3
 * path launches one of two fused kernels, chosen mainly by token count; the CPU path runs host
 * operators and fills each cache with a local writer. Sequence bounds come from lod when it has
 * entries; otherwise there are batch sequences of max_len tokens each.
 */
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/fusion.h"
#include "infer_ops/rope.h"
#include "kernels/fusion/split_neox_cache_kv.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/fusion/split_neox_cache_kv_encoder";

// Host path.
constexpr int kRowLine = 144, kSplitLine = 366, kNeoxLine = 399, kGptjLine = 417,
              kKCacheLine = 445, kVCacheLine = 463;
// Device path.
constexpr int kLayoutLine = 556, kTileLine = 565, kLaunchLine = 597;
// Dispatch.
constexpr int kNoHostLine = 280, kOtherDeviceLine = 786;
// The last check, under which the new bounds of the writes are reported too.
constexpr int kBoundsLine = 715;

// The host writer of one cache: for sequence s < batch, head h and position
// p from start[s] on, the head_dim values of token lod[s] + p - start[s]
// (token-major for "BLHD", else head-major within the sequence) go to block
// table[rows[s] * mbps + p / block_size], slot p % block_size; copied, or
// for int8 caches coded against scale[h] as the absolute maximum.
template <typename T, typename TC>
int cpu_reshape_cached_kv(Context* ctx, const T* src, TC* cache, const int* block_table,
                          const VectorParam<int>& lod, const VectorParam<int>& start,
                          const VectorParam<int>& rows, int64_t batch, int64_t K,
                          int64_t head_dim, int64_t block_size, int64_t mbps,
                          const std::string& layout, const float* scale) {
  for (int64_t s = 0; s < batch; ++s) {
    // Equal neighbouring offsets give a len of 0, so an empty sequence writes nothing and its row
    // is not looked up in the table.
    const int64_t len = int64_t(lod.cpu[s + 1]) - lod.cpu[s], p0 = start.cpu[s];
    for (int64_t h = 0; h < K; ++h)
      for (int64_t p = p0; p < p0 + len; ++p) {
        // With row 2, mbps 4, block_size 16 and p = 35, the table entry is 2 * 4 + 35 / 16 = 10,
        // and the slot inside that block is 3.
        const int64_t blk = block_table[rows.cpu[s] * mbps + p / block_size];
        // For BLHD with lod[s] = 5, p - p0 = 2, K = 4, h = 1 and head_dim 64, the source offset is
        // (7 * 4 + 1) * 64 = 1856. In the other order a sequence holds its len tokens of head 0
        // first, then those of head 1.
        const int64_t at = layout == "BLHD"
                               ? ((lod.cpu[s] + p - p0) * K + h) * head_dim
                               : int64_t(lod.cpu[s]) * K * head_dim + (h * len + p - p0) * head_dim;
        // A block keeps all slots of head 0, then all slots of head 1, and so on. Block 3 with K =
        // 4, h = 1, block_size 16, slot 3 and head_dim 64 starts at ((3 * 4 + 1) * 16 + 3) * 64 =
        // 13504.
        TC* dst = cache + ((blk * K + h) * block_size + p % block_size) * head_dim;
        if constexpr (std::is_same_v<TC, int8_t>) {
          // Each run of head_dim values is coded with the one scale of its head, so scale must
          // hold K entries.
          INFER_OPS_NESTED(ctx, kFile, kRowLine,
                           (cpu_ops::quantization<T, int8_t>(ctx, src + at, dst, head_dim,
                                                             scale + h)));
        } else {
          INFER_OPS_NESTED(ctx, kFile, kRowLine, copy<T>(ctx, src + at, dst, head_dim));
        }
      }
  }
  return SUCCESS;
}

// The host reference: the split, the rotation and the two cache writes, each
// by the host operator that defines it.
template <typename TC>
int cpu_wrapper(Context* ctx, const float16* qkv, const float* rotary_pos_emb,
                const int* block_table, float16* q_emb, float16* k_emb, float16* v_out,
                TC* k_cache, TC* v_cache, const VectorParam<int>& lod,
                const VectorParam<int>& real_batch, int64_t B, int64_t table_batch,
                int64_t max_len, int64_t q_heads, int64_t K, int64_t head_dim,
                int64_t block_table_rows, int64_t block_size, int64_t mbps,
                const std::string& layout, const std::string& rope_type,
                const float* k_cache_scale_inv, const float* v_cache_scale_inv) {
  // Every sequence starts at position 0 of its table rows and its cache row.
  std::vector<int> zeros(static_cast<size_t>(B), 0);
  // One zero vector is the start for both the rotation and the cache writes, so the position a key
  // is rotated for is also the position it is stored at.
  const VectorParam<int> start{zeros.data(), B, nullptr};
  std::vector<int> offsets(static_cast<size_t>(B) + 1);
  if (lod.len >= 2) {
    std::copy(lod.cpu, lod.cpu + B + 1, offsets.begin());
  } else {
    // A max_len of 128 with B = 3 gives 0, 128, 256, 384: full-length sequences packed back to
    // back.
    for (int64_t s = 0; s <= B; ++s) offsets[size_t(s)] = int(s * max_len);
  }
  const VectorParam<int> offs{offsets.data(), B + 1, nullptr};
  // The block ids the writes will use, before anything is written.
  if (block_table != nullptr)
    for (int64_t s = 0; s < B; ++s) {
      const int64_t len = int64_t(offsets[size_t(s) + 1]) - offsets[size_t(s)];
      // One look per block is enough: as positions start at 0, stepping by block_size visits each
      // used column once. A len of 35 with block_size 16 looks at p = 0, 16 and 32, so columns 0,
      // 1 and 2. Table entries past the sequence's end are not examined and may be negative.
      for (int64_t p = 0; p < len; p += block_size) {
        const int64_t id = block_table[real_batch.cpu[s] * mbps + p / block_size];
        if (id < 0) return fw::compare_fail(ctx, kFile, kBoundsLine, text(id), ">=", "0");
      }
    }
  // The writer wants absolute maxima while the caller passes inverses, so 0.25 becomes 4. Zeros
  // left by a null pointer are not used for coding: the entry demands both pointers for int8
  // caches, and other caches are copied without a scale.
  std::vector<float> kscale(size_t(K), 0.0f), vscale(size_t(K), 0.0f);
  if (k_cache_scale_inv && v_cache_scale_inv)
    for (int64_t h = 0; h < K; ++h) {
      kscale[size_t(h)] = 1.0f / k_cache_scale_inv[h];
      vscale[size_t(h)] = 1.0f / v_cache_scale_inv[h];
    }
  // The last offset counts rows from the start of qkv. If the first offset is above 0, the rows
  // before it are split too, which lets the offsets index the split buffers unchanged.
  const int64_t N = offsets[size_t(B)];
  ctx_guard guard(ctx);
  // Queries and keys need scratch space because the rotation reads these buffers and writes q_emb
  // and k_emb. Values are not rotated, so the split puts them straight into v_out.
  float16* q_scratch = guard.alloc<float16>(size_t(N * q_heads * head_dim));
  float16* k_scratch = guard.alloc<float16>(size_t(N * K * head_dim));
  if (q_scratch == nullptr) return fw::null_scratch(ctx, kFile, kSplitLine, q_scratch);
  if (k_scratch == nullptr) return fw::null_scratch(ctx, kFile, kSplitLine, k_scratch);
  INFER_OPS_NESTED(ctx, kFile, kSplitLine,
                   cpu_ops::split<float16>(ctx, qkv, {q_scratch, k_scratch, v_out},
                                           {N, q_heads + 2 * K, head_dim}, {q_heads, K, K}, 1));
  if (rope_type == "NEOX") {
    // The whole table goes in together with table_batch, so sequences can use different slices,
    // whereas the decoder's host path gives the first slice to all tokens.
    INFER_OPS_NESTED(ctx, kFile, kNeoxLine,
                     (vsl_rotary_embedding_neox<float16, float, int, false, true>(
                         ctx, q_scratch, k_scratch, rotary_pos_emb, q_emb, k_emb, offs,
                         table_batch, max_len, q_heads, head_dim, head_dim, layout, start,
                         "NORMAL", K, false)));
  } else {
    INFER_OPS_NESTED(ctx, kFile, kGptjLine,
                     (vsl_rotary_embedding_gptj<float16, float, int>(
                         ctx, q_scratch, k_scratch, rotary_pos_emb, q_emb, k_emb, offs,
                         table_batch, max_len, q_heads, head_dim, layout, start, rope_type, K,
                         false)));
  }
  std::vector<int> identity;
  if (block_table == nullptr) {
    // Without a table, row r owns the consecutive blocks from r * mbps on: with mbps 4, row 2 and
    // column 1 lead to block 9.
    identity.resize(size_t(block_table_rows * mbps));
    for (size_t i = 0; i < identity.size(); ++i) identity[i] = int(i);
  }
  const int* table = block_table ? block_table : identity.data();
  // The source is k_emb, so this must come after the rotation. Both writes share the table,
  // offsets and rows, which puts a token's key and value at the same block and slot of their
  // caches.
  INFER_OPS_NESTED(ctx, kFile, kKCacheLine,
                   (cpu_reshape_cached_kv<float16, TC>(ctx, k_emb, k_cache, table, offs, start,
                                                       real_batch, B, K, head_dim, block_size,
                                                       mbps, layout, kscale.data())));
  INFER_OPS_NESTED(ctx, kFile, kVCacheLine,
                   (cpu_reshape_cached_kv<float16, TC>(ctx, v_out, v_cache, table, offs, start,
                                                       real_batch, B, K, head_dim, block_size,
                                                       mbps, layout, vscale.data())));
  return SUCCESS;
}

// Turns the checked arguments into one kernel launch. N, the total token count, serves only to
// choose between the two kernels, which themselves receive B, max_len and the offsets. Except for
// an empty lod, both vectors must already have their device copies.
template <typename T, typename TR, typename TC>
int ryx3_wrapper(Context* ctx, const T* qkv, const TR* rotary_pos_emb, const int* block_table,
                 T* q_emb, T* k_emb, T* v_out, TC* k_cache, TC* v_cache,
                 const VectorParam<int>& lod, const VectorParam<int>& real_batch, int64_t B,
                 int64_t table_batch, int64_t max_len, int64_t N, int64_t q_heads, int64_t K,
                 int64_t head_dim, int64_t block_table_rows, int64_t block_size, int64_t mbps,
                 const std::string& layout, const std::string& cache_layout,
                 const std::string& rope_type, const float* k_cache_scale_inv,
                 const float* v_cache_scale_inv) {
  // An unmatched name would end up with 0, the same code as NORMAL, so a mode newly accepted by
  // the entry needs its own branch here.
  const int rope_code = rope_type == "NORMAL"          ? 0
                        : rope_type == "HALF_HEAD_DIM" ? 1
                        : rope_type == "NEOX"          ? 2
                                                       : 0;
  if (layout == "BHLD" || cache_layout != "HLD") {
    _log_unimplement(ctx, kFile, kLayoutLine);
    return NOT_IMPLEMENT;
  }
  if (head_dim % 64 != 0) {
    _log_unimplement(ctx, kFile, kTileLine);
    return NOT_IMPLEMENT;
  }
  // The offsets' and rows' device copies must exist before the kernel reads
  // them; an empty lod reaches it as null.
  if (lod.len > 0 && lod.ryx == nullptr) return fw::null_scratch(ctx, kFile, kLaunchLine, lod.ryx);
  if (real_batch.ryx == nullptr) return fw::null_scratch(ctx, kFile, kLaunchLine, real_batch.ryx);
  // With 8 clusters the divisor is 512: N = 1024 leaves 0 and N = 1200 leaves 176, so both may
  // take the long kernel, while N = 1100 leaves 76 and takes the short one. In addition N must be
  // at least 385 and no smaller than q_heads + 2 * K.
  const int64_t c = ctx->_ncluster, r = N % (64 * c);
  const bool long_seq = N >= 385 && (r == 0 || r > 128) && N >= q_heads + 2 * K;
  const int* d_lod = lod.len > 0 ? lod.ryx : nullptr;
  return fw::launch(ctx, kFile, kLaunchLine, int(c), 64, [&] {
    using Stub = int (*)(const T*, const TR*, const int*, T*, T*, T*, TC*, TC*, const float*,
                         const float*, const int*, const int*, long, long, long, long, long, long,
                         long, long, long, int);
    // The short variant is the default. Both variants share the Stub signature, so a change to the
    // argument list has to be made in the two kernels together.
    Stub stub = ryx3::__device_stub__qkv_split_neox_reshape_kv_encoder_short_seq<T, TR, TC>;
    if (long_seq) stub = ryx3::__device_stub__qkv_split_neox_reshape_kv_encoder<T, TR, TC>;
    return stub(qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out, k_cache, v_cache,
                k_cache_scale_inv, v_cache_scale_inv, d_lod, real_batch.ryx, long(B),
                long(max_len), long(q_heads), long(K), long(head_dim), long(table_batch),
                long(block_table_rows), long(block_size), long(mbps), rope_code);
  });
}

}  // namespace

// Resolves B and K, then tests the arguments one by one and returns at the first broken rule,
// before either path writes. The batch argument counts only when lod has fewer than two entries.
// Offsets and rows are read from their host arrays even when the device does the work.
template <typename T, typename TR, typename TC, typename TID>
int split_neox_cache_kv_encoder(Context* ctx, const T* qkv, const TR* rotary_pos_emb,
                                const TID* block_table, T* q_emb, T* k_emb, T* v_out,
                                TC* k_cache, TC* v_cache, const VectorParam<TID>& lod,
                                const VectorParam<TID>& real_batch, int64_t batch,
                                int64_t table_batch, int64_t max_len, int64_t q_heads,
                                int64_t kv_heads, int64_t head_dim, int64_t block_table_rows,
                                int64_t block_size, int64_t max_blocks_per_seq,
                                std::string layout, std::string cache_layout,
                                std::string rope_type, const float* k_cache_scale_inv,
                                const float* v_cache_scale_inv, const float16* int4_k_cache_scale,
                                const float16* int4_v_cache_scale,
                                const float16* int4_k_cache_zero,
                                const float16* int4_v_cache_zero) {
  static_assert(std::is_same_v<TID, int>);
  constexpr bool kInt8 = std::is_same_v<TC, int8_t>;
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  const int64_t B = lod.len >= 2 ? lod.len - 1 : batch;
  const int64_t K = kv_heads == -1 ? q_heads : kv_heads;
  call.trace<T, TR, TC, TID>(
      "split_neox_cache_kv_encoder", qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out,
      k_cache, v_cache, lod, real_batch, batch, table_batch, max_len, q_heads, kv_heads, head_dim,
      block_table_rows, block_size, max_blocks_per_seq, layout, cache_layout, rope_type,
      k_cache_scale_inv, v_cache_scale_inv, int4_k_cache_scale, int4_v_cache_scale,
      int4_k_cache_zero, int4_v_cache_zero);
  if (B > 512) return call.fail(653, text(B), "<=", "512");
  if (B <= 0) return call.fail(654, text(B), ">", "0");
  if (table_batch <= 0) return call.fail(655, text(table_batch), ">", "0");
  if (max_len <= 0) return call.fail(656, text(max_len), ">", "0");
  if (q_heads <= 0) return call.fail(657, text(q_heads), ">", "0");
  if (head_dim <= 0) return call.fail(658, text(head_dim), ">", "0");
  if (head_dim > 512) return call.fail(660, text(head_dim), "<=", "512");
  // The token count is the offsets' last entry: a lone entry has none past
  // it, and offsets without host entries cannot be read.
  if (lod.len == 1) return call.fail(663, text(lod.len), "!=", "1");
  if (lod.len > 0 && lod.cpu == nullptr)
    return call.fail(663, __wrapper_tostring(lod.cpu), "!=", "nullptr");
  // A non-empty lod has B + 1 entries by now, so lod.cpu[B] is its last one and in range.
  const int64_t N = lod.len > 0 ? int64_t(lod.cpu[B]) : fw::region_count({B, max_len});
  if (N <= 0) return call.fail(663, text(N), ">", "0");
  if (K <= 0) return call.fail(664, text(K), ">", "0");
  const int64_t width = q_heads > INT64_MAX - 2 * std::min<int64_t>(K, INT64_MAX / 4)
                            ? -1
                            : q_heads + 2 * K;
  if (int s = call.in<T>("qkv", qkv, fw::region_count({N, head_dim, width}), 666)) return s;
  if (int s = call.out<T>("q_emb", q_emb, fw::region_count({N, head_dim, q_heads}), 667))
    return s;
  const int64_t kv_count = fw::region_count({head_dim, K, N});
  // Both outputs are checked on every call here, while the decoder lets them be absent. The host
  // path reads them back as the source of the cache writes.
  if (int s = call.out<T>("k_emb", k_emb, kv_count, 668)) return s;
  if (int s = call.out<T>("v_out", v_out, kv_count, 669)) return s;
  if (block_table)
    if (int s = call.in<TID>("block_table", block_table,
                             fw::region_count({block_table_rows, max_blocks_per_seq}), 671))
      return s;
  const bool half = rope_type == "HALF_HEAD_DIM";
  if (!half && rope_type != "NORMAL" && rope_type != "NEOX") return call.fail(678, "0", "==", "1");
  const int64_t table_count = half ? fw::region_count({table_batch, max_len, head_dim})
                                   : fw::region_count({table_batch, max_len, head_dim, 2});
  if (int s = call.in<TR>("rotary_pos_emb", rotary_pos_emb, table_count, 682)) return s;
  // Coding to int8 needs a scale for each head, so the pointers are mandatory here. For other
  // cache types they may be null and are checked below only when given.
  if constexpr (kInt8) {
    if (k_cache_scale_inv == nullptr)
      return call.fail(688, "nullptr", "!=", __wrapper_tostring(k_cache_scale_inv));
    if (v_cache_scale_inv == nullptr)
      return call.fail(689, "nullptr", "!=", __wrapper_tostring(v_cache_scale_inv));
  }
  if (k_cache_scale_inv)
    if (int s = call.in<float>("k_cache_scale_inv", k_cache_scale_inv, K, 697)) return s;
  if (v_cache_scale_inv)
    if (int s = call.in<float>("v_cache_scale_inv", v_cache_scale_inv, K, 698)) return s;
  const int64_t int4_count = fw::region_count({K, head_dim});
  // Pairing names with pointers lets one loop check all four. Their order matters, because the
  // index is added to 699 to form the number a failure is reported under.
  const std::pair<const char*, const float16*> int4[] = {
      {"int4_k_cache_scale", int4_k_cache_scale},
      {"int4_v_cache_scale", int4_v_cache_scale},
      {"int4_k_cache_zero", int4_k_cache_zero},
      {"int4_v_cache_zero", int4_v_cache_zero}};
  for (int i = 0; i < 4; ++i)
    if (int4[i].second)
      if (int s = call.in<float16>(int4[i].first, int4[i].second, int4_count, 699 + i)) return s;
  // The keys and values of one token may hold 32768 elements together: with head_dim 64 that
  // allows K up to 256, as 256 * 64 * 2 = 32768. A negative count is refused by the same test.
  const int64_t kv_width = fw::region_count({K, head_dim, 2});
  if (kv_width < 0 || kv_width > 32768)
    return call.fail(704, std::to_string(static_cast<unsigned long>(kv_width)), "<=", "32768");
  // Since shortest starts at 0, it goes negative only when an offset decreases: offsets 0, 5, 3
  // give lengths 5 and -2, and the -2 is refused below. Without lod both stay 0 and pass.
  int64_t longest = 0, shortest = 0;
  if (lod.len > 0)
    for (int64_t s = 0; s < B; ++s) {
      const int64_t len = int64_t(lod.cpu[s + 1]) - lod.cpu[s];
      longest = std::max(longest, len);
      shortest = std::min(shortest, len);
    }
  if (longest > max_len) return call.fail(711, text(longest), "<=", text(max_len));
  if (shortest < 0) return call.fail(712, text(shortest), ">=", "0");
  // Offsets before the first token would address rows before the tensors.
  if (lod.len > 0 && lod.cpu[0] < 0) return call.fail(712, text(int64_t(lod.cpu[0])), ">=", "0");
  if (layout != "BLHD") return call.fail(714, "0", "==", "1");
  if (cache_layout != "HLD") return call.fail(kBoundsLine, "0", "==", "1");
  // Every row, position and table slice the writes will use, before any write.
  const int64_t mbps = max_blocks_per_seq;
  // This works together with the length test below: B is at least 1, so once real_batch.len >= B
  // holds as well, the loop can read the host array.
  if (real_batch.len > 0 && real_batch.cpu == nullptr)
    return call.fail(kBoundsLine, __wrapper_tostring(real_batch.cpu), "!=", "nullptr");
  if (block_size < 1) return call.fail(kBoundsLine, text(block_size), ">=", "1");
  if (mbps < 1) return call.fail(kBoundsLine, text(mbps), ">=", "1");
  if (real_batch.len < B) return call.fail(kBoundsLine, text(real_batch.len), ">=", text(B));
  // The product is capped at INT64_MAX instead of overflowing. Writes begin at position 0, so a
  // length can be compared with the capacity directly: mbps 4 and block_size 128 admit up to 512
  // tokens.
  const int64_t positions = mbps > INT64_MAX / block_size ? INT64_MAX : mbps * block_size;
  for (int64_t s = 0; s < B; ++s) {
    const int64_t len = lod.len > 0 ? int64_t(lod.cpu[s + 1]) - lod.cpu[s] : max_len;
    // An empty sequence has nothing to store, so its row and slice are not held to the limits
    // below.
    if (len == 0) continue;
    const int64_t row = real_batch.cpu[s];
    if (row < 0) return call.fail(kBoundsLine, text(row), ">=", "0");
    if (row >= block_table_rows)
      return call.fail(kBoundsLine, text(row), "<", text(block_table_rows));
    if (len > positions) return call.fail(kBoundsLine, text(len), "<=", text(positions));
    // A single slice is shared by the whole batch; otherwise sequence s needs slice s, so with
    // table_batch 4 a non-empty fifth sequence is refused.
    if (table_batch != 1 && s >= table_batch)
      return call.fail(kBoundsLine, text(s), "<", text(table_batch));
  }

  switch (ctx->_dev.type_) {
    case RYX3: {
      ctx_guard guard(ctx);
      // Without offsets no device copy is made; the empty vector carries a null device pointer,
      // which ryx3_wrapper accepts only because its len is 0.
      const VectorParam<int> d_lod =
          lod.len > 0 ? lod.to_ryx(guard) : VectorParam<int>{lod.cpu, 0, nullptr};
      const VectorParam<int> d_real_batch = real_batch.to_ryx(guard);
      return ryx3_wrapper<T, TR, TC>(ctx, qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out,
                                     k_cache, v_cache, d_lod, d_real_batch, B, table_batch,
                                     max_len, N, q_heads, K, head_dim, block_table_rows,
                                     block_size, mbps, layout, cache_layout, rope_type,
                                     k_cache_scale_inv, v_cache_scale_inv);
    }
    case CPU:
      if constexpr (std::is_same_v<T, float16> && std::is_same_v<TR, float>) {
        // The original lod is passed, as cpu_wrapper builds its own offsets. TC is float16 or
        // int8_t here and decides whether the writer copies or codes.
        return fw::guarded(ctx, kFile, kOtherDeviceLine, [&] { return cpu_wrapper<TC>(ctx, qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out,
                               k_cache, v_cache, lod, real_batch, B, table_batch, max_len,
                               q_heads, K, head_dim, block_table_rows, block_size, mbps, layout,
                               rope_type, k_cache_scale_inv, v_cache_scale_inv); });
      } else {
        return call.unimplemented(kNoHostLine);
      }
    default: return call.unimplemented(kOtherDeviceLine);
  }
}

// Callers can link only against the type sets listed below, because the template body lives in
// this source. The two float16 sets have a host path; for the bfloat16 sets the CPU case comes
// down to the unimplemented return.
#define INFER_OPS_SPLIT_NEOX_ENCODER(T, TR, TC)                                                \
  template INFER_OPS_EXPORT int split_neox_cache_kv_encoder<T, TR, TC, int>(                   \
      Context*, const T*, const TR*, const int*, T*, T*, T*, TC*, TC*, const VectorParam<int>&, \
      const VectorParam<int>&, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,  \
      int64_t, int64_t, std::string, std::string, std::string, const float*, const float*,     \
      const float16*, const float16*, const float16*, const float16*);
INFER_OPS_SPLIT_NEOX_ENCODER(float16, float, float16)
INFER_OPS_SPLIT_NEOX_ENCODER(float16, float, int8_t)
INFER_OPS_SPLIT_NEOX_ENCODER(bfloat16, float, bfloat16)
INFER_OPS_SPLIT_NEOX_ENCODER(bfloat16, float, int8_t)
INFER_OPS_SPLIT_NEOX_ENCODER(bfloat16, bfloat16, bfloat16)

}  // namespace infer_ops
