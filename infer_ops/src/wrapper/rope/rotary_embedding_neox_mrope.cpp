/*
 * Rotates query and key in place by token position, with a cosine and sine table that holds one
 * block of max_pos rows per section of the batch. The entry checks offsets, sizes and buffers,
 * then runs either a host loop or one device kernel launched over chunks of tokens. Both paths get
 * the section offsets, the host loop from the caller's array and the kernels from a device copy.
 * The offsets count tokens from the start of the whole batch, so a chunk has to know where it
 * begins. The offset checks must come first, since the section search relies on the last entry
 * being token_num.
 */
#include <algorithm>
#include <climits>

#include "framework/framework.h"
#include "infer_ops/rope.h"
#include "kernels/rope/rotary_embedding_neox_mrope.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/rotary_embedding_neox_mrope";

// Tokens per device launch and cluster.
constexpr int64_t kChunkPerCluster = 16384;

// The segment of token m: the first s with m < lod[s + 1] (lod[0] plays no
// part); the checks make the last entry token_num, so one is always found.
int64_t segment_of(const int* lod, int64_t sections, int64_t m) {
  // Empty segments are stepped over: with {0, 4, 4, 10}, token 4 fails against lod[1] and lod[2]
  // and lands in segment 2. The scan ends at sections - 1 without comparing the last entry.
  int64_t s = 0;
  while (s < sections - 1 && !(m < int64_t(lod[s + 1]))) ++s;
  return s;
}

// In place over all tokens: the pair (d, d + half) of every head becomes
// (x1 * c - sn * x2, x2 * c + sn * x1) in float, each result rounded to T once.
template <class T>
void rotate_all(const int64_t* positions, T* x, const T* table, const int* lod, int64_t rot_dim,
                int64_t heads, int64_t head_size, int64_t token_num, int64_t max_pos,
                int64_t sections) {
  using namespace fp;
  // An odd rot_dim rounds down: 5 gives half = 2, so the row is read at 0, 1 for cosines and 2, 3
  // for sines, and its fifth value is unused.
  const int64_t half = rot_dim / 2;
  for (int64_t m = 0; m < token_num; ++m) {
    const int64_t s = segment_of(lod, sections, m);
    // Positions are relative to the segment's block. With max_pos 6 and rot_dim 32, position 3 in
    // segment 2 starts at element (2 * 6 + 3) * 32 = 480.
    const T* row = table + (s * max_pos + positions[m]) * rot_dim;
    for (int64_t n = 0; n < heads; ++n) {
      // Heads of one token lie side by side, head_size apart, while the rotation covers just the
      // first 2 * half elements of each.
      T* head = x + (m * heads + n) * head_size;
      for (int64_t d = 0; d < half; ++d) {
        // Both elements are loaded before either is stored; otherwise the second result would be
        // computed from the already rotated first one.
        const float x1 = cpu_ops::widen(head[d]), x2 = cpu_ops::widen(head[d + half]);
        const float c = cpu_ops::widen(row[d]), sn = cpu_ops::widen(row[half + d]);
        head[d] = cpu_ops::narrow<T>(sub_nan_first(mul_nan_first(x1, c), mul_nan_first(sn, x2)));
        head[d + half] =
            cpu_ops::narrow<T>(add_nan_first(mul_nan_first(x2, c), mul_nan_first(sn, x1)));
      }
    }
  }
}

// Checks the whole list of positions before rotating anything, so a refused call leaves query and
// key unchanged.
template <class T>
int cpu_wrapper(Context* ctx, const int64_t* positions, T* query, T* key, const T* cos_sin_cache,
                const int* lod, int64_t rot_dim, int64_t head_num, int64_t kv_head_num,
                int64_t head_size, int64_t token_num, int64_t max_pos, int64_t sections) {
  // A row outside its segment's block of the table would be read from another
  // block or from outside the table.
  for (int64_t m = 0; m < token_num; ++m) {
    const int64_t p = positions[m];
    if (p < 0) return fw::compare_fail(ctx, kFile, 277, text(p), ">=", "0");
    if (p >= max_pos) return fw::compare_fail(ctx, kFile, 277, text(p), "<", text(max_pos));
  }
  rotate_all(positions, query, cos_sin_cache, lod, rot_dim, head_num, head_size, token_num,
             max_pos, sections);
  // The key uses the same positions and rows as the query and differs in its head count alone.
  rotate_all(positions, key, cos_sin_cache, lod, rot_dim, kv_head_num, head_size, token_num,
             max_pos, sections);
  return SUCCESS;
}

enum class Variant { kPlain, kGqa, kSmallCase, kSmallCaseGqa };

// Decides on the token count of the whole call, not of a chunk, so a short last chunk keeps the
// kernel of the others. With 12 clusters, 20 tokens, heads 2/1 and rot_dim 32 this gives
// kSmallCaseGqa; with 768 tokens it gives kGqa.
Variant variant_for(int64_t ncluster, int64_t rot_dim, int64_t head_num, int64_t kv_head_num,
                    int64_t token_num) {
  if (token_num >= ncluster * 64) return head_num == kv_head_num ? Variant::kPlain : Variant::kGqa;
  // One query head with one key head is not sharing, so it falls through to the general small
  // case.
  if (kv_head_num == 1 && head_num >= 2 && head_num <= 6 && rot_dim != 256 && token_num <= 341)
    return Variant::kSmallCaseGqa;
  return Variant::kSmallCase;
}

// Device path: one kernel for the whole call, launched over chunks of
// _ncluster * 16384 tokens, each told its offset in the batch.
template <class T>
int ryx3_wrapper(Context* ctx, const int64_t* positions, T* query, T* key, const T* cos_sin_cache,
                 int64_t rot_dim, int64_t head_num, int64_t kv_head_num, int64_t head_size,
                 int64_t token_num, int64_t max_pos, int64_t sections,
                 const VectorParam<int>& section_lod) {
  using namespace ryx3;
  using LL = long long;
  // The kernels read the offsets from device memory, so a missing copy has to stop the call before
  // the first launch.
  if (section_lod.ryx == nullptr) return fw::null_scratch(ctx, kFile, 238, section_lod.ryx);
  using Stub = int (*)(const LL*, T*, T*, const T*, const int*, LL, LL, LL, LL, LL, LL, LL, LL, LL);
  // The four kernels share one signature, which lets a single launch loop serve whichever is
  // chosen.
  Stub stub;
  switch (variant_for(ctx->_ncluster, rot_dim, head_num, kv_head_num, token_num)) {
    case Variant::kPlain: stub = __device_stub__infer_rotary_embedding_neox_mrope<T>; break;
    case Variant::kGqa: stub = __device_stub__infer_rotary_embedding_neox_mrope_gqa<T>; break;
    case Variant::kSmallCase:
      stub = __device_stub__infer_rotary_embedding_neox_mrope_small_case<T>;
      break;
    default: stub = __device_stub__infer_rotary_embedding_neox_mrope_small_case_gqa<T>; break;
  }
  // Without clusters the configuration fails before the first launch.
  const int64_t chunk = std::max<int64_t>(ctx->_ncluster, 1) * kChunkPerCluster;
  // int64_t may be long, which is a distinct type from the kernels' long long even at the same
  // width.
  const LL* ids = reinterpret_cast<const LL*>(positions);
  // One cluster and 32769 tokens give offsets 0, 16384 and 32768 with n = 16384, 16384 and 1.
  for (int64_t offset = 0; offset < token_num; offset += chunk) {
    const int64_t n = std::min(chunk, token_num - offset);
    const int st = fw::launch(ctx, kFile, 238, ctx->_ncluster, 64, [&] {
      // Ids, query and key are advanced to the chunk's first token, each by its own stride. The
      // table and the offsets are passed whole, because sections are found by the token's number
      // in the batch, which is why offset goes along.
      return stub(ids + offset, query + offset * head_num * head_size,
                  key + offset * kv_head_num * head_size, cos_sin_cache, section_lod.ryx, rot_dim,
                  head_num, kv_head_num, head_size, n, max_pos, sections, offset, token_num);
    });
    if (st != SUCCESS) return st;  // chunks already launched stay enqueued
  }
  return SUCCESS;
}

}  // namespace

template <typename T>
int rotary_embedding_neox_mrope(Context* ctx, const int64_t* positions, T* query, T* key,
                                const T* cos_sin_cache, int64_t rot_dim, int64_t head_num,
                                int64_t kv_head_num, int64_t head_size, int64_t token_num,
                                int64_t max_pos, int64_t sections,
                                const VectorParam<int>& section_lod) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("rotary_embedding_neox_mrope", positions, query, key, cos_sin_cache, rot_dim,
                head_num, kv_head_num, head_size, token_num, max_pos, sections, section_lod,
                fw::l3_size);
  // The offsets are read on the host: there must be sections + 1 of them.
  if (sections < 0) return call.fail(264, text(sections), ">=", "0");
  // The INT64_MAX test comes first because sections + 1 would overflow; the message adds the 1 in
  // unsigned arithmetic for the same reason.
  if (sections == INT64_MAX || section_lod.len != sections + 1)
    return call.fail(264, text(section_lod.len), "==", std::to_string(uint64_t(sections) + 1));
  if (section_lod.cpu == nullptr)
    return call.fail(264, __wrapper_tostring(section_lod.cpu), "!=", "nullptr");
  // Reads entry `sections`, which exists only once the length and null checks above have passed.
  if (int64_t(section_lod.cpu[sections]) != token_num)
    return call.fail(265, text(section_lod.cpu[sections]), "==", text(token_num));
  if (head_size < rot_dim) return call.fail(266, text(head_size), ">=", text(rot_dim));
  if (token_num <= 0) return call.fail(267, text(token_num), ">", "0");
  if (rot_dim <= 0) return call.fail(268, text(rot_dim), ">", "0");
  if (max_pos <= 0) return call.fail(269, text(max_pos), ">", "0");
  // The query and key have separate counts because kv_head_num may be smaller than head_num.
  const int64_t q_count = fw::region_count({head_size, token_num, head_num});
  const int64_t k_count = fw::region_count({head_size, token_num, kv_head_num});
  if (int s = call.in<int64_t>("positions", positions, token_num, 277)) return s;
  if (int s = call.in<T>("input_query", query, q_count, 278)) return s;
  if (int s = call.in<T>("input_key", key, k_count, 279)) return s;
  if (int s = call.in<T>("cos_sin_cache", cos_sin_cache,
                         fw::region_count({rot_dim, max_pos, sections}), 280))
    return s;
  // The same two buffers are checked again as outputs, since the rotation writes over its input.
  if (int s = call.out<T>("output_query", query, q_count, 281)) return s;
  if (int s = call.out<T>("output_key", key, k_count, 282)) return s;
  if (ctx->_dev.type_ == CPU)
    return cpu_wrapper(ctx, positions, query, key, cos_sin_cache, section_lod.cpu, rot_dim,
                       head_num, kv_head_num, head_size, token_num, max_pos, sections);
  ctx_guard guard(ctx);
  // The device copy is made through the guard, which stays in scope until the launches below have
  // returned.
  const VectorParam<int> device_lod = section_lod.to_ryx(guard);
  if (ctx->_dev.type_ != RYX3) return call.unimplemented(318);
  return ryx3_wrapper(ctx, positions, query, key, cos_sin_cache, rot_dim, head_num, kv_head_num,
                      head_size, token_num, max_pos, sections, device_lod);
}

// The template is defined in this source file, so callers can link just the types instantiated
// here. Table and data share one type.
#define INFER_OPS_ROPE_MROPE(T)                                                             \
  template INFER_OPS_EXPORT int rotary_embedding_neox_mrope<T>(                              \
      Context*, const int64_t*, T*, T*, const T*, int64_t, int64_t, int64_t, int64_t, int64_t, \
      int64_t, int64_t, const VectorParam<int>&);
INFER_OPS_ROPE_MROPE(float16)
INFER_OPS_ROPE_MROPE(float)
INFER_OPS_ROPE_MROPE(bfloat16)

}  // namespace infer_ops
