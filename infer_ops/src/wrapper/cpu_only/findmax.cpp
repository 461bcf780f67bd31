// Largest absolute value of a vector.
#include <cmath>
#include <cstdint>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

// Makes one pass over the vector, widening each element to float so that the maximum is kept and
// returned as a float whatever T is.
constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/findmax";

}  // namespace

template <typename T>
int findmax(Context* ctx, const T* x, float* out, int64_t len) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (!on_cpu(ctx, kFile, 20)) return NOT_IMPLEMENT;
  // Starting from 0 means a negative len or an input of nothing but NaN also yields 0; the values
  // -3, 2, NaN yield 3.
  float a = 0.0f;
  for (int64_t i = 0; i < len; ++i) {
    const float w = std::fabs(widen(x[i]));
    if (w > a) a = w;  // a NaN never compares greater
  }
  *out = a;
  return SUCCESS;
}

template int findmax<float>(Context*, const float*, float*, int64_t);
template int findmax<float16>(Context*, const float16*, float*, int64_t);
template int findmax<bfloat16>(Context*, const bfloat16*, float*, int64_t);

}  // namespace infer_ops::cpu_ops
