// Device kernel of eval_simd and its launch stubs.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Reads the m * n elements of x, each invocation its own share, and repeats
// one operation over them loop_time times: op 0 sums, op 1 accumulates
// squares, op 2 takes the absolute maximum (the operator refuses other
// values; the kernel only loads for them). The result is discarded.
template <class T>
struct infer_ops_eval_simd_infer {
  static void run(const T* x, int64_t m, int64_t n, int64_t op, int64_t loop_time);
};

template <class T>
int __device_stub__infer_ops_eval_simd_infer(const T* x, long m, long n, long op, long loop_time);
template <class T>
int __device_stub__infer_ops_eval_simd_infer(const T* x, long long m, long long n, long long op,
                                             long long loop_time);

}  // namespace ryx3
