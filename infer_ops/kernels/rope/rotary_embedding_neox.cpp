/*
 * Rotates query and key heads in place, pairing element i of a head with element i + rot_dim / 2.
 * Four kernel names share one body, which passes its arguments to neox_tokens; that takes each
 * token's table row from its position id, converts it block by block and applies each block to the
 * query and then the key heads of the piece. Ids that give no usable row are noted during the loop
 * and reported once after it. The macros at the end instantiate the kernels and their stubs.
 */
#include "kernels/rope/rotary_embedding_neox.h"

#include <algorithm>

#include "kernels/rope/rotate.h"

namespace ryx3 {
namespace {

using namespace rope;

template <class T, class TW, class TID>
void neox_tokens(const TID* positions, T* query, T* key, const TW* table, int64_t rot_dim,
                 int64_t hq, int64_t hk, int64_t head_size, int64_t tokens) {
  if (tokens <= 0) return;
  // Elements from rot_dim up to head_size are left as they are, and being in place they need no
  // copy. A head shorter than rot_dim is refused, since its pairs would reach into the next head.
  if (rot_dim <= 0 || rot_dim % 2 != 0 || head_size < rot_dim || hq < 0 || hk < 0) {
    ryx_device_fault("rotary_embedding_neox: sizes the kernel does not serve");
    return;
  }
  const int64_t half = rot_dim / 2;
  const Modes m = kernel_modes();
  // Shared by all pieces, so that many bad ids still raise a single fault, after the loop.
  bool bad = false;
  for_each_piece_or_idle(tokens, hq + hk, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t p = int64_t(positions[t]);
    int64_t first;
    // A negative id is not wrapped round, and the product is checked because ids may be 64-bit:
    // 2^60 times a rot_dim of 64 would be 2^66. The return skips only this piece, whose heads stay
    // unrotated.
    if (p < 0 || __builtin_mul_overflow(p, rot_dim, &first)) {
      bad = true;
      return;
    }
    // With rot_dim 64, id 5 starts at 320: cosines at 320 to 351, sines at 352 to 383.
    const TW* row = table + first;
    const int64_t q0 = std::min(h0, hq), q1 = std::min(h1, hq);
    // Heads are numbered query first, so with hq 4 and hk 1 piece [3, 5) covers query head 3 and
    // key head 0.
    const int64_t k0 = std::max<int64_t>(h0 - hq, 0), k1 = std::max<int64_t>(h1 - hq, 0);
    T* qh = query + (t * hq + q0) * head_size;
    T* kh = key + (t * hk + k0) * head_size;
    alignas(64) float c[kBlock], s[kBlock];
    // The row holds one cosine and one sine per pair, so the loop ends at half; the second element
    // of each pair is reached through the half argument.
    for (int64_t c0 = 0; c0 < half; c0 += kBlock) {
      const int n = int(std::min<int64_t>(kBlock, half - c0));
      row_values<T>(row + c0, n, c, false);
      row_values<T>(row + half + c0, n, s, false);
      rotate_half_pairs<T>(qh + c0, q1 - q0, head_size, half, n, c, s, m, false);
      rotate_half_pairs<T>(kh + c0, k1 - k0, head_size, half, n, c, s, m, false);
    }
  });
  if (bad) ryx_device_fault("rotary_embedding_neox: a position id outside the table");
}

}  // namespace

// Neither the name nor B changes the work done; they only make distinct kernels. The stub turns
// long long ids into the long kernel's type through kernel_id_t, as both are 64-bit.
#define RYX3_NEOX_BODY(NAME)                                                                    \
  template <class T, class TW, class TID, bool B>                                               \
  void NAME<T, TW, TID, B>::run(const TID* positions, T* query, T* key,                         \
                                const TW* cos_sin_cache, int rot_dim, int head_num,             \
                                int kv_head_num, int head_size, int token_num) {                \
    neox_tokens<T, TW, TID>(positions, query, key, cos_sin_cache, rot_dim, head_num,            \
                            kv_head_num, head_size, token_num);                                 \
  }                                                                                             \
  template <class T, class TW, class TID, bool B>                                               \
  int __device_stub__##NAME(const TID* positions, T* query, T* key, const TW* cos_sin_cache,    \
                            int rot_dim, int head_num, int kv_head_num, int head_size,          \
                            int token_num) {                                                    \
    using I = kernel_id_t<TID>;                                                                 \
    return infer_ops::fw::kernel_stub<NAME<T, TW, I, B>>(                                       \
        reinterpret_cast<const I*>(positions), query, key, cos_sin_cache, rot_dim, head_num,    \
        kv_head_num, head_size, token_num);                                                     \
  }
// All four take kv_head_num, which sets the distance between tokens in key, so it must be right
// even for the names without gqa.
RYX3_NEOX_BODY(rotary_embedding_neox)
RYX3_NEOX_BODY(rotary_embedding_neox_gqa)
RYX3_NEOX_BODY(rotary_embedding_neox_small_case)
RYX3_NEOX_BODY(rotary_embedding_neox_small_case_gqa)
#undef RYX3_NEOX_BODY

// Four pointers at 0..24, five ints at 32..48: 52 bytes.
using neox_layout = ryx::kernel::layout<
    ryx::kernel::params_of<rotary_embedding_neox<float16, float16, long, true>>>;
// The four kernels have the same parameter list, so checking one covers them: four pointers end at
// 32, and the fifth int sits at 32 + 4 * 4.
static_assert(neox_layout::offsets[4] == 32 && neox_layout::offsets[8] == 48);
static_assert(neox_layout::size == 52);

}  // namespace ryx3

#define RYX3_NEOX_ARGS(T, TW, TID) const TID*, T*, T*, const TW*, int, int, int, int, int
#define RYX3_NEOX_ONE(NAME, T, TW, TID, B)                                   \
  RYX_KERNEL(0, ryx3::NAME<T, TW, TID, B>)                                   \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TW, TID, B>(  \
      RYX3_NEOX_ARGS(T, TW, TID));
// Adds a stub and no kernel, because the long kernel made by RYX3_NEOX_ONE is the one launched.
// TID is fixed here, so it takes one argument fewer.
#define RYX3_NEOX_TWIN(NAME, T, TW, B)                                                \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TW, long long, B>(     \
      RYX3_NEOX_ARGS(T, TW, long long));
// The trailing arguments go to ONE unchanged, so they must fit the macro passed in: T, TW, TID, B
// or, for the twin, T, TW, B.
#define RYX3_NEOX_VARIANTS(ONE, ...)                      \
  ONE(rotary_embedding_neox, __VA_ARGS__)                 \
  ONE(rotary_embedding_neox_gqa, __VA_ARGS__)             \
  ONE(rotary_embedding_neox_small_case, __VA_ARGS__)      \
  ONE(rotary_embedding_neox_small_case_gqa, __VA_ARGS__)
#define RYX3_NEOX_INT(T, TW)                               \
  RYX3_NEOX_VARIANTS(RYX3_NEOX_ONE, T, TW, int, true)      \
  RYX3_NEOX_VARIANTS(RYX3_NEOX_ONE, T, TW, int, false)
// Gives eight kernels, four names by two values of B, and sixteen stubs, half of them for long
// long.
#define RYX3_NEOX_LONG(T, TW)                              \
  RYX3_NEOX_VARIANTS(RYX3_NEOX_ONE, T, TW, long, true)     \
  RYX3_NEOX_VARIANTS(RYX3_NEOX_ONE, T, TW, long, false)    \
  RYX3_NEOX_VARIANTS(RYX3_NEOX_TWIN, T, TW, true)          \
  RYX3_NEOX_VARIANTS(RYX3_NEOX_TWIN, T, TW, false)

// Each pair of types needs both an INT and a LONG line, or the stubs for that id width are not
// instantiated.
RYX3_NEOX_INT(float, float)
RYX3_NEOX_INT(float16, float)  // no operator launches these
RYX3_NEOX_INT(float16, float16)
RYX3_NEOX_INT(bfloat16, float)
RYX3_NEOX_INT(bfloat16, bfloat16)
RYX3_NEOX_LONG(float, float)
RYX3_NEOX_LONG(float16, float)
RYX3_NEOX_LONG(float16, float16)
RYX3_NEOX_LONG(bfloat16, float)
RYX3_NEOX_LONG(bfloat16, bfloat16)
