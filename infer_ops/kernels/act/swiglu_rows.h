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

// Internal to each kernel source, so that every one carries its own clones.
namespace {

template <class T>
INFER_OPS_MULTIVERSION void swiglu_rows(const T* x, const T* y, T* z, int64_t row, int64_t zrow,
                                        bool turn, int64_t first, int64_t last, Narrow mode,
                                        const float* table, bool stream = false) {
  while (first < last) {
    const int64_t r = first / zrow;
    const int64_t j = first % zrow;
    const int64_t len = last - first < zrow - j ? last - first : zrow - j;
    const T* p = x + r * row + j;
    const T* q = y ? y + r * row + j : p + zrow;
    silu_mul_run<T>(turn ? p : q, turn ? q : p, z + r * zrow + j, len, mode, table, stream);
    first += len;
  }
  if (stream) stream_fence();
}

}  // namespace

}  // namespace ryx3::act
