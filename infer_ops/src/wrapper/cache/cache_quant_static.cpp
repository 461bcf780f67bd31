/*
 * Quantizes paged key and value caches to int8 by multiplying each element with a scale kept per
 * head and channel, then rounding and limiting the product. The entry point checks regions, the
 * optional lod and the extents, and hands over to a host loop or to an RYX3 kernel. On the host,
 * inputs and outputs share the layout [block][head][position in block][channel], and one block
 * table row per sequence maps its positions to block ids. The id check and the conversion take
 * their bound from the same function, so every id is checked before it is used as an index.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

// Labels attached to failure reports. The entry point counts up from kCheckLine, so its argument
// checks occupy 218 to 231 and moving that constant shifts them all; the host-pointer check of the
// lod (217) and the block id check (233) sit outside that run.
constexpr const char* kFile = "infer_ops/src/wrapper/cache/cache_quant_static";
constexpr int kRegionLine = 208;
constexpr int kCheckLine = 218;  // the argument checks, one line each from here
constexpr int kLodHostLine = 217;
constexpr int kBlockIdLine = 233;
constexpr int kCastLine = 74;
constexpr int kKeysLine = 118;
constexpr int kValuesLine = 121;
constexpr int kUnimplementedLine = 250;
constexpr int kLodCopyLine = 158;
constexpr int kLaunchLine = 166;

// Limited to [-128, 127], then rounded half away from zero; NaN gives 0.
int8_t round_clamp(float y) {
  // NaN would pass through both std::max and std::min here, and converting it to an integer is
  // undefined, so it is taken out first.
  if (std::isnan(y)) return 0;
  // Limiting before the conversion keeps the value representable in int8_t: 200 becomes 127, 2.5
  // becomes 3 and -2.5 becomes -3.
  return int8_t(std::roundf(std::min(std::max(y, -128.0f), 127.0f)));
}

// Positions of sequence b that the block table reaches: up to its length,
// its row's end and the first block id -1.
int64_t reach(const int32_t* table, int64_t b, int64_t len, int64_t block_size, int64_t mbps) {
  const int64_t end = std::min(len, mbps * block_size);
  // Only the first position of each block is tested. With block_size 4, mbps 3, len 10 and the row
  // {5, -1, 7}, end is 10 and the loop returns 4; block 7 is never reached.
  for (int64_t t = 0; t < end; t += block_size)
    if (table[b * mbps + t / block_size] == -1) return t;
  // A negative length yields 0 rather than a negative count.
  return std::max<int64_t>(end, 0);
}

// Converts one cache, row by row, writing each result at the offset it was read from. Positions
// beyond the reach of a sequence keep whatever x_quanted held.
template <typename T>
int cpu_quant_cached_kv(Context* ctx, const T* x, int8_t* x_quanted, const float* scale,
                        const int32_t* block_table, const VectorParam<int>& lods,
                        const VectorParam<int>& starts, int64_t batch, int64_t num_heads,
                        int64_t head_dim, int64_t block_size, int64_t mbps) {
  for (int64_t b = 0; b < batch; ++b) {
    const int64_t len = int64_t(lods.cpu[b + 1]) - lods.cpu[b];
    // The reach is counted from the first block of the row, which matches the all-zero starts that
    // cpu_wrapper passes.
    const int64_t end = starts.cpu[b] + reach(block_table, b, len, block_size, mbps);
    for (int64_t h = 0; h < num_heads; ++h) {
      for (int64_t t = starts.cpu[b]; t < end; ++t) {
        const int64_t id = block_table[b * mbps + t / block_size];
        // With num_heads 4, block_size 16, h 1 and t 19, the table entry is number 1; if it holds
        // id 2, base is ((2 * 4 + 1) * 16 + 3) * head_dim = 147 * head_dim.
        const int64_t base = ((id * num_heads + h) * block_size + t % block_size) * head_dim;
        std::vector<float> f(size_t(head_dim), 0.0f);
        // The row is stored only once its conversion succeeded.
        INFER_OPS_NESTED(ctx, kFile, kCastLine, (cast<T, float>(ctx, x + base, f.data(), head_dim)));
        for (int64_t c = 0; c < head_dim; ++c)
          x_quanted[base + c] = round_clamp(f[size_t(c)] * scale[h * head_dim + c]);
      }
    }
  }
  return SUCCESS;
}

template <typename T>
int cpu_wrapper(Context* ctx, const T* k_cache, const T* v_cache, const float* k_scale,
                const float* v_scale, const int32_t* block_table, int8_t* kq, int8_t* vq,
                const VectorParam<int>& lod, int64_t batch, int64_t num_heads, int64_t head_dim,
                int64_t max_seq_len, int64_t block_size, int64_t mbps) {
  std::vector<int> starts(size_t(batch), 0), lods(size_t(batch + 1));
  // The entry point admits a lod only with batch + 1 entries, so a length below 2 means none was
  // given. Offsets are then made up at max_seq_len apart: batch 2 and max_seq_len 8 give {0, 8,
  // 16}.
  if (lod.len < 2) {
    for (int64_t b = 0; b <= batch; ++b) lods[size_t(b)] = int(b * max_seq_len);
  } else {
    lods.assign(lod.cpu, lod.cpu + lod.len);
  }
  // These views borrow the local vectors, which therefore have to outlive both calls below.
  const VectorParam<int> l{lods.data(), int64_t(lods.size()), nullptr};
  const VectorParam<int> s{starts.data(), batch, nullptr};
  // Keys are finished before values start, so a failure among the values leaves the quantized keys
  // already written.
  INFER_OPS_NESTED(ctx, kFile, kKeysLine,
                   cpu_quant_cached_kv<T>(ctx, k_cache, kq, k_scale, block_table, l, s, batch,
                                          num_heads, head_dim, block_size, mbps));
  INFER_OPS_NESTED(ctx, kFile, kValuesLine,
                   cpu_quant_cached_kv<T>(ctx, v_cache, vq, v_scale, block_table, l, s, batch,
                                          num_heads, head_dim, block_size, mbps));
  return SUCCESS;
}

template <typename T>
int ryx3_wrapper(Context* ctx, const T* k_cache, const T* v_cache, const float* k_scale,
                 const float* v_scale, const int32_t* block_table, int8_t* kq, int8_t* vq,
                 const VectorParam<int>& lod, int64_t batch, int64_t num_heads, int64_t head_dim,
                 int64_t max_batch, int64_t max_seq_len, int64_t block_size, int64_t mbps) {
  // Declared at function scope so that the device copy of the lod taken from it is still held when
  // the kernel is launched.
  ctx_guard guard(ctx);
  // No lod: the kernel gets null and takes max_seq_len tokens a sequence.
  const int32_t* d_lod = nullptr;
  if (lod.len > 0) {
    d_lod = lod.to_ryx(guard).ryx;
    if (d_lod == nullptr) return fw::null_scratch(ctx, kFile, kLodCopyLine, d_lod);
  }
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_cache_quant_static<T, int>(
        k_cache, v_cache, k_scale, v_scale, block_table, kq, vq, d_lod, batch, num_heads,
        head_dim, max_batch, max_seq_len, block_size, mbps);
  });
}

}  // namespace

template <typename T, typename TID>
int cache_quant_static(Context* ctx, const T* k_cache, const T* v_cache, const float* k_scale,
                       const float* v_scale, const TID* block_table, int8_t* k_cache_quanted,
                       int8_t* v_cache_quanted, const VectorParam<int>& lod, int64_t batch,
                       int64_t num_heads, int64_t head_dim, int64_t max_batch,
                       int64_t max_seq_len, int64_t block_size, int64_t max_blocks_per_seq) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("cache_quant_static", k_cache, v_cache, k_scale, v_scale, block_table,
                     k_cache_quanted, v_cache_quanted, lod, batch, num_heads, head_dim,
                     max_batch, max_seq_len, block_size, max_blocks_per_seq);
  const int64_t mbps = max_blocks_per_seq;
  // The caches are sized for max_batch sequences, while the table below needs rows only for the
  // batch in use.
  const int64_t c_len = fw::region_count({num_heads, head_dim, max_batch, block_size, mbps});
  const int64_t s_len = fw::region_count({num_heads, head_dim});
  if (int s = call.in<T>("k_cache", k_cache, c_len, kRegionLine)) return s;
  if (int s = call.in<T>("v_cache", v_cache, c_len, kRegionLine)) return s;
  if (int s = call.out<int8_t>("k_cache_quanted", k_cache_quanted, c_len, kRegionLine)) return s;
  if (int s = call.out<int8_t>("v_cache_quanted", v_cache_quanted, c_len, kRegionLine)) return s;
  if (int s = call.in<float>("k_scale", k_scale, s_len, kRegionLine)) return s;
  if (int s = call.in<float>("v_scale", v_scale, s_len, kRegionLine)) return s;
  const int64_t t_len = fw::region_count({batch, mbps});
  if (int s = call.in<TID>("block_table", block_table, t_len, kRegionLine)) return s;

  const bool with_lod = lod.len > 0;
  int line = kCheckLine;
  if (with_lod && lod.len != batch + 1)
    return call.fail(line, text(long(lod.len)), "==", text(long(batch + 1)));
  // The lengths are computed on the host whatever the device, so a lod needs its host pointer on
  // RYX3 as well.
  if (with_lod && lod.cpu == nullptr)
    return call.fail(kLodHostLine, __wrapper_tostring(lod.cpu), "!=", "nullptr");
  ++line;
  if (with_lod && max_seq_len != block_size)
    return call.fail(line, text(long(max_seq_len)), "==", text(long(block_size)));
  ++line;
  if (with_lod && mbps != 1) return call.fail(line, text(long(mbps)), "==", "1");
  ++line;
  // Both start at 0, so shortest drops below 0 only for a decreasing lod: {0, 5, 3} gives the
  // lengths 5 and -2. A negative max_seq_len already fails the comparison with longest.
  int64_t longest = 0, shortest = 0;
  for (int64_t b = 0; b < batch; ++b) {
    // The length and null checks above make index b + 1 valid up to batch. Widening before
    // subtracting keeps the difference from overflowing int.
    const int64_t len = with_lod ? int64_t(lod.cpu[b + 1]) - lod.cpu[b] : max_seq_len;
    longest = std::max(longest, len);
    shortest = std::min(shortest, len);
  }
  if (longest > max_seq_len) return call.fail(line, text(long(longest)), "<=", text(long(max_seq_len)));
  if (shortest < 0) return call.fail(++line, text(long(shortest)), ">=", "0");
  line = kCheckLine + 5;
  if (batch <= 0) return call.fail(line, text(long(batch)), ">", "0");
  if (batch > max_batch) return call.fail(line + 1, text(long(batch)), "<=", text(long(max_batch)));
  if (max_seq_len <= 0) return call.fail(line + 2, text(long(max_seq_len)), ">", "0");
  if (num_heads <= 0) return call.fail(line + 3, text(long(num_heads)), ">", "0");
  if (num_heads > 32) return call.fail(line + 4, text(long(num_heads)), "<=", "32");
  if (head_dim <= 0) return call.fail(line + 5, text(long(head_dim)), ">", "0");
  // Both limits amount to 1536 bytes a row: 384 four-byte or 768 two-byte elements.
  constexpr int64_t kLargestHeadDim = sizeof(T) == 4 ? 384 : 768;
  if (head_dim > kLargestHeadDim)
    return call.fail(line + 6, text(long(head_dim)), "<=", text(int(kLargestHeadDim)));
  if (block_size <= 0) return call.fail(line + 7, text(long(block_size)), ">", "0");
  if (mbps <= 0) return call.fail(line + 8, text(long(mbps)), ">", "0");

  switch (ctx->_dev.type_) {
    case CPU: {
      // Every block id the conversion reads names a block of the caches.
      const int64_t blocks = max_batch * mbps;
      // Runs ahead of the conversion, so a bad id is reported before any output is written. An id
      // of -1 ends the sequence, but -2 is an error; with max_batch 4 and mbps 3 the accepted ids
      // are 0 to 11.
      for (int64_t b = 0; b < batch; ++b) {
        const int64_t len = with_lod ? int64_t(lod.cpu[b + 1]) - lod.cpu[b] : max_seq_len;
        const int64_t end = reach(block_table, b, len, block_size, mbps);
        for (int64_t t = 0; t < end; t += block_size) {
          const int64_t id = block_table[b * mbps + t / block_size];
          if (id < 0) return call.fail(kBlockIdLine, text(long(id)), ">=", "0");
          if (id >= blocks) return call.fail(kBlockIdLine, text(long(id)), "<", text(long(blocks)));
        }
      }
      return fw::guarded(ctx, kFile, kUnimplementedLine, [&] {
        return cpu_wrapper<T>(ctx, k_cache, v_cache, k_scale, v_scale, block_table,
                              k_cache_quanted, v_cache_quanted, lod, batch, num_heads, head_dim,
                              max_seq_len, block_size, mbps);
      });
    }
    case RYX3:
      return ryx3_wrapper<T>(ctx, k_cache, v_cache, k_scale, v_scale, block_table,
                             k_cache_quanted, v_cache_quanted, lod, batch, num_heads, head_dim,
                             max_batch, max_seq_len, block_size, mbps);
    default: return call.unimplemented(kUnimplementedLine);
  }
}

// TID is instantiated as int only, and both wrappers take the table as int32_t; another id type
// would need them changed too.
#define INFER_OPS_CACHE_QUANT_STATIC(T)                                                       \
  template INFER_OPS_EXPORT int cache_quant_static<T, int>(                                   \
      Context*, const T*, const T*, const float*, const float*, const int*, int8_t*, int8_t*, \
      const VectorParam<int>&, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_CACHE_QUANT_STATIC(float)
INFER_OPS_CACHE_QUANT_STATIC(float16)
INFER_OPS_CACHE_QUANT_STATIC(bfloat16)

}  // namespace infer_ops
