// Streaming row stores in the widest vectors the machine has: a store of a
// whole line at once fills its write-combining buffer in one go, where
// narrower ones can see it flushed half full (then merged in memory) when
// the thread is interrupted, which on a busy machine is most of the time.
#include "kernels/cache/row_out.h"

#include <immintrin.h>

#include "ryx/cpu_level.h"
#include "ryx/put_rows.h"

namespace ryx3::row_out {
namespace {

void lines_base(char* d, const char* s, int64_t bytes) {
  for (int64_t k = 0; k < bytes; k += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + k),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)));
}
__attribute__((target("avx2"))) void lines_v3(char* d, const char* s, int64_t bytes) {
  for (int64_t k = 0; k < bytes; k += 32)
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d + k),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k)));
}
__attribute__((target("avx512f"))) void lines_v4(char* d, const char* s, int64_t bytes) {
  for (int64_t k = 0; k < bytes; k += 64)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + k), _mm512_loadu_si512(s + k));
}

}  // namespace

void put_rows(void* dst, int64_t stride, const void* src, int64_t bytes, int64_t count) {
  ::ryx::put_rows(dst, stride, src, bytes, count);
}

void stream_lines(void* dst, const void* src, int64_t bytes) {
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  if (::ryx::cpu::runs_v4()) return lines_v4(d, s, bytes);
  if (::ryx::cpu::runs_v3()) return lines_v3(d, s, bytes);
  lines_base(d, s, bytes);
}

}  // namespace ryx3::row_out
