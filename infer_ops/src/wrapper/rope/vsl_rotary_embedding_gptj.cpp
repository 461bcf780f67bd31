/*
 * Rotates neighbouring element pairs of each query and key head for a batch of sequences of
 * differing lengths, from q and k to q_emb and k_emb, which may be the same buffers. Sequence s
 * covers tokens lod[s] up to lod[s + 1], and its rows come from a table whose first half holds
 * cosines and whose second half holds sines. The entry settles the key head count, checks the
 * buffers and the rows each sequence needs, then runs a host loop or one device launch for the
 * whole batch. Those checks must come first, because the host loop indexes by the offsets without
 * testing them again.
 */
#include <algorithm>
#include <climits>
#include <string>

#include "framework/framework.h"
#include "infer_ops/rope.h"
#include "kernels/rope/vsl_rotary_embedding_gptj.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/vsl_rotary_embedding_gptj";

// Counted in sequences, so lod may have up to 15361 entries.
constexpr int64_t kMaxBatch = 15360;

// One sequence of q or of k: `tokens` tokens of `heads` heads from `in` to
// `out`, sequence index s. For "BHLD" the heads of the sequence lie `tokens`
// tokens apart.
template <class T, class TW>
void qk_calu(const T* in, const TW* cos, const TW* sin, T* out, int64_t tokens, int64_t s,
             bool bhld, bool per_pair, int64_t table_batch, int64_t max_len, int64_t heads,
             int64_t head_dim, const VectorParam<int>& pos_offset) {
  using namespace fp;
  // A 2-byte table in the data's own type rounds each product to T as well.
  constexpr bool kRoundProducts = !std::is_same_v<T, float> && std::is_same_v<T, TW>;
  // With a float table the products stay in float and only the final sum is rounded to T; with
  // float16 or bfloat16 for both, each product is rounded first, which can change the last bits of
  // the result.
  const auto Rp = [](float v) {
    return kRoundProducts ? cpu_ops::widen(cpu_ops::narrow<T>(v)) : v;
  };
  // First table row of the sequence. With three slices of 10 rows, sequence 2 and start row 2 give
  // 2 * 10 + 2 = 22; a single slice is shared, so s then plays no part.
  const int64_t base =
      (table_batch != 1 ? s * max_len : 0) + (pos_offset.len > 0 ? pos_offset.cpu[s] : 0);
  // The same row as an element index: row 22 with head_dim 128 starts at 2816 in NORMAL mode and
  // at 1408 with one value per pair.
  const int64_t o = per_pair ? base * head_dim / 2 : base * head_dim;
  for (int64_t i = 0; i < tokens; ++i) {
    for (int64_t j = 0; j < heads; ++j) {
      // For 4 tokens, 2 heads and head_dim 96, token 2 of head 1 starts at (1 * 4 + 2) * 96 = 576
      // in "BHLD" and at (2 * 2 + 1) * 96 = 480 in "BLHD".
      const int64_t at = bhld ? (j * tokens + i) * head_dim : (i * heads + j) * head_dim;
      for (int64_t m = 0; m < head_dim / 2; ++m) {
        const int64_t p = at + 2 * m;
        // NORMAL rows have a column per element, so pair m reads columns 2m and 2m + 1; the other
        // mode has one column per pair, and both results read column m.
        const int64_t a = per_pair ? o + i * head_dim / 2 + m : o + i * head_dim + 2 * m;
        const int64_t a1 = per_pair ? a : a + 1;
        // Both inputs are loaded before either output is stored, which keeps the result right when
        // out is in.
        const float x0 = cpu_ops::widen(in[p]), x1 = cpu_ops::widen(in[p + 1]);
        const float e0 = sub_nan_first(Rp(mul_nan_first(x0, cpu_ops::widen(cos[a]))),
                                       Rp(mul_nan_first(x1, cpu_ops::widen(sin[a]))));
        const float e1 = add_nan_first(Rp(mul_nan_first(x0, cpu_ops::widen(sin[a1]))),
                                       Rp(mul_nan_first(x1, cpu_ops::widen(cos[a1]))));
        out[p] = cpu_ops::narrow<T>(e0);
        out[p + 1] = cpu_ops::narrow<T>(e1);
      }
      // An odd head's last element has no partner: it is copied.
      if (head_dim % 2 != 0) out[at + head_dim - 1] = in[at + head_dim - 1];
    }
  }
}

template <class T, class TW>
void cpu_wrapper(const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb, T* k_emb,
                 const VectorParam<int>& lod, int64_t table_batch, int64_t max_len,
                 int64_t head_num, int64_t head_dim, bool bhld, const VectorParam<int>& pos_offset,
                 bool per_pair, int64_t k_head_num) {
  // The sines follow directly after the cosines, so their start is the size of the cosine half: 3
  // * 10 * 128 = 3840 elements in NORMAL mode, half of that with one value per pair.
  const int64_t block = table_batch * max_len * head_dim;
  const TW* sin = rotary_pos_emb + (per_pair ? block / 2 : block);
  for (int64_t s = 0; s + 1 < lod.len; ++s) {
    const int64_t first = lod.cpu[s], len = int64_t(lod.cpu[s + 1]) - first;
    // An empty sequence is skipped but still uses up its index, so later ones keep their own slice
    // and start row.
    if (len == 0) continue;
    // The offset holds for "BHLD" too: heads are regrouped only inside a sequence, and the tokens
    // before it still take first * head_num * head_dim elements.
    qk_calu(q + first * head_num * head_dim, rotary_pos_emb, sin,
            q_emb + first * head_num * head_dim, len, s, bhld, per_pair, table_batch, max_len,
            head_num, head_dim, pos_offset);
    // The key takes the same tokens and table rows; its own head count sets the stride.
    qk_calu(k + first * k_head_num * head_dim, rotary_pos_emb, sin,
            k_emb + first * k_head_num * head_dim, len, s, bhld, per_pair, table_batch, max_len,
            k_head_num, head_dim, pos_offset);
  }
}

// Device path: one launch over every sequence. float16 data with heads of at
// most 512 elements has kernels of its own, which take no flag.
template <class T, class TW>
int ryx2or3_wrapper(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb,
                    T* k_emb, const VectorParam<int>& lod, int64_t table_batch, int64_t max_len,
                    int64_t head_num, int64_t head_dim, std::string layout,
                    const VectorParam<int>& pos_offset, std::string mode, int64_t k_head_num,
                    bool flag) {
  using namespace ryx3;
  // The entry has already refused other strings, so a mismatch here means "NORMAL", and below it
  // means "BHLD".
  const bool half_head_dim = mode == "HALF_HEAD_DIM";
  const bool blhd = layout == "BLHD";
  const bool fp16 = std::is_same_v<T, float16> && head_dim <= 512;
  const int line = fp16 ? (blhd ? 334 : 353) : 436;
  // The offsets' device copies must exist before a kernel reads them.
  if (lod.ryx == nullptr) return fw::null_scratch(ctx, kFile, line, lod.ryx);
  if (pos_offset.len > 0 && pos_offset.ryx == nullptr)
    return fw::null_scratch(ctx, kFile, line, pos_offset.ryx);
  // A null pointer tells the kernel that no start rows were given.
  const int* offsets = pos_offset.len > 0 ? pos_offset.ryx : nullptr;
  // The kernels take the sizes as 32-bit ints (the entry has made them positive).
  for (int64_t v : {max_len, head_num, head_dim, table_batch, k_head_num})
    if (v > INT32_MAX) return fw::compare_fail(ctx, kFile, line, text(v), "<=", "2147483647");
  // The entry caps the batch at 15360, so the count fits an int.
  const int batch = int(uint32_t(lod.len) - 1u);
  return fw::launch(ctx, kFile, line, ctx->_ncluster, 64, [&] {
    // The fp16 kernels are not templated on the data type, so the call must be compiled for
    // float16 alone; the head size is then tested at run time.
    if constexpr (std::is_same_v<T, float16>) {
      if (fp16) {
        const auto stub = blhd ? __device_stub__infer_vsl_rotary_embedding_opt_blhd_fp16<TW>
                               : __device_stub__infer_vsl_rotary_embedding_opt_bhld_fp16<TW>;
        return stub(q, k, rotary_pos_emb, q_emb, k_emb, lod.ryx, batch, int(max_len),
                    int(head_num), int(head_dim), int(table_batch), offsets, half_head_dim,
                    int(k_head_num));
      }
    }
    // Here float16 data has more than 512 elements per head and so ends up in a func kernel; the
    // other types can take either.
    const bool opt = head_dim <= 512;
    const auto stub = opt ? (blhd ? __device_stub__infer_vsl_rotary_embedding_opt_blhd<T, TW>
                                  : __device_stub__infer_vsl_rotary_embedding_opt_bhld<T, TW>)
                          : (blhd ? __device_stub__infer_vsl_rotary_embedding_func_blhd<T, TW>
                                  : __device_stub__infer_vsl_rotary_embedding_func_bhld<T, TW>);
    return stub(q, k, rotary_pos_emb, q_emb, k_emb, lod.ryx, batch, int(max_len), int(head_num),
                int(head_dim), int(table_batch), offsets, half_head_dim, int(k_head_num), flag);
  });
}

}  // namespace

template <typename T, typename TW, typename TID>
int vsl_rotary_embedding_gptj(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb,
                              T* q_emb, T* k_emb, const VectorParam<TID>& lod,
                              int64_t table_batch, int64_t max_len, int64_t head_num,
                              int64_t head_dim, const std::string& layout,
                              const VectorParam<TID>& pos_offset, const std::string& mode,
                              int64_t k_head_num, bool flag) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW, TID>("vsl_rotary_embedding_gptj", q, k, rotary_pos_emb, q_emb, k_emb, lod,
                         table_batch, max_len, head_num, head_dim, layout, pos_offset, mode,
                         k_head_num, flag, fw::l3_size);
  // Offsets without host entries count no tokens.
  const int64_t total = lod.len > 0 && lod.cpu != nullptr ? int64_t(lod.cpu[lod.len - 1]) : 0;
  // Sized by the last offset, so q must reach back to token 0 even when the first sequence starts
  // later: {2, 6, 6, 13} needs 13 tokens.
  if (int s = call.in<T>("q", q, fw::region_count({total, head_dim, head_num}), 468)) return s;
  // Must precede the count below, which would otherwise be computed from -1.
  if (k_head_num == -1) k_head_num = head_num;
  const int64_t k_count = fw::region_count({total, head_dim, k_head_num});
  if (int s = call.in<T>("k", k, k_count, 470)) return s;
  if (int s = call.out<T>("q_emb", q_emb, fw::region_count({total, head_dim, head_num}), 471))
    return s;
  if (int s = call.out<T>("k_emb", k_emb, k_count, 472)) return s;
  const int64_t batch = lod.len - 1;
  if (batch > kMaxBatch) return call.fail(473, text(batch), "<=", "15360");
  const bool per_pair = mode == "HALF_HEAD_DIM";
  if (!per_pair && mode != "NORMAL") return call.fail(475, "0", "==", "1");
  // Cosines and sines together: one slice of 8 rows with head_dim 96 needs 1536 elements in NORMAL
  // mode and 768 with one value per pair, where the two halves have 48 columns each.
  const int64_t table_count = per_pair ? fw::region_count({table_batch, max_len, head_dim})
                                       : fw::region_count({2, table_batch, max_len, head_dim});
  if (int s = call.in<TW>("rotary_pos_emb", rotary_pos_emb, table_count, 479)) return s;
  // Both start at 0, so shortest turns negative only if some offset is lower than the one before
  // it.
  int64_t longest = 0, shortest = 0;
  for (int64_t s = 0; s < batch; ++s) {
    const int64_t len = int64_t(lod.cpu[s + 1]) - lod.cpu[s];
    longest = std::max(longest, len);
    shortest = std::min(shortest, len);
  }
  // The limit is one slice: a longer sequence is refused even if the table has further slices.
  if (longest > max_len) return call.fail(487, text(longest), "<=", text(max_len));
  if (shortest < 0) return call.fail(488, text(shortest), ">=", "0");
  // Offsets before the tensors' first token would rotate memory before them.
  if (lod.cpu[0] < 0) return call.fail(488, text(lod.cpu[0]), ">=", "0");
  const bool bhld = layout == "BHLD";
  if (!bhld && layout != "BLHD") return call.fail(490, "0", "==", "1");
  // Start rows are given for no sequence or for each one; the row check below indexes them by s
  // and depends on this.
  if (pos_offset.len != 0 && pos_offset.len != batch)
    return call.fail(492, text(batch), "==", text(pos_offset.len));
  if (pos_offset.len != 0 && pos_offset.cpu == nullptr)
    return call.fail(492, __wrapper_tostring(pos_offset.cpu), "!=", "nullptr");
  // Every row a sequence takes must lie in the table.
  const int64_t rows = table_batch * max_len;
  for (int64_t s = 0; s < batch; ++s) {
    const int64_t len = int64_t(lod.cpu[s + 1]) - lod.cpu[s];
    // An empty sequence reads no row, so its start row is not held against the table.
    if (len == 0) continue;
    // The same first row that qk_calu computes, in 128 bits so that a large max_len cannot
    // overflow it. Sequence 2 at row 22 with 7 tokens gives 29, which passes against 30 rows.
    const __int128 base = __int128(table_batch != 1 ? s : 0) * max_len +
                          (pos_offset.len != 0 ? pos_offset.cpu[s] : 0);
    if (base < 0) return call.fail(492, text(int64_t(base)), ">=", "0");
    // The message names the last row the sequence would need, base + len - 1.
    if (base + len > rows)
      return call.fail(492, std::to_string(int64_t(base + len - 1)), "<", text(rows));
  }
  // The flag is accepted in NORMAL mode only.
  if (flag && per_pair) return call.fail(496, "0", "==", "1");
  if (ctx->_dev.type_ == CPU) {
    // The host loop is not given the flag, so its results do not depend on it.
    cpu_wrapper(q, k, rotary_pos_emb, q_emb, k_emb, lod, table_batch, max_len, head_num,
                head_dim, bhld, pos_offset, per_pair, k_head_num);
    return SUCCESS;
  }
  ctx_guard guard(ctx);
  // The copies are made through the guard, which stays in scope until the launch below has
  // returned.
  const VectorParam<int> device_lod = lod.to_ryx(guard);
  // No starts given: the kernel gets null rather than a block of no bytes.
  const VectorParam<int> device_offsets =
      pos_offset.len > 0 ? pos_offset.to_ryx(guard) : VectorParam<int>{pos_offset.cpu, 0, nullptr};
  switch (ctx->_dev.type_) {
    case RYX3:
      return ryx2or3_wrapper(ctx, q, k, rotary_pos_emb, q_emb, k_emb, device_lod, table_batch,
                             max_len, head_num, head_dim, layout, device_offsets, mode,
                             k_head_num, flag);
    case RYX2: return call.unimplemented(522);
    default: return call.unimplemented(543);
  }
}

// The template is defined in this source file, so callers can link just these pairs: a float
// table, or one in the data's own type, with int offsets.
#define INFER_OPS_ROPE_VSL_GPTJ(T, TW)                                                        \
  template INFER_OPS_EXPORT int vsl_rotary_embedding_gptj<T, TW, int>(                         \
      Context*, const T*, const T*, const TW*, T*, T*, const VectorParam<int>&, int64_t,       \
      int64_t, int64_t, int64_t, const std::string&, const VectorParam<int>&,                  \
      const std::string&, int64_t, bool);
INFER_OPS_ROPE_VSL_GPTJ(float, float)
INFER_OPS_ROPE_VSL_GPTJ(float16, float)
INFER_OPS_ROPE_VSL_GPTJ(float16, float16)
INFER_OPS_ROPE_VSL_GPTJ(bfloat16, float)
INFER_OPS_ROPE_VSL_GPTJ(bfloat16, bfloat16)

}  // namespace infer_ops
