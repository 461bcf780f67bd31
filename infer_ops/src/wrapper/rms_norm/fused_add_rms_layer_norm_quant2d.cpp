/*
 * Adds x and y, normalises each row of the sum, optionally multiplies it column by column with
 * smooth, and codes it to int8 in z with one float per row in maxptr. z_add, when given, receives
 * either the sums or the normalised rows before smoothing, as store_output_before_norm says. After
 * the argument checks the host path takes one of two routes, all in float for (bfloat16, float) or
 * rounded to T after each stage for the other pairs, while the device path does everything in a
 * single kernel launch.
 */
#include <cstdint>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/rms_norm.h"
#include "kernels/rms_norm/rms_norm.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/rms_norm/rms_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/fused_add_rms_layer_norm_quant2d";

// The device kernels hold rows of at most this many columns.
constexpr int64_t kDeviceColumns = 16384;

// (bfloat16, float): everything after the widening in float; z_add takes the
// sums or the normalised rows by the fixed bfloat16 conversion.
int cpu_float_rows(Context* ctx, const bfloat16* x, const bfloat16* y, int8_t* z, int64_t m,
                   int64_t n, float eps, const float* scale, const float* bias,
                   const float* smooth, bfloat16* z_add, float* maxptr, bool before) {
  const int64_t count = m * n;  // checked by the caller
  const size_t c = static_cast<size_t>(count);
  // Four full-size float buffers: for 1024 rows of 4096 columns each takes 16 MiB, 64 MiB
  // together.
  std::vector<float> xf(c), yf(c), s(c), q(c);
  INFER_OPS_NESTED(ctx, kFile, 71, (cast<bfloat16, float>(ctx, x, xf.data(), count)));
  INFER_OPS_NESTED(ctx, kFile, 72, (cast<bfloat16, float>(ctx, y, yf.data(), count)));
  // The sum is not rounded back to bfloat16: 256 + 1 stays 257 here, while bfloat16 has a step of
  // 2 at that size.
  for (size_t i = 0; i < c; ++i) s[i] = xf[i] + yf[i];
  if (before && z_add != nullptr)
    for (size_t i = 0; i < c; ++i) z_add[i] = rms::bf16_half_away(s[i]);
  for (int64_t i = 0; i < m; ++i)
    rms::norm_row(s.data() + i * n, q.data() + i * n, n, eps, scale, bias);
  // Has to precede the smoothing, which overwrites q in place; afterwards z_add would receive
  // smoothed rows.
  if (!before && z_add != nullptr)
    for (size_t i = 0; i < c; ++i) z_add[i] = rms::bf16_half_away(q[i]);
  // The same n factors apply to every row, and the products stay in float, unlike in cpu_wrapper,
  // which rounds them to T.
  if (smooth != nullptr)
    for (int64_t i = 0; i < m; ++i)
      for (int64_t j = 0; j < n; ++j) q[size_t(i * n + j)] = q[size_t(i * n + j)] * smooth[j];
  // Each row is coded separately, so a large value in one row does not affect the codes of
  // another. With n = 8, row 2 covers elements 16 to 23 of q and z.
  for (int64_t i = 0; i < m; ++i)
    maxptr[i] = rms::code_row<rms::Coding::kOver>(q.data() + i * n, n, z + i * n);
  return SUCCESS;
}

// The other pairs: the sum in T by cpu_ops::add, the normalised rows in T by
// rms_layer_norm, smoothing rounded to T, then the codes. z_add takes the sum
// (before) or the normalised rows; without z_add both stay in scratch.
template <typename T, typename TW>
int cpu_wrapper(Context* ctx, const T* x, const T* y, int8_t* z, int64_t m, int64_t n,
                float eps, const TW* scale, const TW* bias, const TW* smooth, T* z_add,
                float* maxptr, bool before) {
  // This has to be if constexpr: cpu_float_rows takes bfloat16 and float pointers, so the call
  // would not compile for the other pairs.
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>) {
    return cpu_float_rows(ctx, x, y, z, m, n, eps, scale, bias, smooth, z_add, maxptr, before);
  } else {
    const int64_t count = m * n;  // checked by the caller
    std::vector<T> w(static_cast<size_t>(count));
    // One scratch buffer serves both stages. With z_add and before, the sum goes to z_add and the
    // normalised rows to w; with z_add and not before, it is the other way round; without z_add
    // both are w and the normalisation runs in place.
    T* sum = before && z_add != nullptr ? z_add : w.data();
    INFER_OPS_NESTED(ctx, kFile, 104, (cpu_ops::add<T>(ctx, x, y, sum, count)));
    T* normed = !before && z_add != nullptr ? z_add : w.data();
    // The null argument is the place of var, which this operator does not offer.
    INFER_OPS_NESTED(ctx, kFile, 107,
                     (rms_layer_norm<T, TW>(ctx, sum, normed, m, n, eps, scale, bias, nullptr,
                                            false)));
    // The working rows: z_add keeps the normalised rows unsmoothed.
    if (normed != w.data()) w.assign(normed, normed + count);
    std::vector<float> r(static_cast<size_t>(count));
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        const size_t k = size_t(i * n + j);
        float v = rms::widen(w[k]);
        // The product is formed in float, rounded to T and widened again, so the codes derive from
        // values that T can hold. For T = float the rounding changes nothing.
        if (smooth != nullptr) v = rms::widen(rms::narrow<T>(v * rms::widen(smooth[j])));
        r[k] = v;
      }
    }
    for (int64_t i = 0; i < m; ++i)
      maxptr[i] = rms::code_row<rms::Coding::kOver>(r.data() + i * n, n, z + i * n);
    return SUCCESS;
  }
}

template <typename T, typename TW>
int ryx2or3_wrapper(Context* ctx, const T* x, const T* y, int8_t* z, int64_t m, int64_t n,
                    float eps, const TW* scale, const TW* bias, const TW* smooth, T* z_add,
                    float* maxptr, bool is_interweaved, bool before) {
  using namespace ryx3;
  // Wider rows are turned away here instead of going to another kernel. This test comes before the
  // device type test, so a RYX2 call with 16385 columns reports INVALID_PARAM, not NOT_IMPLEMENT.
  if (n > kDeviceColumns) {
    _log_compare_fail(ctx, kFile, 140, fw::text(n), "<=", "16384");
    return INVALID_PARAM;
  }
  ctx_guard guard(ctx);
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 146);
    return NOT_IMPLEMENT;
  }
  // Smoothing has a kernel of its own because the other one has no parameter for the factors.
  if (smooth != nullptr) {
    return fw::launch(ctx, kFile, 150, ctx->_ncluster, 64, [&] {
      return __device_stub__quant_fused_add_rms_layernorm_smooth_no_repeat_load<T, TW,
                                                                                signed char>(
          eps, m, n, x, y, z, scale, bias, smooth, z_add, maxptr, is_interweaved, before);
    });
  }
  // A null z_add is passed straight through: unlike in add_rms_layer_norm, it does not select a
  // different kernel.
  return fw::launch(ctx, kFile, 156, ctx->_ncluster, 64, [&] {
    return __device_stub__quant_fused_add_rms_layernorm_no_repeat_load<T, TW, signed char>(
        eps, m, n, x, y, z, scale, bias, z_add, maxptr, is_interweaved, before);
  });
}

}  // namespace

template <typename T, typename TW, typename TO>
int fused_add_rms_layer_norm_quant2d(Context* ctx, const T* x, const T* y, TO* z, int64_t m,
                                     int64_t n, float eps, const TW* scale, const TW* bias,
                                     const TW* smooth, T* z_add, float* maxptr,
                                     bool is_interweaved, bool store_output_before_norm) {
  // TO is a template parameter, yet both paths take z as int8_t*, so another type is stopped here
  // with a readable message.
  static_assert(std::is_same_v<TO, signed char>, "the output is int8");
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW, TO>("fused_add_rms_layer_norm_quant2d", x, y, z, m, n, eps, scale, bias,
                        smooth, z_add, maxptr, is_interweaved, store_output_before_norm);
  int64_t mn = 0;
  // Guarantees at least one row and one column and an m * n that fits in 64 bits, which the buffer
  // sizes in cpu_wrapper depend on.
  if (m < 1 || n < 1 || __builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(180, {m, n});
  if (int s = call.in<T>("x", x, mn, 180)) return s;
  if (int s = call.in<T>("y", y, mn, 181)) return s;
  // A NaN eps compares false and is therefore rejected along with the negative ones.
  if (!(eps >= 0.0f)) return call.fail(182, fw::fixed_text(eps), ">=", "0");
  // The optional arrays are checked when present; null is handed on and means that the step or
  // output is left out.
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 184)) return s;
  if (smooth != nullptr)
    if (int s = call.in<TW>("smooth", smooth, n, 186)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 188)) return s;
  if (z_add != nullptr)
    if (int s = call.out<T>("z_add", z_add, mn, 190)) return s;
  // z and maxptr have no null branch because the codes and the row values are the result proper;
  // maxptr holds m floats, one per row.
  if (int s = call.out<TO>("z", z, mn, 192)) return s;
  if (int s = call.out<float>("maxptr", maxptr, m, 193)) return s;
  // is_interweaved goes to the device closure alone; the host path stores the rows of z one after
  // another whatever its value.
  return call.dispatch_ryx2or3(
      200,
      [&] {
        return cpu_wrapper(ctx, x, y, z, m, n, eps, scale, bias, smooth, z_add, maxptr,
                           store_output_before_norm);
      },
      [&] {
        return ryx2or3_wrapper(ctx, x, y, z, m, n, eps, scale, bias, smooth, z_add, maxptr,
                               is_interweaved, store_output_before_norm);
      });
}

// Explicit instantiation with the output type fixed to signed char, the one type the static_assert
// admits.
#define INFER_OPS_FUSED_ADD_RMS_QUANT2D(T, TW)                                                  \
  template INFER_OPS_EXPORT int fused_add_rms_layer_norm_quant2d<T, TW, signed char>(           \
      Context*, const T*, const T*, signed char*, int64_t, int64_t, float, const TW*, const TW*, \
      const TW*, T*, float*, bool, bool);
// In these pairs TW is either T itself or float; (bfloat16, float) is the one that takes the
// cpu_float_rows route.
INFER_OPS_FUSED_ADD_RMS_QUANT2D(float, float)
INFER_OPS_FUSED_ADD_RMS_QUANT2D(float16, float16)
INFER_OPS_FUSED_ADD_RMS_QUANT2D(float16, float)
INFER_OPS_FUSED_ADD_RMS_QUANT2D(bfloat16, float)
INFER_OPS_FUSED_ADD_RMS_QUANT2D(bfloat16, bfloat16)

}  // namespace infer_ops
