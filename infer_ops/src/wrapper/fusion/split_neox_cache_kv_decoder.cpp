/*
 * Processes one decoding step: each sequence brings one token of packed query, key and value
 * heads, which is split, has its queries and keys rotated by position, and has its keys and values
 * stored in a paged cache. The exported template checks the arguments first and then picks a path
 * by device type. The RYX3 path copies lengths and rows to the device and launches one fused
 * kernel, while the CPU path chains separate host operators for float16 data with a float table.
 * Both paths lean on the entry's checks, so another caller would have to repeat them.
 */
#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/fusion.h"
#include "infer_ops/paged_cache.h"
#include "infer_ops/rope.h"
#include "kernels/fusion/split_neox_cache_kv.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/fusion/split_neox_cache_kv_decoder";

// Host path.
constexpr int kHostHeadDimLine = 236, kHostBlockIdLine = 305;
constexpr int kNeoxSplitLine = 104, kNeoxRotateLine = 126, kGptjSplitLine = 136,
              kGptjRotateLine = 157, kStepLine = 301, kCacheLine = 338;
// Device path.
constexpr int kModeLine = 412, kHalfLine = 414, kHeadDimLine = 416, kHeadsLine = 417,
              kLayoutLine = 419, kCopyLine = 421, kTileLine = 432, kLaunchLine = 434;
// Dispatch.
constexpr int kNoHostLine = 197, kNoHostBf16Line = 376, kOtherDeviceLine = 593;

// A failed step of the host path: reported at its own line and again at the
// line of the rotation branch's end.
int step_failed(Context* ctx, int line, int status) {
  fw::nested_failed(ctx, kFile, line, status);
  return fw::nested_failed(ctx, kFile, kStepLine, status);
}

// The host reference: the split, the rotation and the cache write, each by
// the host operator that defines it.
int cpu_wrapper(Context* ctx, const float16* qkv, const float* rotary_pos_emb,
                const int* block_table, float16* q_emb, float16* k_emb, float16* v_out,
                float16* k_cache, float16* v_cache, const VectorParam<int>& seq_lens,
                const VectorParam<int>& real_batch, int64_t batch, int64_t table_batch,
                int64_t max_len, int64_t q_heads, int64_t K, int64_t head_dim, int64_t block_table_rows,
                int64_t block_size, int64_t mbps, const std::string& layout,
                const std::string& cache_layout, const std::string& rope_type) {
  // The device path applies the same multiple-of-64 rule: 128 passes, while 96 returns
  // NOT_IMPLEMENT before any output is touched.
  if (head_dim % 64 != 0) {
    _log_unimplement(ctx, kFile, kHostHeadDimLine);
    return NOT_IMPLEMENT;
  }
  // The block ids the writes will use, before anything is written.
  if (block_table != nullptr)
    for (int64_t b = 0; b < batch; ++b) {
      // The new token is the last of its sequence, so its zero-based position is the length minus
      // one. With block_size 16 and length 35, p is 34, which is column 2 of the table row and
      // slot 2 of that block. The entry keeps p / block_size below mbps, so the lookup stays
      // inside the row.
      const int64_t p = seq_lens.cpu[b] - 1;
      const int64_t id = block_table[real_batch.cpu[b] * mbps + p / block_size];
      if (id < 0) return fw::compare_fail(ctx, kFile, kHostBlockIdLine, text(id), ">=", "0");
    }
  ctx_guard guard(ctx);
  // One token per sequence: token b of the packed buffers, at position
  // seq_lens[b] - 1.
  std::vector<int> offsets(static_cast<size_t>(batch) + 1), positions(static_cast<size_t>(batch));
  // The batch is expressed as sequences of length one: a batch of 3 gives 0, 1, 2, 3, hence the
  // extra entry.
  for (int64_t b = 0; b <= batch; ++b) offsets[size_t(b)] = int(b);
  for (int64_t b = 0; b < batch; ++b) positions[size_t(b)] = seq_lens.cpu[b] - 1;
  const VectorParam<int> lod{offsets.data(), batch + 1, nullptr};
  const VectorParam<int> pos{positions.data(), batch, nullptr};
  std::vector<float16> k_scratch, v_scratch;
  if (k_emb == nullptr) {
    // The cache write needs keys and values even when the caller wants neither back. Testing k_emb
    // alone is enough because the entry accepts k_emb and v_out only as both given or both null.
    k_scratch.assign(size_t(batch * K * head_dim), float16());
    v_scratch.assign(size_t(batch * K * head_dim), float16());
  }
  float16* keys = k_emb ? k_emb : k_scratch.data();
  float16* values = v_out ? v_out : v_scratch.data();
  // Every token reads the first slice: with more slices the sin block starts
  // after all of their cos rows, so the two first slices are put side by side.
  std::vector<float> first_slice;
  const float* table = rotary_pos_emb;
  if (table_batch != 1) {
    const int64_t w = rope_type == "HALF_HEAD_DIM" ? head_dim / 2 : head_dim;
    const int64_t n = max_len * w;
    first_slice.resize(size_t(2 * n));
    std::copy(rotary_pos_emb, rotary_pos_emb + n, first_slice.begin());
    // With table_batch 3, max_len 4 and head_dim 64 at full width, n is 256: the cos rows come
    // from offset 0 and the sin rows from offset 768, landing at 256.
    std::copy(rotary_pos_emb + table_batch * n, rotary_pos_emb + table_batch * n + n,
              first_slice.begin() + n);
    table = first_slice.data();
  }
  const bool neox = rope_type == "NEOX";
  // The split runs along the head axis, giving q_heads, K and K rows of head_dim values per token.
  // Queries go straight into q_emb and are rotated there in place.
  const int split = cpu_ops::split<float16>(ctx, qkv, {q_emb, keys, values},
                                            {batch, q_heads + 2 * K, head_dim}, {q_heads, K, K}, 1);
  if (split != 0) return step_failed(ctx, neox ? kNeoxSplitLine : kGptjSplitLine, split);
  if (neox) {
    // The values buffer is not passed, so values keep what the split wrote. The 1 before max_len
    // is the slice count, which is why the table was reduced to a single slice above.
    const int s = vsl_rotary_embedding_neox<float16, float, int, false, true>(
        ctx, q_emb, keys, table, q_emb, keys, lod, 1, max_len, q_heads, head_dim,
        head_dim, "BLHD", pos, "NORMAL", K, false);
    if (s != 0) return step_failed(ctx, kNeoxRotateLine, s);
  } else {
    const int s = vsl_rotary_embedding_gptj<float16, float, int>(
        ctx, q_emb, keys, table, q_emb, keys, lod, 1, max_len, q_heads, head_dim,
        "BLHD", pos, rope_type, K, false);
    if (s != 0) return step_failed(ctx, kGptjRotateLine, s);
  }
  std::vector<int> identity;
  if (block_table == nullptr) {
    // Without a table the entry requires mbps to be 1, so row i owns exactly one block and maps to
    // block i.
    identity.resize(size_t(block_table_rows));
    for (int64_t i = 0; i < block_table_rows; ++i) identity[size_t(i)] = int(i);
  }
  // This has to follow the rotation, because the cache is meant to receive the rotated keys.
  // Swapping the steps would store keys without their position.
  INFER_OPS_NESTED(ctx, kFile, kCacheLine,
                   (reshape_and_cached_lod<float16, float16, int>(
                       ctx, keys, values, k_cache, v_cache,
                       block_table ? block_table : identity.data(), lod, pos, real_batch, batch,
                       K, head_dim, block_table_rows, block_size, mbps, layout, cache_layout,
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)));
  return SUCCESS;
}

// Key/value heads the kernel may take together: the largest divisor d of K
// with 2 <= d <= 512 / head_dim, else 1.
int64_t heads_per_chunk(int64_t head_dim, int64_t K) {
  // With head_dim 64, n is 8; for K = 12 the search rejects 8 and 7 and returns 6, and for K = 11
  // nothing from 8 down to 2 divides it, so the result is 1. head_dim must be positive, and above
  // 256 the loop does not run at all.
  const int64_t n = 512 / head_dim;
  for (int64_t d = std::min(n, K); d >= 2; --d)
    if (K % d == 0) return d;
  return 1;
}

// Applies this path's own limits, then launches one kernel for the split, the rotation and the
// cache write together. It expects seq_lens and real_batch to carry device copies already. Block
// ids are not examined here; block_table goes to the kernel as it came.
template <typename T, typename TR, typename TC, typename TS>
int ryx3_wrapper(Context* ctx, const T* qkv, const TR* rotary_pos_emb, const int* block_table,
                 T* q_emb, T* k_emb, T* v_out, TC* k_cache, TC* v_cache,
                 const VectorParam<int>& seq_lens, const VectorParam<int>& real_batch,
                 int64_t table_batch, int64_t max_len, int64_t q_heads, int64_t K,
                 int64_t head_dim, int64_t block_table_rows, int64_t block_size, int64_t mbps,
                 const std::string& layout, const std::string& cache_layout,
                 const std::string& rope_type, const TS* k_cache_scale_inv,
                 const TS* v_cache_scale_inv, const TS* k_cache_zp, const TS* v_cache_zp) {
  static const std::map<std::string, int> pos_emb_type_map = {
      {"NORMAL", 0}, {"HALF_HEAD_DIM", 1}, {"NEOX", 2}};
  const auto found = pos_emb_type_map.find(rope_type);
  if (found == pos_emb_type_map.end())
    return fw::compare_fail(ctx, kFile, kModeLine, "0", "!=", "0");
  const int64_t rope_code = found->second;
  // HALF_HEAD_DIM has a code in the map but is refused here, so only 0 and 2 reach the kernel. The
  // host path does accept that mode.
  if (rope_code == 1) return fw::compare_fail(ctx, kFile, kHalfLine, "1", "!=", "1");
  // Together with the multiple-of-64 rule below, this leaves head sizes 64, 128, 192 and 256, so
  // heads_per_chunk starts from a quotient of at least 2.
  if (head_dim > 256) return fw::compare_fail(ctx, kFile, kHeadDimLine, text(head_dim), "<=", "256");
  if (K > 64) return fw::compare_fail(ctx, kFile, kHeadsLine, text(K), "<=", "64");
  if (layout == "BHLD" || cache_layout != "HLD") {
    _log_unimplement(ctx, kFile, kLayoutLine);
    return NOT_IMPLEMENT;
  }
  if (seq_lens.ryx == nullptr)
    return fw::compare_fail(ctx, kFile, kCopyLine, __wrapper_tostring(seq_lens.ryx), "!=",
                            "nullptr");
  if (real_batch.ryx == nullptr) return fw::null_scratch(ctx, kFile, kCopyLine, real_batch.ryx);
  if (head_dim % 64 != 0) {
    _log_unimplement(ctx, kFile, kTileLine);
    return NOT_IMPLEMENT;
  }
  const long chunk = heads_per_chunk(head_dim, K);
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    using Stub = int (*)(const T*, const TR*, const int*, const int*, T*, T*, T*, TC*, TC*,
                         const TS*, const TS*, const TS*, const TS*, const int*, long, long, long,
                         long, long, long, long, long, long, long, long);
    // Whether keys and values are also returned is a template argument of the kernel. k_emb
    // decides for v_out as well, since the entry admits only both or neither.
    Stub stub = ryx3::__device_stub__infer_qkv_split_neox_cache_kv_decoder<T, TR, TC, TS, false>;
    if (k_emb) stub = ryx3::__device_stub__infer_qkv_split_neox_cache_kv_decoder<T, TR, TC, TS, true>;
    // The batch size travels as seq_lens.len, which the entry has matched to batch. The many
    // adjacent long arguments would still compile if swapped, so their order must be kept by hand.
    return stub(qkv, rotary_pos_emb, block_table, real_batch.ryx, q_emb, k_emb, v_out, k_cache,
                v_cache, k_cache_scale_inv, v_cache_scale_inv, k_cache_zp, v_cache_zp,
                seq_lens.ryx, long(seq_lens.len), long(max_len), long(q_heads), long(head_dim),
                long(K), long(table_batch), long(block_table_rows), long(block_size), long(mbps),
                long(rope_code), chunk);
  });
}

}  // namespace

// Validates in a fixed order, so the first broken rule decides what is reported, then passes on K
// with a kv_heads of -1 resolved to q_heads. Lengths and rows must be readable on the host even
// for a device run, because the checks read their cpu arrays.
template <typename T, typename TR, typename TC, typename TS, typename TID>
int split_neox_cache_kv_decoder(Context* ctx, const T* qkv, const TR* rotary_pos_emb,
                                const TID* block_table, T* q_emb, T* k_emb, T* v_out,
                                TC* k_cache, TC* v_cache, const VectorParam<TID>& seq_lens,
                                const VectorParam<TID>& real_batch, int64_t batch,
                                int64_t table_batch, int64_t max_len, int64_t q_heads,
                                int64_t kv_heads, int64_t head_dim, int64_t block_table_rows,
                                int64_t block_size, int64_t max_blocks_per_seq,
                                const std::string& layout, const std::string& cache_layout,
                                const std::string& rope_type, const TS* k_cache_scale_inv,
                                const TS* v_cache_scale_inv, const TS* k_cache_zp,
                                const TS* v_cache_zp) {
  static_assert(std::is_same_v<TC, T> && std::is_same_v<TS, float> && std::is_same_v<TID, int>);
  const int64_t K = kv_heads == -1 ? q_heads : kv_heads;
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TR, TC, TS, TID>(
      "split_neox_cache_kv_decoder", qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out,
      k_cache, v_cache, seq_lens, real_batch, batch, table_batch, max_len, q_heads, kv_heads,
      head_dim, block_table_rows, block_size, max_blocks_per_seq, layout, cache_layout,
      rope_type, k_cache_scale_inv, v_cache_scale_inv, k_cache_zp, v_cache_zp);
  if (batch > block_table_rows)
    return call.fail(479, text(batch), "<=", text(block_table_rows));
  if (block_table_rows > 1024) return call.fail(480, text(block_table_rows), "<=", "1024");
  if (batch <= 0) return call.fail(481, text(batch), ">", "0");
  if (table_batch <= 0) return call.fail(482, text(table_batch), ">", "0");
  if (max_len <= 0) return call.fail(483, text(max_len), ">", "0");
  if (q_heads <= 0) return call.fail(484, text(q_heads), ">", "0");
  if (head_dim <= 0) return call.fail(485, text(head_dim), ">", "0");
  if (K <= 0) return call.fail(486, text(K), ">", "0");
  // Capping K at INT_MAX keeps 2 * K on the next line from overflowing. That line can then test
  // whether q_heads still fits, and uses -1 in place of a sum that would not.
  if (K > INT_MAX) return call.fail(486, text(K), "<=", "2147483647");
  const int64_t width = q_heads > INT64_MAX - 2 * K ? -1 : q_heads + 2 * K;
  if (int s = call.in<T>("qkv", qkv, fw::region_count({batch, head_dim, width}), 488)) return s;
  if (int s = call.out<T>("q_emb", q_emb, fw::region_count({batch, head_dim, q_heads}), 489))
    return s;
  const int64_t kv_count = fw::region_count({batch, head_dim, K});
  if (k_emb)
    if (int s = call.out<T>("k_emb", k_emb, kv_count, 490)) return s;
  if (v_out)
    if (int s = call.out<T>("v_out", v_out, kv_count, 491)) return s;
  // The host path decides on both scratch buffers from k_emb alone, and the kernel variant is
  // picked the same way, so one output without the other cannot be served.
  if ((k_emb != nullptr) != (v_out != nullptr))
    return call.fail(492, text(int(k_emb != nullptr)), "==", text(int(v_out != nullptr)));
  if (real_batch.len <= 0) return call.fail(493, text(real_batch.len), ">", "0");
  // One length and one block-table row per sequence, on the host: the
  // kernel walks the lengths and the host path reads both.
  for (const VectorParam<TID>* a : {&seq_lens, &real_batch}) {
    if (a->len != batch) return call.fail(493, text(a->len), "==", text(batch));
    if (a->cpu == nullptr) return call.fail(493, __wrapper_tostring(a->cpu), "!=", "nullptr");
  }
  const bool half = rope_type == "HALF_HEAD_DIM";
  if (rope_type != "NEOX" && !half && rope_type != "NORMAL") return call.fail(499, "0", "==", "1");
  // Half mode stores half as many values per position: for one slice, max_len 2048 and head_dim 64
  // that is 131072 values against 262144 in the other modes.
  const int64_t table_count = half ? fw::region_count({table_batch, max_len, head_dim})
                                   : fw::region_count({table_batch, max_len, head_dim, 2});
  if (int s = call.in<TR>("rotary_pos_emb", rotary_pos_emb, table_count, 503)) return s;
  if (k_cache_scale_inv)
    if (int s = call.in<TS>("k_cache_scale_inv", k_cache_scale_inv, K, 514)) return s;
  if (v_cache_scale_inv)
    if (int s = call.in<TS>("v_cache_scale_inv", v_cache_scale_inv, K, 519)) return s;
  const int64_t zp_count = fw::region_count({head_dim, K});
  if (k_cache_zp)
    if (int s = call.in<TS>("k_cache_zp", k_cache_zp, zp_count, 520)) return s;
  if (v_cache_zp)
    if (int s = call.in<TS>("v_cache_zp", v_cache_zp, zp_count, 521)) return s;
  if (layout != "BLHD") return call.fail(524, "0", "==", "1");
  if (cache_layout != "HLD") return call.fail(525, "0", "==", "1");
  // Every position and block-table row the writes will use, before any write.
  const int64_t mbps = max_blocks_per_seq;
  if (block_size < 1) return call.fail(525, text(block_size), ">=", "1");
  if (mbps < 1) return call.fail(525, text(mbps), ">=", "1");
  if (block_table == nullptr && mbps != 1) return call.fail(525, "1", "==", text(mbps));
  // The product is capped at INT64_MAX instead of overflowing. With mbps 4 and block_size 128 a
  // row holds 512 positions, so lengths stop at 512 even when max_len is 2048.
  const int64_t positions = mbps > INT64_MAX / block_size ? INT64_MAX : mbps * block_size;
  const int64_t longest = std::min(max_len, positions);
  for (int64_t b = 0; b < batch; ++b) {
    const int64_t len = seq_lens.cpu[b], row = real_batch.cpu[b];
    // The length counts the new token, so 0 would mean position -1. A length equal to longest is
    // accepted, as its position is longest - 1.
    if (len < 1) return call.fail(525, text(len), ">=", "1");
    if (len > longest) return call.fail(525, text(len), "<=", text(longest));
    if (row < 0) return call.fail(525, text(row), ">=", "0");
    if (row >= block_table_rows) return call.fail(525, text(row), "<", text(block_table_rows));
  }

  switch (ctx->_dev.type_) {
    case RYX3: {
      // The guard has to stay in scope until ryx3_wrapper returns, because the device copies made
      // through it are what the kernel receives.
      ctx_guard guard(ctx);
      const VectorParam<int> d_seq_lens = seq_lens.to_ryx(guard);
      const VectorParam<int> d_real_batch = real_batch.to_ryx(guard);
      return ryx3_wrapper<T, TR, TC, TS>(
          ctx, qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out, k_cache, v_cache,
          d_seq_lens, d_real_batch, table_batch, max_len, q_heads, K, head_dim, block_table_rows,
          block_size, mbps, layout, cache_layout, rope_type, k_cache_scale_inv,
          v_cache_scale_inv, k_cache_zp, v_cache_zp);
    }
    case CPU:
      // cpu_wrapper takes float16 and float pointers, so the call would not compile for the other
      // instantiations; if constexpr discards it for them.
      if constexpr (std::is_same_v<T, float16> && std::is_same_v<TR, float>) {
        return fw::guarded(ctx, kFile, kOtherDeviceLine, [&] { return cpu_wrapper(ctx, qkv, rotary_pos_emb, block_table, q_emb, k_emb, v_out, k_cache,
                           v_cache, seq_lens, real_batch, batch, table_batch, max_len, q_heads, K,
                           head_dim,
                           block_table_rows, block_size, mbps, layout, cache_layout, rope_type); });
      } else {
        constexpr bool kBf16Float = std::is_same_v<T, bfloat16> && std::is_same_v<TR, float>;
        return call.unimplemented(kBf16Float ? kNoHostBf16Line : kNoHostLine);
      }
    default: return call.unimplemented(kOtherDeviceLine);
  }
}

// The template body lives in this source, so callers can link only against the pairs instantiated
// below. The cache type is tied to T and the scale type to float, as the static_assert demands.
#define INFER_OPS_SPLIT_NEOX_DECODER(T, TR)                                                     \
  template INFER_OPS_EXPORT int split_neox_cache_kv_decoder<T, TR, T, float, int>(              \
      Context*, const T*, const TR*, const int*, T*, T*, T*, T*, T*, const VectorParam<int>&,   \
      const VectorParam<int>&, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,   \
      int64_t, int64_t, const std::string&, const std::string&, const std::string&,             \
      const float*, const float*, const float*, const float*);
INFER_OPS_SPLIT_NEOX_DECODER(float16, float)
INFER_OPS_SPLIT_NEOX_DECODER(float16, float16)
INFER_OPS_SPLIT_NEOX_DECODER(bfloat16, float)
INFER_OPS_SPLIT_NEOX_DECODER(bfloat16, bfloat16)

}  // namespace infer_ops
