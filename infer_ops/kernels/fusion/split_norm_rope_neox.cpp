#include <algorithm>
#include <cmath>

#include "kernels/fusion/split_norm_rope_neox.h"
#include "kernels/rope/rotate.h"

namespace ryx3 {
namespace {

using namespace rope;

constexpr int64_t kMaxHeadDim = 128;
constexpr float kEps = 1e-6f;
// The fewest heads of a token that the plain kernel gives an invocation,
// where the token has that many. The norm sums a vector of heads at a time,
// a head per lane, and every piece widens its token's table row and the
// weights on its own: pieces of one or two heads left most lanes empty and
// spent more on their setup than on their heads (12 tokens of 48 heads on
// one core: 289 us, against about 55 us for 13 tokens in whole tokens).
constexpr int64_t kPieceHeads = 16;

// `heads` heads of one kind from src to dst: each row normalised by the host
// rule, then its window rotated with the row values c, s and the rest of the
// head left normalised.
template <class T>
void norm_rotate(const T* src, T* dst, int64_t heads, int64_t head_dim, int64_t rot_dim,
                 const float* g, const float* c, const float* s, Modes m, bool stream,
                 bool paired) {
  norm_rotate_heads<T>(src, dst, heads, head_dim, rot_dim / 2, g, kEps, c, s, m, stream, paired);
}

// The invocation's pieces of the launch (snr_tokens).
template <class T, class TID>
__attribute__((noinline)) void snr_pieces(const Pieces& pieces, const T* qkv, const T* table,
                                          const T* qw, const T* kw, const TID* positions,
                                          T* q_emb, T* k_emb, T* v_out, int64_t tokens,
                                          int64_t table_batch, int64_t max_len, int64_t q_heads,
                                          int64_t kv_heads, int64_t head_dim, int64_t rot_dim) {
  if (positions == nullptr || head_dim < 1 || head_dim > kMaxHeadDim || rot_dim < 1 ||
      rot_dim > head_dim || q_heads < 0 || kv_heads < 0 || table_batch < 1 || max_len < 1) {
    ryx_device_fault("infer_split_norm_rope_neox: sizes the kernel does not serve");
    return;
  }
  const int64_t width = q_heads + 2 * kv_heads;
  const Modes m = kernel_modes();
  alignas(64) float gq[kMaxHeadDim], gk[kMaxHeadDim];
  row_values<T>(qw, int(head_dim), gq, false);
  row_values<T>(kw, int(head_dim), gk, false);
  // Where norm_rotate_heads may pair its bfloat16 conversions: the weights
  // asked once an invocation, the table row once a token.
  const bool pairs = std::is_same_v<T, bfloat16> && pairs_bf16(m);
  const bool q_pairs = pairs && paired_weights(gq, int(head_dim));
  const bool k_pairs = pairs && paired_weights(gk, int(head_dim));
  const int64_t rows = table_batch * max_len;
  const T* sin_block = table + rows * rot_dim;
  const bool stream = streams(double(tokens) * double(width) * double(head_dim) * sizeof(T));
  bool bad = false;
  // Whole tokens lie one after another in memory: the next token's row is
  // asked into the core's second-level cache while this one is worked on.
  // The row-sum loads walk a block of heads a column at a time, which the
  // hardware's prefetchers follow too late: from memory a token cost about
  // twice its time in cache. (Pieces of tokens, the plain kernel's, have
  // none ahead.)
  const int64_t ahead_end = pieces.groups == 1 ? pieces.slice.end : 0;
  const int64_t row_bytes = width * head_dim * int64_t(sizeof(T));
  const auto token = [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t p = int64_t(positions[t]);
    const int64_t row = (table_batch != 1 ? t * max_len : 0) + p;
    // The token's row must lie in its slice, else none of it is written.
    if (p < 0 || p >= max_len || row >= rows) {
      bad = true;
      return;
    }
    const T* src = qkv + t * width * head_dim;
    if (t + 1 < ahead_end) {
      const char* next = reinterpret_cast<const char*>(src + width * head_dim);
      for (int64_t b = 0; b < row_bytes; b += 64) __builtin_prefetch(next + b, 0, 2);
    }
    alignas(64) float c[kMaxHeadDim], s[kMaxHeadDim];
    bool table_pairs = false;
    if (h0 < q_heads + kv_heads) {
      row_values<T>(table + row * rot_dim, int(rot_dim), c, false);
      row_values<T>(sin_block + row * rot_dim, int(rot_dim), s, false);
      table_pairs = pairs && paired_table(c, s, int(rot_dim));
    }
    const int64_t q0 = std::min(h0, q_heads), q1 = std::min(h1, q_heads);
    if (q1 > q0)
      norm_rotate<T>(src + q0 * head_dim, q_emb + (t * q_heads + q0) * head_dim, q1 - q0,
                     head_dim, rot_dim, gq, c, s, m, stream, table_pairs && q_pairs);
    const int64_t k0 = std::clamp<int64_t>(h0 - q_heads, 0, kv_heads);
    const int64_t k1 = std::clamp<int64_t>(h1 - q_heads, 0, kv_heads);
    if (k1 > k0)
      norm_rotate<T>(src + (q_heads + k0) * head_dim, k_emb + (t * kv_heads + k0) * head_dim,
                     k1 - k0, head_dim, rot_dim, gk, c, s, m, stream, table_pairs && k_pairs);
    const int64_t v0 = std::clamp<int64_t>(h0 - q_heads - kv_heads, 0, kv_heads);
    const int64_t v1 = std::clamp<int64_t>(h1 - q_heads - kv_heads, 0, kv_heads);
    if (v1 > v0)
      copy_heads<T>(src + (q_heads + kv_heads + v0) * head_dim,
                    v_out + (t * kv_heads + v0) * head_dim, v1 - v0, head_dim, head_dim, stream);
  };
  for_each_piece(pieces, width, token);
  end_streaming();
  if (bad) ryx_device_fault("infer_split_norm_rope_neox: a position outside its table slice");
}

template <class T, class TID>
void snr_tokens(const T* qkv, const T* table, const T* qw, const T* kw, const TID* positions,
                T* q_emb, T* k_emb, T* v_out, int64_t tokens, int64_t table_batch,
                int64_t max_len, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                int64_t rot_dim, bool share_tokens) {
  if (tokens <= 0) return;
  // A batch of 64 tokens or more goes in runs of about four behind a first
  // invocation that holds (runs_behind_hold), as the cache decoder's steps,
  // the runs cut to the threads, at least three to a thread: 64 tokens on 13
  // threads as 4 or 5 tokens a thread (in runs of two and one) where runs of
  // four gave three threads eight.
  constexpr int64_t kRunFrom = 64, kRunTokens = 4, kRunRounds = 3;
  if (Pieces run; runs_behind_hold(tokens, kRunFrom, kRunTokens, &run, kRunRounds)) {
    if (run.empty()) return;
    return snr_pieces<T, TID>(run, qkv, table, qw, kw, positions, q_emb, k_emb, v_out, tokens,
                              table_batch, max_len, q_heads, kv_heads, head_dim, rot_dim);
  }
  // The plain kernel cuts tokens' heads into pieces, the large one deals out
  // whole tokens. A launch has far more invocations than a decoding step has
  // tokens (768 against 64): those without a piece end here, before the
  // sizes are checked and the arguments are set up for the work (about 20 ns
  // each when they were, several percent of a decoding step's CPU time), and
  // the runtime starts none after them. Sizes that the kernel does not serve
  // are reported by the invocations with pieces (the first one has some).
  const Pieces pieces = share_tokens ? pieces_of(tokens, q_heads + 2 * kv_heads, kPieceHeads)
                                     : whole_tokens(tokens);
  if (pieces.past_last()) {
    ryx::idle_from_here();
    return;
  }
  snr_pieces<T, TID>(pieces, qkv, table, qw, kw, positions, q_emb, k_emb, v_out, tokens,
                     table_batch, max_len, q_heads, kv_heads, head_dim, rot_dim);
}

}  // namespace

#define RYX3_SNR_BODY(NAME, SHARE)                                                              \
  template <class T, class TID, int V>                                                          \
  void NAME<T, TID, V>::run(const T* qkv, const T* table, const T* qw, const T* kw,            \
                            const TID* positions, T* q_emb, T* k_emb, T* v_out, int token_num, \
                            int table_batch, int max_len, int q_heads, int kv_heads,          \
                            int head_dim, int rot_dim) {                                       \
    snr_tokens<T, TID>(qkv, table, qw, kw, positions, q_emb, k_emb, v_out, token_num,          \
                       table_batch, max_len, q_heads, kv_heads, head_dim, rot_dim, SHARE);     \
  }                                                                                             \
  template <class T, class TID, int V>                                                          \
  int __device_stub__##NAME(const T* qkv, const T* table, const T* qw, const T* kw,            \
                            const TID* positions, T* q_emb, T* k_emb, T* v_out, int token_num, \
                            int table_batch, int max_len, int q_heads, int kv_heads,          \
                            int head_dim, int rot_dim) {                                       \
    return infer_ops::fw::kernel_stub<NAME<T, TID, V>>(qkv, table, qw, kw, positions, q_emb,   \
                                                       k_emb, v_out, token_num, table_batch,   \
                                                       max_len, q_heads, kv_heads, head_dim,   \
                                                       rot_dim);                               \
  }                                                                                             \
  template <class T, class TID, int V>                                                          \
  int __device_stub__##NAME(const T* qkv, const T* table, const T* qw, const T* kw,            \
                            const long long* positions, T* q_emb, T* k_emb, T* v_out,          \
                            int token_num, int table_batch, int max_len, int q_heads,          \
                            int kv_heads, int head_dim, int rot_dim) {                         \
    static_assert(sizeof(TID) == sizeof(long long));                                            \
    return __device_stub__##NAME<T, TID, V>(qkv, table, qw, kw,                                \
                                            reinterpret_cast<const TID*>(positions), q_emb,    \
                                            k_emb, v_out, token_num, table_batch, max_len,     \
                                            q_heads, kv_heads, head_dim, rot_dim);             \
  }
RYX3_SNR_BODY(infer_split_norm_rope_neox, true)
RYX3_SNR_BODY(infer_split_norm_rope_neox_large, false)
#undef RYX3_SNR_BODY

// Eight pointers, then the seven sizes as 32-bit ints: 92 bytes.
using snr_layout =
    ryx::kernel::layout<ryx::kernel::params_of<infer_split_norm_rope_neox<float16, long, 0>>>;
static_assert(snr_layout::offsets[8] == 64 && snr_layout::offsets[14] == 88 &&
              snr_layout::size == 92);

}  // namespace ryx3

#define RYX3_SNR_ARGS(T, TP) \
  const T*, const T*, const T*, const T*, const TP*, T*, T*, T*, int, int, int, int, int, int, int
#define RYX3_SNR_ONE(NAME, T, TID, V)                                                  \
  RYX_KERNEL(0, ryx3::NAME<T, TID, V>)                                                 \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, TID, V>(RYX3_SNR_ARGS(T, TID));
#define RYX3_SNR_ONE64(NAME, T, V)                                                     \
  RYX3_SNR_ONE(NAME, T, long, V)                                                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, long, V>(               \
      RYX3_SNR_ARGS(T, long long));
#define RYX3_SNR_VARIANTS(NAME, T)                                   \
  RYX3_SNR_ONE(NAME, T, int, 0)                                      \
  RYX3_SNR_ONE(NAME, T, int, -1)                                     \
  RYX3_SNR_ONE(NAME, T, int, 48)                                     \
  RYX3_SNR_ONE64(NAME, T, 0)                                         \
  RYX3_SNR_ONE64(NAME, T, -1)                                        \
  RYX3_SNR_ONE64(NAME, T, 48)
RYX3_SNR_VARIANTS(infer_split_norm_rope_neox, float16)
RYX3_SNR_VARIANTS(infer_split_norm_rope_neox, bfloat16)
RYX3_SNR_VARIANTS(infer_split_norm_rope_neox_large, float16)
RYX3_SNR_VARIANTS(infer_split_norm_rope_neox_large, bfloat16)
