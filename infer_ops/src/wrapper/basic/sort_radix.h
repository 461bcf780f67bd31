// The radix sort invocation of the sort operator: it picks the radix kernel
// family for the rows, takes the kernel's scratch from its own guard and
// starts the kernel on the context's stream. Private to the operator; kept in
// a header so that its tests can reach it.
#pragma once

#include <cstdint>

#include "framework/framework.h"
#include "kernels/basic/sort.h"

namespace infer_ops {

namespace sort_radix {

inline constexpr const char* kFile = "infer_ops/src/wrapper/basic/sort";

// Report lines of the invocation's scratch that no allocator could supply.
inline constexpr int kWorkspaceLine = 121;
inline constexpr int kKeyTmpLine = 123;
inline constexpr int kIndexTmpLine = 125;

// The multi-cluster kernel takes at most four rows of 393216 to 2^31 - 2 keys
// (its sizes are 32-bit); 64-bit keys with 64-bit positions never go there.
inline bool uses_multicl(int64_t m, int64_t n, bool keys_and_positions_64bit) {
  return !keys_and_positions_64bit && m <= 4 && n >= 0x60000 && n <= 2147483646;
}

// int32 elements of the multi-cluster workspace: 4 * sizeof(V) per cluster and 32.
inline size_t multicl_workspace(int ncluster, size_t position_bytes) {
  return size_t(ncluster > 0 ? ncluster : 0) * 4 * position_bytes + 32;
}

}  // namespace sort_radix

// The generic form: no radix sort for this instance.
template <class K, class V, int Impl>
struct radix_sort_kernel_invoke {
  static int eval(Context* ctx, const K* /*x*/, K* /*y*/, V* /*index*/, int64_t /*m*/,
                  int64_t /*n*/, int /*ascending*/) {
    quarn::ryx::api::_log_unimplement(ctx, sort_radix::kFile, 107);
    return quarn::ryx::api::NOT_IMPLEMENT;
  }
};

// Sorts m rows of n keys of x into y with their positions in index, ascending
// when `ascending` is non-zero. Returns 0 once the kernel is enqueued, the
// runtime's status when the configuration or the start fails, and
// NO_ENOUGH_WORKSPACE (reported here) when a scratch buffer cannot be had:
// a null buffer never reaches a kernel.
template <class K, class V>
struct radix_sort_kernel_invoke<K, V, 1> {
  static int eval(Context* ctx, const K* x, K* y, V* index, int64_t m, int64_t n, int ascending) {
    using namespace sort_radix;
    quarn::ryx::api::ctx_guard guard(ctx);
    if (uses_multicl(m, n, sizeof(K) == 8 && sizeof(V) == 8)) {
      // The small workspace first, so that it is the buffer sure to land in L3.
      int* workspace = guard.alloc_l3_or_gm<int>(multicl_workspace(ctx->_ncluster, sizeof(V)));
      if (workspace == nullptr) return fw::null_scratch(ctx, kFile, kWorkspaceLine, workspace);
      K* key_tmp = guard.alloc_l3_or_gm<K>(2 * size_t(n));
      if (key_tmp == nullptr) return fw::null_scratch(ctx, kFile, kKeyTmpLine, key_tmp);
      V* index_tmp = guard.alloc_l3_or_gm<V>(2 * size_t(n));
      if (index_tmp == nullptr) return fw::null_scratch(ctx, kFile, kIndexTmpLine, index_tmp);
      if (int s = ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream)) return s;
      const int mi = int(m), ni = int(n);
      if (ascending != 0)
        return ryx3::infer_radix_sort_multicl_gm_sm<K, V, 1, 0, 4>::__device_stub__eval(
            x, y, index, key_tmp, index_tmp, mi, ni, ascending, workspace);
      return ryx3::infer_radix_sort_multicl_gm_sm<K, V, 0, 0, 4>::__device_stub__eval(
          x, y, index, key_tmp, index_tmp, mi, ni, 0, workspace);
    }
    size_t p = 0;
    const bool fits = m > 0 && n > 0 && !__builtin_mul_overflow(size_t(m), size_t(n), &p);
    K* key_tmp = fits ? guard.alloc_l3_or_gm<K>(p) : nullptr;
    if (key_tmp == nullptr) return fw::null_scratch(ctx, kFile, kKeyTmpLine, key_tmp);
    V* index_tmp = guard.alloc_l3_or_gm<V>(p);
    if (index_tmp == nullptr) return fw::null_scratch(ctx, kFile, kIndexTmpLine, index_tmp);
    if (int s = ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream)) return s;
    if (ascending != 0)
      return ryx3::infer_radix_sort_gm<K, V, 1, 0>::__device_stub__eval(
          x, y, index, key_tmp, index_tmp, long(m), long(n), ascending);
    return ryx3::infer_radix_sort_gm<K, V, 0, 0>::__device_stub__eval(
        x, y, index, key_tmp, index_tmp, long(m), long(n), 0);
  }
};

}  // namespace infer_ops
