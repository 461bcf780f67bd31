/*
 * Normalises m rows of n values by each row's own mean and deviation, then applies an optional
 * gain and offset per column. The exported entry settles context, shape, input and output regions
 * and eps in that order, and only then offers dispatch two alternatives: a host loop built on the
 * row rules of ln_rules.h, or a device launch that picks a kernel by element types, flags and row
 * length. The `interweaved` flag reaches the device path alone.
 */
#include <climits>
#include <cstdint>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/layer_norm.h"
#include "kernels/layer_norm/layer_norm.h"
#include "src/wrapper/layer_norm/ln_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/layer_norm";

// Rows longer than this always take the general kernel.
constexpr int64_t kOptColumns = 24576;

// Row by row on the caller's thread; a row's statistics are complete before
// its first output is written and each element is read before its output,
// so y may be x.
template <typename T, typename TW>
int cpu_wrapper(const T* x, T* y, int64_t m, int64_t n, float eps, const TW* scale,
                const TW* bias, bool ada) {
  for (int64_t i = 0; i < m; ++i) {
    const T* xi = x + i * n;
    T* yi = y + i * n;
    const ln::RowStat st = ln::row_stat(xi, n, eps);
    for (int64_t j = 0; j < n; ++j) {
      float g = scale != nullptr ? ln::widen(scale[j]) : 1.0f;
      // With `ada` the stored gain is relative to one: 0.25 multiplies by 1.25, and 0 leaves the
      // normalised value unchanged. A null scale keeps the gain at 1, not 2.
      if (ada && scale != nullptr) g = g + 1.0f;
      const float b = bias != nullptr ? ln::widen(bias[j]) : 0.0f;
      yi[j] = ln::narrow<T>(ln::norm_value(ln::widen(xi[j]), st, g, b));
    }
  }
  return SUCCESS;
}

// The tuning value the kernel of plain rows receives, by row length and row
// count (float and bfloat16 pairs).
template <typename T>
int tuning_value(int64_t m, int64_t n) {
  const bool is_float = std::is_same_v<T, float>;
  // The first bound that holds decides, so the tests must stay in ascending order. For 600 columns
  // and 1000 rows, float gets 4 from the second test, while bfloat16 gets 1 because 1000 is not
  // below 768.
  if (n <= 512) return m < 768 ? 4 : 1;
  if (n <= 1024) return is_float ? 4 : (m < 768 ? 4 : 1);
  if (n <= 2048) return 4;
  if (n <= 4096) return is_float ? 8 : 4;
  if (n <= 8192) return is_float ? 16 : (m < 768 ? -1 : 0);
  if (n <= 16384 && is_float) return m < 192 ? 32 : (m < 768 ? -1 : 0);
  return m < 768 ? -1 : 0;
}

template <typename T, typename TW>
int ryx3_wrapper(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                 const TW* scale, const TW* bias, bool interweaved, bool ada) {
  using namespace ryx3;
  ctx_guard guard(ctx);
  return fw::launch(ctx, kFile, 142, ctx->_ncluster, 64, [&] {
    if (ada)
      return __device_stub__infer_layer_norm<T, TW, true>(eps, m, n, x, y, scale, bias,
                                                         interweaved);
    // A compile-time condition, so tuning_value and the plain-row stub are instantiated just for
    // the float and bfloat16 pairs; float16 and mixed pairs go straight to the general kernel.
    constexpr bool kOpt = std::is_same_v<T, TW> && !std::is_same_v<T, float16>;
    if constexpr (kOpt) {
      if (n <= kOptColumns && !interweaved)
        return __device_stub__infer_layer_norm_opt_no_ada_no_interweaved<T, TW>(
            eps, m, n, x, y, scale, bias, static_cast<float*>(nullptr),
            static_cast<float*>(nullptr), false, tuning_value<T>(m, n));
    }
    return __device_stub__infer_layer_norm<T, TW, false>(eps, m, n, x, y, scale, bias,
                                                        interweaved);
  });
}

}  // namespace

template <typename T, typename TW>
int layer_norm(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps, const TW* scale,
               const TW* bias, bool interweaved, bool ada) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("layer_norm", x, y, m, n, eps, scale, bias, interweaved, ada);
  // RYX1 and RYX2 index rows and elements with 32 bits.
  const DeviceType type = ctx->_dev.type_;
  const bool narrow_index = type == RYX1 || type == RYX2;
  int64_t mn = 0;
  // The order matters: mn is compared only once both factors are positive and the product fits 64
  // bits. 65536 rows of 32768 columns make 2^31, one more than INT32_MAX, which the narrow-index
  // devices refuse.
  if (m <= 0 || n <= 0 || __builtin_mul_overflow(m, n, &mn) ||
      (narrow_index && (m > INT32_MAX || mn > INT32_MAX)))
    return call.invalid_shape(165, {m, n});
  if (int s = call.in<T>("x", x, mn, 166)) return s;
  if (int s = call.out<T>("y", y, mn, 166)) return s;
  // Negated so that a NaN eps is refused as well. Zero is refused too: a row of variance 0 would
  // get an infinite rstd.
  if (!(eps > 0.0f)) return call.fail(167, fw::fixed_text(eps), ">", "0");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 169)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 170)) return s;
  return call.dispatch(
      177, [&] { return cpu_wrapper(x, y, m, n, eps, scale, bias, ada); },
      [&] { return ryx3_wrapper(ctx, x, y, m, n, eps, scale, bias, interweaved, ada); });
}

#define INFER_OPS_LAYER_NORM(T, TW)                                                           \
  template INFER_OPS_EXPORT int layer_norm<T, TW>(Context*, const T*, T*, int64_t, int64_t,  \
                                                  float, const TW*, const TW*, bool, bool);
INFER_OPS_LAYER_NORM(float16, float16)
INFER_OPS_LAYER_NORM(float16, float)
INFER_OPS_LAYER_NORM(bfloat16, bfloat16)
INFER_OPS_LAYER_NORM(bfloat16, float)
INFER_OPS_LAYER_NORM(float, float)

}  // namespace infer_ops
