/*
 * Rotates query and key heads in place by a rotary table that has one block of rows per segment of
 * the batch. A launch enters through a stub, which hands its arguments to the matching kernel's
 * run, and each run forwards to the one shared body. There the invocation takes its pieces, finds
 * each token's segment and table row, and rotates the piece's heads block by block. The segment
 * search carries its state from piece to piece, so it relies on pieces arriving in token order.
 */
#include "kernels/rope/rotary_embedding_neox_mrope.h"

#include <algorithm>

#include "kernels/rope/rotate.h"

namespace ryx3 {
namespace {

using namespace rope;

// positions, query and key are indexed from the chunk's start, while lod holds batch-wide offsets;
// token_offset links the two.
template <class T>
void mrope_tokens(const long* positions, T* query, T* key, const T* table, const int* lod,
                  long rot_dim, long hq, long hk, long head_size, long tokens, long max_pos,
                  long sections, long token_offset) {
  // An empty chunk returns before the size checks, so it raises no fault whatever the other sizes
  // are.
  if (tokens <= 0) return;
  // With head_size below rot_dim the second half of a rotation would run into the next head.
  if (rot_dim <= 0 || head_size < rot_dim || hq < 0 || hk < 0 || max_pos <= 0 ||
      sections <= 0 || token_offset < 0 || lod == nullptr) {
    ryx_device_fault("infer_rotary_embedding_neox_mrope: sizes the kernel does not serve");
    return;
  }
  const int64_t half = rot_dim / 2;
  if (half == 0) return;
  const Modes m = kernel_modes();
  bool bad = false;
  // The pieces of one invocation come in token order, and the segment of a
  // later token is never an earlier one: the search goes on from the last.
  int64_t seg = 0, last = -1;
  // A piece's heads are numbered through the query heads first, then the key heads, so one range
  // may cover both.
  for_each_piece_or_idle(tokens, hq + hk, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t batch_index = token_offset + t;
    // The test is strict because two groups of one token share a batch_index and can keep its
    // segment.
    if (batch_index < last) seg = 0;
    // Empty segments are stepped over: with lod {0, 3, 3, 7}, token 3 fails 3 < 3 twice and lands
    // in segment 2. Testing seg first keeps the reads at or below lod[sections].
    last = batch_index;
    while (seg < sections && !(batch_index < int64_t(lod[seg + 1]))) ++seg;
    const int64_t p = positions[t];
    if (seg >= sections || p < 0 || p >= max_pos) {
      // Only noted here, so the invocation's remaining pieces are still rotated and it reports one
      // fault at the end.
      bad = true;
      return;
    }
    // Each block holds max_pos rows: with max_pos 100, segment 2 and id 5 give row 205.
    const T* row = table + (seg * max_pos + p) * rot_dim;
    // With hq = 32, hk = 8 and two groups, heads [20, 40) become query heads [20, 32) and key
    // heads [0, 8); heads [0, 20) leave the key range empty.
    const int64_t q0 = std::min(h0, hq), q1 = std::min(h1, hq);
    const int64_t k0 = std::max<int64_t>(h0 - hq, 0), k1 = std::max<int64_t>(h1 - hq, 0);
    T* qh = query + (t * hq + q0) * head_size;
    T* kh = key + (t * hk + k0) * head_size;
    alignas(64) float c[kBlock], s[kBlock];
    // A half of 300 goes as 256 pairs, then 44; each block is widened once for both query and key.
    for (int64_t c0 = 0; c0 < half; c0 += kBlock) {
      const int n = int(std::min<int64_t>(kBlock, half - c0));
      row_values<T>(row + c0, n, c, false);
      row_values<T>(row + half + c0, n, s, false);
      // The final true forms the sine products as s * y and s * x, which decides which NaN
      // survives when both operands are NaN.
      rotate_half_pairs<T>(qh + c0, q1 - q0, head_size, half, n, c, s, m, true);
      rotate_half_pairs<T>(kh + c0, k1 - k0, head_size, half, n, c, s, m, true);
    }
  });
  if (bad) ryx_device_fault("infer_rotary_embedding_neox_mrope: a token outside its segments or its table block");
}

}  // namespace

// run leaves its last parameter, token_num, unnamed and works from chunk_token_num alone.
#define RYX3_MROPE_BODY(NAME)                                                                  \
  template <class T>                                                                           \
  void NAME<T>::run(const long* positions, T* query, T* key, const T* cos_sin_cache,          \
                    const int* section_lod, long rot_dim, long head_num, long kv_head_num,    \
                    long head_size, long chunk_token_num, long max_pos, long sections,        \
                    long token_offset, long) {                                                \
    mrope_tokens<T>(positions, query, key, cos_sin_cache, section_lod, rot_dim, head_num,     \
                    kv_head_num, head_size, chunk_token_num, max_pos, sections,               \
                    token_offset);                                                            \
  }                                                                                            \
  template <class T>                                                                           \
  int __device_stub__##NAME(const long* positions, T* query, T* key, const T* cos_sin_cache,  \
                            const int* section_lod, long rot_dim, long head_num,              \
                            long kv_head_num, long head_size, long chunk_token_num,           \
                            long max_pos, long sections, long token_offset, long token_num) { \
    return infer_ops::fw::kernel_stub<NAME<T>>(positions, query, key, cos_sin_cache,          \
                                               section_lod, rot_dim, head_num, kv_head_num,   \
                                               head_size, chunk_token_num, max_pos, sections, \
                                               token_offset, token_num);                      \
  }                                                                                            \
  template <class T>                                                                           \
  int __device_stub__##NAME(const long long* positions, T* query, T* key,                     \
                            const T* cos_sin_cache, const int* section_lod, long long rot_dim, \
                            long long head_num, long long kv_head_num, long long head_size,   \
                            long long chunk_token_num, long long max_pos, long long sections, \
                            long long token_offset, long long token_num) {                    \
    return infer_ops::fw::kernel_stub<NAME<T>>(                                               \
        reinterpret_cast<const long*>(positions), query, key, cos_sin_cache, section_lod,     \
        long(rot_dim), long(head_num), long(kv_head_num), long(head_size),                    \
        long(chunk_token_num), long(max_pos), long(sections), long(token_offset),             \
        long(token_num));                                                                      \
  }
RYX3_MROPE_BODY(infer_rotary_embedding_neox_mrope)
RYX3_MROPE_BODY(infer_rotary_embedding_neox_mrope_gqa)
RYX3_MROPE_BODY(infer_rotary_embedding_neox_mrope_small_case)
RYX3_MROPE_BODY(infer_rotary_embedding_neox_mrope_small_case_gqa)
#undef RYX3_MROPE_BODY

// Fourteen 8-byte parameters at 0, 8, ..., 104.
using mrope_layout = ryx::kernel::layout<
    ryx::kernel::params_of<infer_rotary_embedding_neox_mrope<float16>>>;
// Pointer sizes do not depend on T and the four kernels share one signature, so checking one
// instantiation covers them all.
static_assert(mrope_layout::offsets[4] == 32 && mrope_layout::offsets[13] == 104);
static_assert(mrope_layout::size == 112);

}  // namespace ryx3

#define RYX3_MROPE_ARGS(T, I) const I*, T*, T*, const T*, const int*, I, I, I, I, I, I, I, I, I
// The templates are defined in this source alone, so each stub callers link to has to be
// instantiated explicitly, once per id type.
#define RYX3_MROPE_ONE(NAME, T)                                                                \
  RYX_KERNEL(0, ryx3::NAME<T>)                                                                 \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T>(RYX3_MROPE_ARGS(T, long));      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T>(RYX3_MROPE_ARGS(T, long long));
#define RYX3_MROPE_TYPE(T)                                       \
  RYX3_MROPE_ONE(infer_rotary_embedding_neox_mrope, T)           \
  RYX3_MROPE_ONE(infer_rotary_embedding_neox_mrope_gqa, T)       \
  RYX3_MROPE_ONE(infer_rotary_embedding_neox_mrope_small_case, T) \
  RYX3_MROPE_ONE(infer_rotary_embedding_neox_mrope_small_case_gqa, T)
RYX3_MROPE_TYPE(float16)
RYX3_MROPE_TYPE(float)
RYX3_MROPE_TYPE(bfloat16)
