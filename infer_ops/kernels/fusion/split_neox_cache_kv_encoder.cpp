/*
 * Splits the packed query, key and value heads of a batch of sequences, rotates queries and keys
 * by position, and also stores keys and values in block-organised caches. For each token the
 * kernel body finds the sequence, the table row and the cache rows, then hands the head work to
 * token_heads. One kernel deals out whole tokens, the other pieces of their heads, and both run
 * the same per-token lambda. A token that fails a bounds check sets a flag local to the
 * invocation, which is reported as a device fault after the loop. The stubs at the end pass host
 * calls to these kernels.
 */
#include <algorithm>

#include "kernels/fusion/split_neox_cache_kv.h"
#include "kernels/fusion/split_rows.h"

namespace ryx3 {
namespace {

using namespace split_rows;

// Key/value heads of the int8 caches' per-head bounds an invocation keeps.
constexpr int64_t kMaxBounds = 256;

template <class T, class TR, class TC, bool short_seq>
void encoder_tokens(const T* qkv, const TR* table, const int* block_table, T* q_emb, T* k_emb,
                    T* v_out, TC* k_cache, TC* v_cache, const float* k_scale_inv,
                    const float* v_scale_inv, const int* lod, const int* real_batch,
                    int64_t batch, int64_t max_len, int64_t q_heads, int64_t K, int64_t head_dim,
                    int64_t table_batch, int64_t rows, int64_t block_size, int64_t mbps,
                    int64_t code) {
  constexpr bool kInt8 = std::is_same_v<TC, int8_t>;
  if (batch <= 0) return;
  // These limits protect what follows. The row values and the rotated key head sit in arrays of
  // kMaxHeadDim elements, the bounds in arrays of kMaxBounds, and the rotation works on pairs, so
  // head_dim must be even. The limit on K holds for the 16-bit caches too, though only int8 ones
  // read the bounds.
  if (real_batch == nullptr || head_dim <= 0 || head_dim % 2 != 0 || head_dim > kMaxHeadDim ||
      q_heads < 0 || K < 0 || K > kMaxBounds || max_len < 1 || table_batch < 1 ||
      block_size < 1 || mbps < 1 || rows < 0 || code < kNormal || code > kNeox ||
      (kInt8 && (k_scale_inv == nullptr || v_scale_inv == nullptr))) {
    ryx_device_fault("qkv_split_neox_reshape_kv_encoder: sizes the kernel does not serve");
    return;
  }
  // With lod, tokens are counted from 0 and not from lod[0]: offsets {2, 5, 9} give first = 2 and
  // tokens = 9, so tokens 0 and 1 belong to no sequence. Without it every sequence takes max_len
  // tokens, padding included.
  const int64_t first = lod ? lod[0] : 0, tokens = lod ? lod[batch] : batch * max_len;
  if (first < 0 || tokens < first) {
    ryx_device_fault("qkv_split_neox_reshape_kv_encoder: offsets outside the batch");
    return;
  }
  const int64_t width = q_heads + 2 * K;
  // An invocation of the short kernel without a piece ends here, before the
  // setup below (the int8 bounds are a division per head); the runtime
  // starts none after it.
  Pieces pieces{};
  if constexpr (short_seq) {
    pieces = pieces_of(tokens, width);
    if (pieces.past_last()) return ryx::idle_from_here();
  }
  // Filled for int8 caches only; store_row ignores the bounds when the cache holds T.
  alignas(64) float k_max[kMaxBounds], v_max[kMaxBounds];
  if constexpr (kInt8) {
    bounds_of(k_scale_inv, K, k_max);
    bounds_of(v_scale_inv, K, v_max);
  }
  // The table is a block of cos rows followed by an equal block of sin rows, each row w values
  // wide. With table_batch 1, max_len 8 and w 64, the sin block starts at element 512.
  const int64_t w = code == kHalfHeadDim ? head_dim / 2 : head_dim;
  const int64_t table_rows = table_batch * max_len;
  const TR* sin_block = table + table_rows * w;
  const Modes m = kernel_modes();
  // q, k and v out and the two cache rows of every token.
  const bool stream = streams(double(tokens) * double(width + 2 * K) * double(head_dim) *
                              double(sizeof(T)));
  bool bad = false;
  RowValues rv;
  int64_t s = -1;  // the sequence of the last token, where the next one usually is
  // Works on heads [h0, h1) of token t, numbered through queries, keys and values in turn. With
  // q_heads 4 and K 2, the range [3, 7) is the last query head, both key heads and the first value
  // head.
  const auto token = [&](int64_t t, int64_t h0, int64_t h1) {
    const T* src = qkv + t * width * head_dim;
    if (t < first) {
      // Ahead of the first sequence: the values alone, as the split leaves them.
      const int64_t v0 = std::clamp<int64_t>(h0 - q_heads - K, 0, K);
      const int64_t v1 = std::clamp<int64_t>(h1 - q_heads - K, 0, K);
      if (v1 > v0)
        copy_heads<T>(src + (q_heads + K + v0) * head_dim, v_out + (t * K + v0) * head_dim,
                      v1 - v0, head_dim, head_dim, stream);
      return;
    }
    if (lod) {
      // The test of s < 0 must come first, as it keeps lod[s] from being read before a sequence is
      // known. The lookup runs again only when t leaves the remembered sequence.
      if (s < 0 || !(lod[s] <= t && t < lod[s + 1])) s = rope::sequence_of(lod, batch, t);
    } else {
      s = t / max_len;
    }
    if (s < 0) {
      bad = true;
      return;
    }
    const int64_t i = t - (lod ? int64_t(lod[s]) : s * max_len);
    // A table with one batch is shared by all sequences; otherwise each has its own slice of
    // max_len rows, so s = 1, i = 1 and max_len 8 give row 9. An i of max_len or more would run
    // into the next slice, and a row past table_rows would take cos values from the sin block.
    const int64_t row = (table_batch == 1 ? 0 : s * max_len) + i;
    // The token's table row: outside, nothing of it is written.
    if (i >= max_len || row >= table_rows) {
      bad = true;
      return;
    }
    // Outputs are indexed by t itself, so tokens ahead of the first sequence keep their place. The
    // cache pointers start null, and token_heads skips the cache rows if they stay so.
    TokenOut<T, TC> o{q_emb + t * q_heads * head_dim,
                      k_emb + t * K * head_dim,
                      v_out + t * K * head_dim,
                      nullptr,
                      nullptr,
                      block_size * head_dim,
                      k_max,
                      v_max,
                      stream,
                      false};
    // real_batch[s] picks the block-table row and i the position. With block_size 4, K 2 and i =
    // 6, the second block id of that row is used; if it is 5, head 0 lands at row 5 * 2 * 4 + 2 =
    // 42 and head 1 four rows later. On failure the token still gets its q, k and v outputs.
    if (!place_cache_rows(o, k_cache, v_cache, block_table, real_batch[s], i, rows, mbps,
                          block_size, K, head_dim))
      bad = true;
    // A piece with value heads alone skips the load, since token_heads reads rv only for query and
    // key heads.
    if (h0 < q_heads + K) rv.load<T>(table + row * w, sin_block + row * w, head_dim, code);
    token_heads<T, TR, TC>(src, o, h0, h1, q_heads, K, head_dim, code, rv, m);
  };
  if constexpr (short_seq) {
    for_each_piece(pieces, width, token);
  } else {
    const ryx::Slice slice = ryx::worker_slice(tokens);
    for (int64_t t = slice.begin; t < slice.end; ++t) token(t, 0, width);
  }
  // Comes after the last token, as any of them may have used streaming stores.
  end_streaming();
  if (bad)
    ryx_device_fault(
        short_seq
            ? "qkv_split_neox_reshape_kv_encoder_short_seq: a token outside its sequence or the "
              "table, or a cache position, block-table row or block id outside its bounds"
            : "qkv_split_neox_reshape_kv_encoder: a token outside its sequence or the table, or "
              "a cache position, block-table row or block id outside its bounds");
}

}  // namespace

#define RYX3_SPLIT_ENCODER_BODY(NAME, SHORT)                                                   \
  template <class T, class TR, class TC>                                                       \
  void NAME<T, TR, TC>::run(const T* qkv, const TR* table, const int* block_table, T* q_emb,  \
                            T* k_emb, T* v_out, TC* k_cache, TC* v_cache, const float* ks,    \
                            const float* vs, const int* lod, const int* real_batch,           \
                            int64_t batch, int64_t max_len, int64_t q_heads, int64_t K,       \
                            int64_t head_dim, int64_t table_batch, int64_t rows,              \
                            int64_t block_size, int64_t mbps, int rope_code) {                \
    encoder_tokens<T, TR, TC, SHORT>(qkv, table, block_table, q_emb, k_emb, v_out, k_cache,   \
                                     v_cache, ks, vs, lod, real_batch, batch, max_len,        \
                                     q_heads, K, head_dim, table_batch, rows, block_size,     \
                                     mbps, rope_code);                                        \
  }
RYX3_SPLIT_ENCODER_BODY(qkv_split_neox_reshape_kv_encoder, false)
RYX3_SPLIT_ENCODER_BODY(qkv_split_neox_reshape_kv_encoder_short_seq, true)
#undef RYX3_SPLIT_ENCODER_BODY

#define RYX3_SPLIT_ENCODER_STUB(NAME, I)                                                       \
  template <class T, class TR, class TC>                                                       \
  int __device_stub__##NAME(const T* qkv, const TR* table, const int* block_table, T* q_emb,  \
                            T* k_emb, T* v_out, TC* k_cache, TC* v_cache, const float* ks,    \
                            const float* vs, const int* lod, const int* real_batch, I batch,  \
                            I max_len, I q_heads, I K, I head_dim, I table_batch, I rows,     \
                            I block_size, I mbps, int rope_code) {                            \
    return infer_ops::fw::kernel_stub<NAME<T, TR, TC>>(                                        \
        qkv, table, block_table, q_emb, k_emb, v_out, k_cache, v_cache, ks, vs, lod,          \
        real_batch, int64_t(batch), int64_t(max_len), int64_t(q_heads), int64_t(K),           \
        int64_t(head_dim), int64_t(table_batch), int64_t(rows), int64_t(block_size),          \
        int64_t(mbps), rope_code);                                                             \
  }
RYX3_SPLIT_ENCODER_STUB(qkv_split_neox_reshape_kv_encoder, long)
RYX3_SPLIT_ENCODER_STUB(qkv_split_neox_reshape_kv_encoder, long long)
RYX3_SPLIT_ENCODER_STUB(qkv_split_neox_reshape_kv_encoder_short_seq, long)
RYX3_SPLIT_ENCODER_STUB(qkv_split_neox_reshape_kv_encoder_short_seq, long long)
#undef RYX3_SPLIT_ENCODER_STUB

// Twelve pointers, nine 8-byte sizes from 96, rope_code at 168: 172 bytes.
using encoder_layout = ryx::kernel::layout<
    ryx::kernel::params_of<qkv_split_neox_reshape_kv_encoder<float16, float, int8_t>>>;
// A change to the parameter list that moves an argument stops the build here. The last of the nine
// sizes sits at 96 + 8 * 8 = 160.
static_assert(encoder_layout::offsets[12] == 96 && encoder_layout::offsets[20] == 160);
// The size ends right after the 4-byte rope_code, without padding to a multiple of eight.
static_assert(encoder_layout::offsets[21] == 168 && encoder_layout::size == 172);

}  // namespace ryx3

#define RYX3_SPLIT_ENCODER_ARGS(T, TR, TC, I)                                                 \
  const T*, const TR*, const int*, T*, T*, T*, TC*, TC*, const float*, const float*,          \
      const int*, const int*, I, I, I, I, I, I, I, I, I, int
// long and long long are distinct types in C++ even at equal width, so each needs its own exported
// stub; both convert to int64_t and reach the same kernel.
#define RYX3_SPLIT_ENCODER_ONE(NAME, T, TR, TC)                                               \
  RYX_KERNEL(0, ryx3::NAME<T, TR, TC>)                                                         \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TR, TC>(                        \
      RYX3_SPLIT_ENCODER_ARGS(T, TR, TC, long));                                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TR, TC>(                        \
      RYX3_SPLIT_ENCODER_ARGS(T, TR, TC, long long));
#define RYX3_SPLIT_ENCODER_TYPES(T, TR, TC)                                    \
  RYX3_SPLIT_ENCODER_ONE(qkv_split_neox_reshape_kv_encoder, T, TR, TC)         \
  RYX3_SPLIT_ENCODER_ONE(qkv_split_neox_reshape_kv_encoder_short_seq, T, TR, TC)
// TC must be T or signed char, or the static_assert in store_row fails. The row whose table is
// also bfloat16 makes token_heads round each product to T.
RYX3_SPLIT_ENCODER_TYPES(float16, float, float16)
RYX3_SPLIT_ENCODER_TYPES(float16, float, signed char)
RYX3_SPLIT_ENCODER_TYPES(bfloat16, float, bfloat16)
RYX3_SPLIT_ENCODER_TYPES(bfloat16, bfloat16, bfloat16)
RYX3_SPLIT_ENCODER_TYPES(bfloat16, float, signed char)
