// The strided-copy engine of the layout operators. Every layout operator
// (split, concat, slice, tile, broadcast, transpose, copy2d and the cache
// re-orderings) describes its data movement as a walk over the destination's
// index space, and the engine carries it out: neighbouring dimensions that
// move as one are merged, rows that are contiguous on both sides are copied
// as runs, a transposed pair of dimensions is moved in cache-sized tiles,
// and the work is spread over all kernel threads. Elements are moved as
// their bytes, so every path gives the bits of its input.
#pragma once

#include <cstdint>

#include "op_common.h"

namespace quarn::ryx::api::ops {

// Tiling splits every dimension of a shape in two.
inline constexpr int kWalkRank = 2 * kMaxRank;

// Element (i_0, ..., i_{rank-1}) of the walk is read at sum i_k * src[k] and
// written at sum i_k * dst[k] (strides in elements; a source stride of 0
// repeats an element). Dimensions are listed outermost first.
struct Walk {
  int rank = 0;
  int64_t dim[kWalkRank] = {};
  int64_t src[kWalkRank] = {};
  int64_t dst[kWalkRank] = {};

  void push(int64_t d, int64_t s, int64_t t) {
    dim[rank] = d;
    src[rank] = s;
    dst[rank] = t;
    ++rank;
  }
  int64_t numel() const {
    int64_t n = 1;
    for (int k = 0; k < rank; ++k) n *= dim[k];
    return n;
  }
};

// Row-major element strides of a shape.
inline void dense_strides(const Shape& s, int64_t* stride) {
  int64_t st = 1;
  for (int k = s.rank - 1; k >= 0; --k) {
    stride[k] = st;
    st *= s.dim[k];
  }
}

// The host path: every element in walk order, one at a time.
void move_host(const void* src, void* dst, const Walk& w, int esize);

// The device path: the same elements, over all kernel threads; `stream`
// true writes past the cache (an operator whose whole output is large, even
// when this walk is one small part of it).
void move_device(const void* src, void* dst, const Walk& w, int esize, bool stream);

// bytes from s to d, past the cache when `stream`; a thread that streamed
// calls stream_fence() before its work counts as done.
void copy_bytes(void* d, const void* s, int64_t bytes, bool stream);
void stream_fence();

// Padding: y of shape ydim holds x of shape xdim at offset `before` in every
// dimension and the element `value` (esize bytes) elsewhere. Host and device
// forms.
struct PadPlan {
  int rank = 0;
  int64_t xdim[kMaxRank] = {};
  int64_t ydim[kMaxRank] = {};
  int64_t before[kMaxRank] = {};
  unsigned char value[8] = {};
};
void pad_host(const void* x, void* y, const PadPlan& p, int esize);
void pad_device(const void* x, void* y, const PadPlan& p, int esize);

}  // namespace quarn::ryx::api::ops
