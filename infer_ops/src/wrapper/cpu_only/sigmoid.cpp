// Logistic sigmoid, converting in and out through the type conversion operator.
#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/sigmoid";

}  // namespace

template <typename T>
int sigmoid(Context* ctx, const T* x, T* y, int64_t len) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (!on_cpu(ctx, kFile, 26)) return NOT_IMPLEMENT;
  // The conversions carry the context's numerics (bfloat16 rounds half up and
  // int8 saturates when the CPU run reproduces RYX3). An empty range is
  // refused by the inward conversion and reported as its failure.
  std::vector<float> xf(static_cast<size_t>(len)), yf(static_cast<size_t>(len));
  if (int s = cast<T, float>(ctx, x, xf.data(), len)) {
    _log_kernel_fail(ctx, kFile, 12, s);
    return RUNTIME_ERROR;
  }
  for (size_t i = 0; i < xf.size(); ++i) yf[i] = float(1.0 / (std::exp(-double(xf[i])) + 1.0));
  if (int s = cast<float, T>(ctx, yf.data(), y, len)) {
    _log_kernel_fail(ctx, kFile, 17, s);
    return RUNTIME_ERROR;
  }
  return SUCCESS;
}

template int sigmoid<float>(Context*, const float*, float*, int64_t);
template int sigmoid<float16>(Context*, const float16*, float16*, int64_t);
template int sigmoid<bfloat16>(Context*, const bfloat16*, bfloat16*, int64_t);
template int sigmoid<signed char>(Context*, const signed char*, signed char*, int64_t);

}  // namespace infer_ops::cpu_ops
