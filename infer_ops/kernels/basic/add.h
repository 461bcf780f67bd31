// Device kernel of the element-wise add, and its launch stubs.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// z = x + y over m rows of n elements, spread over the tensor engines.
template <class T>
struct infer_add_qtu {
  static void run(const T* x, const T* y, T* z, int64_t m, int64_t n);
};

template <class T>
int __device_stub__infer_add_qtu(const T* x, const T* y, T* z, long m, long n);
template <class T>
int __device_stub__infer_add_qtu(const T* x, const T* y, T* z, long long m, long long n);

}  // namespace ryx3
