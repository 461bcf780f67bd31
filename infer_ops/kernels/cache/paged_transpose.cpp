// In-place transposes of value-cache tiles, [tbs][head_dim] to
// [head_dim][tbs]. Each invocation takes whole tiles (sequence, head, tile),
// reads one into its own buffer and writes it back transposed.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/cache/paged_cache.h"
#include "ryx/kernel.h"

namespace ryx3 {
namespace {

// dst[c * dst_stride + r] := src[r * src_stride + c] for an 8 x 8 block of
// 2-byte elements, through registers (three rounds of interleaving).
inline void transpose_8x8(const uint16_t* src, int64_t src_stride, uint16_t* dst,
                          int64_t dst_stride) {
  __m128i r[8], a[8], b[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * src_stride));
  for (int i = 0; i < 8; i += 2) {
    a[i / 2 + (i / 4) * 2] = _mm_unpacklo_epi16(r[i], r[i + 1]);
    a[i / 2 + (i / 4) * 2 + 2] = _mm_unpackhi_epi16(r[i], r[i + 1]);
  }
  // a[0], a[1]: rows 0-3, columns 0-3 and (a[2], a[3]) 4-7; a[4] .. a[7]
  // the same of rows 4-7.
  for (int g = 0; g < 8; g += 4) {
    b[g + 0] = _mm_unpacklo_epi32(a[g + 0], a[g + 1]);
    b[g + 1] = _mm_unpackhi_epi32(a[g + 0], a[g + 1]);
    b[g + 2] = _mm_unpacklo_epi32(a[g + 2], a[g + 3]);
    b[g + 3] = _mm_unpackhi_epi32(a[g + 2], a[g + 3]);
  }
  // b[g + k] holds columns 2k and 2k + 1 of four rows.
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * k) * dst_stride),
                     _mm_unpacklo_epi64(b[k], b[4 + k]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (2 * k + 1) * dst_stride),
                     _mm_unpackhi_epi64(b[k], b[4 + k]));
  }
}

// p[d * tbs + t] := tile[t * head_dim + d]: 2-byte elements in 8 x 8
// blocks, the edges (and 1-byte elements) one by one.
template <class T>
void transpose_from(const T* tile, T* p, int64_t tbs, int64_t head_dim) {
  int64_t t8 = 0, d8 = 0;
  if constexpr (sizeof(T) == 2) {
    t8 = tbs / 8 * 8, d8 = head_dim / 8 * 8;
    const auto* in = reinterpret_cast<const uint16_t*>(tile);
    auto* out = reinterpret_cast<uint16_t*>(p);
    for (int64_t t = 0; t < t8; t += 8)
      for (int64_t d = 0; d < d8; d += 8)
        transpose_8x8(in + t * head_dim + d, head_dim, out + d * tbs + t, tbs);
  }
  for (int64_t d = 0; d < head_dim; ++d)
    for (int64_t t = d < d8 ? t8 : 0; t < tbs; ++t) p[d * tbs + t] = tile[t * head_dim + d];
}

template <class T>
void transpose_tile(T* p, int64_t tbs, int64_t head_dim) {
  thread_local std::vector<unsigned char> buffer;
  const size_t bytes = size_t(tbs * head_dim) * sizeof(T);
  if (buffer.size() < bytes) buffer.resize(bytes);
  T* tile = reinterpret_cast<T*>(buffer.data());
  std::memcpy(tile, p, bytes);
  transpose_from(tile, p, tbs, head_dim);
}

// Tile q of (sequence j, head h) for every unit of this invocation; select
// gives the first position and the count of a sequence's tiles.
template <class T, class Select>
void transpose_units(T* v_cache, const int* seq_lens, const int* real_batch, int64_t batch,
                     int64_t max_seq_len, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                     int64_t tbs, int64_t tiles_per_head, Select select) {
  if (tbs <= 0 || batch <= 0 || num_heads <= 0 || tiles_per_head <= 0) return;
  const ryx::Slice s = ryx::worker_slice(batch * num_heads * tiles_per_head);
  for (int64_t u = s.begin; u < s.end; ++u) {
    const int64_t q = u % tiles_per_head;
    const int64_t h = u / tiles_per_head % num_heads;
    const int64_t j = u / tiles_per_head / num_heads;
    int64_t first = 0, count = 0;
    select(int64_t(seq_lens[j]), first, count);
    if (q >= count) continue;
    const int64_t r = real_batch[j];
    const int64_t start = first + q * tbs;
    if (r < 0 || r >= max_batch || start + tbs > max_seq_len) {
      ryx_device_fault("transpose_cache: tile outside the cache");
      continue;
    }
    transpose_tile(v_cache + ((r * num_heads + h) * max_seq_len + start) * head_dim, tbs,
                   head_dim);
  }
}

}  // namespace

template <class T, class TID>
void infer_transpose_cache_decoder<T, TID>::run(T* v_cache, const int* seq_lens,
                                                const int* real_batch, int64_t batch,
                                                int64_t max_seq_len, int64_t num_heads,
                                                int64_t head_dim, int64_t max_batch,
                                                int64_t tbs) {
  transpose_units(v_cache, seq_lens, real_batch, batch, max_seq_len, num_heads, head_dim,
                  max_batch, tbs, 1, [tbs](int64_t len, int64_t& first, int64_t& count) {
                    if (len > 0 && len % tbs == 0) first = len - tbs, count = 1;
                  });
}

template <class T, class TID>
void infer_transpose_cache_encoder<T, TID>::run(T* v_cache, const int* seq_lens,
                                                const int* real_batch, int64_t batch,
                                                int64_t max_seq_len, int64_t num_heads,
                                                int64_t head_dim, int64_t max_batch,
                                                int64_t tbs) {
  if (tbs <= 0) return;
  // Tiles beyond the row are units too, so a length beyond it is reported.
  // One tile beyond the row at most: enough to see a length that leaves it.
  int64_t longest = 0;
  for (int64_t j = 0; j < batch; ++j) longest = std::max<int64_t>(longest, seq_lens[j]);
  longest = std::min(longest, max_seq_len + tbs);
  transpose_units(v_cache, seq_lens, real_batch, batch, max_seq_len, num_heads, head_dim,
                  max_batch, tbs, longest / tbs, [tbs](int64_t len, int64_t& first, int64_t& count) {
                    const int64_t full = len - len % tbs;
                    if (full > 0) first = 0, count = full / tbs;
                  });
}

#define INFER_TC_STUB(NAME, I)                                                                \
  template <class T, class TID>                                                               \
  int __device_stub__##NAME(T* v_cache, const int* lens, const int* rows, I batch, I max_len, \
                            I heads, I head_dim, I max_batch, I tbs) {                        \
    return infer_ops::fw::kernel_stub<NAME<T, TID>>(v_cache, lens, rows, batch, max_len,      \
                                                     heads, head_dim, max_batch, tbs);         \
  }
INFER_TC_STUB(infer_transpose_cache_decoder, long)
INFER_TC_STUB(infer_transpose_cache_decoder, long long)
INFER_TC_STUB(infer_transpose_cache_encoder, long)
INFER_TC_STUB(infer_transpose_cache_encoder, long long)
#undef INFER_TC_STUB

}  // namespace ryx3

#define INFER_TC_INSTANCE(NAME, T)                                                              \
  RYX_KERNEL(0, ryx3::NAME<T, int>)                                                             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, int>(                            \
      T*, const int*, const int*, long, long, long, long, long, long);                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, int>(                            \
      T*, const int*, const int*, long long, long long, long long, long long, long long,        \
      long long);
#define INFER_TC_TYPE(T)                               \
  INFER_TC_INSTANCE(infer_transpose_cache_decoder, T) \
  INFER_TC_INSTANCE(infer_transpose_cache_encoder, T)
INFER_TC_TYPE(signed char)
INFER_TC_TYPE(float16)
INFER_TC_TYPE(bfloat16)
#undef INFER_TC_TYPE
#undef INFER_TC_INSTANCE
