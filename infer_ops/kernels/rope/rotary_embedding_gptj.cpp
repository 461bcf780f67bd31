/*
 * Rotates the q and k heads of a launch's tokens by their positions and writes the results to
 * q_emb and k_emb. The stub launches the kernel, whose run passes its arguments on to gptj_tokens.
 * There each piece of work looks up one table row, converts it block by block, applies every block
 * to its q heads and then its k heads, and copies what lies past the rotated part. A position
 * outside the table is no fault here, as zeros stand in for its row. The macros at the end
 * instantiate kernels and stubs for the served types.
 */
#include "kernels/rope/rotary_embedding_gptj.h"

#include <algorithm>
#include <cstring>

#include "kernels/rope/rotate.h"

namespace ryx3 {
namespace {

using namespace rope;

// The table row of position p ([2][rot]: cos, then sin), or null for the
// row of zeros a position outside the table takes.
template <class TW>
const TW* gptj_row(const TW* table, int64_t p, int64_t max_pos, int64_t rot) {
  // A negative position counts back from the table's end, once: with max_pos 2048, -1 takes row
  // 2047, while -2049 becomes -1 and yields null.
  if (p < 0) p += max_pos;
  if (p < 0 || p >= max_pos) return nullptr;
  // A row spans 2 * rot values: with rot 64, position 3 starts at 384 and its sines at 448.
  return table + 2 * p * rot;
}

template <class T, class TW, class TID>
void gptj_tokens(const T* q, const T* k, const TW* table, T* q_emb, T* k_emb,
                 const TID* positions, int64_t max_pos, int64_t hq, int64_t hk, int64_t head_dim,
                 int64_t tokens, bool rotary_half) {
  if (tokens <= 0) return;
  const int64_t rot = rotary_half ? head_dim / 2 : head_dim;
  // Pairs need an even rot, so head_dim 6 with rotary_half (rot 3) is refused. Zero q or k heads
  // pass, as their ranges below come out empty.
  if (head_dim <= 0 || hq < 0 || hk < 0 || max_pos < 0 || rot % 2 != 0) {
    ryx_device_fault("rotary_pos_embedding_gptj: sizes the kernel does not serve");
    return;
  }
  const Modes m = kernel_modes();
  for_each_piece_or_idle(tokens, hq + hk, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t p = positions != nullptr ? int64_t(positions[t]) : t;
    const TW* row = gptj_row(table, p, max_pos, rot);
    // Heads [h0, h1) count the q heads first, then the k heads.
    const int64_t q0 = std::min(h0, hq), q1 = std::min(h1, hq);
    // With hq 8 and hk 2, piece [6, 10) gives q heads [6, 8) and k heads [0, 2); piece [0, 4)
    // gives k the empty range [0, 0).
    const int64_t k0 = std::max<int64_t>(h0 - hq, 0), k1 = std::max<int64_t>(h1 - hq, 0);
    const T* qs = q + (t * hq + q0) * head_dim;
    const T* ks = k + (t * hk + k0) * head_dim;
    T* qd = q_emb + (t * hq + q0) * head_dim;
    T* kd = k_emb + (t * hk + k0) * head_dim;
    alignas(64) float c[kBlock], s[kBlock];
    // Columns are the outer loop so that one converted block serves all the q and k heads of the
    // piece. Pairs are neighbouring elements, so an odd kBlock would split one between two calls.
    for (int64_t c0 = 0; c0 < rot; c0 += kBlock) {
      const int n = int(std::min<int64_t>(kBlock, rot - c0));
      if (row != nullptr) {
        row_values<T>(row + c0, n, c, true);
        row_values<T>(row + rot + c0, n, s, true);
      } else {
        // The rotation still runs with these zeros, so the outputs of such a token are written and
        // not left stale.
        std::fill(c, c + n, 0.0f);
        std::fill(s, s + n, 0.0f);
      }
      rotate_pairs<T, Pairs::kGptj>(qs + c0, qd + c0, q1 - q0, head_dim, n, c, s, m);
      rotate_pairs<T, Pairs::kGptj>(ks + c0, kd + c0, k1 - k0, head_dim, n, c, s, m);
    }
    // The rest of every head is copied (nothing to do in place).
    const size_t tail = size_t(head_dim - rot) * sizeof(T);
    // Leaves this piece only; the other pieces and end_streaming still run.
    if (tail == 0) return;
    for (int64_t h = 0; h < q1 - q0; ++h)
      if (qs != qd) std::memmove(qd + h * head_dim + rot, qs + h * head_dim + rot, tail);
    for (int64_t h = 0; h < k1 - k0; ++h)
      if (ks != kd) std::memmove(kd + h * head_dim + rot, ks + h * head_dim + rot, tail);
  });
  // Must follow the last piece; the early returns above skip it, having written nothing.
  end_streaming();
}

}  // namespace

// The int sizes widen to int64_t in this call, which the offsets rely on: token 20000 with 32
// heads of 4096 starts at element 2621440000, past the int range.
template <class T, class TW, class TID, bool P>
void rotary_pos_embedding_gptj<T, TW, TID, P>::run(const T* q, const T* k,
                                                   const TW* rotary_pos_emb, T* q_emb, T* k_emb,
                                                   const TID* positions, int max_pos,
                                                   int head_num, int k_head_num, int head_dim,
                                                   int token_num, bool rotary_half) {
  // The kernel without positions is always given null and never reads it.
  gptj_tokens<T, TW, TID>(q, k, rotary_pos_emb, q_emb, k_emb, P ? positions : nullptr, max_pos,
                          head_num, k_head_num, head_dim, token_num, rotary_half);
}

template <class T, class TW, class TID, bool P>
int __device_stub__rotary_pos_embedding_gptj(const T* q, const T* k, const TW* rotary_pos_emb,
                                             T* q_emb, T* k_emb, const TID* positions,
                                             int max_pos, int head_num, int k_head_num,
                                             int head_dim, int token_num, bool rotary_half) {
  using I = kernel_id_t<TID>;
  // Ids given as long long are launched as the kernel for long, so the cast changes the pointer's
  // type and not the ids.
  return infer_ops::fw::kernel_stub<rotary_pos_embedding_gptj<T, TW, I, P>>(
      q, k, rotary_pos_emb, q_emb, k_emb, reinterpret_cast<const I*>(positions), max_pos,
      head_num, k_head_num, head_dim, token_num, rotary_half);
}

// Six pointers at 0..40, five ints at 48..64, the flag at 68.
using gptj_layout = ryx::kernel::layout<
    ryx::kernel::params_of<rotary_pos_embedding_gptj<float16, float, long, true>>>;
// One instantiation speaks for all, since the pointers have the same size whatever they point to.
// A parameter added or moved so that these offsets shift stops the build.
static_assert(gptj_layout::offsets[5] == 40 && gptj_layout::offsets[6] == 48);
static_assert(gptj_layout::offsets[10] == 64 && gptj_layout::offsets[11] == 68);
// The size ends right after the one-byte flag, 68 + 1, without padding to a multiple of 8.
static_assert(gptj_layout::size == 69);

}  // namespace ryx3

#define RYX3_GPTJ_ARGS(T, TW, TID) \
  const T*, const T*, const TW*, T*, T*, const TID*, int, int, int, int, int, bool
#define RYX3_GPTJ_KERNEL(T, TW, TID, P)                                                  \
  RYX_KERNEL(0, ryx3::rotary_pos_embedding_gptj<T, TW, TID, P>)                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__rotary_pos_embedding_gptj<T, TW, TID, P>( \
      RYX3_GPTJ_ARGS(T, TW, TID));
// Yields four kernels and six stubs; the two long long stubs get no RYX_KERNEL line because they
// launch the long kernels.
#define RYX3_GPTJ_PAIR(T, TW)                                                                  \
  RYX3_GPTJ_KERNEL(T, TW, int, true)                                                           \
  RYX3_GPTJ_KERNEL(T, TW, int, false)                                                          \
  RYX3_GPTJ_KERNEL(T, TW, long, true)                                                          \
  RYX3_GPTJ_KERNEL(T, TW, long, false)                                                         \
  template INFER_OPS_EXPORT int                                                                \
  ryx3::__device_stub__rotary_pos_embedding_gptj<T, TW, long long, true>(                      \
      RYX3_GPTJ_ARGS(T, TW, long long));                                                       \
  template INFER_OPS_EXPORT int                                                                \
  ryx3::__device_stub__rotary_pos_embedding_gptj<T, TW, long long, false>(                     \
      RYX3_GPTJ_ARGS(T, TW, long long));

// The template bodies live in this file alone, so a pair of types without a line here has no stub
// to link against.
RYX3_GPTJ_PAIR(float, float)
RYX3_GPTJ_PAIR(float16, float16)
RYX3_GPTJ_PAIR(float16, float)
RYX3_GPTJ_PAIR(bfloat16, float)
RYX3_GPTJ_PAIR(bfloat16, bfloat16)
