// Device kernel of swiglu, and its launch stubs.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// For every r < rows and j < zrow: the first operand is x[r * row + j], the
// second y[r * row + j] (y given, then row == zrow) or x[r * row + zrow + j];
// z[r * zrow + j] = silu(a) * b with (a, b) = turn ? (first, second) : (second, first).
template <class T>
struct infer_swiglu {
  static void run(const T* x, const T* y, T* z, int64_t row, int64_t rows, int64_t zrow, bool turn);
};

template <class T>
int __device_stub__infer_swiglu(const T* x, const T* y, T* z, long row, long rows, long zrow,
                                bool turn);
template <class T>
int __device_stub__infer_swiglu(const T* x, const T* y, T* z, long long row, long long rows,
                                long long zrow, bool turn);

}  // namespace ryx3
