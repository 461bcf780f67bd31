/*
 * Checks the arguments of a device-only evaluation over an m by n input, then launches its kernel.
 * The public entry rejects bad sizes, operations and repeat counts first and the device type last,
 * so the launch wrapper can use ctx and the arguments without testing them again.
 */
#include "framework/framework.h"
#include "infer_ops/evaluation.h"
#include "kernels/evaluation/eval_simd.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/evaluation/eval_simd";

template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, int64_t m, int64_t n, int64_t op, int64_t loop_time) {
  ctx_guard guard(ctx);
  return fw::launch(ctx, kFile, 19, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_ops_eval_simd_infer<T>(x, m, n, op, loop_time);
  });
}

}  // namespace

template <typename T>
int eval_simd(Context* ctx, const T* x, int64_t m, int64_t n, int64_t op, int64_t loop_time) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("eval_simd", x);
  int64_t count;
  // The product is checked for overflow before count is used to validate x.
  if (__builtin_mul_overflow(m, n, &count)) return call.invalid_shape(29, {m, n});
  if (int s = call.in<T>("x", x, count, 29)) return s;
  // The kernel knows operations 0 to 2; a negative repeat count is no count.
  if (op < 0 || op > 2) return call.fail(30, fw::text(op), op < 0 ? ">=" : "<=", op < 0 ? "0" : "2");
  // Zero repeats are accepted and still reach the launch.
  if (loop_time < 0) return call.fail(30, fw::text(loop_time), ">=", "0");
  // There is no host path: the operation only means something on the device.
  if (ctx->_dev.type_ != RYX3) return call.unimplemented(33);
  // With op = 3 on a CPU context, the range check above returns first, not the unimplemented
  // status.
  return ryx3_wrapper(ctx, x, m, n, op, loop_time);
}

#define INFER_OPS_EVAL_SIMD(T) \
  template INFER_OPS_EXPORT int eval_simd<T>(Context*, const T*, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_EVAL_SIMD(float)
INFER_OPS_EVAL_SIMD(float16)

}  // namespace infer_ops
