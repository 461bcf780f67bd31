/*
 * Adds x and y element by element, normalises the m rows of n sums into z and, on request, also
 * delivers the sums (z_add), one float per row (var) and the largest |z| (maxptr). The public
 * function checks its arguments, then hands the dispatcher a host closure and a device closure.
 * The host works in float and narrows to T on storing; the device starts one of four kernels, then
 * absmax, which has to come second because it reads the finished z.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/rms_norm.h"
#include "kernels/rms_norm/rms_norm.h"
#include "src/wrapper/rms_norm/rms_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/add_rms_layer_norm";

// The device kernels hold rows of at most this many columns.
constexpr int64_t kDeviceColumns = 16384;

// KOVIR_RMSNORM_QTU, read once per process the first time a device call
// without force_qtu asks for it; this operator keeps its own copy of the
// text. Only exactly "1" selects the tensor-engine kernels.
inline bool use_qtu() {
  // The text is copied because a later change of the environment may invalidate the pointer from
  // getenv. The static is initialised once, even when several threads arrive together.
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    const char* v = std::getenv("KOVIR_RMSNORM_QTU");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }();
  return text.has_value() && *text == "1";
}

// The sums in float are normalised in place by the float instance of
// rms_layer_norm; z_add keeps the sums as T and z the normalised rows as T.
template <typename T, typename TW>
int cpu_wrapper(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n, float eps,
                const TW* scale, const TW* bias, float* var, T* z_add, float* maxptr) {
  const int64_t count = m * n;  // checked by the caller
  std::vector<float> s(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // The normalisation reads the float sum, not the narrowed copy in z_add: for float16, 2048 + 1
    // stays 2049 here, a value float16 cannot hold because its step there is 2.
    s[i] = rms::widen(x[i]) + rms::widen(y[i]);
    if (z_add != nullptr) z_add[i] = rms::narrow<T>(s[i]);
  }
  // A null scale means ones: it is handed on as null rather than widened.
  std::vector<float> scale_f, bias_f;
  if (scale != nullptr) {
    scale_f.resize(static_cast<size_t>(n));
    INFER_OPS_NESTED(ctx, kFile, 212, (cast<TW, float>(ctx, scale, scale_f.data(), n)));
  }
  if (bias != nullptr) {
    bias_f.resize(static_cast<size_t>(n));
    INFER_OPS_NESTED(ctx, kFile, 215, (cast<TW, float>(ctx, bias, bias_f.data(), n)));
  }
  // Normalises s in place. The ternaries test the caller's pointers because data() of an empty
  // vector need not be null.
  INFER_OPS_NESTED(ctx, kFile, 219,
                   (rms_layer_norm<float, float>(ctx, s.data(), s.data(), m, n, eps,
                                                 scale ? scale_f.data() : nullptr,
                                                 bias ? bias_f.data() : nullptr, var, false)));
  for (int64_t i = 0; i < count; ++i) z[i] = rms::narrow<T>(s[i]);
  if (maxptr != nullptr) {
    // The scan reads z rather than s, so the maximum is that of the narrowed values; an all-zero z
    // yields the floor itself.
    float a = rms::kScaleFloor;
    for (int64_t i = 0; i < count; ++i) {
      const float v = std::fabs(rms::widen(z[i]));
      if (v > a) a = v;  // a NaN never replaces the maximum
    }
    maxptr[0] = a;
  }
  return SUCCESS;
}

// maxptr[0] := max(1e-30, max |z|) over the stored outputs, as the host path
// gives it: cleared on the stream, then folded by an atomic maximum.
template <typename T>
int absmax(Context* ctx, const T* z, int64_t count, float* maxptr) {
  // The maximum is folded into what maxptr already holds, so without this clear a larger value
  // from an earlier call would survive.
  if (const int st = ryx_memset_async(maxptr, 0, sizeof(float), ctx->ryx_stream)) {
    _log_kernel_fail(ctx, kFile, 280, st);
    return RUNTIME_ERROR;
  }
  return fw::launch(ctx, kFile, 283, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_rms_norm_absmax<T>(z, count, maxptr);
  });
}

template <typename T, typename TW>
int ryx2or3_wrapper(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n, float eps,
                    const TW* scale, const TW* bias, float* var, T* z_add, float* maxptr,
                    bool force_qtu) {
  using namespace ryx3;
  // Refused before anything is launched: 16384 columns pass, 16385 return INVALID_PARAM. The host
  // path has no such limit.
  if (n > kDeviceColumns) {
    _log_compare_fail(ctx, kFile, 250, fw::text(n), "<=", "16384");
    return INVALID_PARAM;
  }
  ctx_guard guard(ctx);
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 256);
    return NOT_IMPLEMENT;
  }
  // The argument can switch these kernels on but not off: with the variable set to "1", force_qtu
  // = false still selects them.
  const bool qtu = force_qtu || use_qtu();
  int st;
  if (z_add != nullptr && qtu) {
    st = fw::launch(ctx, kFile, 262, ctx->_nqtu, 8, [&] {
      return __device_stub__infer_add_rms_layer_norm_with_output_qtu<T, TW, true>(
          eps, m, n, x, y, z, scale, bias, var, z_add);
    });
  } else if (z_add != nullptr) {
    st = fw::launch(ctx, kFile, 266, ctx->_ncluster, 64, [&] {
      return __device_stub__infer_add_rms_layer_norm_with_output<T, TW>(eps, m, n, x, y, z, scale,
                                                                        bias, var, z_add);
    });
  } else if (qtu) {
    // Same kernel template as the first branch, with the flag false to match the null z_add.
    st = fw::launch(ctx, kFile, 270, ctx->_nqtu, 8, [&] {
      return __device_stub__infer_add_rms_layer_norm_with_output_qtu<T, TW, false>(
          eps, m, n, x, y, z, scale, bias, var, static_cast<T*>(nullptr));
    });
  } else {
    st = fw::launch(ctx, kFile, 274, ctx->_ncluster, 64, [&] {
      return __device_stub__infer_add_rms_layer_norm<T, TW>(eps, m, n, x, y, z, scale, bias, var);
    });
  }
  // A failed launch leaves z unwritten, so its status is returned before absmax would read z.
  if (st != SUCCESS || maxptr == nullptr) return st;
  return absmax(ctx, z, m * n, maxptr);
}

}  // namespace

template <typename T, typename TW>
int add_rms_layer_norm(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n,
                       float eps, const TW* scale, const TW* bias, float* var, T* z_add,
                       float* maxptr, bool force_qtu) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("add_rms_layer_norm", x, y, z, m, n, eps, scale, bias, var, z_add, maxptr,
                    force_qtu);
  int64_t mn = 0;
  // Empty shapes are refused, and so are products beyond 64 bits, such as 2^32 rows of 2^31
  // columns; the unchecked m * n further down relies on this.
  if (m < 1 || n < 1 || __builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(300, {m, n});
  if (int s = call.in<T>("x", x, mn, 300)) return s;
  if (int s = call.in<T>("y", y, mn, 301)) return s;
  if (int s = call.out<T>("z", z, mn, 302)) return s;
  // Written as a negated comparison so that a NaN eps fails too; zero passes.
  if (!(eps >= 0.0f)) return call.fail(303, fw::fixed_text(eps), ">=", "0");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 304)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 305)) return s;
  if (var != nullptr)
    if (int s = call.out<float>("var", var, m, 306)) return s;
  if (z_add != nullptr)
    if (int s = call.out<T>("z_add", z_add, mn, 307)) return s;
  // Sized by the context, not by m: the value describes the whole of z, not a row.
  if (maxptr != nullptr)
    if (int s = call.out<float>("maxptr", maxptr, ctx->_max_ptr_size, 308)) return s;
  return call.dispatch_ryx2or3(
      320,
      [&] { return cpu_wrapper(ctx, x, y, z, m, n, eps, scale, bias, var, z_add, maxptr); },
      [&] {
        return ryx2or3_wrapper(ctx, x, y, z, m, n, eps, scale, bias, var, z_add, maxptr,
                               force_qtu);
      });
}

// The template bodies live in this source file, so callers can link just the type pairs
// instantiated below; a new pair needs its own line.
#define INFER_OPS_ADD_RMS_LAYER_NORM(T, TW)                                                   \
  template INFER_OPS_EXPORT int add_rms_layer_norm<T, TW>(Context*, const T*, const T*, T*,  \
                                                          int64_t, int64_t, float, const TW*, \
                                                          const TW*, float*, T*, float*, bool);
INFER_OPS_ADD_RMS_LAYER_NORM(float, float)
INFER_OPS_ADD_RMS_LAYER_NORM(float16, float16)
INFER_OPS_ADD_RMS_LAYER_NORM(float16, float)
INFER_OPS_ADD_RMS_LAYER_NORM(bfloat16, float)
INFER_OPS_ADD_RMS_LAYER_NORM(bfloat16, bfloat16)

}  // namespace infer_ops
