// Softmax of each row of a row-major matrix.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/softmax2d";

}  // namespace

template <typename T>
int softmax2d(Context* ctx, const T* x, T* y, int64_t rows, int64_t cols) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (!on_cpu(ctx, kFile, 55)) return NOT_IMPLEMENT;
  if (rows == 0) return SUCCESS;
  int64_t n = 0;
  if (rows < 0 || cols < 0 || __builtin_mul_overflow(rows, cols, &n))
    throw std::length_error("softmax2d: rows * cols is not a buffer size");

  // All of x is read before y is written, so y may be x.
  std::vector<float> xc(static_cast<size_t>(n)), e(static_cast<size_t>(n));
  std::vector<float> m(static_cast<size_t>(rows)), s(static_cast<size_t>(rows));
  for (int64_t k = 0; k < n; ++k) xc[size_t(k)] = widen(x[k]);

  // The row maximum is the largest non-NaN entry (-infinity when there is
  // none), so a row of very negative values, such as a masked one, still sums
  // to 1 instead of underflowing to 0/0.
  for (int64_t r = 0; r < rows; ++r) {
    float mr = -std::numeric_limits<float>::infinity();
    for (int64_t c = 0; c < cols; ++c) {
      const float v = xc[size_t(r * cols + c)];
      if (v > mr) mr = v;
    }
    m[size_t(r)] = mr;
  }
  for (int64_t k = 0; k < n; ++k) {
    const float d = xc[size_t(k)] - m[size_t(k / cols)];
    e[size_t(k)] = float(std::exp(double(d)));
  }
  for (int64_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (int64_t c = 0; c < cols; ++c) sum += e[size_t(r * cols + c)];
    s[size_t(r)] = sum;
  }
  for (int64_t k = 0; k < n; ++k) y[k] = narrow<T>(e[size_t(k)] / s[size_t(k / cols)]);
  return SUCCESS;
}

template int softmax2d<float>(Context*, const float*, float*, int64_t, int64_t);
template int softmax2d<float16>(Context*, const float16*, float16*, int64_t, int64_t);
template int softmax2d<bfloat16>(Context*, const bfloat16*, bfloat16*, int64_t, int64_t);

}  // namespace infer_ops::cpu_ops
