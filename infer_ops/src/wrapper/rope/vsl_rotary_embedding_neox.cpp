/*
 * Rotates q and, if with_k is set, k by position-dependent cos and sin rows, for a batch of
 * variable-length sequences packed end to end. The exported function checks pointers, limits and
 * table rows, then either runs a host loop or copies the offset arrays to the device and launches
 * one kernel. The host path walks sequences in cpu_wrapper, then tokens, heads and pairs in
 * qk_calu. Pairs are split by halves: element l of the window goes with element l + rot_dim / 2.
 * The checks have to come first, since neither path tests token or row indices again.
 */
#include <algorithm>
#include <climits>
#include <string>

#include "framework/framework.h"
#include "infer_ops/rope.h"
#include "kernels/rope/vsl_rotary_embedding_neox.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using fw::text;

constexpr const char* kFile = "infer_ops/src/wrapper/rope/vsl_rotary_embedding_neox";

// The failure messages in the entry spell both limits out as literals, so a change here needs the
// same change there.
constexpr int64_t kMaxBatch = 1024;
constexpr int64_t kMaxRotDim = 256;

// One pair with a table in the data's own 2-byte type: each of the four
// products rounded to T, then their difference and sum. i0, i1 are the
// pair's positions in src and dst, j0, j1 its entries in the sequence's first
// cos and sin rows.
template <class T>
void rope_func(const T* src, const T* cos_base, const T* sin_base, T* dst, int64_t i0, int64_t i1,
               int64_t j0, int64_t j1) {
  using namespace fp;
  using cpu_ops::widen;
  // Rounds to T and widens back, so the later sum works on values T can hold. In float16, (1 +
  // 2^-10) squared loses its 2^-20 term here, before the sum.
  const auto R = [](float v) { return widen(cpu_ops::narrow<T>(v)); };
  // Both inputs are loaded before either output is stored. In an in-place call src and dst are the
  // same memory, and the store to i0 would otherwise change x0 for the second result.
  const float x0 = widen(src[i0]), x1 = widen(src[i1]);
  const float p1 = R(mul_nan_first(widen(cos_base[j0]), x0));
  const float p2 = R(mul_nan_first(widen(sin_base[j0]), x1));
  dst[i0] = cpu_ops::narrow<T>(sub_nan_first(p1, p2));
  // The second output uses the entries at j1, the upper half of the row, so the two halves of a
  // table row are read independently.
  const float p3 = R(mul_nan_first(widen(sin_base[j1]), x0));
  const float p4 = R(mul_nan_first(widen(cos_base[j1]), x1));
  dst[i1] = cpu_ops::narrow<T>(add_nan_first(p3, p4));
}

// One sequence of q or of k: seq_len tokens of `heads` heads from src to dst,
// sequence number seq. Token j takes row r0 + j of both table blocks.
template <class T, class TW, class TID, bool tail>
void qk_calu(const T* src, const TW* cos_block, const TW* sin_block, T* dst, int64_t seq_len,
             int64_t seq, int64_t table_batch, int64_t max_len, int64_t heads, int64_t head_dim,
             int64_t rot_dim, const VectorParam<TID>& pos_offset) {
  using namespace fp;
  using cpu_ops::widen;
  // First table row of the sequence. With 3 slices of 10 rows, sequence 2 and a start of 2 this is
  // 2 * 10 + 2 = 22; with a single slice every sequence counts from row 0 plus its own start.
  const int64_t r0 =
      (table_batch != 1 ? seq * max_len : 0) + (pos_offset.len > 0 ? int64_t(pos_offset.cpu[seq]) : 0);
  const TW* cos_base = cos_block + r0 * rot_dim;
  const TW* sin_base = sin_block + r0 * rot_dim;
  // w is where the window begins in the head: 0 at the front, or 96 - 38 = 58 for a tail window of
  // 38 in a head of 96. h rounds down, so a window of 33 has 16 pairs.
  const int64_t w = tail ? head_dim - rot_dim : 0, h = rot_dim / 2;
  for (int64_t j = 0; j < seq_len; ++j) {
    const TW* c = cos_base + j * rot_dim;
    const TW* s = sin_base + j * rot_dim;
    for (int64_t i = 0; i < heads; ++i) {
      // Tokens are the outer dimension and heads the inner one, so one token's heads lie next to
      // each other.
      const int64_t at = (j * heads + i) * head_dim;
      // The pass-through part, and an odd window's unpaired last element,
      // moved as they are.
      for (int64_t e = 0; e < head_dim; ++e)
        if (e < w || e >= w + 2 * h) dst[at + e] = src[at + e];
      for (int64_t l = 0; l < h; ++l) {
        // In a window of 64, element 0 pairs with 32, 1 with 33, up to 31 with 63.
        const int64_t i0 = at + w + l, i1 = i0 + h;
        // Rounded products apply only when data and table share a 2-byte type. With float data or
        // a float table the products stay in float and only the two results are narrowed.
        if constexpr (!std::is_same_v<T, float> && std::is_same_v<T, TW>) {
          rope_func(src, cos_base, sin_base, dst, i0, i1, j * rot_dim + l, j * rot_dim + l + h);
        } else {
          // Loaded together before the stores for the same in-place reason as in rope_func.
          const float x0 = widen(src[i0]), x1 = widen(src[i1]);
          const float o0 = sub_nan_first(mul_nan_first(widen(c[l]), x0),
                                         mul_nan_first(widen(s[l]), x1));
          const float o1 = add_nan_first(mul_nan_first(widen(s[l + h]), x0),
                                         mul_nan_first(widen(c[l + h]), x1));
          dst[i0] = cpu_ops::narrow<T>(o0);
          dst[i1] = cpu_ops::narrow<T>(o1);
        }
      }
    }
  }
}

template <class T, class TW, class TID, bool tail, bool with_k>
void cpu_wrapper(const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb, T* k_emb,
                 const VectorParam<TID>& lod, int64_t table_batch, int64_t max_len,
                 int64_t q_heads, int64_t head_dim, int64_t rot_dim,
                 const VectorParam<TID>& pos_offset, int64_t k_heads) {
  // The table is two equal blocks, all cos rows and then all sin rows.
  const TW* sin_block = rotary_pos_emb + table_batch * max_len * rot_dim;
  for (int64_t s = 0; s + 1 < lod.len; ++s) {
    // Offsets count from the start of the tensors, not from lod.cpu[0], so a batch whose first
    // offset is 2 leaves tokens 0 and 1 untouched.
    const int64_t first = lod.cpu[s], len = int64_t(lod.cpu[s + 1]) - first;
    // s still advances past an empty sequence, which keeps later ones matched to their table slice
    // and start. The entry does not check the start of an empty sequence, so it must not be used
    // here.
    if (len == 0) continue;
    qk_calu<T, TW, TID, tail>(q + first * q_heads * head_dim, rotary_pos_emb, sin_block,
                              q_emb + first * q_heads * head_dim, len, s, table_batch, max_len,
                              q_heads, head_dim, rot_dim, pos_offset);
    // The same token offsets and table rows serve k; only the head count differs. Without k its
    // pointers may be null, so they are not touched.
    if constexpr (with_k)
      qk_calu<T, TW, TID, tail>(k + first * k_heads * head_dim, rotary_pos_emb, sin_block,
                                k_emb + first * k_heads * head_dim, len, s, table_batch,
                                max_len, k_heads, head_dim, rot_dim, pos_offset);
  }
}

// Device path: one launch over the whole batch. float16 data has kernels of
// its own, which take no flag.
template <class T, class TW, class TID, bool tail, bool with_k>
int ryx2or3_wrapper(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb, T* q_emb,
                    T* k_emb, const VectorParam<TID>& lod, int64_t table_batch, int64_t max_len,
                    int64_t q_heads, int64_t head_dim, int64_t rot_dim,
                    const VectorParam<TID>& pos_offset, int64_t k_heads, bool flag) {
  using namespace ryx3;
  // The kernels read the offsets as int, so the caller must keep 64-bit ones out at compile time.
  static_assert(std::is_same_v<TID, int>);
  (void)flag;  // the float16 kernels take none
  // The caller sends both RYX2 and RYX3 here, and RYX2 is turned away at this point.
  if (ctx->_dev.type_ != RYX3) {
    _log_unimplement(ctx, kFile, 259);
    return NOT_IMPLEMENT;
  }
  constexpr bool kFp16 = std::is_same_v<T, float16>;
  constexpr int kLine = kFp16 ? 237 : 256;
  // The offsets' device copies must exist before the kernel reads them.
  if (lod.ryx == nullptr) return fw::null_scratch(ctx, kFile, kLine, lod.ryx);
  // A null device pointer is an error only when there are starts to read; a length of 0 comes with
  // null on purpose.
  if (pos_offset.len > 0 && pos_offset.ryx == nullptr)
    return fw::null_scratch(ctx, kFile, kLine, pos_offset.ryx);
  // The kernel takes the sizes as 32-bit ints.
  for (int64_t v : {max_len, q_heads, head_dim, rot_dim, table_batch})
    if (v > INT32_MAX) return fw::compare_fail(ctx, kFile, kLine, text(v), "<=", "2147483647");
  if (with_k && k_heads > INT32_MAX)
    return fw::compare_fail(ctx, kFile, kLine, text(k_heads), "<=", "2147483647");
  const int* offsets = pos_offset.len > 0 ? pos_offset.ryx : nullptr;
  // One sequence fewer than offsets: 4 entries make 3. The entry caps the batch at 1024, so the
  // narrowing keeps the value.
  const int batch = int(uint32_t(lod.len) - 1u);
  return fw::launch(ctx, kFile, kLine, ctx->_ncluster, 64, [&] {
    if constexpr (kFp16) {
      return __device_stub__infer_vsl_rotary_embedding_neox_blhd_fp16<TW, tail, with_k>(
          q, k, rotary_pos_emb, q_emb, k_emb, lod.ryx, batch, int(max_len), int(q_heads),
          int(head_dim), int(rot_dim), int(table_batch), offsets, int(k_heads));
    } else {
      return __device_stub__infer_vsl_rotary_embedding_neox_blhd<T, TW, tail, with_k>(
          q, k, rotary_pos_emb, q_emb, k_emb, lod.ryx, batch, int(max_len), int(q_heads),
          int(head_dim), int(rot_dim), int(table_batch), offsets, int(k_heads), flag);
    }
  });
}

}  // namespace

// Each check returns as soon as it fails, so their order decides which failure is reported when
// several apply.
template <typename T, typename TW, typename TID, bool tail, bool with_k>
int vsl_rotary_embedding_neox(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb,
                              T* q_emb, T* k_emb, const VectorParam<TID>& lod,
                              int64_t table_batch, int64_t max_len, int64_t q_heads,
                              int64_t head_dim, int64_t rot_dim, std::string layout,
                              const VectorParam<TID>& pos_offset, std::string mode,
                              int64_t k_heads, bool flag) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  // Traced before the checks and before k_heads is resolved, so rejected calls appear too and -1
  // is recorded as passed.
  call.trace_as("vsl_rotary_embedding_neox",
                {fw::type_name<T>(), fw::type_name<TW>(), fw::type_name<TID>(),
                 std::to_string(int(tail)), std::to_string(int(with_k))},
                q, k, rotary_pos_emb, q_emb, k_emb, lod, table_batch, max_len, q_heads, head_dim,
                rot_dim, layout, pos_offset, mode, k_heads, flag, fw::l3_size);
  // Offsets without host entries count no tokens.
  const int64_t total = lod.len > 0 && lod.cpu != nullptr ? int64_t(lod.cpu[lod.len - 1]) : 0;
  const int64_t q_count = fw::region_count({total, head_dim, q_heads});
  if (int s = call.in<T>("q", q, q_count, 292)) return s;
  if (int s = call.out<T>("q_emb", q_emb, q_count, 293)) return s;
  // Has to be settled before the size of k is computed from it.
  if (k_heads == -1) k_heads = q_heads;
  if constexpr (with_k) {
    const int64_t k_count = fw::region_count({total, head_dim, k_heads});
    if (int s = call.in<T>("k", k, k_count, 296)) return s;
    if (int s = call.out<T>("k_emb", k_emb, k_count, 297)) return s;
  }
  const int64_t batch = lod.len - 1;
  if (batch > kMaxBatch) return call.fail(299, text(batch), "<=", "1024");
  if (rot_dim > kMaxRotDim) return call.fail(300, text(rot_dim), "<=", "256");
  // Keeps the start of a tail window, head_dim - rot_dim, from going negative.
  if (rot_dim > head_dim) return call.fail(301, text(rot_dim), "<=", text(head_dim));
  if (int s = call.in<TW>("rotary_pos_emb", rotary_pos_emb,
                          fw::region_count({table_batch, max_len, rot_dim, 2}), 303))
    return s;
  // shortest starts at 0, so only a negative length moves it: offsets {0, 5, 3} give lengths 5 and
  // -2, and shortest becomes -2.
  int64_t longest = 0, shortest = 0;
  for (int64_t s = 0; s < batch; ++s) {
    const int64_t len = int64_t(lod.cpu[s + 1]) - int64_t(lod.cpu[s]);
    longest = std::max(longest, len);
    shortest = std::min(shortest, len);
  }
  if (longest > max_len) return call.fail(311, text(longest), "<=", text(max_len));
  // With no negative length the offsets never decrease, so the last one, which sized the ranges of
  // q and k above, is also the largest.
  if (shortest < 0) return call.fail(312, text(shortest), ">=", "0");
  // Offsets before the tensors' first token would rotate memory before them.
  if (lod.cpu[0] < 0) return call.fail(312, text(int64_t(lod.cpu[0])), ">=", "0");
  // Both string arguments are reported as a failed truth value, 0 == 1, and not by their contents.
  if (layout != "BLHD") return call.fail(313, "0", "==", "1");
  if (mode != "NORMAL") return call.fail(314, "0", "==", "1");
  // Either no starts at all or exactly one per sequence.
  if (pos_offset.len != 0 && pos_offset.len != batch)
    return call.fail(316, text(batch), "==", text(pos_offset.len));
  if (pos_offset.len != 0 && pos_offset.cpu == nullptr)
    return call.fail(316, __wrapper_tostring(pos_offset.cpu), "!=", "nullptr");
  // Every row a sequence takes must lie in the table. The table's range is
  // valid, so its row count fits.
  const int64_t rows = table_batch * max_len;
  for (int64_t s = 0; s < batch; ++s) {
    const int64_t len = int64_t(lod.cpu[s + 1]) - int64_t(lod.cpu[s]);
    if (len == 0) continue;
    // 128-bit arithmetic, because a 64-bit start added to s * max_len could overflow. With 30
    // rows, r0 = 22 and 7 tokens end at row 28 and pass; r0 = 24 ends at row 30 and is reported as
    // 30 < 30. The bound is the whole table, not the sequence's own slice.
    const __int128 r0 = __int128(table_batch != 1 ? s : 0) * max_len +
                        (pos_offset.len != 0 ? int64_t(pos_offset.cpu[s]) : 0);
    if (r0 < 0) return call.fail(316, text(int64_t(r0)), ">=", "0");
    if (r0 + len > rows) return call.fail(316, text(int64_t(r0 + len - 1)), "<", text(rows));
  }
  // Only this pair of types limits the flag: a window of 128 passes, one of 96 leaves 32 and
  // fails. The test comes before the choice of device, so it holds on the CPU as well, where the
  // flag has no other effect.
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>) {
    if (flag && rot_dim % 64 != 0) return call.fail(320, text(rot_dim % 64), "==", "0");
  }
  if (ctx->_dev.type_ == CPU) {
    cpu_wrapper<T, TW, TID, tail, with_k>(q, k, rotary_pos_emb, q_emb, k_emb, lod, table_batch,
                                          max_len, q_heads, head_dim, rot_dim, pos_offset,
                                          k_heads);
    return SUCCESS;
  }
  // The device copies of the offsets are made through this guard, so it is declared before them
  // and stays in scope across the launch.
  ctx_guard guard(ctx);
  const VectorParam<TID> device_lod = lod.to_ryx(guard);
  // No starts given: the kernel gets null rather than a block of no bytes.
  const VectorParam<TID> device_offsets =
      pos_offset.len > 0 ? pos_offset.to_ryx(guard) : VectorParam<TID>{pos_offset.cpu, 0, nullptr};
  const bool ryx2or3 = ctx->_dev.type_ == RYX2 || ctx->_dev.type_ == RYX3;
  // Decided at compile time, since ryx2or3_wrapper does not compile for 64-bit offsets.
  if constexpr (std::is_same_v<TID, int>) {
    if (ryx2or3)
      return ryx2or3_wrapper<T, TW, TID, tail, with_k>(
          ctx, q, k, rotary_pos_emb, q_emb, k_emb, device_lod, table_batch, max_len, q_heads,
          head_dim, rot_dim, device_offsets, k_heads, flag);
    return call.unimplemented(369);
  } else {
    // 64-bit offsets have no kernel.
    return call.unimplemented(ryx2or3 ? 347 : 369);
  }
}

// The template bodies live in this source file, so a combination of types and flags can be linked
// from outside only if it is instantiated here.
#define INFER_OPS_ROPE_VSL_NEOX(T, TW, TID, TAIL, WITH_K)                                    \
  template INFER_OPS_EXPORT int vsl_rotary_embedding_neox<T, TW, TID, TAIL, WITH_K>(          \
      Context*, const T*, const T*, const TW*, T*, T*, const VectorParam<TID>&, int64_t,      \
      int64_t, int64_t, int64_t, int64_t, std::string, const VectorParam<TID>&, std::string, \
      int64_t, bool);
#define INFER_OPS_ROPE_VSL_NEOX_FLAGS(T, TW, TID)       \
  INFER_OPS_ROPE_VSL_NEOX(T, TW, TID, false, false)     \
  INFER_OPS_ROPE_VSL_NEOX(T, TW, TID, false, true)      \
  INFER_OPS_ROPE_VSL_NEOX(T, TW, TID, true, false)      \
  INFER_OPS_ROPE_VSL_NEOX(T, TW, TID, true, true)
#define INFER_OPS_ROPE_VSL_NEOX_TYPES(TID)                \
  INFER_OPS_ROPE_VSL_NEOX_FLAGS(float, float, TID)        \
  INFER_OPS_ROPE_VSL_NEOX_FLAGS(float16, float16, TID)    \
  INFER_OPS_ROPE_VSL_NEOX_FLAGS(float16, float, TID)      \
  INFER_OPS_ROPE_VSL_NEOX_FLAGS(bfloat16, bfloat16, TID)  \
  INFER_OPS_ROPE_VSL_NEOX_FLAGS(bfloat16, float, TID)
// The long instances run on the CPU and report unimplemented on a device.
INFER_OPS_ROPE_VSL_NEOX_TYPES(int)
INFER_OPS_ROPE_VSL_NEOX_TYPES(long)

}  // namespace infer_ops
