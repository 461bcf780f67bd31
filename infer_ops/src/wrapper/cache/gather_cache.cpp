// Gather of the latent-attention cache rows of each sequence by block table.
#include <string>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/seq_cache.h"
#include "kernels/cache/latent_seq_cache.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/gather_cache";

// Whole blocks of the separate caches (two copies a block), or two copies a
// row of the combined cache (kv_c_cache then holds both parts).
template <class T, class TID>
int cpu_wrapper(Context* ctx, const T* kv_c_cache, const T* k_pe_cache, T* kv_c, T* k_pe,
                int64_t r, int64_t p, const TID* lod, int64_t batch, const TID* block_table,
                int64_t b, int64_t m, bool fused) {
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t len = int64_t(lod[i + 1]) - int64_t(lod[i]);
    // Blocks needed, rounded up: a length of 10 with b = 4 gives 13 / 4 = 3. An empty sequence
    // gives 0 and is skipped.
    const int64_t nb = (len + b - 1) / b;
    if (nb <= 0) continue;
    for (int64_t e = 0; e < nb; ++e) {
      // Row i of the table has m entries, of which the sequence uses the first nb.
      const int64_t blk = block_table[i * m + e];
      // Full blocks yield b tokens and the last one the remainder: with a length of 10 and b = 4,
      // block 2 yields min(10 - 8, 4) = 2.
      const int64_t n = std::min(len - e * b, b);
      // The output is packed by token, so a sequence starting at 5 writes its block 2 from token 5
      // + 8 = 13.
      const int64_t o = int64_t(lod[i]) + e * b;
      if (!fused) {
        // The tokens of a block are contiguous in both separate caches, so one copy per cache
        // moves them all. The second copy runs only if the first succeeded, which leaves st
        // holding the first failure.
        int st = copy<T>(ctx, kv_c_cache + blk * b * r, kv_c + o * r, n * r);
        if (st == 0) st = copy<T>(ctx, k_pe_cache + blk * b * p, k_pe + o * p, n * p);
        if (st != 0) {
          _log_kernel_fail(ctx, kFile, 771, st);
          // The copy's status goes to the log only; the caller gets RUNTIME_ERROR.
          return RUNTIME_ERROR;
        }
        continue;
      }
      // The combined cache alternates r and p elements in each row, so the parts of neighbouring
      // tokens are not contiguous and have to be copied token by token. With b = 4, blk = 7 and j
      // = 2 the row is 30.
      for (int64_t j = 0; j < n; ++j) {
        const T* row = kv_c_cache + (blk * b + j) * (r + p);
        int st = copy<T>(ctx, row, kv_c + (o + j) * r, r);
        if (st == 0) st = copy<T>(ctx, row + r, k_pe + (o + j) * p, p);
        if (st != 0) {
          _log_kernel_fail(ctx, kFile, 781, st);
          return RUNTIME_ERROR;
        }
      }
    }
  }
  return SUCCESS;
}

// Checks and dispatch of both overloads; kv_c_cache is the combined cache
// when `fused`.
template <class T, class TID>
int gather(Context* ctx, const T* kv_c_cache, const T* k_pe_cache, T* kv_c, T* k_pe,
           int64_t kv_lora_rank, int64_t pe_dim, const VectorParam<TID>& seq_lod,
           const TID* block_table, int64_t block_size, int64_t max_blocks_per_seq, bool fused) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  if (fused)
    call.trace<T, TID>("gather_cache", kv_c_cache, kv_c, k_pe, block_table, seq_lod,
                       kv_lora_rank, pe_dim, block_size, max_blocks_per_seq, fw::l3_size);
  else
    call.trace<T, TID>("gather_cache", kv_c_cache, k_pe_cache, kv_c, k_pe, block_table, seq_lod,
                       kv_lora_rank, pe_dim, block_size, max_blocks_per_seq, fw::l3_size);
  // The total is the last host entry: there must be one.
  if (seq_lod.cpu == nullptr) return call.fail(705, __wrapper_tostring(seq_lod.cpu), "!=", "nullptr");
  if (seq_lod.len < 1) return call.fail(706, text(seq_lod.len), ">=", "1");
  // The batch size is not an argument: it follows from the number of running totals, one more than
  // the sequences.
  const int64_t batch = seq_lod.len - 1, total = seq_lod.cpu[batch];
  const int64_t r = kv_lora_rank, p = pe_dim, b = block_size, m = max_blocks_per_seq;
  // The outputs are checked for the last total. The checks below, a first entry of at least 0 and
  // no negative length, make that total the largest, so no sequence writes past it.
  if (int s = call.out<T>("kv_c", kv_c, fw::region_count({total, r}), 711)) return s;
  if (int s = call.out<T>("k_pe", k_pe, fw::region_count({total, p}), 712)) return s;
  if (int s = call.in<TID>("block_table", block_table, fw::region_count({batch, m}), 713))
    return s;
  // Every block a sequence takes must be in its row of the block table.
  if (b < 1) return call.fail(716, text(b), ">=", "1");
  if (int64_t(seq_lod.cpu[0]) < 0) return call.fail(717, text(int64_t(seq_lod.cpu[0])), ">=", "0");
  // Runs on the host entries for the CPU and the device alike, before either path uses them. It
  // divides by b, so it has to follow the check that b is at least 1.
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t len = int64_t(seq_lod.cpu[i + 1]) - int64_t(seq_lod.cpu[i]);
    if (len < 0) return call.fail(720, text(int64_t(seq_lod.cpu[i + 1])), ">=",
                                  text(int64_t(seq_lod.cpu[i])));
    // Rounds up without first adding b - 1, so a huge length cannot overflow: a length of 10 with
    // b = 4 gives 2 + 1 = 3.
    const int64_t blocks = len / b + (len % b != 0);
    // More blocks than m would make the lookup run on into the table row of the next sequence.
    if (blocks > m) return call.fail(723, text(blocks), "<=", text(m));
  }
  // The CPU case finishes inside the switch, RYX3 leaves it for the device path below, and other
  // devices are refused.
  switch (ctx->_dev.type_) {
    case CPU:
      // Block ids are host entries here: a negative one names no block.
      for (int64_t i = 0; i < batch; ++i) {
        // Only the entries a sequence really uses are looked at; the rest of its table row may
        // hold anything.
        const int64_t len = int64_t(seq_lod.cpu[i + 1]) - int64_t(seq_lod.cpu[i]);
        for (int64_t e = 0; e < len / b + (len % b != 0); ++e)
          if (block_table[i * m + e] < 0)
            return call.fail(732, text(int64_t(block_table[i * m + e])), ">=", "0");
      }
      return cpu_wrapper(ctx, kv_c_cache, k_pe_cache, kv_c, k_pe, r, p, seq_lod.cpu, batch,
                         block_table, b, m, fused);
    case RYX3: break;
    default: return call.unimplemented(738);
  }
  // The size limits apply to the device path only. Four bytes an entry fits the int index type
  // instantiated below, so 16384 bytes allow 4096 totals, which is 4095 sequences.
  const unsigned long lod_bytes = static_cast<unsigned long>(seq_lod.len) * 4;
  if (lod_bytes > 16384) return call.fail(741, text(lod_bytes), "<=", "16384");
  // 245760 bytes are 61440 table entries: 100 sequences of 600 blocks pass, 100 of 700 do not.
  const unsigned long table_bytes = static_cast<unsigned long>(batch * m) * 4;
  if (table_bytes > 245760) return call.fail(743, text(table_bytes), "<=", "245760");
  ctx_guard guard(ctx);
  const VectorParam<TID> lod_ryx = seq_lod.to_ryx(guard);
  // The device copy is tested for null first, then checked as a region of seq_lod.len entries.
  if (lod_ryx.ryx == nullptr)
    return call.fail(747, "nullptr", "!=", __wrapper_tostring(lod_ryx.ryx));
  if (int s = call.out<TID>("seq_lod_ryx.ryx", lod_ryx.ryx, seq_lod.len, 749)) return s;
  // The fused kernel takes one cache pointer, the other kernel two; the remaining arguments are
  // the same. The guard above is still in scope while the launch runs.
  return fw::launch(ctx, kFile, fused ? 766 : 756, ctx->_ncluster, 64, [&] {
    if (fused)
      return ryx3::__device_stub__infer_gather_cache_fused<T, TID, 2048>(
          kv_c_cache, kv_c, k_pe, r, p, lod_ryx.ryx, batch, block_table, b, m);
    return ryx3::__device_stub__infer_gather_cache<T, TID, 2048>(
        kv_c_cache, k_pe_cache, kv_c, k_pe, r, p, lod_ryx.ryx, batch, block_table, b, m);
  });
}

}  // namespace

// Overload for two separate caches, with kv_c rows in one and k_pe rows in the other.
template <typename T, typename TID>
int gather_cache(Context* ctx, const T* kv_c_cache, const T* k_pe_cache, T* kv_c, T* k_pe,
                 int64_t kv_lora_rank, int64_t pe_dim, VectorParam<TID> seq_lod,
                 const TID* block_table, int64_t block_size, int64_t max_blocks_per_seq) {
  return gather<T, TID>(ctx, kv_c_cache, k_pe_cache, kv_c, k_pe, kv_lora_rank, pe_dim, seq_lod,
                        block_table, block_size, max_blocks_per_seq, false);
}

// Overload for the combined cache. It passes nullptr as the second cache, which is fine because no
// fused branch reads k_pe_cache; a new use of that pointer in gather must stay behind !fused.
template <typename T, typename TID>
int gather_cache(Context* ctx, const T* kv_cache, T* kv_c, T* k_pe, int64_t kv_lora_rank,
                 int64_t pe_dim, VectorParam<TID> seq_lod, const TID* block_table,
                 int64_t block_size, int64_t max_blocks_per_seq) {
  return gather<T, TID>(ctx, kv_cache, nullptr, kv_c, k_pe, kv_lora_rank, pe_dim, seq_lod,
                        block_table, block_size, max_blocks_per_seq, true);
}

// Instantiates both overloads for one element type, always with int as the index type. Any other
// index type would also need the 4-byte size checks in gather changed.
#define INFER_OPS_GATHER_CACHE(T)                                                             \
  template INFER_OPS_EXPORT int gather_cache<T, int>(Context*, const T*, const T*, T*, T*,   \
                                                     int64_t, int64_t, VectorParam<int>,     \
                                                     const int*, int64_t, int64_t);          \
  template INFER_OPS_EXPORT int gather_cache<T, int>(Context*, const T*, T*, T*, int64_t,    \
                                                     int64_t, VectorParam<int>, const int*,  \
                                                     int64_t, int64_t);
INFER_OPS_GATHER_CACHE(float16)
INFER_OPS_GATHER_CACHE(bfloat16)
INFER_OPS_GATHER_CACHE(float)

}  // namespace infer_ops
