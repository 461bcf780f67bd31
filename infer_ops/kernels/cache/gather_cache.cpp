// The latent-attention cache gather: the output rows of a variable-length
// batch are dealt out over all invocations; each stretch of one sequence
// within one cache block is one block copy per part from separate caches,
// or two copies per row from a combined cache.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernels/cache/latent_seq_cache.h"
#include "kernels/cache/seq_rows.h"
#include "ryx/cpu_level.h"

namespace ryx3 {
namespace {

// d[0, bytes) := s[0, bytes) in 64-byte vectors, the last one masked.
__attribute__((target("avx512f,avx512bw"))) inline void part_v4(char* d, const char* s,
                                                                int64_t bytes) {
  int64_t k = 0;
  for (; k + 64 <= bytes; k += 64) _mm512_storeu_si512(d + k, _mm512_loadu_si512(s + k));
  if (k < bytes) {
    const __mmask64 m = ~0ull >> (64 - (bytes - k));
    _mm512_mask_storeu_epi8(d + k, m, _mm512_maskz_loadu_epi8(m, s + k));
  }
}

__attribute__((target("avx512f,avx512bw"))) void split_rows_v4(const char* src, int64_t width,
                                                               char* a, int64_t ab, char* b,
                                                               int64_t bb, int64_t n) {
  for (int64_t j = 0; j < n; ++j, src += width, a += ab, b += bb) {
    part_v4(a, src, ab);
    part_v4(b, src + ab, bb);
  }
}

// Rows of a combined cache, `width` bytes apart, split into their first `ab`
// bytes (packed at a) and the next `bb` (packed at b), for n rows. Two
// memcpy calls per row of about a kilobyte spent as much on picking their
// copy loop as on copying: on one core the gather ran a third faster with
// the rows copied here.
void split_rows(const void* src, int64_t width, void* a, int64_t ab, void* b, int64_t bb,
                int64_t n) {
  const auto* s = static_cast<const char*>(src);
  auto* x = static_cast<char*>(a);
  auto* y = static_cast<char*>(b);
  if (::ryx::cpu::runs_v4()) return split_rows_v4(s, width, x, ab, y, bb, n);
  for (int64_t j = 0; j < n; ++j) {
    std::memcpy(x + j * ab, s + j * width, size_t(ab));
    std::memcpy(y + j * bb, s + j * width + ab, size_t(bb));
  }
}

// copy(row, out, n): n consecutive cache rows from `row` to output rows from
// `out`. Returns false when an index had to be skipped.
template <class TID, class Copy>
bool gather_rows(const TID* seq_lod, int64_t batch, const TID* block_table, int64_t block_size,
                 int64_t max_blocks, int64_t granule, Copy&& copy) {
  if (batch <= 0) return true;
  if (seq_lod == nullptr || block_size < 1 || max_blocks < 0) return false;
  if (seq_lod[0] < 0) return false;
  bool ok = true;
  // Sequences that no row walk meets: a negative length.
  const ryx::Slice share = seq_rows::sequence_share(batch);
  for (int64_t b = share.begin; b < share.end; ++b)
    if (seq_lod[b + 1] < seq_lod[b]) ok = false;
  const bool walked =
      seq_rows::for_each_row_run(seq_lod, batch, granule, [&](int64_t b, int64_t t, int64_t n) {
    const int64_t start = seq_lod[b];
    for (int64_t pos = t - start, end = pos + n; pos < end;) {
      const int64_t e = pos / block_size, in_block = pos % block_size;
      const int64_t m = std::min(block_size - in_block, end - pos);
      const int64_t id = e < max_blocks ? int64_t(block_table[b * max_blocks + e]) : -1;
      if (id < 0) {
        ok = false;
      } else {
        copy(id * block_size + in_block, start + pos, m);
      }
      pos += m;
    }
  });
  return ok && walked;
}

}  // namespace

template <class T, class TID, int kChunk>
void infer_gather_cache<T, TID, kChunk>::run(const T* kv_c_cache, const T* k_pe_cache, T* kv_c,
                                             T* k_pe, int64_t kv_lora_rank, int64_t pe_dim,
                                             const TID* seq_lod, int64_t batch,
                                             const TID* block_table, int64_t block_size,
                                             int64_t max_blocks_per_seq) {
  const int64_t r = kv_lora_rank, p = pe_dim;
  if (r < 0 || p < 0) {
    ryx_device_fault("infer_gather_cache: sizes the kernel does not serve");
    return;
  }
  const bool ok = gather_rows(
      seq_lod, batch, block_table, block_size, max_blocks_per_seq, kChunk / 256,
      [&](int64_t row, int64_t out, int64_t n) {
        std::memcpy(kv_c + out * r, kv_c_cache + row * r, size_t(n * r) * sizeof(T));
        std::memcpy(k_pe + out * p, k_pe_cache + row * p, size_t(n * p) * sizeof(T));
      });
  if (!ok) ryx_device_fault("infer_gather_cache: a sequence or block id outside the block table");
}

template <class T, class TID, int kChunk>
void infer_gather_cache_fused<T, TID, kChunk>::run(const T* kv_cache, T* kv_c, T* k_pe,
                                                   int64_t kv_lora_rank, int64_t pe_dim,
                                                   const TID* seq_lod, int64_t batch,
                                                   const TID* block_table, int64_t block_size,
                                                   int64_t max_blocks_per_seq) {
  const int64_t r = kv_lora_rank, p = pe_dim, width = r + p;
  if (r < 0 || p < 0) {
    ryx_device_fault("infer_gather_cache_fused: sizes the kernel does not serve");
    return;
  }
  const bool ok = gather_rows(
      seq_lod, batch, block_table, block_size, max_blocks_per_seq, kChunk / 256,
      [&](int64_t row, int64_t out, int64_t n) {
        split_rows(kv_cache + row * width, width * int64_t(sizeof(T)), kv_c + out * r,
                   r * int64_t(sizeof(T)), k_pe + out * p, p * int64_t(sizeof(T)), n);
      });
  if (!ok)
    ryx_device_fault("infer_gather_cache_fused: a sequence or block id outside the block table");
}

#define RYX3_GATHER_STUBS(I64)                                                                  \
  template <class T, class TID, int kChunk>                                                     \
  int __device_stub__infer_gather_cache(const T* kv_c_cache, const T* k_pe_cache, T* kv_c,     \
                                        T* k_pe, I64 kv_lora_rank, I64 pe_dim,                 \
                                        const TID* seq_lod, I64 batch, const TID* block_table, \
                                        I64 block_size, I64 max_blocks_per_seq) {              \
    return infer_ops::fw::kernel_stub<infer_gather_cache<T, TID, kChunk>>(                      \
        kv_c_cache, k_pe_cache, kv_c, k_pe, kv_lora_rank, pe_dim, seq_lod, batch, block_table,  \
        block_size, max_blocks_per_seq);                                                        \
  }                                                                                             \
  template <class T, class TID, int kChunk>                                                     \
  int __device_stub__infer_gather_cache_fused(const T* kv_cache, T* kv_c, T* k_pe,             \
                                              I64 kv_lora_rank, I64 pe_dim, const TID* seq_lod, \
                                              I64 batch, const TID* block_table,               \
                                              I64 block_size, I64 max_blocks_per_seq) {        \
    return infer_ops::fw::kernel_stub<infer_gather_cache_fused<T, TID, kChunk>>(                \
        kv_cache, kv_c, k_pe, kv_lora_rank, pe_dim, seq_lod, batch, block_table, block_size,    \
        max_blocks_per_seq);                                                                    \
  }
RYX3_GATHER_STUBS(long)
RYX3_GATHER_STUBS(long long)
#undef RYX3_GATHER_STUBS

// Eleven and ten 8-byte arguments.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  infer_gather_cache<float, int, 2048>>>::offsets[10] == 80);
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  infer_gather_cache_fused<float, int, 2048>>>::offsets[9] == 72);

}  // namespace ryx3

#define RYX3_GATHER_ONE(I64, T)                                                                 \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_gather_cache<T, int, 2048>(          \
      const T*, const T*, T*, T*, I64, I64, const int*, I64, const int*, I64, I64);             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_gather_cache_fused<T, int, 2048>(    \
      const T*, T*, T*, I64, I64, const int*, I64, const int*, I64, I64);
#define RYX3_GATHER(T)                                      \
  RYX_KERNEL(0, ryx3::infer_gather_cache<T, int, 2048>)       \
  RYX_KERNEL(0, ryx3::infer_gather_cache_fused<T, int, 2048>) \
  RYX3_GATHER_ONE(long, T)                                  \
  RYX3_GATHER_ONE(long long, T)
RYX3_GATHER(float16)
RYX3_GATHER(float)
RYX3_GATHER(bfloat16)
