// The two row sorts behind the sort kernels, declared apart from their
// definitions (sort_core.h): each kernel source only names them, and every
// instance is compiled once, in the sort_rows_*.cpp sources, a few key types
// each, so that no source holds all of them.
#pragma once

#include <cstdint>

#include "framework/float16.h"

namespace ryx3::sort_detail {

// The long-row sorts of both radix families: the store is key_store and
// pos_store at row offsets, or y and index themselves when key_store is null.
template <class K, class V>
void radix_rows(const K* x, K* y, V* index, K* key_store, V* pos_store, int64_t m, int64_t n,
                bool descending);

// The row kernels: this invocation's rows, each sorted in local memory.
template <class T, class TID>
void local_rows(const T* x, T* y, TID* index, int64_t m, int64_t n, bool descending);

}  // namespace ryx3::sort_detail

// The instances, by key type: the row sorts take both position types, the
// radix sorts four.
#define INFER_SORT_LOCAL_ROWS_FOR(X, T) \
  X(T, int)                             \
  X(T, long)
#define INFER_SORT_RADIX_ROWS_FOR(X, K) \
  X(K, int)                             \
  X(K, unsigned int)                    \
  X(K, long)                            \
  X(K, unsigned long)

#define INFER_SORT_LOCAL_ROWS_INSTANCE(T, TID)                                              \
  template void ryx3::sort_detail::local_rows<T, TID>(const T*, T*, TID*, int64_t, int64_t, \
                                                      bool);
#define INFER_SORT_RADIX_ROWS_INSTANCE(K, V)                                                  \
  template void ryx3::sort_detail::radix_rows<K, V>(const K*, K*, V*, K*, V*, int64_t, int64_t, \
                                                    bool);
