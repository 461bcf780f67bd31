// Rows of `bytes` read one after the other from src and stored `stride`
// bytes apart from dst: one token's heads of a decoding step written into a
// cache, which the cache kernels and the operator-API cache writes share. A
// step moves a few hundred rows of a few hundred bytes: one call per token
// keeps the copy loop in registers, where a call per row reloaded its
// operands. Internal linkage, as each library keeps its own copy.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ryx/cpu_level.h"

namespace ryx {
namespace {

__attribute__((target("avx512f"))) inline void put_rows_v4(char* d, int64_t stride, const char* s,
                                                           int64_t bytes, int64_t count) {
  for (int64_t r = 0; r < count; ++r, d += stride, s += bytes)
    for (int64_t k = 0; k < bytes; k += 64) _mm512_storeu_si512(d + k, _mm512_loadu_si512(s + k));
}

inline void put_rows(void* dst, int64_t stride, const void* src, int64_t bytes, int64_t count) {
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  if (bytes % 64 == 0 && ::ryx::cpu::runs_v4()) return put_rows_v4(d, stride, s, bytes, count);
  for (int64_t r = 0; r < count; ++r) std::memcpy(d + r * stride, s + r * bytes, size_t(bytes));
}

}  // namespace
}  // namespace ryx
