/*
 * Normalises rows and codes the result as signed chars, with one float per row in quant_max. The
 * host path composes existing operators, writing layer_norm's output to a temporary buffer that
 * quant2d then reads; the device path does the whole job in a single launch, with the kernel
 * chosen by row length. The entry checks regions, the column multiple and eps before either path
 * runs, and the host path depends on it for an element count that did not overflow.
 */
#include <cstdint>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/layer_norm.h"
#include "infer_ops/quant.h"
#include "kernels/layer_norm/layer_norm.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/quant_layer_norm";

// Rows of up to this many columns take the kernel that keeps them on chip.
constexpr int64_t kWholeRowColumns = 16384;

// The rows by layer_norm into a host buffer, then coded by quant2d: in T, or
// in float for bfloat16 data with float weights (widened first).
template <typename T, typename TW>
int cpu_wrapper(Context* ctx, const T* x, signed char* y, int64_t m, int64_t n, float eps,
                const TW* scale, const TW* bias, float* quant_max) {
  const int64_t count = m * n;  // checked by the entry
  // The rows are widened first so that the normalised values reach quant2d as floats. In the other
  // branch layer_norm rounds its output to T before it is coded, which for bfloat16 would change
  // the codes' input.
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>) {
    // Two full-size float buffers live at once here, 8 bytes per element: a 1000 by 1000 input
    // takes 8 MB of host memory. The other branch needs a single buffer of T.
    std::vector<float> xf(static_cast<size_t>(count)), normed(static_cast<size_t>(count));
    INFER_OPS_NESTED(ctx, kFile, 56, (cast<bfloat16, float>(ctx, x, xf.data(), count)));
    INFER_OPS_NESTED(ctx, kFile, 58,
                     (layer_norm<float, float>(ctx, xf.data(), normed.data(), m, n, eps, scale,
                                               bias, false, false)));
    INFER_OPS_NESTED(ctx, kFile, 60,
                     (quant2d<float>(ctx, normed.data(), y, quant_max, m, n, -1, false)));
  } else {
    // Covers the pairs with equal types and also float16 data with float weights, whose normalised
    // rows are held as float16.
    std::vector<T> normed(static_cast<size_t>(count), T(0.0f));
    INFER_OPS_NESTED(ctx, kFile, 34,
                     (layer_norm<T, TW>(ctx, x, normed.data(), m, n, eps, scale, bias, false,
                                        false)));
    // This step must come last: it reads what layer_norm left in `normed`, and it is the one that
    // fills both caller outputs, y and quant_max.
    INFER_OPS_NESTED(ctx, kFile, 36,
                     (quant2d<T>(ctx, normed.data(), y, quant_max, m, n, -1, false)));
  }
  return SUCCESS;
}

template <typename T, typename TW>
int ryx3_wrapper(Context* ctx, const T* x, signed char* y, int64_t m, int64_t n, float eps,
                 const TW* scale, const TW* bias, float* quant_max, bool interweaved) {
  using namespace ryx3;
  ctx_guard guard(ctx);
  // The bound is inclusive: 16384 columns still take the kernel below, 16385 take this one. Both
  // stubs receive the same arguments, so row length is the sole difference in the choice.
  if (n > kWholeRowColumns) {
    return fw::launch(ctx, kFile, 86, ctx->_ncluster, 64, [&] {
      return __device_stub__infer_quant_layer_norm<T, TW>(eps, m, n, x, y, scale, bias, quant_max,
                                                          interweaved);
    });
  }
  return fw::launch(ctx, kFile, 82, ctx->_ncluster, 64, [&] {
    return __device_stub__infer_quant_layer_norm_no_repeat_load<T, TW>(eps, m, n, x, y, scale,
                                                                       bias, quant_max,
                                                                       interweaved);
  });
}

}  // namespace

template <typename T, typename TW>
int quant_layer_norm(Context* ctx, const T* x, signed char* y, int64_t m, int64_t n, float eps,
                     const TW* scale, const TW* bias, float* quant_max, bool interweaved) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("quant_layer_norm", x, y, m, n, eps, scale, bias, quant_max, interweaved);
  // The element count is a checked product: negative factors or an overflow
  // give a count no region accepts.
  const int64_t mn = fw::region_count({m, n});
  if (int s = call.in<T>("x", x, mn, 109)) return s;
  // Interweaved rows must be a multiple of 32 columns; 48 columns leave 16 and are refused, with
  // the remainder given in the message. The test applies on the host too, although that path is
  // not handed the flag.
  if (interweaved && n % 32 != 0) return call.fail(111, fw::text(n % 32), "==", "0");
  // The comparison is negated so that NaN fails it.
  if (!(eps >= 0.0f)) return call.fail(113, fw::fixed_text(eps), ">=", "0");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 114)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 115)) return s;
  // y has one code per element and quant_max one float per row. Unlike scale and bias, these two
  // are checked without a null exemption, since both paths write them.
  if (int s = call.out<signed char>("y", y, mn, 116)) return s;
  if (int s = call.out<float>("quant_max", quant_max, m, 117)) return s;
  return call.dispatch(
      124, [&] { return cpu_wrapper(ctx, x, y, m, n, eps, scale, bias, quant_max); },
      [&] { return ryx3_wrapper(ctx, x, y, m, n, eps, scale, bias, quant_max, interweaved); });
}

#define INFER_OPS_QUANT_LAYER_NORM(T, TW)                                                    \
  template INFER_OPS_EXPORT int quant_layer_norm<T, TW>(Context*, const T*, signed char*,   \
                                                        int64_t, int64_t, float, const TW*, \
                                                        const TW*, float*, bool);
INFER_OPS_QUANT_LAYER_NORM(float, float)
INFER_OPS_QUANT_LAYER_NORM(float16, float)
INFER_OPS_QUANT_LAYER_NORM(float16, float16)
INFER_OPS_QUANT_LAYER_NORM(bfloat16, float)
INFER_OPS_QUANT_LAYER_NORM(bfloat16, bfloat16)

}  // namespace infer_ops
