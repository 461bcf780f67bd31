/*
 * Turns value-cache tiles from [tile size][head_dim] to [head_dim][tile size] in place, for
 * sequences whose length has just reached a multiple of the tile size. Just the last tile of such
 * a sequence is touched, in each of its heads. After the shared checks, the host path does this
 * tile by tile through a scratch buffer, while the device path first gathers the sequences
 * concerned and launches the kernel on them in groups. No record is kept of tiles already turned,
 * so a repeated call at the same length would transpose the tile again.
 */
#include <algorithm>
#include <vector>

#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/transpose_cache_tiles.h"

// The framework exports this instance; a hidden copy here would hide it.
extern template int* quarn::ryx::api::ctx_guard::alloc<int>(size_t);

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
namespace tt = transpose_tiles;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/transpose_cache_decoder";
// Designated initialisers must follow the order in which tt::Lines declares its fields, and a
// field left out would silently become 0.
constexpr tt::Lines kLines{.batch_le_max = 139, .batch_pos = 140, .max_len_pos = 141,
                           .head_dim_pos = 142, .heads_pos = 143, .rows_len = 144,
                           .v_cache_region = 147, .block_table_region = 148, .tile_size = 150,
                           .lens_len = 151, .host_arrays = 152, .row = 153, .tile_end = 154,
                           .transpose_failed = 51, .copy_failed = 54, .launch = 112,
                           .unimplemented = 182, .scratch = 104};
// Sequences of one launch.
constexpr int64_t kLaunchSequences = 768;

// Relies on tt::check having tested the row and the tile's end for the sequences that have a tile;
// the pointer arithmetic below has no test of its own.
template <typename T>
int cpu_wrapper(Context* ctx, T* v_cache, const VectorParam<int>& seq_lens,
                const VectorParam<int>& real_batch, int64_t batch, int64_t max_seq_len,
                int64_t num_heads, int64_t head_dim, int64_t tbs) {
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t len = seq_lens.cpu[i];
    // With a tile size of 16, length 32 has a tile, while 0 and 33 have none and are skipped
    // before their row is read. tt::check skips the same ones, so a row it did not test is not
    // used.
    if (tt::decoder_tiles(len, tbs).count == 0) continue;
    // Holds one tile and serves the heads in turn, since host_tile overwrites it before copying
    // back.
    std::vector<T> scratch(size_t(tbs * head_dim), T{});
    const int64_t r = real_batch.cpu[i];
    for (int64_t h = 0; h < num_heads; ++h) {
      // The cache is [row][head][position][head_dim] and the tile is the last tbs positions: for
      // length 32 and tile size 16 it starts at position 16.
      T* p = v_cache + ((r * num_heads + h) * max_seq_len + len - tbs) * head_dim;
      if (int s = tt::host_tile(ctx, kFile, kLines, p, scratch.data(), tbs, head_dim)) return s;
    }
  }
  return SUCCESS;
}

// The sequences whose newest token completed a tile are picked on the host,
// so the device sees only those.
template <typename T>
int ryx3_wrapper(Context* ctx, T* v_cache, const VectorParam<int>& seq_lens,
                 const VectorParam<int>& real_batch, int64_t batch, int64_t max_seq_len,
                 int64_t num_heads, int64_t head_dim, int64_t max_batch, int64_t tbs) {
  // The device lists come from this guard and are used up to the last launch, so it spans the
  // whole function.
  ctx_guard guard(ctx);
  // Parallel lists: entry k of both describes the same sequence. With tile size 16, lengths {32,
  // 20, 48} leave {32, 48} and the rows of sequences 0 and 2.
  std::vector<int32_t> lens, rows;
  for (int64_t i = 0; i < batch; ++i) {
    if (tt::decoder_tiles(seq_lens.cpu[i], tbs).count == 0) continue;
    lens.push_back(seq_lens.cpu[i]);
    rows.push_back(real_batch.cpu[i]);
  }
  const int64_t n = int64_t(lens.size());
  // The usual case between two tile boundaries: no scratch is allocated and no kernel is launched.
  if (n == 0) return SUCCESS;
  int* d_lens = guard.alloc<int>(size_t(n));
  if (d_lens == nullptr) return fw::null_scratch(ctx, kFile, kLines.scratch, d_lens);
  int* d_rows = guard.alloc<int>(size_t(n));
  if (d_rows == nullptr) return fw::null_scratch(ctx, kFile, kLines.scratch, d_rows);
  // The 4 is the byte size of an int32_t entry. A failed copy is reported in the same way as
  // failed scratch, through a typed null pointer.
  if (do_host2device(ctx, lens.data(), d_lens, n * 4) != 0 ||
      do_host2device(ctx, rows.data(), d_rows, n * 4) != 0)
    return fw::null_scratch(ctx, kFile, kLines.scratch, static_cast<int*>(nullptr));
  // 1700 sequences go out as 768, 768 and 164. The lists advance by off but v_cache does not,
  // because the rows are numbered from the start of the cache. If a launch fails, tiles turned by
  // earlier ones stay turned.
  for (int64_t off = 0; off < n; off += kLaunchSequences) {
    const int64_t count = std::min(n - off, kLaunchSequences);
    if (int s = fw::launch(ctx, kFile, kLines.launch, ctx->_ncluster, 8, [&] {
          return ryx3::__device_stub__infer_transpose_cache_decoder<T, int>(
              v_cache, d_lens + off, d_rows + off, count, max_seq_len, num_heads, head_dim,
              max_batch, tbs);
        }))
      return s;
  }
  return SUCCESS;
}

}  // namespace

template <typename T, typename TID>
int transpose_cache_decoder(Context* ctx, T* v_cache, const TID* block_table,
                            const VectorParam<int>& seq_lens, const VectorParam<int>& real_batch,
                            int64_t batch, int64_t max_seq_len, int64_t num_heads,
                            int64_t head_dim, int64_t max_batch, int64_t block_size,
                            int64_t max_blocks_per_seq, int64_t trans_block_size) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("transpose_cache_decoder", v_cache, block_table, seq_lens, real_batch,
                     batch, max_seq_len, num_heads, head_dim, max_batch, block_size,
                     max_blocks_per_seq, trans_block_size);
  // The fixed true asks for the host arrays, which both paths read, the device one to pick its
  // sequences. Passing decoder_tiles makes the check test exactly the tiles the work will touch.
  if (int s = tt::check(call, kLines, v_cache, block_table, seq_lens, real_batch, batch,
                        max_seq_len, num_heads, head_dim, max_batch, max_blocks_per_seq,
                        trans_block_size, true, tt::decoder_tiles))
    return s;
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

// Elements are moved without arithmetic, so int8_t is served by the same code as the 16-bit types.
// The index type is int because tt::check takes the block table as const int*.
#define INFER_OPS_TRANSPOSE_CACHE_DECODER(T)                                                \
  template INFER_OPS_EXPORT int transpose_cache_decoder<T, int>(                            \
      Context*, T*, const int*, const VectorParam<int>&, const VectorParam<int>&, int64_t,  \
      int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_TRANSPOSE_CACHE_DECODER(int8_t)
INFER_OPS_TRANSPOSE_CACHE_DECODER(float16)
INFER_OPS_TRANSPOSE_CACHE_DECODER(bfloat16)

}  // namespace infer_ops
