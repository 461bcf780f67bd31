/*
 * Appends variable-length runs of key and value rows to a paged cache, finding each target block
 * through a per-sequence block table. Run m covers the source tokens from lod[m] to lod[m + 1],
 * belongs to table row real_batch[m] and begins at position start_tokens[m] of that sequence. The
 * entry point checks everything both paths index with, then runs a host loop or copies the three
 * index arrays to the device and launches kernels. An int8 cache is quantized with one scale per
 * head; a float16 cache is copied. On request, both paths also keep running maxima of the source
 * rows, per sequence and overall.
 */
#include <algorithm>
#include <string>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

// Each constant labels a check, nested call or launch when it is handed to the framework with
// kFile; related checks share one.
constexpr const char* kFile = "infer_ops/src/wrapper/cache/reshape_and_cache_lod";
constexpr int kLodLenLine = 292, kStartLenLine = 293, kRowsLenLine = 294;
constexpr int kHostArrayLine = 296;
constexpr int kKLine = 299, kVLine = 300, kTableLine = 310, kKScaleLine = 312, kVScaleLine = 315;
constexpr int kLayoutLine = 318, kCacheLayoutLine = 319, kScaleNullLine = 321;
constexpr int kMaximaLine = 325;
constexpr int kBlockSizeLine = 330, kPairedMaximaLine = 331, kLodLine = 332, kRowLine = 333,
              kPositionLine = 334, kBlockIdLine = 335;
constexpr int kDeviceCopyLine = 345, kDeviceRegionLine = 349, kTileLine = 355;
constexpr int kLaunchLine = 368, kMaximaLaunchLine = 378, kUnimplementedLine = 393;
constexpr int kFindmaxLine = 232, kKCopyLine = 236, kVCopyLine = 238;
// Bytes of one head's block tile the device path takes.
constexpr uint64_t kTileBytes = 200704;

// Writes one head's row for one token. An int8 cache takes the scale of head h, so scale must hold
// an entry per head; otherwise scale is not read and may be null, and the plain copy needs T and
// TC to be the same type. line tells a key write from a value write.
template <typename T, typename TC>
int write_row(Context* ctx, const T* x, TC* y, int64_t n, const float* scale, int64_t h,
              int line) {
  if constexpr (std::is_same_v<TC, int8_t>) {
    INFER_OPS_NESTED(ctx, kFile, line,
                     (cpu_ops::quantization<T, TC>(ctx, x, y, n, scale + h)));
  } else {
    INFER_OPS_NESTED(ctx, kFile, line, copy<T>(ctx, x, y, n));
  }
  return SUCCESS;
}

// Raises *slot to the row's maximum and never lowers it, so what earlier calls stored still
// counts: a slot at 3.5 stays there after a row whose maximum is 2.0.
template <typename T>
int raise_max(Context* ctx, const T* row, int64_t n, float* slot) {
  float t = 0;
  INFER_OPS_NESTED(ctx, kFile, kFindmaxLine, cpu_ops::findmax<T>(ctx, row, &t, n));
  if (t > *slot) *slot = t;
  return SUCCESS;
}

template <typename T, typename TC, typename TID>
int cpu_wrapper(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                const TID* block_table, const VectorParam<int>& lod,
                const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                int64_t block_size, int64_t mbps, bool bhld, const float* k_scale,
                const float* v_scale, float* kb, float* vb, float* km, float* vm) {
  // The overall maxima start from zero on each call, while the per-sequence ones in kb and vb
  // carry over.
  const int64_t mps = ctx->_max_ptr_size;
  if (km && mps > 0) std::fill(km, km + mps, 0.0f);
  if (vm && mps > 0) std::fill(vm, vm + mps, 0.0f);
  for (int64_t m = 0; m < batch; ++m) {
    const int64_t len = int64_t(lod.cpu[m + 1]) - lod.cpu[m];
    const int64_t row = real_batch.cpu[m], start = start_tokens.cpu[m];
    // Gathers the sequence's maxima into the first of its mps entries before new rows raise it.
    // The entries lie max_batch apart: with mps 4, max_batch 8 and row 2 they are 2, 10, 18 and
    // 26, and values 1, 5, 0, 3 become 5, 0, 0, 0. A side whose overall maximum was not asked for
    // keeps its per-sequence entries untouched.
    for (int side = 0; side < 2; ++side) {
      float* col = side == 0 ? kb : vb;
      if ((side == 0 ? km : vm) == nullptr) continue;
      for (int64_t j = 1; j < mps; ++j) {
        if (col[j * max_batch + row] > col[row]) col[row] = col[j * max_batch + row];
        col[j * max_batch + row] = 0.0f;
      }
    }
    for (int64_t h = 0; h < num_heads; ++h) {
      // p is a position within the whole sequence, not within this run, so p / block_size picks
      // the table entry and p % block_size the row inside that block.
      for (int64_t p = start; p < start + len; ++p) {
        const int64_t blk = block_table[row * mbps + p / block_size];
        // BHLD keeps all tokens of a head together inside the run, BLHD all heads of a token. With
        // 2 heads of 8 elements, lod[m] 3, len 4, start 5, p 6 and h 1, BHLD gives 48 + (4 + 1) *
        // 8 = 88 and BLHD gives ((3 + 1) * 2 + 1) * 8 = 72.
        const int64_t src = bhld ? int64_t(lod.cpu[m]) * num_heads * head_dim +
                                       (h * len + p - start) * head_dim
                                 : ((lod.cpu[m] + p - start) * num_heads + h) * head_dim;
        // Within a block each head owns block_size consecutive rows. Continuing with block_size 4
        // and blk 7, p 6 is row 2 of its block, so dst is ((7 * 2 + 1) * 4 + 2) * 8 = 496.
        const int64_t dst = ((blk * num_heads + h) * block_size + p % block_size) * head_dim;
        // The maxima come from the source row, so they are in unquantized units even when the
        // cache is int8.
        if (km)
          if (int s = raise_max(ctx, k + src, head_dim, kb + row)) return s;
        if (vm)
          if (int s = raise_max(ctx, v + src, head_dim, vb + row)) return s;
        if (int s = write_row<T, TC>(ctx, k + src, k_cache + dst, head_dim, k_scale, h, kKCopyLine))
          return s;
        if (int s = write_row<T, TC>(ctx, v + src, v_cache + dst, head_dim, v_scale, h, kVCopyLine))
          return s;
      }
    }
    // Takes the sequence's running maximum, which may stem from an earlier call, so even an empty
    // run contributes. Only entry 0 is raised; the other entries of km and vm stay zero.
    if (km && kb[row] > km[0]) km[0] = kb[row];
    if (vm && vb[row] > vm[0]) vm[0] = vb[row];
  }
  return SUCCESS;
}

// Launches the cache write and then, if an overall maximum was asked for, two more kernels that
// reduce the source rows. The index arrays are needed twice: the kernels get their ryx pointers,
// and the host reads lod.cpu to size the scratch.
template <typename T, typename TC, typename TID>
int ryx2or3_wrapper(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                    const TID* block_table, const VectorParam<int>& lod,
                    const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                    int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                    int64_t block_size, int64_t mbps, bool bhld, const float* k_scale,
                    const float* v_scale, float* kb, float* vb, float* km, float* vm,
                    ctx_guard& guard) {
  // One head's share of a block must fit kTileBytes. With head_dim 128 that allows a block_size of
  // up to 784 for float16 (784 * 256 = 200704) and 1568 for int8. Negative sizes are refused by
  // their own tests, since the cast to unsigned would distort the product.
  const uint64_t tile = uint64_t(head_dim) * uint64_t(block_size) * sizeof(TC);
  if (head_dim < 0 || block_size < 0 || tile > kTileBytes)
    return fw::compare_fail(ctx, kFile, kTileLine, "1", "==", "0");
  using Stub = int (*)(const T*, const T*, TC*, TC*, const TID*, int*, int*, int*, long, long,
                       long, long, long, long, const float*, const float*);
  // The fourth template argument selects the source layout, 1 for BLHD and 0 for BHLD;
  // lod_row_maxima below uses the same coding.
  Stub stub = ryx3::__device_stub__reshape_cached_kv_v2_qtu<T, TC, TID, 1, 0>;
  if (bhld) stub = ryx3::__device_stub__reshape_cached_kv_v2_qtu<T, TC, TID, 0, 0>;
  if (int s = fw::launch(ctx, kFile, kLaunchLine, ctx->_nqtu, 8, [&] {
        return stub(k, v, k_cache, v_cache, block_table, lod.ryx, start_tokens.ryx,
                    real_batch.ryx, batch, num_heads, head_dim, max_batch, block_size, mbps,
                    k_scale, v_scale);
      }))
    return s;
  if (km == nullptr && vm == nullptr) return SUCCESS;
  // The maxima the host path keeps, from the same rows.
  const int64_t rows = (int64_t(lod.cpu[batch]) - lod.cpu[0]) * num_heads;
  float* k_rows = km ? guard.alloc<float>(size_t(std::max<int64_t>(rows, 1))) : nullptr;
  float* v_rows = vm ? guard.alloc<float>(size_t(std::max<int64_t>(rows, 1))) : nullptr;
  if (km && k_rows == nullptr) return fw::null_scratch(ctx, kFile, kMaximaLaunchLine, k_rows);
  if (vm && v_rows == nullptr) return fw::null_scratch(ctx, kFile, kMaximaLaunchLine, v_rows);
  const int* d_lod = lod.ryx;
  if (int s = fw::launch(ctx, kFile, kMaximaLaunchLine, ctx->_ncluster, 64, [&] {
        return bhld ? fw::kernel_stub<ryx3::paged::lod_row_maxima<T, 0>>(
                          k, v, d_lod, batch, num_heads, head_dim, k_rows, v_rows)
                    : fw::kernel_stub<ryx3::paged::lod_row_maxima<T, 1>>(
                          k, v, d_lod, batch, num_heads, head_dim, k_rows, v_rows);
      }))
    return s;
  // The second stage folds the row maxima into the entries per sequence and overall. It is
  // launched with a count of 1 instead of _ncluster, as rows from the whole batch meet in the same
  // few outputs.
  return fw::launch(ctx, kFile, kMaximaLaunchLine, 1, 1, [&] {
    return fw::kernel_stub<ryx3::paged::lod_fold_maxima>(
        k_rows, v_rows, d_lod, start_tokens.ryx, real_batch.ryx, batch, num_heads, max_batch,
        int64_t(ctx->_max_ptr_size), kb, vb, km, vm);
  });
}

}  // namespace

template <typename T, typename TC, typename TID>
int reshape_and_cached_lod(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                           const TID* block_table, const VectorParam<int>& kv_seq_lod,
                           const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                           int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                           int64_t block_size, int64_t max_blocks_per_seq,
                           const std::string& layout, const std::string& cache_layout,
                           const float* k_scale, const float* v_scale, float* k_batch_maxptrs,
                           float* v_batch_maxptrs, float* k_maxptrs, float* v_maxptrs) {
  // The 4-bit cache types can be linked but return NOT_IMPLEMENT before any other argument is
  // looked at.
  if constexpr (std::is_same_v<TC, int4_t> || std::is_same_v<TC, uint4_t>) {
    if (ctx == nullptr) return INVALID_PARAM;
    _log_unimplement(ctx, kFile, kUnimplementedLine);
    return NOT_IMPLEMENT;
  } else {
    constexpr bool kInt8 = std::is_same_v<TC, int8_t>;
    if (ctx == nullptr) return INVALID_PARAM;
    fw::Call call(ctx, kFile);
    call.trace<T, TC, TID>("reshape_and_cached_lod", k, v, k_cache, v_cache, block_table,
                           kv_seq_lod, start_tokens, real_batch, batch, num_heads, head_dim,
                           max_batch, block_size, max_blocks_per_seq, layout.c_str(),
                           cache_layout.c_str(), k_scale, v_scale, k_batch_maxptrs,
                           v_batch_maxptrs, k_maxptrs, v_maxptrs);
    const int64_t mbps = max_blocks_per_seq;
    // Lengths come first because kv_seq_lod.cpu[batch] is read soon after. The lod has one more
    // entry than there are runs: {0, 3, 7} describes two runs of 3 and 4 tokens.
    if (kv_seq_lod.len != batch + 1)
      return call.fail(kLodLenLine, text(long(batch + 1)), "==", text(long(kv_seq_lod.len)));
    if (start_tokens.len != batch)
      return call.fail(kStartLenLine, text(long(batch)), "==", text(long(start_tokens.len)));
    if (real_batch.len != batch)
      return call.fail(kRowsLenLine, text(long(batch)), "==", text(long(real_batch.len)));
    // The host arrays are read on every device: the total below, the checks.
    for (const VectorParam<int>* a : {&kv_seq_lod, &start_tokens, &real_batch})
      if (a->len > 0 && a->cpu == nullptr)
        return call.fail(kHostArrayLine, __wrapper_tostring(a->cpu), "!=", "nullptr");
    // The last lod entry, not the sum of the run lengths: sources are indexed from token 0, so a
    // lod that starts above 0 still needs the tokens before it inside the region.
    const int64_t total = kv_seq_lod.cpu[batch];
    const int64_t x_len = fw::region_count({total, num_heads, head_dim});
    if (int s = call.in<T>("k", k, x_len, kKLine)) return s;
    if (int s = call.in<T>("v", v, x_len, kVLine)) return s;
    if (int s = call.in<TID>("block_table", block_table, fw::region_count({max_batch, mbps}),
                             kTableLine))
      return s;
    if (k_scale)
      if (int s = call.in<float>("k_scale", k_scale, num_heads, kKScaleLine)) return s;
    if (v_scale)
      if (int s = call.in<float>("v_scale", v_scale, num_heads, kVScaleLine)) return s;
    const bool bhld = layout == "BHLD";
    if (!bhld && layout != "BLHD") return call.fail(kLayoutLine, "1", "==", "0");
    if (cache_layout != "HLD") return call.fail(kCacheLayoutLine, "1", "==", "0");
    // Quantizing reads a scale for each head, so an int8 cache cannot do without either array; for
    // float16 they stay optional.
    if constexpr (kInt8) {
      if (k_scale == nullptr)
        return call.fail(kScaleNullLine, "nullptr", "!=", __wrapper_tostring(k_scale));
      if (v_scale == nullptr)
        return call.fail(kScaleNullLine, "nullptr", "!=", __wrapper_tostring(v_scale));
    }
    const int64_t mps = ctx->_max_ptr_size;
    // mps entries for each of max_batch sequences, the layout the fold in cpu_wrapper steps
    // through.
    const int64_t per_seq = fw::region_count({max_batch, mps});
    if (k_maxptrs)
      if (int s = call.out<float>("k_maxptrs", k_maxptrs, mps, kMaximaLine)) return s;
    if (v_maxptrs)
      if (int s = call.out<float>("v_maxptrs", v_maxptrs, mps, kMaximaLine)) return s;
    if (k_batch_maxptrs)
      if (int s = call.out<float>("k_batch_maxptrs", k_batch_maxptrs, per_seq, kMaximaLine))
        return s;
    if (v_batch_maxptrs)
      if (int s = call.out<float>("v_batch_maxptrs", v_batch_maxptrs, per_seq, kMaximaLine))
        return s;

    // What the writes and the maxima rely on, before any of them.
    if (int s = paged_host::check_block_size(call, kBlockSizeLine, block_size)) return s;
    // The overall maximum is taken from the per-sequence entries, which are therefore written
    // whenever it is requested. The reverse is allowed: per-sequence arrays may come alone.
    if (k_maxptrs && !k_batch_maxptrs)
      return call.fail(kPairedMaximaLine, __wrapper_tostring(k_batch_maxptrs), "!=", "nullptr");
    if (v_maxptrs && !v_batch_maxptrs)
      return call.fail(kPairedMaximaLine, __wrapper_tostring(v_batch_maxptrs), "!=", "nullptr");
    // A first entry of at least 0, together with the test below that no run has negative length,
    // keeps every source offset non-negative.
    if (kv_seq_lod.cpu[0] < 0) return call.fail(kLodLine, text(kv_seq_lod.cpu[0]), ">=", "0");
    // Positions one table row can address. With 4 blocks of 16 that is 64, so a run starting at 60
    // may hold 4 tokens but not 5.
    const int64_t positions = paged_host::sat_mul(mbps, block_size);
    for (int64_t m = 0; m < batch; ++m) {
      const int64_t len = int64_t(kv_seq_lod.cpu[m + 1]) - kv_seq_lod.cpu[m];
      if (len < 0)
        return call.fail(kLodLine, text(kv_seq_lod.cpu[m + 1]), ">=", text(kv_seq_lod.cpu[m]));
      const int64_t r = real_batch.cpu[m], start = start_tokens.cpu[m];
      if (r < 0) return call.fail(kRowLine, text(long(r)), ">=", "0");
      if (r >= max_batch) return call.fail(kRowLine, text(long(r)), "<", text(long(max_batch)));
      if (start < 0) return call.fail(kPositionLine, text(long(start)), ">=", "0");
      if (start + len > positions)
        return call.fail(kPositionLine, text(long(start + len)), "<=", text(long(positions)));
    }
    if (ctx->_dev.type_ == CPU) {
      // Checks all runs before cpu_wrapper writes anything, visiting each touched block once by
      // jumping to the next block boundary. With block_size 4, start 5 and len 6, p takes 5 and 8,
      // which reads table entries 1 and 2. The call receives no count of cache blocks, so the
      // caller must supply caches that hold each block named here.
      for (int64_t m = 0; m < batch; ++m) {
        const int64_t len = int64_t(kv_seq_lod.cpu[m + 1]) - kv_seq_lod.cpu[m];
        const int64_t r = real_batch.cpu[m], start = start_tokens.cpu[m];
        for (int64_t p = start; len > 0 && p < start + len; p += block_size - p % block_size) {
          const int64_t id = block_table[r * mbps + p / block_size];
          if (id < 0) return call.fail(kBlockIdLine, text(long(id)), ">=", "0");
        }
      }
      return cpu_wrapper<T, TC, TID>(ctx, k, v, k_cache, v_cache, block_table, kv_seq_lod,
                                     start_tokens, real_batch, batch, num_heads, head_dim,
                                     max_batch, block_size, mbps, bhld, k_scale, v_scale,
                                     k_batch_maxptrs, v_batch_maxptrs, k_maxptrs, v_maxptrs);
    }
    if (ctx->_dev.type_ != RYX2 && ctx->_dev.type_ != RYX3)
      return call.unimplemented(kUnimplementedLine);
    // Declared here so that it outlives the launches: the device copies of the index arrays and
    // the scratch for the maxima are both taken through it.
    ctx_guard guard(ctx);
    VectorParam<int> dev[3];
    const VectorParam<int>* host[3] = {&kv_seq_lod, &start_tokens, &real_batch};
    const char* names[3] = {"kv_seq_lod_ryx.ryx", "start_tokens_ryx.ryx", "real_batch_ryx.ryx"};
    for (int i = 0; i < 3; ++i) {
      dev[i] = host[i]->to_ryx(guard);
      // A batch of none has no positions or rows to copy.
      if (dev[i].ryx == nullptr && host[i]->len > 0)
        return call.fail(kDeviceCopyLine, "nullptr", "!=", __wrapper_tostring(dev[i].ryx));
    }
    for (int i = 0; i < 3; ++i)
      if (host[i]->len > 0)
        if (int s = call.out<int>(names[i], dev[i].ryx, host[i]->len, kDeviceRegionLine)) return s;
    // Passes the device copies in place of the host arrays. Their cpu pointers have to remain
    // usable, because the wrapper reads lod.cpu for its row count.
    return ryx2or3_wrapper<T, TC, TID>(ctx, k, v, k_cache, v_cache, block_table, dev[0], dev[1],
                                       dev[2], batch, num_heads, head_dim, max_batch, block_size,
                                       mbps, bhld, k_scale, v_scale, k_batch_maxptrs,
                                       v_batch_maxptrs, k_maxptrs, v_maxptrs, guard);
  }
}

// The source is fixed to float16 and the table ids to int; only the cache type varies.
#define INFER_OPS_RESHAPE_AND_CACHED_LOD(TC)                                                  \
  template INFER_OPS_EXPORT int reshape_and_cached_lod<float16, TC, int>(                     \
      Context*, const float16*, const float16*, TC*, TC*, const int*, const VectorParam<int>&, \
      const VectorParam<int>&, const VectorParam<int>&, int64_t, int64_t, int64_t, int64_t,    \
      int64_t, int64_t, const std::string&, const std::string&, const float*, const float*,    \
      float*, float*, float*, float*);
INFER_OPS_RESHAPE_AND_CACHED_LOD(float16)
INFER_OPS_RESHAPE_AND_CACHED_LOD(int8_t)
INFER_OPS_RESHAPE_AND_CACHED_LOD(int4_t)
INFER_OPS_RESHAPE_AND_CACHED_LOD(uint4_t)

}  // namespace infer_ops
