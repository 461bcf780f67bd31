// Tensor-engine SwiGLU kernels of the expert forms, and their launch stubs.
// Both read rows of n values and write rows of n/2: z[r][j] =
// silu(x[r][j]) * x[r][n/2 + j]. They receive the activation provider's
// sigmoid table and two further pointers, none of which they need: the
// sigmoid is evaluated as the host reference evaluates it.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// The first sorted_token_num_lod[expert_num] rows (all m rows without the
// offset array). A row count outside [0, m] is a device fault; only rows
// inside x and z are processed.
template <class T>
struct infer_swiglu_qtu {
  static void run(const T* x, T* z, int64_t m, int64_t n, const float* sigmoid_table,
                  int sigmoid_table_len, const int* sorted_token_num_lod, int64_t expert_num,
                  const float* unused_in, float* unused_out);
};

// The first recv_counts[e] rows of every block e of rows_per_expert rows. A
// count outside [0, rows_per_expert] is a device fault; only rows of the
// block are processed.
template <class T>
struct infer_swiglu_unt2_qtu {
  static void run(const T* x, T* z, int64_t m, int64_t n, const float* sigmoid_table,
                  int sigmoid_table_len, int64_t rows_per_expert, int64_t expert_num,
                  int* recv_counts, const float* unused_in, float* unused_out);
};

template <class T>
int __device_stub__infer_swiglu_qtu(const T* x, T* z, long m, long n, const float* sigmoid_table,
                                    int sigmoid_table_len, const int* sorted_token_num_lod,
                                    long expert_num, const float* unused_in, float* unused_out);
template <class T>
int __device_stub__infer_swiglu_qtu(const T* x, T* z, long long m, long long n,
                                    const float* sigmoid_table, int sigmoid_table_len,
                                    const int* sorted_token_num_lod, long long expert_num,
                                    const float* unused_in, float* unused_out);
template <class T>
int __device_stub__infer_swiglu_unt2_qtu(const T* x, T* z, long m, long n,
                                         const float* sigmoid_table, int sigmoid_table_len,
                                         long rows_per_expert, long expert_num, int* recv_counts,
                                         const float* unused_in, float* unused_out);
template <class T>
int __device_stub__infer_swiglu_unt2_qtu(const T* x, T* z, long long m, long long n,
                                         const float* sigmoid_table, int sigmoid_table_len,
                                         long long rows_per_expert, long long expert_num,
                                         int* recv_counts, const float* unused_in,
                                         float* unused_out);

}  // namespace ryx3
