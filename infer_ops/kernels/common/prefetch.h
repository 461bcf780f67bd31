// Rows asked for ahead of use: the row kernels read a row once from memory
// and then work on it in the cache, so without help the memory idles while
// they compute and they wait while it fetches. Asking for the next row
// while finishing this one overlaps the two.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace ryx3::kernel_detail {

// Asks for the `bytes` bytes from p into the second-level cache, or with
// `ToL1` into the first.
template <bool ToL1 = false>
inline void prefetch_bytes(const void* p, size_t bytes) {
  if (p == nullptr) return;
  const char* c = static_cast<const char*>(p);
  const char* end = c + bytes;
  for (c = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(c) & ~uintptr_t(63)); c < end;
       c += 64) {
    if constexpr (ToL1) _mm_prefetch(c, _MM_HINT_T0);
    else _mm_prefetch(c, _MM_HINT_T1);
  }
}

}  // namespace ryx3::kernel_detail
