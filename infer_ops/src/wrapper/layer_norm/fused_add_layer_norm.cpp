/*
 * Adds two matrices element by element, layer-normalises each row of the sum, and writes the
 * result either in the data type or as int8 codes with one scale per row. The sum itself can be
 * returned through z_add. The entry validates everything and then dispatches: the device wrapper
 * launches one kernel picked by the output type, and the host wrapper picks one of two paths at
 * compile time. One host path does the arithmetic here in float for bfloat16 data with float
 * weights; the other chains the existing add and layer_norm operators.
 */
#include <cstdint>
#include <type_traits>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/layer_norm.h"
#include "kernels/layer_norm/layer_norm.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/layer_norm/ln_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/fused_add_layer_norm";

// The device kernels hold rows of at most this many columns.
constexpr int64_t kDeviceColumns = 16384;

// Both types must match: bfloat16 data with bfloat16 weights takes the composed path.
template <typename T, typename TW>
constexpr bool kOwnBf16Path = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;

// bfloat16 data with float weights: the sums and the outputs in float,
// rounded to bfloat16 with halves away from zero whatever the process-wide
// mode. The data-type form normalises the rounded sums with statistics that
// multiply by 1 / n; the int8 form normalises the float sums and codes its
// float outputs. No nested operator runs for the data-type form, so eps = 0
// is computed.
template <typename TY, typename TW>
int own_bf16_path(Context* ctx, const bfloat16* x, const bfloat16* y, TY* z, int64_t m,
                  int64_t n, float eps, const TW* scale, const TW* bias, bfloat16* z_add,
                  float* quant_scale) {
  constexpr bool kInt8 = std::is_same_v<TY, signed char>;
  const int64_t count = m * n;  // checked by the entry
  // x and y are copied out in full before the first output element is written, so a z_add or z
  // that shares their memory does not disturb the sums.
  std::vector<float> xf(static_cast<size_t>(count)), yf(static_cast<size_t>(count));
  std::vector<float> s(static_cast<size_t>(count)), out(static_cast<size_t>(count));
  if constexpr (kInt8) {
    INFER_OPS_NESTED(ctx, kFile, 195, (cast<bfloat16, float>(ctx, x, xf.data(), count)));
    INFER_OPS_NESTED(ctx, kFile, 197, (cast<bfloat16, float>(ctx, y, yf.data(), count)));
  } else {
    for (int64_t i = 0; i < count; ++i) {
      xf[i] = ln::widen(x[i]);
      yf[i] = ln::widen(y[i]);
    }
  }
  for (int64_t i = 0; i < count; ++i) {
    s[i] = fp::add_nan_first(xf[i], yf[i]);
    const bfloat16 rounded = ln::bf16_half_away(s[i]);
    if (z_add != nullptr) z_add[i] = rounded;
    // The data-type form goes on with exactly the values z_add receives, even when no z_add is
    // wanted. For 1 + 0.00390625, halfway between two bfloat16 values, it normalises 1.0078125,
    // while the int8 form keeps 1.00390625.
    if constexpr (!kInt8) s[i] = ln::widen(rounded);
  }
  for (int64_t r = 0; r < m; ++r) {
    const float* v = s.data() + r * n;
    float* o = out.data() + r * n;
    // The flag selects the multiplication by 1 / n for the data-type form. That can differ from a
    // division by n in the last bits, so the two forms should not be merged.
    const ln::RowStat st = ln::row_stat(v, n, eps, /*reciprocal=*/!kInt8);
    for (int64_t j = 0; j < n; ++j) {
      // A missing scale counts as 1 and a missing bias as 0. Both are indexed by column, so every
      // row shares them.
      const float g = scale != nullptr ? ln::widen(scale[j]) : 1.0f;
      const float b = bias != nullptr ? ln::widen(bias[j]) : 0.0f;
      o[j] = ln::norm_value(v[j], st, g, b);
    }
    // Codes are made from the float outputs, with no rounding to bfloat16 in between. The return
    // value is the row's scale, one float per row.
    if constexpr (kInt8)
      quant_scale[r] = ln::quantise_row(o, n, reinterpret_cast<int8_t*>(z) + r * n);
  }
  if constexpr (!kInt8)
    for (int64_t i = 0; i < count; ++i) z[i] = ln::bf16_half_away(out[i]);
  return SUCCESS;
}

// The other pairs: the sum by the host element-wise add (into z_add, or into
// scratch when no z_add is wanted), its rows by layer_norm into scratch, then
// copied to z (data-type form) or coded row by row (int8 form).
template <typename T, typename TW, typename TY>
int composed_path(Context* ctx, const T* x, const T* y, TY* z, int64_t m, int64_t n, float eps,
                  const TW* scale, const TW* bias, T* z_add, float* quant_scale) {
  const int64_t count = m * n;  // checked by the entry
  std::vector<T> normed(static_cast<size_t>(count), T(0.0f));
  std::vector<T> sum_scratch;
  // With a z_add the sum is written straight to the caller's buffer and normalised from there, so
  // the rows normalised are the ones returned.
  T* sum = z_add;
  if (sum == nullptr) {
    sum_scratch.assign(static_cast<size_t>(count), T(0.0f));
    sum = sum_scratch.data();
  }
  INFER_OPS_NESTED(ctx, kFile, 83, (cpu_ops::add<T>(ctx, x, y, sum, count)));
  // The two trailing flags are interweaved and ada, both off on the host. The nested operator also
  // applies its own checks: eps = 0 passes the entry of this file but is refused here.
  INFER_OPS_NESTED(ctx, kFile, 85,
                   (layer_norm<T, TW>(ctx, sum, normed.data(), m, n, eps, scale, bias, false,
                                      false)));
  if constexpr (std::is_same_v<TY, T>) {
    // A cast from T to T serves as the copy into z.
    INFER_OPS_NESTED(ctx, kFile, 88, (cast<T, T>(ctx, normed.data(), z, count)));
  } else {
    std::vector<float> t(static_cast<size_t>(n));
    for (int64_t r = 0; r < m; ++r) {
      // The codes come from values already rounded to T, unlike the bfloat16 path above, which
      // codes its floats directly. The buffer t is overwritten in full for each row.
      for (int64_t j = 0; j < n; ++j) t[j] = ln::widen(normed[r * n + j]);
      quant_scale[r] = ln::quantise_row(t.data(), n, reinterpret_cast<int8_t*>(z) + r * n);
    }
  }
  return SUCCESS;
}

template <typename T, typename TW, typename TY>
int cpu_wrapper(Context* ctx, const T* x, const T* y, TY* z, int64_t m, int64_t n, float eps,
                const TW* scale, const TW* bias, T* z_add, float* quant_scale) {
  // This has to be decided at compile time, since own_bf16_path accepts only bfloat16 pointers and
  // would not compile for the other data types.
  if constexpr (kOwnBf16Path<T, TW>)
    return own_bf16_path(ctx, x, y, z, m, n, eps, scale, bias, z_add, quant_scale);
  else
    return composed_path(ctx, x, y, z, m, n, eps, scale, bias, z_add, quant_scale);
}

template <typename T, typename TW, typename TY>
int ryx2or3_wrapper(Context* ctx, const T* x, const T* y, TY* z, int64_t m, int64_t n,
                    float eps, const TW* scale, const TW* bias, T* z_add, float* quant_scale,
                    bool interweaved) {
  using namespace ryx3;
  // 16384 columns pass and 16385 are refused; the host paths have no such limit. As this test
  // precedes the device test, an overlong row on RYX2 reports INVALID_PARAM and not NOT_IMPLEMENT.
  if (n > kDeviceColumns) {
    _log_compare_fail(ctx, kFile, 253, fw::text(n), "<=", "16384");
    return INVALID_PARAM;
  }
  ctx_guard guard(ctx);
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 257);
    return NOT_IMPLEMENT;
  }
  if constexpr (std::is_same_v<TY, T>) {
    (void)quant_scale;
    // One launch covers the whole matrix. z_add is handed over as it came, null included.
    return fw::launch(ctx, kFile, 265, ctx->_ncluster, 64, [&] {
      return __device_stub__fused_add_layer_norm_no_repeat_load<T, TW>(eps, m, n, x, y, z, scale,
                                                                       bias, z_add, interweaved);
    });
  } else {
    return fw::launch(ctx, kFile, 278, ctx->_ncluster, 64, [&] {
      return __device_stub__quant_fused_add_layernorm_no_repeat_load<T, TW, signed char>(
          eps, m, n, x, y, z, scale, bias, z_add, quant_scale, interweaved);
    });
  }
}

}  // namespace

template <typename T, typename TW, typename TY>
int fused_add_layer_norm(Context* ctx, const T* x, const T* y, TY* z, int64_t m, int64_t n,
                         float eps, const TW* scale, const TW* bias, T* z_add, float* quant_scale,
                         bool interweaved) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW, TY>("fused_add_layer_norm", x, y, z, scale, bias, z_add, quant_scale, m, n,
                        eps, interweaved, fw::l3_size);
  // Both sizes must be positive and their product must not overflow: sizes of
  // opposite signs would otherwise pass as a positive count.
  int64_t mn = 0;
  // The product test alone would accept m = -2 and n = -3 as 6 elements, so each size is tested
  // first. Empty matrices are refused too.
  if (m < 1 || n < 1 || __builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(309, {m, n});
  if (int s = call.in<T>("x", x, mn, 309)) return s;
  if (int s = call.in<T>("y", y, mn, 309)) return s;
  // Written as a negated comparison so that a NaN eps, which fails every comparison, is refused
  // along with negative values.
  if (!(eps >= 0.0f)) return call.fail(311, fw::fixed_text(eps), ">=", "0");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 312)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 313)) return s;
  if (z_add != nullptr)
    if (int s = call.out<T>("z_add", z_add, mn, 314)) return s;
  // quant_scale is checked, for m floats, in the int8 form only; the data-type form ignores it.
  if constexpr (std::is_same_v<TY, T>) {
    if (int s = call.out<TY>("z", z, mn, 320)) return s;
  } else {
    if (int s = call.out<TY>("z", z, mn, 317)) return s;
    if (int s = call.out<float>("quant_scale", quant_scale, m, 318)) return s;
  }
  // interweaved reaches the device wrapper alone, as the host result does not depend on it.
  return call.dispatch_ryx2or3(
      330, [&] { return cpu_wrapper(ctx, x, y, z, m, n, eps, scale, bias, z_add, quant_scale); },
      [&] {
        return ryx2or3_wrapper(ctx, x, y, z, m, n, eps, scale, bias, z_add, quant_scale,
                               interweaved);
      });
}

#define INFER_OPS_FUSED_ADD_LAYER_NORM(T, TW, TY)                                            \
  template INFER_OPS_EXPORT int fused_add_layer_norm<T, TW, TY>(                             \
      Context*, const T*, const T*, TY*, int64_t, int64_t, float, const TW*, const TW*, T*, \
      float*, bool);
// Each type pair is instantiated with both output forms, which makes ten functions from the five
// pairs below.
#define INFER_OPS_FUSED_ADD_LAYER_NORM_BOTH(T, TW) \
  INFER_OPS_FUSED_ADD_LAYER_NORM(T, TW, T)         \
  INFER_OPS_FUSED_ADD_LAYER_NORM(T, TW, signed char)
INFER_OPS_FUSED_ADD_LAYER_NORM_BOTH(float, float)
INFER_OPS_FUSED_ADD_LAYER_NORM_BOTH(float16, float16)
INFER_OPS_FUSED_ADD_LAYER_NORM_BOTH(float16, float)
INFER_OPS_FUSED_ADD_LAYER_NORM_BOTH(bfloat16, float)
INFER_OPS_FUSED_ADD_LAYER_NORM_BOTH(bfloat16, bfloat16)

}  // namespace infer_ops
