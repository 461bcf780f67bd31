// SiLU: x * sigmoid(x).
#include <cmath>
#include <cstdint>
#include <vector>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/silu";

}  // namespace

template <typename T>
int silu(Context* ctx, const T* x, T* y, int64_t len, const float* /*aux_in*/,
         float* /*aux_out*/) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (!on_cpu(ctx, kFile, 31)) return NOT_IMPLEMENT;
  // Tested after the context checks, so an empty call on a context that on_cpu rejects still
  // returns NOT_IMPLEMENT.
  if (len == 0) return SUCCESS;
  // All of x is read before y is written, so y may be x.
  std::vector<float> xf(static_cast<size_t>(len)), yf(static_cast<size_t>(len));
  for (size_t i = 0; i < xf.size(); ++i) xf[i] = widen(x[i]);
  for (size_t i = 0; i < xf.size(); ++i) {
    const double v = xf[i];
    // x * sigmoid(x) rewritten as x / (1 + exp(-x)). Double keeps the exponential finite where
    // float would overflow: at v = -100, exp(100) is about 2.7e43, past float's range, yet the
    // quotient of about -3.7e-42 still fits a float.
    yf[i] = float(v / (std::exp(-v) + 1.0));
  }
  for (size_t i = 0; i < yf.size(); ++i) y[i] = narrow<T>(yf[i]);
  return SUCCESS;
}

// The template body is visible only here, so callers elsewhere can link just these instances.
template int silu<float>(Context*, const float*, float*, int64_t, const float*, float*);
template int silu<float16>(Context*, const float16*, float16*, int64_t, const float*, float*);
template int silu<bfloat16>(Context*, const bfloat16*, bfloat16*, int64_t, const float*, float*);

}  // namespace infer_ops::cpu_ops
