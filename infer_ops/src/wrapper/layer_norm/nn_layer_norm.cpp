/*
 * Normalises rows as a plain layer norm does and can also hand back each row's mean together with
 * its variance or reciprocal deviation. The entry validates everything first, including that the
 * two statistics outputs come as a pair, and then lets dispatch choose between a host loop over
 * the ln_rules.h functions and one device kernel that serves every row length. Gain, offset and
 * statistics are all optional, and null pointers carry that choice down to both paths.
 */
#include <climits>
#include <cstdint>

#include "framework/framework.h"
#include "infer_ops/layer_norm.h"
#include "kernels/layer_norm/layer_norm.h"
#include "src/wrapper/layer_norm/ln_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/nn_layer_norm";

// Row by row on the caller's thread; y may be x. The statistics of a row
// are stored after its outputs.
template <typename T, typename TW>
int cpu_wrapper(const T* x, T* y, int64_t m, int64_t n, float eps, const TW* scale,
                const TW* bias, float* mean, float* var, bool store_rstd) {
  for (int64_t i = 0; i < m; ++i) {
    const T* xi = x + i * n;
    T* yi = y + i * n;
    const ln::RowStat st = ln::row_stat(xi, n, eps);
    for (int64_t j = 0; j < n; ++j) {
      // The gain is used as stored, and null stands for 1, as a null bias stands for 0. Both
      // vectors have n entries and are shared by all rows.
      const float g = scale != nullptr ? ln::widen(scale[j]) : 1.0f;
      const float b = bias != nullptr ? ln::widen(bias[j]) : 0.0f;
      yi[j] = ln::narrow<T>(ln::norm_value(ln::widen(xi[j]), st, g, b));
    }
    if (mean != nullptr) mean[i] = st.mean;
    // The variance is stored without eps, whereas rstd includes it. With eps 0, a variance of 4 is
    // stored as 4, or as 0.5 when store_rstd is set.
    if (var != nullptr) var[i] = store_rstd ? st.rstd : st.var;
  }
  return SUCCESS;
}

template <typename T, typename TW>
int ryx3_wrapper(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                 const TW* scale, const TW* bias, float* mean, float* var, bool store_rstd) {
  ctx_guard guard(ctx);
  return fw::launch(ctx, kFile, 88, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_ops_layer_norm_infer<T, TW>(eps, m, n, x, y, scale, bias,
                                                                  mean, var, store_rstd);
  });
}

}  // namespace

template <typename T, typename TW>
int nn_layer_norm(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                  const TW* scale, const TW* bias, float* mean, float* var, bool store_rstd) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("nn_layer_norm", x, y, m, n, eps, scale, bias, mean, var, store_rstd,
                    fw::l3_size);
  // RYX1 and RYX2 index rows and elements with 32 bits.
  const DeviceType type = ctx->_dev.type_;
  const bool narrow_index = type == RYX1 || type == RYX2;
  int64_t mn = 0;
  // Evaluation stops at the first true test, so mn is read only after the multiplication
  // succeeded. It is the element count for the region checks of x and y below.
  if (m <= 0 || n <= 0 || __builtin_mul_overflow(m, n, &mn) ||
      (narrow_index && (m > INT32_MAX || mn > INT32_MAX)))
    return call.invalid_shape(114, {m, n});
  if (int s = call.in<T>("x", x, mn, 115)) return s;
  if (int s = call.out<T>("y", y, mn, 115)) return s;
  // Zero is allowed here, at the price that a row of variance 0 gets an infinite rstd. The negated
  // form also refuses NaN.
  if (!(eps >= 0.0f)) return call.fail(116, fw::fixed_text(eps), ">=", "0");
  // Both or neither: the block below tests `mean` alone and relies on this to know that `var` is
  // present too.
  if ((mean == nullptr) != (var == nullptr)) return call.fail(120, "0", "==", "1");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 121)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 122)) return s;
  // The statistics hold one float per row, so their regions are m long, not n as for scale and
  // bias.
  if (mean != nullptr) {
    if (int s = call.out<float>("mean", mean, m, 124)) return s;
    if (int s = call.out<float>("var", var, m, 124)) return s;
  }
  return call.dispatch(
      132, [&] { return cpu_wrapper(x, y, m, n, eps, scale, bias, mean, var, store_rstd); },
      [&] { return ryx3_wrapper(ctx, x, y, m, n, eps, scale, bias, mean, var, store_rstd); });
}

#define INFER_OPS_NN_LAYER_NORM(T, TW)                                                     \
  template INFER_OPS_EXPORT int nn_layer_norm<T, TW>(Context*, const T*, T*, int64_t,     \
                                                     int64_t, float, const TW*, const TW*, \
                                                     float*, float*, bool);
INFER_OPS_NN_LAYER_NORM(float, float)
INFER_OPS_NN_LAYER_NORM(float16, float)
INFER_OPS_NN_LAYER_NORM(float16, float16)

}  // namespace infer_ops
