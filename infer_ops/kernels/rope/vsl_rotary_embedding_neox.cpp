/*
 * Rotates part of each head of q, and with with_k of k, for a packed batch of sequences with
 * different lengths. The launch stubs pass their arguments to a kernel's run, and both kernels
 * forward to neox_tokens. That function checks the sizes, finds each token's sequence and table
 * row, expands the row's cos and sin values to float, and gives the q and k head ranges to
 * token_heads. The heads of q and k form one range per token, so a piece of work can hold heads of
 * either or both. Failures surface through ryx_device_fault, since run returns nothing.
 */
#include "kernels/rope/vsl_rotary_embedding_neox.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "kernels/rope/rotate.h"

namespace ryx3 {
namespace {

using namespace rope;

// The heads [h0, h1) of one token of q or k, from src to dst: the window of
// each head rotated by the row's values c, s, the rest copied. With a part
// to copy, a head at a time, so that the reads run through memory in order.
template <class T, bool round_products>
void token_heads(const T* src, T* dst, int64_t heads, int64_t head_dim, int64_t rot_dim,
                 bool tail, const float* c, const float* s, Modes m) {
  // The window starts at 0, or with tail at head_dim - rot_dim: a head of 8 with a window of 6
  // gives w = 2 and half = 3.
  const int64_t w = tail ? head_dim - rot_dim : 0, half = rot_dim / 2;
  // In place, the elements outside the window already hold their values, and a window as wide as
  // the head leaves none outside. Either way only the rotation is needed.
  if (src == dst || rot_dim == head_dim) {
    // half is 0 for a window of 0 or 1 elements. A window of 1 is then handled by the odd-element
    // copy alone.
    if (half > 0)
      rotate_windows<T, round_products>(src + w, dst + w, heads, head_dim, half, int(half), c, s,
                                        m);
    // An odd window's last element has no partner: it is copied.
    if (rot_dim % 2 != 0 && src != dst)
      for (int64_t h = 0; h < heads; ++h)
        dst[h * head_dim + w + rot_dim - 1] = src[h * head_dim + w + rot_dim - 1];
    return;
  }
  // The part to copy is the side the window leaves free. With head_dim 8 and rot_dim 6 it is
  // elements 0 and 1 with tail, and 6 and 7 without. The call is made even when half is 0, because
  // that part still has to reach dst.
  rotate_windows_copy<T, round_products>(src, dst, heads, head_dim, w, half, int(half),
                                         tail ? 0 : rot_dim, head_dim - rot_dim, c, s, m);
  // An odd window's last element has no partner: it is copied.
  if (rot_dim % 2 != 0)
    for (int64_t h = 0; h < heads; ++h)
      dst[h * head_dim + w + rot_dim - 1] = src[h * head_dim + w + rot_dim - 1];
}

// The sizes arrive as int and are widened to int64_t here, so the row and element offsets below
// are formed in 64 bits. An empty batch returns before lod is looked at.
template <class T, class TW>
void neox_tokens(const T* q, const T* k, const TW* table, T* q_emb, T* k_emb, const int* lod,
                 int64_t batch, int64_t max_len, int64_t hq, int64_t head_dim, int64_t rot_dim,
                 int64_t table_batch, const int* pos_offset, int64_t hk, bool tail, bool with_k) {
  if (batch <= 0) return;
  // With hk at 0 the head range of a token covers q alone, so no piece is spent on k, and a
  // negative k_heads passes the check below.
  if (!with_k) hk = 0;
  // The kBlock limit protects the per-token arrays c and sn, which hold rot_dim values each.
  if (lod == nullptr || head_dim <= 0 || rot_dim < 0 || rot_dim > head_dim || rot_dim > kBlock ||
      hq < 0 || hk < 0 || max_len < 0 || table_batch < 0) {
    ryx_device_fault("infer_vsl_rotary_embedding_neox: sizes the kernel does not serve");
    return;
  }
  // The first offset need not be 0. Tokens keep their absolute index t, which addresses both lod
  // and the data.
  const int64_t first = lod[0], end = lod[batch];
  if (first < 0 || end < first) {
    ryx_device_fault("infer_vsl_rotary_embedding_neox: offsets outside the batch");
    return;
  }
  // Each block of the table holds table_batch * max_len rows.
  const int64_t rows = table_batch * max_len;
  // The cos block comes first and the sin block follows after rows * rot_dim elements, so one row
  // offset serves both.
  const TW* cos = table;
  const TW* sin = table + rows * rot_dim;
  // A 2-byte table in the data's own type rounds each product to T too.
  constexpr bool kRound = !std::is_same_v<T, float> && std::is_same_v<T, TW>;
  const Modes m = kernel_modes();
  bool bad = false;
  int64_t s = -1;  // the sequence of the last token, where the next one usually is
  // u counts tokens from first, and [h0, h1) is a range within the hq + hk heads of that token.
  for_each_piece_or_idle(end - first, hq + hk, [&](int64_t u, int64_t h0, int64_t h1) {
    const int64_t t = first + u;
    // The search runs only when t has left the remembered sequence or none is known. An empty
    // sequence never matches, since its two offsets are equal.
    if (s < 0 || !(lod[s] <= t && t < lod[s + 1])) s = sequence_of(lod, batch, t);
    if (s < 0) {
      bad = true;
      return;
    }
    const int64_t start = lod[s], len = lod[s + 1] - start;
    // A table with table_batch 1 is shared by all sequences; otherwise sequence s starts at its
    // own s * max_len. For s = 2, max_len 100 and an offset of 5, r0 is 5 when shared and 205 when
    // not.
    const int64_t r0 = (table_batch != 1 ? s * max_len : 0) + (pos_offset ? pos_offset[s] : 0);
    // The whole sequence's rows must lie in the table, else none of it is done.
    if (r0 < 0 || r0 + len > rows) {
      // Only this token's piece is skipped. The flag outlives the loop, so the fault is raised
      // once after the other tokens are done.
      bad = true;
      return;
    }
    // Element offset of the token's row within a block: r0 = 205, the sequence's token 3 and
    // rot_dim 64 give 208 * 64 = 13312.
    const int64_t row = (r0 + t - start) * rot_dim;
    alignas(64) float c[kBlock], sn[kBlock];
    row_values<T>(cos + row, int(rot_dim), c, false);
    row_values<T>(sin + row, int(rot_dim), sn, false);
    // Splits the joint range with q first. For hq = 8 and hk = 4, heads [6, 10) become q heads [6,
    // 8) and k heads [0, 2); a range wholly on one side leaves the other with a count of 0.
    const int64_t q0 = std::min(h0, hq), q1 = std::min(h1, hq);
    const int64_t k0 = std::max<int64_t>(h0 - hq, 0), k1 = std::max<int64_t>(h1 - hq, 0);
    // The layout is token-major: all heads of token t lie together, so t * heads + head, times
    // head_dim, is the first element.
    const int64_t qa = (t * hq + q0) * head_dim, ka = (t * hk + k0) * head_dim;
    token_heads<T, kRound>(q + qa, q_emb + qa, q1 - q0, head_dim, rot_dim, tail, c, sn, m);
    if (with_k)
      token_heads<T, kRound>(k + ka, k_emb + ka, k1 - k0, head_dim, rot_dim, tail, c, sn, m);
  });
  // Reached even when tokens were skipped, and before the fault is reported, as other tokens may
  // have been written.
  end_streaming();
  if (bad)
    ryx_device_fault(
        "infer_vsl_rotary_embedding_neox: a token outside its sequence or rows outside the table");
}

}  // namespace

// The trailing bool has no name because the result does not depend on it; it only takes its place
// in the parameter list.
template <class T, class TW, bool tail, bool with_k>
void infer_vsl_rotary_embedding_neox_blhd<T, TW, tail, with_k>::run(
    const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb, T* k_emb, const int* lod,
    int batch, int max_len, int q_heads, int head_dim, int rot_dim, int table_batch,
    const int* pos_offset, int k_heads, bool) {
  neox_tokens<T, TW>(q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, max_len, q_heads, head_dim,
                     rot_dim, table_batch, pos_offset, k_heads, tail, with_k);
}

// The arguments must stay in the order of run's parameters, whose layout the assertions below pin
// down.
template <class T, class TW, bool tail, bool with_k>
int __device_stub__infer_vsl_rotary_embedding_neox_blhd(const T* q, const T* k,
                                                        const TW* rotary_pos_emb, T* q_emb,
                                                        T* k_emb, const int* lod, int batch,
                                                        int max_len, int q_heads, int head_dim,
                                                        int rot_dim, int table_batch,
                                                        const int* pos_offset, int k_heads,
                                                        bool flag) {
  return infer_ops::fw::kernel_stub<infer_vsl_rotary_embedding_neox_blhd<T, TW, tail, with_k>>(
      q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, max_len, q_heads, head_dim, rot_dim,
      table_batch, pos_offset, k_heads, flag);
}

// Same work with T fixed to float16 and without the trailing flag, which makes the parameter block
// one byte shorter.
template <class TW, bool tail, bool with_k>
void infer_vsl_rotary_embedding_neox_blhd_fp16<TW, tail, with_k>::run(
    const float16* q, const float16* k, const TW* rotary_pos_emb, float16* q_emb,
    float16* k_emb, const int* lod, int batch, int max_len, int q_heads, int head_dim,
    int rot_dim, int table_batch, const int* pos_offset, int k_heads) {
  neox_tokens<float16, TW>(q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, max_len, q_heads,
                           head_dim, rot_dim, table_batch, pos_offset, k_heads, tail, with_k);
}

template <class TW, bool tail, bool with_k>
int __device_stub__infer_vsl_rotary_embedding_neox_blhd_fp16(
    const float16* q, const float16* k, const TW* rotary_pos_emb, float16* q_emb,
    float16* k_emb, const int* lod, int batch, int max_len, int q_heads, int head_dim,
    int rot_dim, int table_batch, const int* pos_offset, int k_heads) {
  return infer_ops::fw::kernel_stub<infer_vsl_rotary_embedding_neox_blhd_fp16<TW, tail, with_k>>(
      q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, max_len, q_heads, head_dim, rot_dim,
      table_batch, pos_offset, k_heads);
}

// Six pointers at 0..40, six ints at 48..68, pos_offset at 72, k_heads at 80
// and the flag at 84.
using neox_vsl_layout = ryx::kernel::layout<
    ryx::kernel::params_of<infer_vsl_rotary_embedding_neox_blhd<bfloat16, float, false, true>>>;
// Six 8-byte pointers end at 48 and six 4-byte ints end at 72, so pos_offset follows without
// padding.
static_assert(neox_vsl_layout::offsets[6] == 48 && neox_vsl_layout::offsets[11] == 68);
static_assert(neox_vsl_layout::offsets[12] == 72 && neox_vsl_layout::offsets[13] == 80);
// The flag is a single byte, and the size of 85 counts no padding after it.
static_assert(neox_vsl_layout::offsets[14] == 84 && neox_vsl_layout::size == 85);
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  infer_vsl_rotary_embedding_neox_blhd_fp16<float, true, false>>>::size == 84);

}  // namespace ryx3

// This list must match the stubs' signatures, or the explicit instantiations below name no
// template.
#define RYX3_VSL_NEOX_ARGS(T, TW)                                                           \
  const T*, const T*, const TW*, T*, T*, const int*, int, int, int, int, int, int, const int*, \
      int
#define RYX3_VSL_NEOX_ONE(T, TW, TAIL, WITH_K)                                                  \
  RYX_KERNEL(0, ryx3::infer_vsl_rotary_embedding_neox_blhd<T, TW, TAIL, WITH_K>)                \
  template INFER_OPS_EXPORT int                                                                 \
  ryx3::__device_stub__infer_vsl_rotary_embedding_neox_blhd<T, TW, TAIL, WITH_K>(               \
      RYX3_VSL_NEOX_ARGS(T, TW), bool);
#define RYX3_VSL_NEOX_FP16_ONE(TW, TAIL, WITH_K)                                     \
  RYX_KERNEL(0, ryx3::infer_vsl_rotary_embedding_neox_blhd_fp16<TW, TAIL, WITH_K>)   \
  template INFER_OPS_EXPORT int                                                      \
  ryx3::__device_stub__infer_vsl_rotary_embedding_neox_blhd_fp16<TW, TAIL, WITH_K>(  \
      RYX3_VSL_NEOX_ARGS(float16, TW));
// ONE is the macro to expand and the remaining arguments are its types; the four lines cover each
// pairing of tail and with_k.
#define RYX3_VSL_NEOX_FLAGS(ONE, ...) \
  ONE(__VA_ARGS__, false, false)      \
  ONE(__VA_ARGS__, false, true)       \
  ONE(__VA_ARGS__, true, false)       \
  ONE(__VA_ARGS__, true, true)
// Five type choices with four flag pairings each make twenty kernels. The header only declares the
// stubs, so a new type pair needs a line here to be linkable.
RYX3_VSL_NEOX_FLAGS(RYX3_VSL_NEOX_ONE, float, float)
RYX3_VSL_NEOX_FLAGS(RYX3_VSL_NEOX_ONE, bfloat16, bfloat16)
RYX3_VSL_NEOX_FLAGS(RYX3_VSL_NEOX_ONE, bfloat16, float)
RYX3_VSL_NEOX_FLAGS(RYX3_VSL_NEOX_FP16_ONE, float16)
RYX3_VSL_NEOX_FLAGS(RYX3_VSL_NEOX_FP16_ONE, float)
