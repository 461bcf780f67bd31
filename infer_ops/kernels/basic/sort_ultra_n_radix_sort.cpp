// Radix sort of rows of any length and number in one launch. Many rows are
// dealt out over the invocations, one row each; fewer rows than invocations
// are split into key ranges so that every row keeps several of them busy.
// key_tmp and index_tmp receive each range's items grouped by bucket before
// they are finished in local memory.
#include "kernels/basic/sort.h"

#include "kernels/basic/sort_instances.h"
#include "kernels/basic/sort_rows.h"

namespace ryx3 {

template <class K, class V, int A, int B>
void infer_radix_sort_gm<K, V, A, B>::run(const K* x, K* y, V* index, K* key_tmp, V* index_tmp,
                                          int64_t m, int64_t n, int /*ascending*/) {
  sort_detail::radix_rows(x, y, index, key_tmp, index_tmp, m, n, A == 0);
}

template <class K, class V, int A, int B>
int infer_radix_sort_gm<K, V, A, B>::__device_stub__eval(const K* x, K* y, V* index, K* key_tmp,
                                                         V* index_tmp, long m, long n,
                                                         int ascending) {
  return infer_ops::fw::kernel_stub<infer_radix_sort_gm>(x, y, index, key_tmp, index_tmp, m, n,
                                                         ascending);
}
template <class K, class V, int A, int B>
int infer_radix_sort_gm<K, V, A, B>::__device_stub__eval(const K* x, K* y, V* index, K* key_tmp,
                                                         V* index_tmp, long long m, long long n,
                                                         int ascending) {
  return infer_ops::fw::kernel_stub<infer_radix_sort_gm>(x, y, index, key_tmp, index_tmp, long(m),
                                                         long(n), ascending);
}

// The argument block: x 0, y 8, index 16, key_tmp 24, index_tmp 32, m 40,
// n 48, ascending 56; 60 bytes.
using gm_params = ryx::kernel::params_of<infer_radix_sort_gm<float, int, 1, 0>>;
static_assert(ryx::kernel::layout<gm_params>::offsets ==
              std::array<size_t, 8>{0, 8, 16, 24, 32, 40, 48, 56});
static_assert(ryx::kernel::layout<gm_params>::size == 60);

}  // namespace ryx3

#define INFER_RADIX_SORT_GM(K, V, A)                                                        \
  RYX_KERNEL(0, ryx3::infer_radix_sort_gm<K, V, A, 0>)                                      \
  template INFER_OPS_EXPORT int ryx3::infer_radix_sort_gm<K, V, A, 0>::__device_stub__eval( \
      const K*, K*, V*, K*, V*, long, long, int);                                           \
  template INFER_OPS_EXPORT int ryx3::infer_radix_sort_gm<K, V, A, 0>::__device_stub__eval( \
      const K*, K*, V*, K*, V*, long long, long long, int);
INFER_SORT_RADIX_KERNELS(INFER_RADIX_SORT_GM)
