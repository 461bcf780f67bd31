// The body the transpose kernels share: one invocation's share of a block
// swap dst[o][b][a] = src[o][a][b] (o < outer, a < h, b < l) whose elements are
// `esize` bytes each.
#pragma once

#include <cstdint>

#include "ryx/cpu_level.h"

namespace ryx3::transpose_blocks {

// Moves this invocation's part of the swap. False, with nothing moved, when
// the sizes cannot describe a buffer (the byte count overflows 64 bits);
// non-positive sizes move nothing and are not an error.
bool swap(const char* src, char* dst, int64_t outer, int64_t h, int64_t l, int64_t esize);

// One pass of a whole permutation of up to four axes, on AVX-512 machines:
// dst, dense over extents e[0..4), takes at index (i0, i1, i2, i3) the element
// of src at sum(i_j * s[j]) (element counts; esize 1, 2 or 4 bytes). One axis
// k < 3 has s[k] == 1 and e[k] and e[3] are at least a tile (64 / esize), as
// strided_fits tells. Moves this invocation's part.
inline bool strided_fits(const int64_t* e, const int64_t* s, int64_t esize) {
  if ((esize != 1 && esize != 2 && esize != 4) || !::ryx::cpu::runs_v4()) return false;
  const int64_t tile = 64 / esize;
  int k = -1;
  for (int j = 0; j < 3; ++j)
    if (s[j] == 1) k = j;
  return k >= 0 && e[k] >= tile && e[3] >= tile && s[3] > 1;
}
void strided(const char* src, char* dst, const int64_t* e, const int64_t* s, int64_t esize);

}  // namespace ryx3::transpose_blocks
