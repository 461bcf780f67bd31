/*
 * Adds x and y, normalises each row of the sum and codes it to int8 in z, with one float per row
 * in quant_scale. After the argument checks the dispatcher receives a host closure, which runs the
 * stages one after another through temporary buffers, and a device closure, which launches a
 * single kernel picked by row width. Neither the sums nor the normalised rows are handed back to
 * the caller.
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

constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/quant_fusedresidual_rms_norm";

// Rows of at most this many columns go to the kernel that keeps a row on
// chip between its two passes.
constexpr int64_t kWholeRow = 16384;

// The sum is formed in T and normalised by rms_layer_norm into T, whose
// values are coded as round(r / (a / 127)); the (bfloat16, float) pair adds
// and normalises the widened rows in float and codes the float values.
template <typename T, typename TW>
int cpu_wrapper(Context* ctx, const T* x, const T* y, int8_t* z, int64_t m, int64_t n,
                float eps, const TW* scale, const TW* bias, float* quant_scale) {
  const int64_t count = m * n;  // checked by the caller
  // A generic lambda, since the rows are float in one branch below and T in the other. By the
  // formula above, a = 2.54 gives a step of 0.02, so r = 1 is coded as 50 and r = -2.54 as -127.
  auto code_rows = [&](const auto* r) {
    for (int64_t i = 0; i < m; ++i)
      quant_scale[i] = rms::code_row<rms::Coding::kOver>(r + i * n, n, z + i * n);
  };
  // Decided at compile time because the casts and norm_row in this branch accept the pointers of
  // this one pair and would not compile for the rest.
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>) {
    const size_t c = static_cast<size_t>(count);
    std::vector<float> xf(c), yf(c), s(c), r(c);
    INFER_OPS_NESTED(ctx, kFile, 64, (cast<bfloat16, float>(ctx, x, xf.data(), count)));
    INFER_OPS_NESTED(ctx, kFile, 65, (cast<bfloat16, float>(ctx, y, yf.data(), count)));
    for (size_t i = 0; i < c; ++i) s[i] = xf[i] + yf[i];
    for (int64_t i = 0; i < m; ++i)
      rms::norm_row(s.data() + i * n, r.data() + i * n, n, eps, scale, bias);
    code_rows(r.data());
  } else {
    // Here the sum is rounded to T before it is normalised: a float16 sum of 2048 and 1 cannot be
    // kept as 2049, whereas the branch above keeps its sums in float.
    std::vector<T> s(static_cast<size_t>(count)), r(static_cast<size_t>(count));
    INFER_OPS_NESTED(ctx, kFile, 73, (cpu_ops::add<T>(ctx, x, y, s.data(), count)));
    INFER_OPS_NESTED(ctx, kFile, 75,
                     (rms_layer_norm<T, TW>(ctx, s.data(), r.data(), m, n, eps, scale, bias,
                                            nullptr, false)));
    code_rows(r.data());
  }
  return SUCCESS;
}

template <typename T, typename TW>
int ryx3_wrapper(Context* ctx, const T* x, const T* y, int8_t* z, int64_t m, int64_t n,
                 float eps, const TW* scale, const TW* bias, float* quant_scale,
                 bool is_interweaved) {
  using namespace ryx3;
  ctx_guard guard(ctx);
  // Both kernels take the same arguments, so width alone decides: 16384 columns still use the
  // whole-row kernel, 16385 use this one. No width is refused.
  if (n > kWholeRow) {
    return fw::launch(ctx, kFile, 96, ctx->_ncluster, 64, [&] {
      return __device_stub__infer_quant_fusedresidual_rmsnorm<T, TW>(
          eps, m, n, x, y, z, scale, bias, quant_scale, is_interweaved);
    });
  }
  return fw::launch(ctx, kFile, 101, ctx->_ncluster, 64, [&] {
    return __device_stub__infer_quant_fusedresidual_rmsnorm_no_repeat_load<T, TW>(
        eps, m, n, x, y, z, scale, bias, quant_scale, is_interweaved);
  });
}

}  // namespace

template <typename T, typename TW>
int quant_fusedresidual_rmsnorm(Context* ctx, const T* x, const T* y, int8_t* z, int64_t m,
                                int64_t n, float eps, const TW* scale, const TW* bias,
                                float* quant_scale, bool is_interweaved) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TW>("quant_fusedresidual_rmsnorm", x, y, z, m, n, eps, scale, bias, quant_scale,
                    is_interweaved);
  int64_t mn = 0;
  // Rules out empty input and a product beyond 64 bits before m * n sizes any buffer.
  if (m < 1 || n < 1 || __builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(125, {m, n});
  if (int s = call.in<T>("x", x, mn, 125)) return s;
  if (int s = call.in<T>("y", y, mn, 126)) return s;
  // The negation also catches NaN, which fails every ordered comparison.
  if (!(eps >= 0.0f)) return call.fail(127, fw::fixed_text(eps), ">=", "0");
  // Interleaved output requires a multiple of 32 columns: 64 passes, 48 leaves 16 and fails. The
  // test precedes the dispatch, so it binds host calls as well, although the host path does not
  // receive the flag.
  if (is_interweaved && n % 32 != 0) return call.fail(129, fw::text(n % 32), "==", "0");
  // A null scale or bias skips its check and is passed on as null; when present, each holds n
  // elements, shared by all rows.
  if (scale != nullptr)
    if (int s = call.in<TW>("scale", scale, n, 131)) return s;
  if (bias != nullptr)
    if (int s = call.in<TW>("bias", bias, n, 134)) return s;
  // Both outputs are required: m * n codes and m row values.
  if (int s = call.out<int8_t>("z", z, mn, 136)) return s;
  if (int s = call.out<float>("quant_scale", quant_scale, m, 137)) return s;
  return call.dispatch(
      145, [&] { return cpu_wrapper(ctx, x, y, z, m, n, eps, scale, bias, quant_scale); },
      [&] {
        return ryx3_wrapper(ctx, x, y, z, m, n, eps, scale, bias, quant_scale, is_interweaved);
      });
}

// Emits the exported instances; a type pair without a line below has no definition to link
// against.
#define INFER_OPS_QUANT_FUSEDRESIDUAL_RMSNORM(T, TW)                                       \
  template INFER_OPS_EXPORT int quant_fusedresidual_rmsnorm<T, TW>(                        \
      Context*, const T*, const T*, int8_t*, int64_t, int64_t, float, const TW*, const TW*, \
      float*, bool);
INFER_OPS_QUANT_FUSEDRESIDUAL_RMSNORM(float, float)
INFER_OPS_QUANT_FUSEDRESIDUAL_RMSNORM(float16, float)
INFER_OPS_QUANT_FUSEDRESIDUAL_RMSNORM(float16, float16)
INFER_OPS_QUANT_FUSEDRESIDUAL_RMSNORM(bfloat16, float)
INFER_OPS_QUANT_FUSEDRESIDUAL_RMSNORM(bfloat16, bfloat16)

}  // namespace infer_ops
