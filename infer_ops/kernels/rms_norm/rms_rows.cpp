// The RMS kernels' sums of squares: sixteen rows at a time, each summed in
// ascending column order as the host sums it, with the rows in the lanes of
// vectors. Blocks of W columns of W rows are transposed in registers, so
// that one vector addition advances W rows by one column. W is the widest
// vector of the machine (4, 8 or 16 floats); every width gives the same bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <immintrin.h>

#include "kernels/rms_norm/rms_rows.h"

// The shuffle masks are vectors built at compile time; the warning about
// passing vectors wider than the baseline's registers concerns calls between
// objects built for different machines, which these never are.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "kernels/common/lane_transpose.h"

namespace ryx3::rms_rows {
namespace {

template <int W>
__attribute__((always_inline)) inline void accumulate(const float* v, int64_t stride, int64_t len,
                                                      float* acc) {
  using F = typename Vec<W>::f;
  for (int g = 0; g < kGroup; g += W) {
    F s;
    std::memcpy(&s, acc + g, sizeof(F));
    int64_t j = 0;
    for (; j + W <= len; j += W) {
      F a[W];
      for (int r = 0; r < W; ++r) std::memcpy(&a[r], v + (g + r) * stride + j, sizeof(F));
      transpose<W>(a);
      for (int c = 0; c < W; ++c) s = s + a[c] * a[c];
    }
    std::memcpy(acc + g, &s, sizeof(F));
    for (int r = 0; r < W; ++r) {
      for (int64_t c = j; c < len; ++c) {
        const float q = v[(g + r) * stride + c] * v[(g + r) * stride + c];
        acc[g + r] = acc[g + r] + q;
      }
    }
  }
}

// One version per instruction set, chosen when the library is loaded. Calls
// from other sources see only the declaration and would reach the default
// version, so they come through accumulate_squares below.
__attribute__((target("default"))) void accumulate_on(const float* v, int64_t stride, int64_t len,
                                                      float* acc) {
  accumulate<4>(v, stride, len, acc);
}
__attribute__((target("arch=x86-64-v3"))) void accumulate_on(const float* v, int64_t stride,
                                                             int64_t len, float* acc) {
  accumulate<8>(v, stride, len, acc);
}
__attribute__((target("arch=x86-64-v4"))) void accumulate_on(const float* v, int64_t stride,
                                                             int64_t len, float* acc) {
  accumulate<16>(v, stride, len, acc);
}

// A streamed copy: the bytes up to the first V-aligned destination byte and
// after the last whole vector are copied plainly, the vectors between with
// streaming stores by `line`.
template <int V, class Line>
__attribute__((always_inline)) inline void stream_with(void* dst, const void* src, size_t bytes,
                                                       Line&& line) {
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  const size_t head = std::min(bytes, size_t(-reinterpret_cast<uintptr_t>(d)) % V);
  std::memcpy(d, s, head);
  const size_t body = (bytes - head) / V * V;
  for (size_t k = head; k < head + body; k += V) line(d + k, s + k);
  std::memcpy(d + head + body, s + head + body, bytes - head - body);
}

__attribute__((target("default"))) void stream_on(void* dst, const void* src, size_t bytes) {
  stream_with<16>(dst, src, bytes, [](char* d, const char* s) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(d),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
  });
}
__attribute__((target("arch=x86-64-v3"))) void stream_on(void* dst, const void* src,
                                                         size_t bytes) {
  stream_with<32>(dst, src, bytes, [](char* d, const char* s) __attribute__((target("avx2"))) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
  });
}
__attribute__((target("arch=x86-64-v4"))) void stream_on(void* dst, const void* src,
                                                         size_t bytes) {
  stream_with<64>(dst, src, bytes, [](char* d, const char* s) __attribute__((target("avx512f"))) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d), _mm512_loadu_si512(s));
  });
}

}  // namespace

void stream_copy(void* dst, const void* src, size_t bytes) { stream_on(dst, src, bytes); }
void stream_fence() { _mm_sfence(); }

void accumulate_squares(const float* v, int64_t stride, int64_t len, float* acc) {
  accumulate_on(v, stride, len, acc);
}

}  // namespace ryx3::rms_rows
