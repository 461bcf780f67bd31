// The RMS kernels' streaming stores.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "kernels/rms_norm/rms_rows.h"
#include "ryx/cpu_level.h"

namespace ryx3::rms_rows {
namespace {

// A streamed copy: the bytes up to the first V-aligned destination byte and
// after the last whole vector are copied plainly, the vectors between with
// streaming stores by `line`.
template <int V, class Line>
__attribute__((always_inline)) inline void stream_with(void* dst, const void* src, size_t bytes,
                                                       Line&& line) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  // Negating the address modulo V gives the distance up to the next boundary: an address ending in
  // 0x05 with V = 16 gives 11, an aligned one 0. The minimum keeps a short copy from running past
  // its end.
  const size_t head = std::min(bytes, size_t(-reinterpret_cast<uintptr_t>(d)) % V);
  std::memcpy(d, s, head);
  // With 100 bytes and a head of 11, V = 16 leaves a body of 80 and a tail of 9.
  const size_t body = (bytes - head) / V * V;
  // Streaming stores fault on an unaligned destination, which the head rules out; the source may
  // lie anywhere, so the loads are unaligned ones.
  for (size_t k = head; k < head + body; k += V) line(d + k, s + k);
  std::memcpy(d + head + body, s + head + body, bytes - head - body);
}

void stream_base(void* dst, const void* src, size_t bytes) {
  stream_with<16>(dst, src, bytes, [](char* d, const char* s) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  });
}
__attribute__((target("arch=x86-64-v3"))) void stream_v3(void* dst, const void* src,
                                                         size_t bytes) {
  // The lambda is a function of its own, so it names its target itself.
  stream_with<32>(dst, src, bytes, [](char* d, const char* s) __attribute__((target("avx2"))) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  });
}
__attribute__((target("arch=x86-64-v4"))) void stream_v4(void* dst, const void* src,
                                                         size_t bytes) {
  stream_with<64>(dst, src, bytes, [](char* d, const char* s) __attribute__((target("avx512f"))) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d), _mm512_loadu_si512(s));
  });
}

}  // namespace

void stream_copy(void* dst, const void* src, size_t bytes) {
  // Widest first: a v4 processor also passes the v3 test.
  if (::ryx::cpu::runs_v4()) return stream_v4(dst, src, bytes);
  if (::ryx::cpu::runs_v3()) return stream_v3(dst, src, bytes);
  stream_base(dst, src, bytes);
}
// One fence covers all the streaming stores this thread made before it, so callers fence once
// after their last copy.
void stream_fence() { _mm_sfence(); }

}  // namespace ryx3::rms_rows
