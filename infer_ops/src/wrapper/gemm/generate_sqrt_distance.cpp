/*
 * Fills x with the negated square root of each element's distance to the end, on the host or
 * through a device kernel; n = 5 gives -2, -1.732, -1.414, -1, 0.
 */
#include <cmath>

#include "framework/framework.h"
#include "infer_ops/gemm.h"
#include "kernels/gemm/generate_sqrt_distance.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/gemm/generate_sqrt_distance";
constexpr int kUnimplementedLine = 41;

// The root is taken in double and narrowed to T only on assignment. With n = 0 nothing is written.
template <typename T>
int cpu_wrapper(T* x, int64_t n) {
  // 0.0 - 0.0 makes the last element +0, not -0.
  for (int64_t i = 0; i < n; ++i) x[i] = T(0.0 - std::sqrt(double(n - 1 - i)));
  return SUCCESS;
}

// The runtime's own status is returned, unreported, as callers of this
// operator expect.
template <typename T>
int ryx3_wrapper(Context* ctx, T* x, int64_t n) {
  int st = ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream);
  // The stub runs only if the launch configuration succeeded; otherwise that status is returned.
  if (st == 0) st = ryx3::__device_stub__infer_generate_sqrt_distance<T>(x, n);
  return st;
}

}  // namespace

template <typename T>
int infer_generate_sqrt_distance(Context* ctx, T* x, int64_t n) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("infer_generate_sqrt_distance", x, n);
  if (int s = call.out<T>("x", x, n, 32)) return s;
  return call.dispatch(
      kUnimplementedLine, [&] { return cpu_wrapper(x, n); },
      [&] { return ryx3_wrapper(ctx, x, n); });
}

// Only float is exported, so another element type needs its own instantiation.
template INFER_OPS_EXPORT int infer_generate_sqrt_distance<float>(Context*, float*, int64_t);

}  // namespace infer_ops
