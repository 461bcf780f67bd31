/*
 * Normalises each of m rows of n values and codes it as int8, writing one float per row to
 * quant_scale. The public entry checks shape, flags and pointers first, and the two wrappers rely
 * on those checks. On the host the work takes two passes over full-size temporary buffers, first
 * normalising and then coding; on the device a single kernel, chosen by row length, receives all
 * the arguments.
 */
#include <cstdint>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/rms_norm.h"
#include "kernels/rms_norm/rms_norm.h"
#include "src/wrapper/rms_norm/rms_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/quant_rms_norm";

// Rows of at most this many columns go to the kernel that keeps a row on
// chip between its two passes.
constexpr int64_t kWholeRow = 16384;

// The rows are normalised by rms_layer_norm into T (so 2-byte values are
// rounded before they are coded); the (bfloat16, float) pair normalises the
// widened input itself and codes the float values.
template <typename T, typename TW>
int cpu_wrapper(Context* ctx, const T* x, int8_t* y, int64_t m, int64_t n, float eps,
                const TW* scale, const TW* bias, float* quant_scale) {
  const int64_t count = m * n;  // checked by the caller
  // Generic over the element type, so float rows and rows rounded to T share one loop. With n = 3,
  // row 1 is read from t + 3, fills y[3] to y[5] and sets quant_scale[1].
  auto code_rows = [&](const auto* t) {
    for (int64_t i = 0; i < m; ++i)
      quant_scale[i] = rms::code_row<rms::Coding::kTimes>(t + i * n, n, y + i * n);
  };
  // Going through rms_layer_norm here would round the rows to bfloat16 before coding; widening
  // first keeps them in float until code_row.
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>) {
    std::vector<float> xf(static_cast<size_t>(count)), t(static_cast<size_t>(count));
    INFER_OPS_NESTED(ctx, kFile, 61, (cast<bfloat16, float>(ctx, x, xf.data(), count)));
    for (int64_t i = 0; i < m; ++i)
      rms::norm_row(xf.data() + i * n, t.data() + i * n, n, eps, scale, bias);
    code_rows(t.data());
  } else {
    std::vector<T> t(static_cast<size_t>(count));
    // The null row_stat means no per-row statistic is written, which leaves the final false
    // without effect.
    INFER_OPS_NESTED(ctx, kFile, 70,
                     (rms_layer_norm<T, TW>(ctx, x, t.data(), m, n, eps, scale, bias, nullptr,
                                            false)));
    code_rows(t.data());
  }
  return SUCCESS;
}

template <typename T, typename TW>
int ryx3_wrapper(Context* ctx, const T* x, int8_t* y, int64_t m, int64_t n, float eps,
                 const TW* scale, const TW* bias, float* quant_scale, bool is_interweaved) {
  using namespace ryx3;
  ctx_guard guard(ctx);
  // A row of 16384 columns still takes the no_repeat_load kernel; 16385 is the first length to
  // come here.
  if (n > kWholeRow) {
    return fw::launch(ctx, kFile, 92, ctx->_ncluster, 64, [&] {
      return __device_stub__infer_quant_rms_norm<T, TW>(eps, m, n, x, y, scale, bias,
                                                        quant_scale, is_interweaved);
    });
  }
  return fw::launch(ctx, kFile, 97, ctx->_ncluster, 64, [&] {
    return __device_stub__infer_quant_rmsnorm_no_repeat_load<T, TW>(eps, m, n, x, y, scale, bias,
                                                                    quant_scale, is_interweaved);
  });
}

}  // namespace

template <typename T, typename TW>
int quant_rms_norm(Context* ctx, const T* x, int8_t* y, int64_t m, int64_t n, float eps,
                   const TW* scale, const TW* bias, float* quant_scale, bool is_interweaved) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("quant_rms_norm", x, y, m, n, eps, scale, bias, quant_scale, is_interweaved);
  int64_t mn = 0;
  // The product is formed only once both factors are known to be positive, and mn then sizes the
  // checks of x and y.
  if (m < 1 || n < 1 || __builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(120, {m, n});
  if (int s = call.in<T>("x", x, mn, 120)) return s;
  // For n = 100 the remainder is 4 and the call fails; n = 96 passes.
  if (is_interweaved && n % 32 != 0) return call.fail(122, fw::text(n % 32), "==", "0");
  // Written as a negation so that a NaN eps is rejected too; zero passes this check.
  if (!(eps >= 0.0f)) return call.fail(124, fw::fixed_text(eps), ">=", "0");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 126)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 129)) return s;
  if (int s = call.out<int8_t>("y", y, mn, 131)) return s;
  if (int s = call.out<float>("quant_scale", quant_scale, m, 132)) return s;
  // The host path is not given is_interweaved, so there the flag matters only through the
  // multiple-of-32 check above.
  return call.dispatch(
      140, [&] { return cpu_wrapper(ctx, x, y, m, n, eps, scale, bias, quant_scale); },
      [&] { return ryx3_wrapper(ctx, x, y, m, n, eps, scale, bias, quant_scale, is_interweaved); });
}

#define INFER_OPS_QUANT_RMS_NORM(T, TW)                                                     \
  template INFER_OPS_EXPORT int quant_rms_norm<T, TW>(Context*, const T*, int8_t*, int64_t, \
                                                      int64_t, float, const TW*, const TW*, \
                                                      float*, bool);
// The template body lives in this source file, so callers elsewhere can link only against the type
// pairs instantiated here.
INFER_OPS_QUANT_RMS_NORM(float, float)
INFER_OPS_QUANT_RMS_NORM(float16, float)
INFER_OPS_QUANT_RMS_NORM(float16, float16)
INFER_OPS_QUANT_RMS_NORM(bfloat16, float)
INFER_OPS_QUANT_RMS_NORM(bfloat16, bfloat16)

}  // namespace infer_ops
