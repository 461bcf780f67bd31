// What the rotary blocks share: products of sizes that may be negative or
// overflow, and the token count an offset array describes.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/tensor.h"
#include "ryxapi/records.h"

namespace quarn::ryx::dmtblock::rope {

// The product of the factors; -1 when one is negative or the product does
// not fit in 64 bits.
inline int64_t product(std::initializer_list<int64_t> factors) {
  int64_t p = 1;
  for (int64_t f : factors) {
    if (f < 0 || __builtin_mul_overflow(p, f, &p)) return -1;
  }
  return p;
}

// t holds `count` elements; a count of -1 (a bad size) is never held.
inline bool holds(const Tensor& t, int64_t count) {
  const int64_t have = t.numel();
  return count >= 0 && have >= count;
}

// The tokens of a batch: the last of its host offsets. An array without host
// entries describes none here; the operators refuse it themselves.
template <class TID>
int64_t lod_tokens(const api::VectorParam<TID>& lod) {
  if (lod.cpu == nullptr || lod.len < 1) return 0;
  const int64_t last = int64_t(lod.cpu[lod.len - 1]);
  return last > 0 ? last : 0;
}

}  // namespace quarn::ryx::dmtblock::rope
