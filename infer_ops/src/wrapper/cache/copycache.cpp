// Append of new tokens into contiguous "BLHD" and per-sequence "BHLD" caches.
#include <string>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/seq_cache.h"
#include "kernels/cache/latent_seq_cache.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/copycache";

// One nested copy per non-empty sequence: a block of all its tokens'
// heads ("BLHD") or one row of len tokens per head ("BHLD").
template <class T, class TID>
int cpu_copycache(Context* ctx, const T* x, T* y, const TID* x_lods, const TID* offset,
                  int64_t batch, int64_t max_seq_len, int64_t num_heads, int64_t head_dim,
                  int64_t fixed_len, bool bhld) {
  // Elements of one token over all heads.
  const int64_t hd = num_heads * head_dim;
  for (int64_t i = 0; i < batch; ++i) {
    // x_lods holds running token totals, so neighbouring entries differ by the length of sequence
    // i. This is why it has one entry more than the batch.
    const int64_t len = int64_t(x_lods[i + 1]) - int64_t(x_lods[i]);
    if (len == 0) continue;
    // Padded input (fixed_len > 0) starts sequence i at a multiple of fixed_len, packed input at
    // its running total. Sequence 2 with fixed_len = 10 starts at token 20; with lods {0, 3, 7}
    // and fixed_len = 0, sequence 1 starts at token 3.
    const int64_t first = fixed_len > 0 ? i * fixed_len : int64_t(x_lods[i]);
    int st;
    if (!bhld) {
      // Each sequence owns max_seq_len token places in y. With max_seq_len = 16, offset 4 and hd =
      // 8, sequence 1 is written from element (16 + 4) * 8 = 160.
      st = copy<T>(ctx, x + first * hd, y + (i * max_seq_len + int64_t(offset[i])) * hd, len * hd);
    } else {
      // Distance in tokens between two heads of x. A padded block keeps fixed_len places per head
      // even when only len of them are filled, so the stride and the copied length differ.
      const int64_t span = fixed_len > 0 ? fixed_len : len;
      // One row per head: the source steps by span tokens and the target by max_seq_len tokens.
      // With 2 heads, max_seq_len = 16, offset 4 and head_dim = 4, head 0 of sequence 1 lands at
      // (32 + 4) * 4 = 144 and head 1 lies 64 elements further.
      st = cpu_ops::copy2d<T>(ctx, x + first * hd,
                              y + (i * num_heads * max_seq_len + int64_t(offset[i])) * head_dim,
                              num_heads, span * head_dim, max_seq_len * head_dim, len * head_dim);
    }
    // The copy's own status is handed back unchanged. Sequences before the failing one have
    // already been written.
    if (st != 0) {
      _log_compare_fail(ctx, kFile, 601, std::to_string(long(st)), "==", "SUCCESS");
      return st;
    }
  }
  return SUCCESS;
}

template <class T, class TID>
int ryx_copycache(Context* ctx, const T* x, T* y, const VectorParam<TID>& x_lods,
                  const VectorParam<TID>& offset, int64_t batch, int64_t max_seq_len,
                  int64_t num_heads, int64_t head_dim, int64_t fixed_len, bool bhld) {
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 532);
    return NOT_IMPLEMENT;
  }
  // The two layouts have separate kernels with the same arguments, and the line number given for
  // the launch tells which one ran.
  return fw::launch(ctx, kFile, bhld ? 561 : 545, ctx->_nqtu, 8, [&] {
    if (bhld)
      return ryx3::__device_stub__copycache_qtu_bhld<T, TID>(
          x, y, x_lods.ryx, offset.ryx, batch, max_seq_len, num_heads, head_dim, fixed_len);
    return ryx3::__device_stub__copycache_qtu_blhd<T, TID>(
        x, y, x_lods.ryx, offset.ryx, batch, max_seq_len, num_heads, head_dim, fixed_len);
  });
}

}  // namespace

// Checks everything on the host copies of x_lods and offset first, since the loop must read their
// values. Only then does it run the CPU copy directly or move both arrays to the device and launch
// a kernel.
template <typename T, typename TID>
int copycache(Context* ctx, const T* x, T* y, const VectorParam<TID>& x_lods,
              const VectorParam<TID>& offset, int64_t batch, int64_t max_seq_len,
              int64_t num_heads, int64_t head_dim, int64_t fixed_len, std::string layout) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("copycache", x, y, x_lods, offset, batch, max_seq_len, num_heads, head_dim,
                     fixed_len, layout);
  if (batch <= 0) return call.fail(628, text(batch), ">", "0");
  if (fixed_len < 0) return call.fail(629, text(fixed_len), ">=", "0");
  if (x_lods.len != batch + 1) return call.fail(630, text(batch + 1), "==", text(x_lods.len));
  if (offset.len != batch) return call.fail(631, text(batch), "==", text(offset.len));
  const bool bhld = layout == "BHLD";
  if (!bhld && layout != "BLHD") return call.fail(633, "0", "==", "1");
  // The host entries are read next: both arrays must have them.
  if (x_lods.cpu == nullptr) return call.fail(635, __wrapper_tostring(x_lods.cpu), "!=", "nullptr");
  if (offset.cpu == nullptr) return call.fail(636, __wrapper_tostring(offset.cpu), "!=", "nullptr");
  // Tokens that x must hold: 3 sequences with fixed_len = 10 need 30 whatever their real lengths,
  // while packed input needs the last running total.
  const int64_t rows = fixed_len > 0 ? fw::region_count({batch, fixed_len})
                                     : int64_t(x_lods.cpu[batch]);
  if (int s = call.in<T>("x", x, fw::region_count({num_heads, head_dim, rows}), 640)) return s;
  const int64_t L = max_seq_len;
  // A first entry of at least 0, together with the loop's len >= 0, makes the totals
  // non-decreasing. The last one is then the largest, so the region checked for x covers every
  // packed sequence.
  if (int64_t(x_lods.cpu[0]) < 0) return call.fail(642, text(int64_t(x_lods.cpu[0])), ">=", "0");
  for (int64_t i = 0; i < batch; ++i) {
    const int64_t o = offset.cpu[i], len = int64_t(x_lods.cpu[i + 1]) - int64_t(x_lods.cpu[i]);
    // The offset must be strictly below L, even for an empty sequence: with L = 16, offset 16 is
    // refused although nothing would be appended.
    if (!(o < L)) return call.fail(645, text(L), ">", text(o));
    if (!(o >= 0)) return call.fail(646, text(o), ">=", "0");
    if (!(len >= 0)) return call.fail(647, text(len), ">=", "0");
    // A padded block holds fixed_len tokens: more would read the next one.
    if (fixed_len > 0 && len > fixed_len) return call.fail(649, text(len), "<=", text(fixed_len));
    // Filling the cache to its end is allowed: with L = 16 and offset 12, a length of 4 passes and
    // a length of 5 fails.
    if (!(o + len <= L)) return call.fail(650, text(o + len), "<=", text(L));
  }
  const int64_t cache = fw::region_count({num_heads, head_dim, batch, L});
  if (int s = call.out<T>("y", y, cache, 653)) return s;
  // The CPU works on the host arrays, so it returns before any device copy is made.
  if (ctx->_dev.type_ == CPU)
    return cpu_copycache<T, TID>(ctx, x, y, x_lods.cpu, offset.cpu, batch, L, num_heads,
                                 head_dim, fixed_len, bhld);
  // The guard is handed to both to_ryx calls and has to stay in scope until the launch below has
  // returned.
  ctx_guard guard(ctx);
  const VectorParam<TID> lods_ryx = x_lods.to_ryx(guard);
  const VectorParam<TID> offset_ryx = offset.to_ryx(guard);
  // The device copies go through the same region check as the caller's buffers before a kernel
  // receives them.
  if (int s = call.out<TID>("x_lods_ryx.ryx", lods_ryx.ryx, lods_ryx.len, 662)) return s;
  if (int s = call.out<TID>("offset_ryx.ryx", offset_ryx.ryx, offset_ryx.len, 663)) return s;
  switch (ctx->_dev.type_) {
    case RYX2:
    case RYX3:
      return ryx_copycache<T, TID>(ctx, x, y, lods_ryx, offset_ryx, batch, L, num_heads, head_dim,
                                   fixed_len, bhld);
    default: return call.unimplemented(670);
  }
}

#define INFER_OPS_COPYCACHE(T, TID)                                                          \
  template INFER_OPS_EXPORT int copycache<T, TID>(                                          \
      Context*, const T*, T*, const VectorParam<TID>&, const VectorParam<TID>&, int64_t,    \
      int64_t, int64_t, int64_t, int64_t, std::string);
// Only these element and index types can be linked against, because the template is defined in
// this .cpp.
INFER_OPS_COPYCACHE(float16, long)
INFER_OPS_COPYCACHE(float, long)
INFER_OPS_COPYCACHE(float16, int)
INFER_OPS_COPYCACHE(float, int)

}  // namespace infer_ops
