// What the split-rotate-store kernels share: the work on the heads of one
// token of a packed QKV row. Query heads are rotated into q_emb; key heads
// are rotated once into a buffer of the invocation and go from there to
// k_emb and to their cache row; value heads are copied to v_out and to their
// cache row. The rotation is the host rotary operators' own arithmetic
// (kernels/rope/rotate.h), so every output holds the host's bits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/quant/quant_rules.h"
#include "kernels/rope/rotate.h"

namespace ryx3::split_rows {

using namespace rope;

// The widest head the kernels serve.
inline constexpr int64_t kMaxHeadDim = 512;

// rope_code: the rotation of a head.
enum RopeCode : int64_t { kNormal = 0, kHalfHeadDim = 1, kNeox = 2 };

// Element j of x[0, n) into y[j] with its sign turned at even j (the bits
// only, NaNs included, as a negation turns them; y may be x): one pass over
// the row that the compiler keeps in vectors, where a loop over every other
// element was scalar stores.
inline void negate_even(const float* x, float* y, int n) {
  for (int j = 0; j < n; ++j) {
    uint32_t u;
    std::memcpy(&u, x + j, sizeof u);
    u ^= uint32_t(~j & 1) << 31;
    std::memcpy(y + j, &u, sizeof u);
  }
}

// The cos and sin values of one table row as the rotation takes them, for a
// head of head_dim elements: NeoX and GPT-J with a value per element read
// head_dim values, GPT-J with a value per pair head_dim / 2, spread over both
// elements of the pair; GPT-J's sin is negated at even elements.
struct RowValues {
  alignas(64) float c[kMaxHeadDim];
  alignas(64) float s[kMaxHeadDim];
  // The values the rotation reads: c and s, or a float table's own row.
  const float* cp = c;
  const float* sp = s;

  template <class T, class TR>
  void load(const TR* cos_row, const TR* sin_row, int64_t head_dim, int64_t code) {
    const int n = int(head_dim);
    cp = c;
    sp = s;
    if constexpr (std::is_same_v<TR, float>) {
      // A float row's cos values are taken as they are (a value per
      // element), and NeoX's sin values too; GPT-J's sin values are
      // negated at even elements on their one way into s.
      if (code != kHalfHeadDim) {
        cp = cos_row;
        if (code == kNeox) sp = sin_row;
        else negate_even(sin_row, s, n);
        return;
      }
    }
    if (code == kHalfHeadDim) {
      for (int j = 0; j < n; ++j) {
        c[j] = widen(cos_row[j / 2]);
        s[j] = widen(sin_row[j / 2]);
      }
    } else {
      row_values<T>(cos_row, n, c, false);
      row_values<T>(sin_row, n, s, false);
    }
    if (code != kNeox) negate_even(s, s, n);
  }
};

// Where one token's heads go. k_emb and v_out may be null (not written);
// k_cache and v_cache are the token's rows of head 0 in the caches, head h
// lying h * cache_stride elements further, or null when the token's cache
// rows are skipped. k_max and v_max are the int8 caches' per-head bounds.
// stream: the 16-bit outputs may go out as streaming stores (large launches).
// stream_cache: the 16-bit cache rows may, whatever the launch's size: rows
// spread over random blocks are never read back by the kernel, and a full
// line stored around the caches spares the read of the line a plain store
// would fetch first.
template <class T, class TC>
struct TokenOut {
  T* q_emb;
  T* k_emb;
  T* v_out;
  TC* k_cache;
  TC* v_cache;
  int64_t cache_stride;
  const float* k_max;
  const float* v_max;
  bool stream = true;
  bool stream_cache = false;
};

// Points o's cache rows at position pos of the sequence in block-table row
// `row` (of `rows`, each of mbps block ids, or the identity map without a
// table): the key and value rows of its K heads lie head_dim apart in a
// block of block_size positions. False, leaving them null, when the row,
// the position's block or the block id lies outside its bounds.
template <class T, class TC>
inline bool place_cache_rows(TokenOut<T, TC>& o, TC* k_cache, TC* v_cache, const int* block_table,
                             int64_t row, int64_t pos, int64_t rows, int64_t mbps,
                             int64_t block_size, int64_t K, int64_t head_dim) {
  if (row < 0 || row >= rows || pos / block_size >= mbps) return false;
  const int64_t at = row * mbps + pos / block_size;
  const int64_t blk = block_table ? int64_t(block_table[at]) : at;
  if (blk < 0) return false;
  const int64_t first = (blk * K * block_size + pos % block_size) * head_dim;
  o.k_cache = k_cache + first;
  o.v_cache = v_cache + first;
  return true;
}

// A row of head_dim values of T to a cache row: the bits themselves, or the
// int8 codes against the head's bound.
template <class T, class TC>
inline void store_row(const T* x, TC* y, int64_t head_dim, const float* max, int64_t h,
                      bool stream) {
  if constexpr (std::is_same_v<TC, int8_t>) {
    (void)stream;
    quant::int8_codes<T>(x, head_dim, max[h], y, true);
  } else {
    static_assert(std::is_same_v<TC, T>);
    copy_heads<T>(x, y, 1, head_dim, head_dim, stream);
  }
}

// The heads [h0, h1) of one token (q_heads query heads, then K key heads,
// then K value heads) from its qkv row `src`, with the row's table values
// `rv` (read only when the range holds query or key heads).
template <class T, class TR, class TC>
void token_heads(const T* src, const TokenOut<T, TC>& o, int64_t h0, int64_t h1, int64_t q_heads,
                 int64_t K, int64_t head_dim, int64_t code, const RowValues& rv, Modes m) {
  // A 2-byte table in the data's own type rounds each product to T too.
  constexpr bool kRound = !std::is_same_v<T, float> && std::is_same_v<T, TR>;
  constexpr Pairs kPairs = kRound ? Pairs::kVsl3 : Pairs::kVsl1;
  const int64_t half = head_dim / 2;
  const bool cache_stream = o.stream || o.stream_cache;
  // Query heads straight to q_emb.
  const int64_t q0 = std::min(h0, q_heads), q1 = std::min(h1, q_heads);
  if (q1 > q0) {
    const T* in = src + q0 * head_dim;
    T* out = o.q_emb + q0 * head_dim;
    if (code == kNeox)
      rotate_windows<T, kRound>(in, out, q1 - q0, head_dim, half, int(half), rv.cp, rv.sp, m,
                                o.stream);
    else
      rotate_pairs<T, kPairs>(in, out, q1 - q0, head_dim, int(head_dim), rv.cp, rv.sp, m,
                              o.stream);
  }
  // Key heads: rotated once, then to k_emb and the cache.
  const int64_t k0 = std::clamp<int64_t>(h0 - q_heads, 0, K);
  const int64_t k1 = std::clamp<int64_t>(h1 - q_heads, 0, K);
  // A launch whose outputs stay cached rotates them straight into k_emb and
  // copies the cache rows from there; one that streams them (or has no
  // k_emb) rotates each into a buffer, as a streamed k_emb row would be read
  // back from memory.
  const bool in_k_emb = o.k_emb != nullptr && !o.stream;
  if (in_k_emb && k1 > k0) {
    // All the key heads in one call, which prepares the row's values for
    // the rotation once; the cache rows then copied from k_emb.
    const T* in = src + (q_heads + k0) * head_dim;
    T* rotated = o.k_emb + k0 * head_dim;
    if (code == kNeox)
      rotate_windows_cached<T, kRound>(in, rotated, k1 - k0, head_dim, half, int(half), rv.cp,
                                       rv.sp, m);
    else
      rotate_pairs_cached<T, kPairs>(in, rotated, k1 - k0, head_dim, int(head_dim), rv.cp,
                                     rv.sp, m);
    if (o.k_cache)
      for (int64_t h = k0; h < k1; ++h)
        store_row<T, TC>(o.k_emb + h * head_dim, o.k_cache + h * o.cache_stride, head_dim,
                         o.k_max, h, cache_stream);
  }
  for (int64_t h = in_k_emb ? k1 : k0; h < k1; ++h) {
    alignas(64) T rotated[kMaxHeadDim];
    const T* in = src + (q_heads + h) * head_dim;
    if (code == kNeox)
      rotate_windows_cached<T, kRound>(in, rotated, 1, head_dim, half, int(half), rv.cp, rv.sp,
                                       m);
    else
      rotate_pairs_cached<T, kPairs>(in, rotated, 1, head_dim, int(head_dim), rv.cp, rv.sp, m);
    if (o.k_emb)
      copy_heads<T>(rotated, o.k_emb + h * head_dim, 1, head_dim, head_dim, o.stream);
    if (o.k_cache)
      store_row<T, TC>(rotated, o.k_cache + h * o.cache_stride, head_dim, o.k_max, h,
                       cache_stream);
  }
  // Value heads as they are.
  const int64_t v0 = std::clamp<int64_t>(h0 - q_heads - K, 0, K);
  const int64_t v1 = std::clamp<int64_t>(h1 - q_heads - K, 0, K);
  if (v1 > v0 && o.v_out)
    copy_heads<T>(src + (q_heads + K + v0) * head_dim, o.v_out + v0 * head_dim, v1 - v0,
                  head_dim, head_dim, o.stream);
  if (o.v_cache)
    for (int64_t h = v0; h < v1; ++h)
      store_row<T, TC>(src + (q_heads + K + h) * head_dim, o.v_cache + h * o.cache_stride,
                       head_dim, o.v_max, h, cache_stream);
}

// The int8 caches' bounds: the reciprocal of each head's inverse scale, in
// single precision, as the host computes it.
inline void bounds_of(const float* scale_inv, int64_t K, float* max) {
  for (int64_t h = 0; h < K; ++h) max[h] = 1.0f / scale_inv[h];
}

}  // namespace ryx3::split_rows
