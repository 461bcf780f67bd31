// What the two value-tile transposes share: their checks, in order, and the
// host path's per-tile step (transpose into scratch, copy back).
#pragma once

#include <cstdint>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/transpose.h"

namespace infer_ops::transpose_tiles {

using namespace quarn::ryx::api;
using fw::text;

// The source lines of one form's reports.
struct Lines {
  int batch_le_max, batch_pos, max_len_pos, head_dim_pos, heads_pos, rows_len;
  int v_cache_region, block_table_region;
  int tile_size, lens_len, host_arrays, row, tile_end;
  int transpose_failed, copy_failed, launch, unimplemented, scratch;
};

// First position of the tiles of sequence i and their count: the decoder
// form's one tile that the newest token completed, or the encoder form's
// complete tiles.
struct Tiles {
  int64_t first = 0, count = 0;
};
inline Tiles decoder_tiles(int64_t len, int64_t tbs) {
  if (len > 0 && len % tbs == 0) return {len - tbs, 1};
  return {};
}
inline Tiles encoder_tiles(int64_t len, int64_t tbs) {
  const int64_t full = len - len % tbs;
  if (full > 0) return {0, full / tbs};
  return {};
}

// The checks before any work: sizes, then the arrays the call reads and, for
// every sequence with a tile, its row and the tile's end.
template <class T, class SelectTiles>
int check(fw::Call& call, const Lines& ln, T* v_cache, const int* block_table,
          const VectorParam<int>& seq_lens, const VectorParam<int>& real_batch, int64_t batch,
          int64_t max_seq_len, int64_t num_heads, int64_t head_dim, int64_t max_batch,
          int64_t max_blocks_per_seq, int64_t tbs, bool host_arrays_read, SelectTiles tiles) {
  if (batch > max_batch) return call.fail(ln.batch_le_max, text(long(batch)), "<=", text(long(max_batch)));
  if (batch <= 0) return call.fail(ln.batch_pos, text(long(batch)), ">", "0");
  if (max_seq_len <= 0) return call.fail(ln.max_len_pos, text(long(max_seq_len)), ">", "0");
  if (head_dim <= 0) return call.fail(ln.head_dim_pos, text(long(head_dim)), ">", "0");
  if (num_heads <= 0) return call.fail(ln.heads_pos, text(long(num_heads)), ">", "0");
  if (real_batch.len != batch)
    return call.fail(ln.rows_len, text(long(real_batch.len)), "==", text(long(batch)));
  const int64_t v_len = fw::region_count({max_seq_len, num_heads, head_dim, max_batch});
  if (int s = call.out<T>("v_cache", v_cache, v_len, ln.v_cache_region)) return s;
  if (block_table != nullptr) {
    const int64_t b_len = fw::region_count({max_batch, max_blocks_per_seq});
    if (int s = call.in<int>("block_table", block_table, b_len, ln.block_table_region)) return s;
  }
  if (tbs <= 0) return call.fail(ln.tile_size, text(long(tbs)), ">", "0");
  if (seq_lens.len < batch)
    return call.fail(ln.lens_len, text(long(seq_lens.len)), ">=", text(long(batch)));
  if (!host_arrays_read) return SUCCESS;
  if (seq_lens.cpu == nullptr)
    return call.fail(ln.host_arrays, __wrapper_tostring(seq_lens.cpu), "!=", "nullptr");
  if (real_batch.cpu == nullptr)
    return call.fail(ln.host_arrays, __wrapper_tostring(real_batch.cpu), "!=", "nullptr");
  for (int64_t i = 0; i < batch; ++i) {
    const Tiles t = tiles(int64_t(seq_lens.cpu[i]), tbs);
    if (t.count == 0) continue;
    const int64_t r = real_batch.cpu[i];
    if (r < 0) return call.fail(ln.row, text(long(r)), ">=", "0");
    if (r >= max_batch) return call.fail(ln.row, text(long(r)), "<", text(long(max_batch)));
    const int64_t end = t.first + t.count * tbs;
    if (end > max_seq_len) return call.fail(ln.tile_end, text(long(end)), "<=", text(long(max_seq_len)));
  }
  return SUCCESS;
}

// The tile at p, [tbs][head_dim] to [head_dim][tbs], through the scratch.
template <class T>
int host_tile(Context* ctx, const char* file, const Lines& ln, T* p, T* scratch, int64_t tbs,
              int64_t head_dim) {
  INFER_OPS_NESTED(ctx, file, ln.transpose_failed,
                   transpose<T>(ctx, p, scratch, {1, tbs, head_dim}, {0, 2, 1}));
  INFER_OPS_NESTED(ctx, file, ln.copy_failed, copy<T>(ctx, scratch, p, tbs * head_dim));
  return SUCCESS;
}

}  // namespace infer_ops::transpose_tiles
