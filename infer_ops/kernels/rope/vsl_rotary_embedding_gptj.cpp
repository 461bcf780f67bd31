/*
 * Rotates the q and k heads of a packed variable-length batch by a cos/sin table, with one body
 * behind all the kernel variants. The run methods and launch stubs generated by the macros differ
 * only in head layout, element types and the trailing flag, and each run forwards to vsl_tokens.
 * That function finds the sequence of each token, derives its table row, then has vsl_row widen
 * the row block by block for rotate_pairs. Bad tokens are skipped and noted in one shared
 * variable, which becomes a single device fault after the loop. The end of the file pins the
 * argument layout and instantiates the supported type combinations.
 */
#include "kernels/rope/vsl_rotary_embedding_gptj.h"

#include <algorithm>
#include <type_traits>

#include "kernels/rope/rotate.h"

namespace ryx3 {
namespace {

using namespace rope;

// c[0, n), s[0, n) for the elements [c0, c0 + n) of a head (c0 and n even):
// one table value per element, or one per pair; s negated at even elements,
// as the vector form of the rotation takes it.
template <class T, class TW>
void vsl_row(const TW* cos_row, const TW* sin_row, bool per_pair, int64_t c0, int n, float* c,
             float* s) {
  if (!per_pair) {
    row_values<T>(cos_row + c0, n, c, false);
    row_values<T>(sin_row + c0, n, s, false);
  } else {
    // Both elements of a pair read the same entry: with c0 = 8, j = 0..3 reads entries 4, 4, 5, 5.
    // An odd c0 would split a pair across two entries.
    for (int j = 0; j < n; ++j) {
      c[j] = widen(cos_row[(c0 + j) / 2]);
      s[j] = widen(sin_row[(c0 + j) / 2]);
    }
  }
  for (int j = 0; j < n; j += 2) s[j] = -s[j];
}

// The work is a grid of tokens by hq + hk heads, the q heads first and the k heads after them, so
// one piece may cover heads of both tensors for the same token.
template <class T, class TW>
void vsl_tokens(const T* q, const T* k, const TW* table, T* q_emb, T* k_emb, const int* lod,
                int64_t batch, int64_t max_len, int64_t hq, int64_t head_dim, int64_t table_batch,
                const int* pos_offset, bool per_pair, int64_t hk, bool bhld) {
  // An empty batch returns before lod is looked at, so a null lod is no fault there.
  if (batch <= 0) return;
  if (lod == nullptr || head_dim <= 0 || hq < 0 || hk < 0 || max_len < 0 || table_batch < 0) {
    ryx_device_fault("infer_vsl_rotary_embedding: sizes the kernel does not serve");
    return;
  }
  // lod[0] need not be 0: token numbers stay absolute, and the same t indexes lod and the data.
  const int64_t first = lod[0], end = lod[batch];
  if (first < 0 || end < first) {
    ryx_device_fault("infer_vsl_rotary_embedding: offsets outside the batch");
    return;
  }
  // Each block of the table holds table_batch * max_len rows.
  const int64_t rows = table_batch * max_len;
  const TW* cos = table;
  // The sin block follows the whole cos block. With 2048 rows and head_dim 64 it starts at value
  // 131072, or at 65536 with one value per pair.
  const TW* sin = table + (per_pair ? rows * head_dim / 2 : rows * head_dim);
  const int64_t rot = head_dim / 2 * 2;
  // A 2-byte table in the data's own type rounds each product to T too.
  constexpr Pairs F =
      !std::is_same_v<T, float> && std::is_same_v<T, TW> ? Pairs::kVsl3 : Pairs::kVsl1;
  const Modes m = kernel_modes();
  // Only ever set to true, so one bad token does not stop the others and the fault is raised once,
  // after the loop.
  bool bad = false;
  int64_t s = -1;  // the sequence of the last token, where the next one usually is
  for_each_piece_or_idle(end - first, hq + hk, [&](int64_t u, int64_t h0, int64_t h1) {
    const int64_t t = first + u;
    // The s < 0 test has to come first, as it keeps lod[-1] from being read at the start and after
    // a failed lookup. An empty sequence has lod[s] == lod[s + 1] and so matches no token.
    if (s < 0 || !(lod[s] <= t && t < lod[s + 1])) s = sequence_of(lod, batch, t);
    if (s < 0) {
      bad = true;
      return;
    }
    // With lod = {0, 3, 8}, token 5 gives s = 1, start = 3, len = 5 and i = 2.
    const int64_t start = lod[s], len = lod[s + 1] - start, i = t - start;
    // With table_batch 1 all sequences share one block; otherwise sequence s starts at its own.
    // For s = 1, max_len 16 and a pos_offset of 4, base is 20, and i = 2 takes row 22.
    const int64_t base = (table_batch != 1 ? s * max_len : 0) + (pos_offset ? pos_offset[s] : 0);
    // pos_offset can push the row off either end, so this precedes any table access. A skipped
    // token leaves its outputs unwritten.
    if (base + i < 0 || base + i >= rows) {
      bad = true;
      return;
    }
    // The two halves are truncated separately, which matters only for an odd head_dim: base = 1, i
    // = 1, head_dim = 5 gives 2 + 2 = 4, where a single division would give 5.
    const int64_t at = per_pair ? base * head_dim / 2 + i * head_dim / 2 : (base + i) * head_dim;
    const TW* cos_row = cos + at;
    const TW* sin_row = sin + at;
    // Splits the piece into q heads [q0, q1) and k heads [k0, k1). With hq = 8 and hk = 2, piece
    // [6, 10) gives q [6, 8) and k [0, 2), while piece [0, 4) leaves the k range empty.
    const int64_t q0 = std::min(h0, hq), q1 = std::min(h1, hq);
    const int64_t k0 = std::max<int64_t>(h0 - hq, 0), k1 = std::max<int64_t>(h1 - hq, 0);
    // "bhld": within the sequence's block the heads are len tokens apart.
    const auto head = [&](int64_t heads, int64_t h) {
      // For start = 3, len = 5, i = 2, two heads and h = 1, "bhld" gives slot 6 + 5 + 2 = 13 and
      // "blhd" gives 5 * 2 + 1 = 11, each slot being head_dim elements.
      return bhld ? (start * heads + h * len + i) * head_dim : (t * heads + h) * head_dim;
    };
    const int64_t stride = bhld ? len * head_dim : head_dim;
    const T* qs = q + head(hq, q0);
    const T* ks = k + head(hk, k0);
    T* qd = q_emb + head(hq, q0);
    T* kd = k_emb + head(hk, k0);
    alignas(64) float c[kBlock], sn[kBlock];
    // Each block of the row is widened once and then serves all q and k heads of the piece, since
    // they share the token's position.
    for (int64_t c0 = 0; c0 < rot; c0 += kBlock) {
      const int n = int(std::min<int64_t>(kBlock, rot - c0));
      vsl_row<T>(cos_row, sin_row, per_pair, c0, n, c, sn);
      rotate_pairs<T, F>(qs + c0, qd + c0, q1 - q0, stride, n, c, sn, m);
      rotate_pairs<T, F>(ks + c0, kd + c0, k1 - k0, stride, n, c, sn, m);
    }
    // An odd head's last element has no partner: it is copied.
    if (rot < head_dim) {
      for (int64_t h = 0; h < q1 - q0; ++h) qd[h * stride + rot] = qs[h * stride + rot];
      for (int64_t h = 0; h < k1 - k0; ++h) kd[h * stride + rot] = ks[h * stride + rot];
    }
  });
  end_streaming();
  if (bad) ryx_device_fault("infer_vsl_rotary_embedding: a token outside its sequence or the table");
}

}  // namespace

// The last bool of run is unnamed and unused, yet the stub still passes flag on because it belongs
// to the argument layout checked below.
#define RYX3_VSL_BODY(NAME, BHLD)                                                              \
  template <class T, class TW>                                                                 \
  void NAME<T, TW>::run(const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb, T* k_emb, \
                        const int* lod, int batch, int max_len, int head_num, int head_dim,   \
                        int table_batch, const int* pos_offset, bool half_head_dim,          \
                        int k_head_num, bool) {                                               \
    vsl_tokens<T, TW>(q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, max_len, head_num,      \
                      head_dim, table_batch, pos_offset, half_head_dim, k_head_num, BHLD);    \
  }                                                                                            \
  template <class T, class TW>                                                                 \
  int __device_stub__##NAME(const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb,       \
                            T* k_emb, const int* lod, int batch, int max_len, int head_num,   \
                            int head_dim, int table_batch, const int* pos_offset,             \
                            bool half_head_dim, int k_head_num, bool flag) {                  \
    return infer_ops::fw::kernel_stub<NAME<T, TW>>(q, k, rotary_pos_emb, q_emb, k_emb, lod,   \
                                                   batch, max_len, head_num, head_dim,        \
                                                   table_batch, pos_offset, half_head_dim,    \
                                                   k_head_num, flag);                         \
  }
// T is fixed to float16 and there is no flag, so these kernels have one template parameter and a
// shorter argument block.
#define RYX3_VSL_FP16_BODY(NAME, BHLD)                                                          \
  template <class TW>                                                                           \
  void NAME<TW>::run(const float16* q, const float16* k, const TW* rotary_pos_emb,             \
                     float16* q_emb, float16* k_emb, const int* lod, int batch, int max_len,   \
                     int head_num, int head_dim, int table_batch, const int* pos_offset,       \
                     bool half_head_dim, int k_head_num) {                                     \
    vsl_tokens<float16, TW>(q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, max_len,           \
                            head_num, head_dim, table_batch, pos_offset, half_head_dim,        \
                            k_head_num, BHLD);                                                 \
  }                                                                                             \
  template <class TW>                                                                           \
  int __device_stub__##NAME(const float16* q, const float16* k, const TW* rotary_pos_emb,      \
                            float16* q_emb, float16* k_emb, const int* lod, int batch,         \
                            int max_len, int head_num, int head_dim, int table_batch,          \
                            const int* pos_offset, bool half_head_dim, int k_head_num) {       \
    return infer_ops::fw::kernel_stub<NAME<TW>>(q, k, rotary_pos_emb, q_emb, k_emb, lod, batch, \
                                                max_len, head_num, head_dim, table_batch,      \
                                                pos_offset, half_head_dim, k_head_num);        \
  }
RYX3_VSL_BODY(infer_vsl_rotary_embedding_func_blhd, false)
RYX3_VSL_BODY(infer_vsl_rotary_embedding_func_bhld, true)
RYX3_VSL_BODY(infer_vsl_rotary_embedding_opt_blhd, false)
RYX3_VSL_BODY(infer_vsl_rotary_embedding_opt_bhld, true)
RYX3_VSL_FP16_BODY(infer_vsl_rotary_embedding_opt_blhd_fp16, false)
RYX3_VSL_FP16_BODY(infer_vsl_rotary_embedding_opt_bhld_fp16, true)
#undef RYX3_VSL_FP16_BODY
#undef RYX3_VSL_BODY

// Six pointers at 0..40, five ints at 48..64, pos_offset at 72, the mode at
// 80, k_head_num at 84 and the flag at 88.
using vsl_layout = ryx::kernel::layout<
    ryx::kernel::params_of<infer_vsl_rotary_embedding_opt_blhd<bfloat16, float>>>;
// table_batch ends at 68, and the 8-byte alignment of the pos_offset pointer moves it to 72.
static_assert(vsl_layout::offsets[10] == 64 && vsl_layout::offsets[11] == 72);
static_assert(vsl_layout::offsets[12] == 80 && vsl_layout::offsets[13] == 84);
// The size ends right after the one-byte flag, with no tail padding counted.
static_assert(vsl_layout::offsets[14] == 88 && vsl_layout::size == 89);
// Without the flag the block ends after k_head_num, at 84 + 4 = 88.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  infer_vsl_rotary_embedding_opt_bhld_fp16<float>>>::size == 88);

}  // namespace ryx3

// Must match the stub parameters in order and type up to k_head_num; RYX3_VSL_ONE appends the flag
// itself.
#define RYX3_VSL_ARGS(T, TW) \
  const T*, const T*, const TW*, T*, T*, const int*, int, int, int, int, int, const int*, bool, int
// The stub bodies are templates defined in this file, so other files can link only to the
// combinations instantiated here.
#define RYX3_VSL_ONE(NAME, T, TW)                                                             \
  RYX_KERNEL(0, ryx3::NAME<T, TW>)                                                            \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TW>(RYX3_VSL_ARGS(T, TW), bool);
#define RYX3_VSL_FP16_ONE(NAME, TW)                                                       \
  RYX_KERNEL(0, ryx3::NAME<TW>)                                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<TW>(RYX3_VSL_ARGS(float16, TW));
#define RYX3_VSL_TYPES(T, TW)                                     \
  RYX3_VSL_ONE(infer_vsl_rotary_embedding_func_blhd, T, TW)       \
  RYX3_VSL_ONE(infer_vsl_rotary_embedding_func_bhld, T, TW)       \
  RYX3_VSL_ONE(infer_vsl_rotary_embedding_opt_blhd, T, TW)        \
  RYX3_VSL_ONE(infer_vsl_rotary_embedding_opt_bhld, T, TW)
// The table is either float or of the data's own type. The two pairs with a 2-byte table are the
// ones that select Pairs::kVsl3 in vsl_tokens, as do the fp16 kernels with a float16 table.
RYX3_VSL_TYPES(float, float)
RYX3_VSL_TYPES(float16, float)
RYX3_VSL_TYPES(float16, float16)
RYX3_VSL_TYPES(bfloat16, float)
RYX3_VSL_TYPES(bfloat16, bfloat16)
RYX3_VSL_FP16_ONE(infer_vsl_rotary_embedding_opt_blhd_fp16, float)
RYX3_VSL_FP16_ONE(infer_vsl_rotary_embedding_opt_blhd_fp16, float16)
RYX3_VSL_FP16_ONE(infer_vsl_rotary_embedding_opt_bhld_fp16, float)
RYX3_VSL_FP16_ONE(infer_vsl_rotary_embedding_opt_bhld_fp16, float16)
