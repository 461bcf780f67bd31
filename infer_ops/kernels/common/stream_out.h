// Outputs that nothing reads before the kernel ends. Large ones are written
// past the caches: a streaming store does not first read the line it
// replaces, which an ordinary store does (a third more traffic for an
// operator that reads two inputs, half as much again for a copy-like one).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ryx/cpu_level.h"

namespace ryx3::kernel_detail {

// Outputs of a launch from this many bytes are streamed.
inline constexpr int64_t kStreamOutBytes = int64_t(8) << 20;

// Whole lines past the caches, one store per line. With 16-byte stores a
// line leaves the write-combining buffer only once all four have met there;
// on the machines we measured, output streamed by lines ran half again as
// fast per core.
__attribute__((target("avx512f"))) inline void stream_lines_avx512(char* d, const char* s,
                                                                   int64_t lines) {
  for (int64_t i = 0; i < lines; ++i)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(d + 64 * i), _mm512_loadu_si512(s + 64 * i));
}

// dst[0, bytes) := src[0, bytes), the whole 16-byte units past the caches;
// dst is 16-byte aligned. The invocation ends with stream_fence().
inline void stream_out(void* dst, const void* src, int64_t bytes) {
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  int64_t i = 0;
  if (bytes >= 64 && reinterpret_cast<uintptr_t>(d) % 64 == 0 && ::ryx::cpu::runs_v4()) {
    i = bytes / 64 * 64;
    stream_lines_avx512(d, s, bytes / 64);
  }
  for (; i + 16 <= bytes; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  std::memcpy(d + i, s + i, size_t(bytes - i));
}

// Makes the streaming stores visible before the invocation reports its end.
inline void stream_fence() { _mm_sfence(); }

// Writes the n outputs dst[0, n) by body(out, at, count), which stores
// outputs [at, at + count) at out[0, count). With `stream`, outputs from
// dst's first line boundary on are made in a block of the first-level cache
// and streamed from there, and the stores are fenced at the end.
template <class T, class Body>
void write_out(T* dst, int64_t n, bool stream, Body&& body) {
  if (!stream || reinterpret_cast<uintptr_t>(dst) % sizeof(T) != 0) {
    if (n > 0) body(dst, int64_t(0), n);
    return;
  }
  constexpr int64_t kBlock = 4096 / int64_t(sizeof(T));
  const int64_t head = std::min<int64_t>(
      n, int64_t((64 - reinterpret_cast<uintptr_t>(dst) % 64) % 64) / int64_t(sizeof(T)));
  if (head > 0) body(dst, int64_t(0), head);
  alignas(64) T buf[kBlock];
  for (int64_t at = head; at < n; at += kBlock) {
    const int64_t c = std::min(kBlock, n - at);
    body(buf, at, c);
    stream_out(dst + at, buf, c * int64_t(sizeof(T)));
  }
  stream_fence();
}

}  // namespace ryx3::kernel_detail
