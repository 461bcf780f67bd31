// The row walk shared by the SwiGLU kernels: the flat output indices
// [first, last) of rows of zrow outputs, each reading its operands from a row
// of `row` inputs.
#pragma once

#include <cstdint>

#include "framework/framework.h"
#include "kernels/act/silu_mul.h"

namespace ryx3::act {

template <class T>
const float* table_for() {
  if constexpr (std::is_same_v<T, float>) return nullptr;
  else return sigmoid_table<T>();
}

inline Narrow narrow_mode() {
  return Narrow{infer_ops::fp::fp16_keeps_subnormals(), f16_hw_available(), avx512_available()};
}

// Rows shorter than this many outputs are gathered (swiglu_short_rows).
inline constexpr int64_t kShortRow = 64;

// Internal to each kernel source, so that every one carries its own clones.
namespace {

// Copies the two halves of the rows behind the flat outputs [first, first + c)
// into a and b, back to back. Z is zrow when the rows are exactly the two
// halves (row == 2 * zrow) and zrow one of the widths below: whole rows then
// move with constant strides, which the compiler turns into vector shuffles.
// Z is 0 otherwise.
template <int Z, class T>
INFER_OPS_ACT_INLINE void gather_halves(const T* x, int64_t row, int64_t zrow, int64_t first,
                                        int c, T* a, T* b) {
  int64_t r = first / zrow;
  int64_t j = first % zrow;
  int n = 0;
  if (j != 0) {  // the rest of a row begun by the previous block
    const T* p = x + r * row;
    for (; j < zrow && n < c; ++j, ++n) {
      a[n] = p[j];
      b[n] = p[zrow + j];
    }
    ++r;
  }
  if constexpr (Z != 0) {
    const int whole = (c - n) / Z;
    const T* p = x + r * (2 * Z);
    T* pa = a + n;
    T* pb = b + n;
    for (int i = 0; i < whole; ++i)
      for (int t = 0; t < Z; ++t) {
        pa[i * Z + t] = p[i * 2 * Z + t];
        pb[i * Z + t] = p[i * 2 * Z + Z + t];
      }
    n += whole * Z;
    r += whole;
  }
  for (; n < c; ++r) {
    const T* p = x + r * row;
    for (int64_t t = 0; t < zrow && n < c; ++t, ++n) {
      a[n] = p[t];
      b[n] = p[zrow + t];
    }
  }
}

// The flat outputs [first, last) of rows of zrow < kShortRow outputs, one
// input: each block's operands are gathered first, so that the arithmetic
// runs over long vectors and z is written in one sweep. Every output is the
// same function of its two operands as in the row walk, so the bits are the
// same.
template <int Z, class T>
INFER_OPS_ACT_INLINE void swiglu_short_rows(const T* x, T* z, int64_t row, int64_t zrow,
                                            bool turn, int64_t first, int64_t last, Narrow mode,
                                            const float* table, bool stream) {
  constexpr int kGather = 4 * kBlock;
  alignas(64) T a[kGather];
  alignas(64) T b[kGather];
  while (first < last) {
    const int c = int(last - first < kGather ? last - first : kGather);
    gather_halves<Z>(x, row, zrow, first, c, a, b);
    silu_mul_run<T>(turn ? a : b, turn ? b : a, z + first, c, mode, table, stream);
    first += c;
  }
}

template <class T>
INFER_OPS_MULTIVERSION void swiglu_rows(const T* x, const T* y, T* z, int64_t row, int64_t zrow,
                                        bool turn, int64_t first, int64_t last, Narrow mode,
                                        const float* table, bool stream = false) {
  if (y != nullptr && row == zrow) {
    // Two inputs of the same shape: the operands of output k are x[k] and
    // y[k], one run whatever the row length.
    silu_mul_run<T>(turn ? x + first : y + first, turn ? y + first : x + first, z + first,
                    last - first, mode, table, stream);
  } else if (y == nullptr && zrow < kShortRow) {
    switch (row == 2 * zrow ? zrow : 0) {
      case 1: swiglu_short_rows<1>(x, z, row, zrow, turn, first, last, mode, table, stream); break;
      case 2: swiglu_short_rows<2>(x, z, row, zrow, turn, first, last, mode, table, stream); break;
      case 4: swiglu_short_rows<4>(x, z, row, zrow, turn, first, last, mode, table, stream); break;
      case 8: swiglu_short_rows<8>(x, z, row, zrow, turn, first, last, mode, table, stream); break;
      default: swiglu_short_rows<0>(x, z, row, zrow, turn, first, last, mode, table, stream);
    }
  } else {
    while (first < last) {
      const int64_t r = first / zrow;
      const int64_t j = first % zrow;
      const int64_t len = last - first < zrow - j ? last - first : zrow - j;
      const T* p = x + r * row + j;
      const T* q = y ? y + r * row + j : p + zrow;
      silu_mul_run<T>(turn ? p : q, turn ? q : p, z + r * zrow + j, len, mode, table, stream);
      first += len;
    }
  }
  if (stream) stream_fence();
}

}  // namespace

}  // namespace ryx3::act
