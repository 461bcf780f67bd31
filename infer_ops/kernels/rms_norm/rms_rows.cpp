// The RMS kernels' sums of squares: sixteen rows at a time, each summed in
// ascending column order as the host sums it, with the rows in the lanes of
// vectors. Blocks of W columns of W rows are loaded straight from the rows,
// converted in registers and transposed there, so that one vector addition
// advances W rows by one column. W is the widest vector of the machine (4, 8
// or 16 floats); every width gives the same bits.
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

#include "kernels/common/lane_convert.h"

namespace ryx3::rms_rows {
namespace {

// The values of columns [j, j + W) of a row, as value() gives them.
template <int W, class T, Src S>
__attribute__((always_inline)) inline typename Vec<W>::f lanes_at(const T* x, const T* y, int64_t j,
                                                                 bool flush, bool away) {
  if constexpr (S == Src::kX) {
    return load_lanes<W>(x + j);
  } else {
    const typename Vec<W>::f s = load_lanes<W>(x + j) + load_lanes<W>(y + j);
    if constexpr (S == Src::kSum) return s;
    else return round_lanes<T, W>(s, flush, away);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void squares(const T* x, const T* y, int64_t n, int g,
                                                   bool flush, bool away, float* acc) {
  using F = typename Vec<W>::f;
  const Narrowing mode{flush, away};
  for (int r = 0; r < kGroup; ++r) acc[r] = 0.0f;
  if (g <= 3) {
    // A few rows are independent chains side by side: the latency of each
    // addition bounds the speed, so lanes would not help.
    for (int64_t j = 0; j < n; ++j) {
      for (int r = 0; r < g; ++r) {
        const float v = value<T, S>(x + r * n, S == Src::kX ? nullptr : y + r * n, j, mode);
        acc[r] = acc[r] + v * v;
      }
    }
    return;
  }
  const int64_t body = n / W * W;
  for (int r0 = 0; r0 < g; r0 += W) {
    // Lanes past the last row repeat it; their sums are not used.
    const T* xr[W];
    const T* yr[W];
    for (int r = 0; r < W; ++r) {
      const int64_t at = int64_t(std::min(r0 + r, g - 1)) * n;
      xr[r] = x + at;
      yr[r] = S == Src::kX ? nullptr : y + at;
    }
    F s{};
    for (int64_t j = 0; j < body; j += W) {
      F a[W];
      for (int r = 0; r < W; ++r) a[r] = lanes_at<W, T, S>(xr[r], yr[r], j, flush, away);
      transpose<W>(a);
      for (int c = 0; c < W; ++c) s = s + a[c] * a[c];
    }
    std::memcpy(acc + r0, &s, sizeof(F));
    for (int r = 0; r < W && r0 + r < g; ++r) {
      for (int64_t j = body; j < n; ++j) {
        const float v = value<T, S>(xr[r], yr[r], j, mode);
        acc[r0 + r] = acc[r0 + r] + v * v;
      }
    }
  }
}

// Which element type and source a call is for, as one number.
template <class T, Src S>
constexpr int kind_of() {
  const int t = std::is_same_v<T, float> ? 0 : std::is_same_v<T, float16> ? 1 : 2;
  return t * 3 + int(S);
}

// (No lambda here: it would be a function of its own, built for the
// baseline instruction set.)
template <int W, class T, Src S>
__attribute__((always_inline)) inline void squares_as(const void* x, const void* y, int64_t n,
                                                      int g, bool flush, bool away, float* acc) {
  squares<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), n, g, flush, away, acc);
}

template <int W>
__attribute__((always_inline)) inline void squares_of(int kind, const void* x, const void* y,
                                                      int64_t n, int g, bool flush, bool away,
                                                      float* acc) {
  switch (kind) {
    case kind_of<float, Src::kX>():
      return squares_as<W, float, Src::kX>(x, y, n, g, flush, away, acc);
    case kind_of<float, Src::kSum>():
      return squares_as<W, float, Src::kSum>(x, y, n, g, flush, away, acc);
    case kind_of<float, Src::kSumRounded>():
      return squares_as<W, float, Src::kSumRounded>(x, y, n, g, flush, away, acc);
    case kind_of<float16, Src::kX>():
      return squares_as<W, float16, Src::kX>(x, y, n, g, flush, away, acc);
    case kind_of<float16, Src::kSum>():
      return squares_as<W, float16, Src::kSum>(x, y, n, g, flush, away, acc);
    case kind_of<float16, Src::kSumRounded>():
      return squares_as<W, float16, Src::kSumRounded>(x, y, n, g, flush, away, acc);
    case kind_of<bfloat16, Src::kX>():
      return squares_as<W, bfloat16, Src::kX>(x, y, n, g, flush, away, acc);
    case kind_of<bfloat16, Src::kSum>():
      return squares_as<W, bfloat16, Src::kSum>(x, y, n, g, flush, away, acc);
    default:
      return squares_as<W, bfloat16, Src::kSumRounded>(x, y, n, g, flush, away, acc);
  }
}

// One version per instruction set, chosen when the library is loaded. Calls
// from other sources see only the declaration and would reach the default
// version, so they come through group_squares below.
__attribute__((target("default"))) void squares_on(int kind, const void* x, const void* y,
                                                   int64_t n, int g, bool flush, bool away,
                                                   float* acc) {
  squares_of<4>(kind, x, y, n, g, flush, away, acc);
}
__attribute__((target("arch=x86-64-v3"))) void squares_on(int kind, const void* x, const void* y,
                                                          int64_t n, int g, bool flush, bool away,
                                                          float* acc) {
  squares_of<8>(kind, x, y, n, g, flush, away, acc);
}
__attribute__((target("arch=x86-64-v4"))) void squares_on(int kind, const void* x, const void* y,
                                                          int64_t n, int g, bool flush, bool away,
                                                          float* acc) {
  squares_of<16>(kind, x, y, n, g, flush, away, acc);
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

template <class T, Src S>
void group_squares(const T* x, const T* y, int64_t n, int g, bool f16_flush, bool bf16_away,
                   float* acc) {
  squares_on(kind_of<T, S>(), x, y, n, g, f16_flush, bf16_away, acc);
}

#define INFER_RMS_GROUP_SQUARES(T)                                                          \
  template void group_squares<T, Src::kX>(const T*, const T*, int64_t, int, bool, bool,      \
                                          float*);                                          \
  template void group_squares<T, Src::kSum>(const T*, const T*, int64_t, int, bool, bool,    \
                                            float*);                                        \
  template void group_squares<T, Src::kSumRounded>(const T*, const T*, int64_t, int, bool,   \
                                                   bool, float*);
INFER_RMS_GROUP_SQUARES(float)
INFER_RMS_GROUP_SQUARES(float16)
INFER_RMS_GROUP_SQUARES(bfloat16)
#undef INFER_RMS_GROUP_SQUARES

}  // namespace ryx3::rms_rows
