/*
 * Turns every complete value-cache tile of each sequence from [tile size][head_dim] to
 * [head_dim][tile size] in place, starting at position 0; positions after the last complete tile
 * keep their layout. The entry point runs the shared checks and hands over to a host loop or to a
 * device path that launches the kernel over groups of sequences. Unlike the decoder form, the
 * device path sends the whole list of sequences without picking on the host, so the lists may live
 * on the device alone. A second call on the same tiles would transpose them again.
 */
#include <algorithm>
#include <vector>

#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/transpose_cache_tiles.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
namespace tt = transpose_tiles;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/transpose_cache_encoder";
// Kept apart from the decoder's table so that failures in the shared tt::check and tt::host_tile
// are reported under this form's own numbers.
constexpr tt::Lines kLines{.batch_le_max = 124, .batch_pos = 125, .max_len_pos = 126,
                           .head_dim_pos = 127, .heads_pos = 128, .rows_len = 129,
                           .v_cache_region = 132, .block_table_region = 133, .tile_size = 135,
                           .lens_len = 136, .host_arrays = 137, .row = 138, .tile_end = 139,
                           .transpose_failed = 53, .copy_failed = 56, .launch = 97,
                           .unimplemented = 167, .scratch = 90};
// Sequences of one launch.
constexpr int64_t kLaunchSequences = 128;

// Works in place, so a failure part way through leaves the tiles done so far transposed and the
// rest as they were.
template <typename T>
int cpu_wrapper(Context* ctx, T* v_cache, const VectorParam<int>& seq_lens,
                const VectorParam<int>& real_batch, int64_t batch, int64_t max_seq_len,
                int64_t num_heads, int64_t head_dim, int64_t tbs) {
  for (int64_t i = 0; i < batch; ++i) {
    // Length 40 with tile size 16 gives 2 tiles, at positions 0 and 16, and leaves positions 32 to
    // 39 alone. A length below 16 gives a count of 0, so the loop below does not run and the row,
    // which tt::check skipped, is not used.
    const tt::Tiles tiles = tt::encoder_tiles(seq_lens.cpu[i], tbs);
    const int64_t r = real_batch.cpu[i];
    for (int64_t q = 0; q < tiles.count; ++q) {
      // One tile of scratch, reused from head to head because host_tile fills it anew before
      // copying back.
      std::vector<T> scratch(size_t(tbs * head_dim), T{});
      for (int64_t h = 0; h < num_heads; ++h) {
        // Tile q starts q * tbs positions into this head's stretch of max_seq_len positions;
        // tt::check has made sure that the last tile ends within it.
        T* p = v_cache + ((r * num_heads + h) * max_seq_len + q * tbs) * head_dim;
        if (int s = tt::host_tile(ctx, kFile, kLines, p, scratch.data(), tbs, head_dim)) return s;
      }
    }
  }
  return SUCCESS;
}

// Sequences without a complete tile are passed on too, so the kernel receives the lengths as given
// and must work out the tiles itself.
template <typename T>
int ryx3_wrapper(Context* ctx, T* v_cache, const VectorParam<int>& seq_lens,
                 const VectorParam<int>& real_batch, int64_t batch, int64_t max_seq_len,
                 int64_t num_heads, int64_t head_dim, int64_t max_batch, int64_t tbs) {
  ctx_guard guard(ctx);
  // The guard is handed to both conversions and stays open until the last launch has been issued,
  // as the launches use the resulting pointers. A null device pointer is treated as failed
  // scratch.
  const VectorParam<int> lens = seq_lens.to_ryx(guard);
  if (lens.ryx == nullptr) return fw::null_scratch(ctx, kFile, kLines.scratch, lens.ryx);
  const VectorParam<int> rows = real_batch.to_ryx(guard);
  if (rows.ryx == nullptr) return fw::null_scratch(ctx, kFile, kLines.scratch, rows.ryx);
  // A batch of 300 goes out as 128, 128 and 44. Both lists shift by off so that lengths and rows
  // stay paired; v_cache stays put, since the rows count from its start.
  for (int64_t off = 0; off < batch; off += kLaunchSequences) {
    const int64_t count = std::min(batch - off, kLaunchSequences);
    if (int s = fw::launch(ctx, kFile, kLines.launch, ctx->_ncluster, 8, [&] {
          return ryx3::__device_stub__infer_transpose_cache_encoder<T, int>(
              v_cache, lens.ryx + off, rows.ryx + off, count, max_seq_len, num_heads, head_dim,
              max_batch, tbs);
        }))
      return s;
  }
  return SUCCESS;
}

}  // namespace

template <typename T, typename TID>
int transpose_cache_encoder(Context* ctx, T* v_cache, const TID* block_table,
                            const VectorParam<int>& seq_lens, const VectorParam<int>& real_batch,
                            int64_t batch, int64_t max_seq_len, int64_t num_heads,
                            int64_t head_dim, int64_t max_batch, int64_t block_size,
                            int64_t max_blocks_per_seq, int64_t trans_block_size) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("transpose_cache_encoder", v_cache, block_table, seq_lens, real_batch,
                     batch, max_seq_len, num_heads, head_dim, max_batch, block_size,
                     max_blocks_per_seq, trans_block_size);
  // Lists that already carry device copies are read on the device only; the
  // kernel then tests their values.
  const bool host_read =
      ctx->_dev.type_ == CPU || seq_lens.ryx == nullptr || real_batch.ryx == nullptr;
  // When host_read is false the check ends after the sizes and array regions, without testing rows
  // or tile ends. One device copy is not enough for that: if either list lacks one, both must have
  // host arrays.
  if (int s = tt::check(call, kLines, v_cache, block_table, seq_lens, real_batch, batch,
                        max_seq_len, num_heads, head_dim, max_batch, max_blocks_per_seq,
                        trans_block_size, host_read, tt::encoder_tiles))
    return s;
  // Both paths take the same lists; max_batch goes to the device path alone, the host loop having
  // had its rows tested against it in tt::check.
  return call.dispatch(
      kLines.unimplemented,
      [&] {
        return cpu_wrapper<T>(ctx, v_cache, seq_lens, real_batch, batch, max_seq_len, num_heads,
                              head_dim, trans_block_size);
      },
      [&] {
        return ryx3_wrapper<T>(ctx, v_cache, seq_lens, real_batch, batch, max_seq_len,
                               num_heads, head_dim, max_batch, trans_block_size);
      });
}

// Instantiated for element types that are merely moved; int is the index type that tt::check
// accepts for the block table.
#define INFER_OPS_TRANSPOSE_CACHE_ENCODER(T)                                                \
  template INFER_OPS_EXPORT int transpose_cache_encoder<T, int>(                            \
      Context*, T*, const int*, const VectorParam<int>&, const VectorParam<int>&, int64_t,  \
      int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_TRANSPOSE_CACHE_ENCODER(int8_t)
INFER_OPS_TRANSPOSE_CACHE_ENCODER(float16)
INFER_OPS_TRANSPOSE_CACHE_ENCODER(bfloat16)

}  // namespace infer_ops
