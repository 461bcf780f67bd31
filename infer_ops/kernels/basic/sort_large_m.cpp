// Sort kernel for short rows: many rows per launch, each sorted in local memory.
#include "kernels/basic/sort.h"
#include "kernels/basic/sort_instances.h"
#include "kernels/basic/sort_rows.h"

namespace ryx3 {

// Only hands this launch's arguments on: local_rows is declared in sort_rows.h and compiled
// elsewhere, so a new (T, TID) pair needs an instance there too or it won't link.
template <class T, class TID>
void infer_sort_large_m<T, TID>::run(const T* x, T* y, TID* index, int64_t m, int64_t n,
                                     bool descending) {
  sort_detail::local_rows(x, y, index, m, n, descending);
}

template <class T, class TID>
int __device_stub__infer_sort_large_m(const T* x, T* y, TID* index, long m, long n,
                                      bool descending) {
  return infer_ops::fw::kernel_stub<infer_sort_large_m<T, TID>>(x, y, index, m, n, descending);
}
// Either type may be long long here. canonical_t maps each to long, so <float, long long> launches
// infer_sort_large_m<float, long> and no second kernel is registered.
template <class T, class TID>
int __device_stub__infer_sort_large_m(const T* x, T* y, TID* index, long long m, long long n,
                                      bool descending) {
  using K = sort_detail::canonical_t<T>;
  using P = sort_detail::canonical_t<TID>;
  // The pointer casts rely on long and long long having the same size and representation; the data
  // itself is not converted.
  return infer_ops::fw::kernel_stub<infer_sort_large_m<K, P>>(
      reinterpret_cast<const K*>(x), reinterpret_cast<K*>(y), reinterpret_cast<P*>(index), long(m),
      long(n), descending);
}

// The argument block: x 0, y 8, index 16, m 24, n 32, descending 40; 41 bytes.
using large_m_params = ryx::kernel::params_of<infer_sort_large_m<float, int>>;
static_assert(ryx::kernel::layout<large_m_params>::offsets ==
              std::array<size_t, 6>{0, 8, 16, 24, 32, 40});
// The size ends right after the one-byte bool at offset 40, without the tail padding that would
// round a C++ struct up to 48.
static_assert(ryx::kernel::layout<large_m_params>::size == 41);

}  // namespace ryx3

// One kernel and two stubs per pair. For (float, int) ll_t changes nothing, and the stubs differ
// just in the type of m and n.
#define INFER_SORT_LARGE_M(T, TID)                                               \
  RYX_KERNEL(0, ryx3::infer_sort_large_m<T, TID>)                                \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_sort_large_m<T, TID>( \
      const T*, T*, TID*, long, long, bool);                                     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_sort_large_m<         \
      ryx3::sort_detail::ll_t<T>, ryx3::sort_detail::ll_t<TID>>(                 \
      const ryx3::sort_detail::ll_t<T>*, ryx3::sort_detail::ll_t<T>*,            \
      ryx3::sort_detail::ll_t<TID>*, long long, long long, bool);
INFER_SORT_ROW_KERNELS(INFER_SORT_LARGE_M)
