// The instance lists of the sort kernels and the spellings of their stubs.
#pragma once

#include <type_traits>

namespace ryx3::sort_detail {

// A stub's `long long` spelling reaches the kernel of the `long` type.
template <class T>
using canonical_t = std::conditional_t<std::is_same_v<T, long long>, long, T>;
template <class T>
using ll_t = std::conditional_t<std::is_same_v<T, long>, long long, T>;

}  // namespace ryx3::sort_detail

// The row kernels: every key type of the operator with both position types.
#define INFER_SORT_ROW_KERNELS(X) \
  X(float, int)                   \
  X(float, long)                  \
  X(float16, int)                 \
  X(float16, long)                \
  X(bfloat16, int)                \
  X(bfloat16, long)               \
  X(int, int)                     \
  X(int, long)                    \
  X(long, int)                    \
  X(long, long)

// The radix kernels: four key types, four position types, both orders.
#define INFER_SORT_RADIX_KEYS_FOR(X, K) \
  X(K, int, 1)                          \
  X(K, int, 0)                          \
  X(K, unsigned int, 1)                 \
  X(K, unsigned int, 0)                 \
  X(K, long, 1)                         \
  X(K, long, 0)                         \
  X(K, unsigned long, 1)                \
  X(K, unsigned long, 0)
#define INFER_SORT_RADIX_KERNELS(X)   \
  INFER_SORT_RADIX_KEYS_FOR(X, float) \
  INFER_SORT_RADIX_KEYS_FOR(X, int)   \
  INFER_SORT_RADIX_KEYS_FOR(X, long)  \
  INFER_SORT_RADIX_KEYS_FOR(X, unsigned int)
