#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/rms_norm.h"
#include "kernels/rms_norm/rms_norm.h"
#include "ryxapi/cpu.h"
#include "src/wrapper/rms_norm/rms_rules.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/rms_layer_norm";

// Rows longer than this always take the general kernel; the _ns kernels'
// K covers rows of at most 1024 * K columns.
constexpr int64_t kNsColumns = 65536;

// KOVIR_RMSNORM_QTU, read once per process the first time a device call asks
// for it; this operator keeps its own copy of the text. Only exactly "1"
// selects the tensor-engine kernels.
inline bool use_qtu() {
  static const std::optional<std::string> text = []() -> std::optional<std::string> {
    const char* v = std::getenv("KOVIR_RMSNORM_QTU");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }();
  return text.has_value() && *text == "1";
}

// Rows [b, e) by the reference row rule; each element is read just before
// its own output is written, so y may be x.
template <typename T, typename TW>
void norm_rows(const T* x, T* y, int64_t n, float eps, const TW* scale, const TW* bias,
               float* row_stat, bool is_rstd, int64_t b, int64_t e) {
  for (int64_t i = b; i < e; ++i) {
    const T* xi = x + i * n;
    T* yi = y + i * n;
    const rms::RowStat st = rms::row_stat(xi, n, eps);
    for (int64_t j = 0; j < n; ++j) {
      const float v = rms::widen(xi[j]);
      const float g = scale != nullptr ? rms::widen(scale[j]) : 1.0f;
      const float c = bias != nullptr ? rms::widen(bias[j]) : 0.0f;
      yi[j] = rms::narrow<T>(rms::norm_value(v, st.rstd, g, c));
    }
    if (row_stat != nullptr) row_stat[i] = is_rstd ? st.rstd : st.ms;
  }
}

// Sets the caller's pool thread number to 0 and gives the old one back,
// also when the body is left by an exception.
class AsPoolThreadZero {
 public:
  AsPoolThreadZero() : saved_(cpu::get_thread_num()) { cpu::internal::set_thread_num(0); }
  ~AsPoolThreadZero() { cpu::internal::set_thread_num(saved_); }
  AsPoolThreadZero(const AsPoolThreadZero&) = delete;
  AsPoolThreadZero& operator=(const AsPoolThreadZero&) = delete;

 private:
  int saved_;
};

// Rows are independent and every row is computed the same way whichever
// thread runs it, so the result does not depend on the pool.
template <typename T, typename TW>
int cpu_wrapper(const T* x, T* y, int64_t m, int64_t n, float eps, const TW* scale,
                const TW* bias, float* row_stat, bool is_rstd) {
  auto body = [&](int64_t b, int64_t e) {
    norm_rows(x, y, n, eps, scale, bias, row_stat, is_rstd, b, e);
  };
  if (m == 1 || cpu::in_parallel_region() || cpu::get_num_threads() < 2) {
    AsPoolThreadZero as_zero;
    body(0, m);
  } else {
    cpu::internal::invoke_parallel(0, m, 0, body);
  }
  return SUCCESS;
}

// The _ns kernel for rows of at most 1024 * K columns.
template <typename T, typename TW, int K>
int launch_ns(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps, const TW* scale) {
  return fw::launch(ctx, kFile, 181, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_rms_layer_norm_ns<T, TW, K>(eps, m, n, x, y, scale, false);
  });
}

template <typename T, typename TW>
int ryx3_wrapper(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                 const TW* scale, const TW* bias, float* row_stat, bool is_rstd) {
  auto general = [&] {
    return fw::launch(ctx, kFile, 164, ctx->_ncluster, 64, [&] {
      return ryx3::__device_stub__infer_rms_layer_norm<T, TW>(eps, m, n, x, y, scale, bias,
                                                             row_stat, is_rstd);
    });
  };
  if constexpr (std::is_same_v<T, float>) {
    return general();
  } else {
    if (n > kNsColumns || bias != nullptr || row_stat != nullptr) return general();
    if (use_qtu() && n % 1024 == 0 && n <= 8192) {
      if constexpr (std::is_same_v<T, TW>) {
        return fw::launch(ctx, kFile, 173, ctx->_nqtu, 8, [&] {
          return ryx3::__device_stub__infer_rms_layer_norm_qtu<T, T>(eps, m, n, x, y, scale,
                                                                    false);
        });
      } else {
        return launch_ns<T, TW, 64>(ctx, x, y, m, n, eps, scale);
      }
    }
    if (n <= 1024) return launch_ns<T, TW, 1>(ctx, x, y, m, n, eps, scale);
    if (n <= 4096) return launch_ns<T, TW, 4>(ctx, x, y, m, n, eps, scale);
    if (n <= 8192) return launch_ns<T, TW, 8>(ctx, x, y, m, n, eps, scale);
    if (n <= 16384) return launch_ns<T, TW, 16>(ctx, x, y, m, n, eps, scale);
    return launch_ns<T, TW, 64>(ctx, x, y, m, n, eps, scale);
  }
}

}  // namespace

template <typename T, typename TW>
int rms_layer_norm(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                   const TW* scale, const TW* bias, float* row_stat, bool is_rstd) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("rms_layer_norm", x, y, m, n, eps, scale, bias, row_stat, is_rstd);
  // RYX1 and RYX2 index rows and elements with 32 bits.
  const DeviceType type = ctx->_dev.type_;
  const bool narrow_index = type == RYX1 || type == RYX2;
  int64_t mn = 0;
  if (m <= 0 || n <= 0 || __builtin_mul_overflow(m, n, &mn) ||
      (narrow_index && (m > INT32_MAX || mn > INT32_MAX)))
    return call.invalid_shape(207, {m, n});
  if (int s = call.in<T>("x", x, mn, 210)) return s;
  if (int s = call.out<T>("y", y, mn, 211)) return s;
  if (!(eps > 0.0f)) return call.fail(213, fw::fixed_text(eps), ">", "0");
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 215)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 218)) return s;
  if (row_stat != nullptr)
    if (int s = call.out<float>("row_stat", row_stat, m, 221)) return s;
  return call.dispatch(
      230, [&] { return cpu_wrapper(x, y, m, n, eps, scale, bias, row_stat, is_rstd); },
      [&] { return ryx3_wrapper(ctx, x, y, m, n, eps, scale, bias, row_stat, is_rstd); });
}

#define INFER_OPS_RMS_LAYER_NORM(T, TW)                                                    \
  template INFER_OPS_EXPORT int rms_layer_norm<T, TW>(Context*, const T*, T*, int64_t,    \
                                                      int64_t, float, const TW*, const TW*, \
                                                      float*, bool);
INFER_OPS_RMS_LAYER_NORM(float16, float16)
INFER_OPS_RMS_LAYER_NORM(float16, float)
INFER_OPS_RMS_LAYER_NORM(bfloat16, bfloat16)
INFER_OPS_RMS_LAYER_NORM(bfloat16, float)
INFER_OPS_RMS_LAYER_NORM(float, float)

}  // namespace infer_ops
