// What the attention blocks know about the sizes of their operands before
// they enqueue anything: element counts with overflow checks and the token
// counts of host offset arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock::attn_sizes {

// The product of `sizes`, or -1 when one is negative or the product does not
// fit in 64 bits.
inline int64_t product(std::initializer_list<int64_t> sizes) {
  int64_t r = 1;
  for (int64_t s : sizes)
    if (s < 0 || __builtin_mul_overflow(r, s, &r)) return -1;
  return r;
}

// t holds at least `need` elements; a need of -1 (sizes that do not fit)
// never fits.
inline bool holds(const Tensor* t, int64_t need) {
  if (need < 0) return false;
  const int64_t n = t->numel();
  return n >= 0 && n >= need;
}

// The rows an offset array of `batch` sequences reaches (its largest entry
// among the first batch + 1), when its host copy is there and long enough;
// -1 when only the library can tell (device-only array, a short or a
// missing array: the library refuses those itself).
inline int64_t host_rows(const VectorParam<int>& lod, int64_t batch) {
  if (lod.cpu == nullptr || batch < 0 || lod.len < batch + 1) return -1;
  int64_t r = 0;
  for (int64_t i = 0; i <= batch; ++i) r = std::max<int64_t>(r, lod.cpu[i]);
  return r;
}

}  // namespace quarn::ryx::dmtblock::attn_sizes
