// Device kernels of the row sort and their launch stubs.
//
// Every kernel sorts each row of x (m rows of n keys, row-major) into y and
// writes each key's position inside its row into index, so that
// y[r*n + j] == x[r*n + index[r*n + j]] bit for bit. The key order is the one
// of the host reference path: signed integers by value; floating keys in the
// classes -NaN, -inf, finite, +inf, +NaN (ascending; descending reverses the
// classes), -0 equal to +0, every bfloat16 NaN counted as +NaN.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Rows shorter than the operator's first bound (769 keys, 385 when T or TID
// is 8 bytes wide). Rows are dealt out over all invocations.
template <class T, class TID>
struct infer_sort_large_m {
  static void run(const T* x, T* y, TID* index, int64_t m, int64_t n, bool descending);
};

// Rows from that bound up to 8192 keys, one row at a time per invocation.
template <class T, class TID>
struct infer_sort_large_n {
  static void run(const T* x, T* y, TID* index, int64_t m, int64_t n, bool descending);
};

// Rows of any length, any number of rows, in one launch. A is the order
// (1 ascending, 0 descending); the flag argument is not consulted.
// key_tmp and index_tmp hold m * n elements each.
template <class K, class V, int A, int B>
struct infer_radix_sort_gm {
  static void run(const K* x, K* y, V* index, K* key_tmp, V* index_tmp, int64_t m, int64_t n,
                  int ascending);
  static int __device_stub__eval(const K* x, K* y, V* index, K* key_tmp, V* index_tmp, long m,
                                 long n, int ascending);
  static int __device_stub__eval(const K* x, K* y, V* index, K* key_tmp, V* index_tmp, long long m,
                                 long long n, int ascending);
};

// At most a few very long rows, each split over invocations of several
// clusters. key_tmp and index_tmp hold 2 * n elements, workspace
// cluster_num * 4 * sizeof(V) + 32 int32.
template <class K, class V, int A, int B, int C>
struct infer_radix_sort_multicl_gm_sm {
  static void run(const K* x, K* y, V* index, K* key_tmp, V* index_tmp, int32_t m, int32_t n,
                  int32_t ascending, int32_t* workspace);
  static int __device_stub__eval(const K* x, K* y, V* index, K* key_tmp, V* index_tmp, int m, int n,
                                 int ascending, int* workspace);
};

// Launch stubs of the row kernels, each exported twice: with `long`, and with
// every `long` of the signature (an int64 element type included) spelled
// `long long`.
template <class T, class TID>
int __device_stub__infer_sort_large_m(const T* x, T* y, TID* index, long m, long n,
                                      bool descending);
template <class T, class TID>
int __device_stub__infer_sort_large_m(const T* x, T* y, TID* index, long long m, long long n,
                                      bool descending);
template <class T, class TID>
int __device_stub__infer_sort_large_n(const T* x, T* y, TID* index, long m, long n,
                                      bool descending);
template <class T, class TID>
int __device_stub__infer_sort_large_n(const T* x, T* y, TID* index, long long m, long long n,
                                      bool descending);

// The two steps around the float radix sort of long rows of 2-byte float
// keys; used by the operator only, not exported.
//
// keys[i] := x[i] as a float, exactly, with a bfloat16 NaN of either sign
// made the positive quiet NaN, so the float order is the comparison's.
template <class T>
struct infer_sort_widen_key {
  static void run(const T* x, float* keys, int64_t len);
};
// y[r*n + j] := x[r*n + index[r*n + j]]: the sorted keys with the bits of x.
// A position outside [0, n) is skipped and reported as a device fault.
template <class T, class TID>
struct infer_sort_gather_key {
  static void run(const T* x, T* y, const TID* index, int64_t m, int64_t n);
};
template <class T>
int __device_stub__infer_sort_widen_key(const T* x, float* keys, long len);
template <class T, class TID>
int __device_stub__infer_sort_gather_key(const T* x, T* y, const TID* index, long m, long n);

}  // namespace ryx3
