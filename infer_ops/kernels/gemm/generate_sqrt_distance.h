// Device kernel of infer_generate_sqrt_distance and its launch stubs.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// x[i] := 0.0 - sqrt(double(n - 1 - i)), stored as T.
template <class T>
struct infer_generate_sqrt_distance {
  static void run(T* x, int64_t n);
};

template <class T>
int __device_stub__infer_generate_sqrt_distance(T* x, long n);
template <class T>
int __device_stub__infer_generate_sqrt_distance(T* x, long long n);

}  // namespace ryx3
