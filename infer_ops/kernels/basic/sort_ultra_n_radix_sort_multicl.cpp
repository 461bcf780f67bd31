// Radix sort of at most a few very long rows in one launch: every row is split
// into key ranges sorted by invocations of several clusters. Each range is
// placed straight at its final ranks of y and index, grouped by bucket, and
// finished there through local memory, so the launch needs no scratch of its
// own beyond what the rows' outputs hold: key_tmp, index_tmp and workspace are
// left untouched.
#include "kernels/basic/sort.h"
#include "kernels/basic/sort_instances.h"
#include "kernels/basic/sort_rows.h"

namespace ryx3 {

template <class K, class V, int A, int B, int C>
void infer_radix_sort_multicl_gm_sm<K, V, A, B, C>::run(const K* x, K* y, V* index, K* /*key_tmp*/,
                                                        V* /*index_tmp*/, int32_t m, int32_t n,
                                                        int32_t /*ascending*/,
                                                        int32_t* /*workspace*/) {
  sort_detail::radix_rows<K, V>(x, y, index, nullptr, nullptr, m, n, A == 0);
}

template <class K, class V, int A, int B, int C>
int infer_radix_sort_multicl_gm_sm<K, V, A, B, C>::__device_stub__eval(const K* x, K* y, V* index,
                                                                       K* key_tmp, V* index_tmp,
                                                                       int m, int n, int ascending,
                                                                       int* workspace) {
  return infer_ops::fw::kernel_stub<infer_radix_sort_multicl_gm_sm>(x, y, index, key_tmp, index_tmp,
                                                                    m, n, ascending, workspace);
}

// The argument block: x 0, y 8, index 16, key_tmp 24, index_tmp 32, m 40,
// n 44, ascending 48, workspace 56 (52-55 unset); 64 bytes.
using multicl_params = ryx::kernel::params_of<infer_radix_sort_multicl_gm_sm<float, int, 1, 0, 4>>;
static_assert(ryx::kernel::layout<multicl_params>::offsets ==
              std::array<size_t, 9>{0, 8, 16, 24, 32, 40, 44, 48, 56});
static_assert(ryx::kernel::layout<multicl_params>::size == 64);

}  // namespace ryx3

#define INFER_RADIX_SORT_MULTICL(K, V, A)                                   \
  RYX_KERNEL(0, ryx3::infer_radix_sort_multicl_gm_sm<K, V, A, 0, 4>)        \
  template INFER_OPS_EXPORT int                                             \
  ryx3::infer_radix_sort_multicl_gm_sm<K, V, A, 0, 4>::__device_stub__eval( \
      const K*, K*, V*, K*, V*, int, int, int, int*);
INFER_SORT_RADIX_KERNELS(INFER_RADIX_SORT_MULTICL)
