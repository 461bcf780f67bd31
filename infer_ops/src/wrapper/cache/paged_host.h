// What the paged-cache operators' entries and host paths share: the checks a
// slot-mapped write makes before it writes, and the row addressing of the
// host paths.
#pragma once

#include <cstdint>
#include <limits>

#include "framework/framework.h"

namespace infer_ops::paged_host {

using fw::text;

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Sizes that travel as 32-bit values, each below 2^31; the first that is not
// is reported as (value, "<=", "2147483647").
inline int check_int32(fw::Call& call, int line, std::initializer_list<int64_t> sizes) {
  for (int64_t v : sizes)
    if (v > kInt32Max || v < std::numeric_limits<int32_t>::min())
      return call.fail(line, text(long(v)), "<=", text(long(kInt32Max)));
  return 0;
}

inline int check_block_size(fw::Call& call, int line, int64_t block_size) {
  if (block_size < 1) return call.fail(line, text(long(block_size)), ">=", "1");
  return 0;
}

// a * b, or the largest int64_t when that overflows (then too large for 32
// bits anyway).
inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t p;
  return __builtin_mul_overflow(a, b, &p) ? std::numeric_limits<int64_t>::max() : p;
}

// Every slot below bound (negative slots are tokens left out); the first
// that is not is reported as (slot, "<", bound).
template <class TID>
int check_slots(fw::Call& call, int line, const TID* slots, int64_t n, int64_t bound) {
  for (int64_t t = 0; t < n; ++t)
    if (int64_t(slots[t]) >= bound) return call.fail(line, text(long(slots[t])), "<", text(long(bound)));
  return 0;
}

// Row index of head h of the token at slot s (s >= 0, block_size >= 1).
inline int64_t slot_row(int64_t s, int64_t h, int64_t num_heads, int64_t block_size) {
  return (s / block_size * num_heads + h) * block_size + s % block_size;
}

}  // namespace infer_ops::paged_host
