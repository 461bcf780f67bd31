// The body the transpose kernels share: one invocation's share of a block
// swap dst[o][b][a] = src[o][a][b] (o < outer, a < h, b < l) whose elements are
// `esize` bytes each.
#pragma once

#include <cstdint>

namespace ryx3::transpose_blocks {

// Moves this invocation's part of the swap. False, with nothing moved, when
// the sizes cannot describe a buffer (the byte count overflows 64 bits);
// non-positive sizes move nothing and are not an error.
bool swap(const char* src, char* dst, int64_t outer, int64_t h, int64_t l, int64_t esize);

}  // namespace ryx3::transpose_blocks
