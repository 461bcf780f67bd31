// A whole smooth-quantised int8 GEMM: smoothing, int8 quantisation per token
// or per tensor, and the int8 x int8 FC block with per-channel weight scales.
#include "blocks/fc_block/smooth_quant_gemm.h"

#include <climits>
#include <type_traits>

#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/quant2d.h"
#include "core/check.h"
#include "framework/scratch.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

// The smoother broadcasts against [m, k] without widening it: at most two
// dimensions, each 1 or the input's, so that the product fits input_smooth.
bool fits_input(const Tensor& smoother, int64_t m, int64_t k) {
  const std::vector<int64_t>& d = smoother.shape();
  if (d.size() > 2) return false;
  const int64_t last = d.empty() ? 1 : d.back();
  const int64_t first = d.size() == 2 ? d[0] : 1;
  return (last == 1 || last == k) && (first == 1 || first == m);
}

}  // namespace

template <typename T, typename TY>
int smooth_quant_gemm(DMTContext* xctx, const Tensor* input, const Tensor* weight,
                      const Tensor* smoother, bool per_token_scaling, bool per_channel_scaling,
                      Tensor* out) {
  check(input != nullptr && weight != nullptr && out != nullptr, __FILE__, __LINE__);
  const int64_t m = out->get_dim(0), n = out->get_dim(1), k = input->get_dim(1);
  // The GEMM takes its rows from out and reads the weight as [n, k] codes.
  check(input->shape().size() == 2 && out->shape().size() == 2, __FILE__, __LINE__);
  check(input->get_dim(0) == m, __FILE__, __LINE__);
  int64_t weight_bytes = 0, needed = 0;
  check(!__builtin_mul_overflow(weight->numel(), int64_t(data_type_size(weight->dtype())),
                                &weight_bytes) &&
            !__builtin_mul_overflow(n, k, &needed) && weight->numel() >= 0 && weight_bytes >= needed,
        __FILE__, __LINE__);
  check(!per_channel_scaling || weight->perchannel_scale() != nullptr, __FILE__, __LINE__);
  api::Context* ctx = xctx->get_context();
  api::ctx_guard scratch(ctx);
  Tensor w_codes(const_cast<void*>(weight->unsafe_data<void>()), nullptr, weight->perchannel_scale(),
                 DT_INT8, {n, k});
  auto gemm = [&](const Tensor* x, int scale_x_mode) {
    const int ret = dmt_fc_block<int8_t, int8_t, TY, int8_t>(
        xctx, x, &w_codes, out, nullptr, api::Activation_t(api::LINEAR, 0.0f), false, true, 1.0f,
        0.0f, scale_x_mode, per_channel_scaling ? 1 : 0, false, false);
    check(ret == 0, __FILE__, __LINE__);
  };
  if (input->dtype() == DT_INT8) {
    gemm(input, per_token_scaling ? 1 : 0);
    return 0;
  }
  if constexpr (!std::is_same_v<T, float16>) {
    return 4;  // these forms quantise nothing: only int8 input is multiplied
  } else {
    RuntimeGuard* guard = xctx->get_rt_guard();
    Tensor input_smooth(guard, input->dtype(), {m, k}, false, true, GM, "");
    Tensor input_quant(guard, DT_INT8, {m, k}, false, true, GM, "");
    float16* smoothed = input_smooth.data<float16>();
    const float16* x = input->data<float16>();
    check(smoother != nullptr, __FILE__, __LINE__);
    const float16* factors = smoother->data<float16>();
    check(fits_input(*smoother, m, k), __FILE__, __LINE__);
    check(api::broadcast_mul<float16>(ctx, factors, x, smoothed, smoother->shape(), input->shape()) == 0,
          __FILE__, __LINE__);
    if (per_token_scaling) {
      check(m <= INT_MAX && k <= INT_MAX, __FILE__, __LINE__);  // quant2d takes 32-bit sizes
      check(quant2d<float16>(ctx, &input_smooth, &input_quant, nullptr, int(m), int(k)) == 0, __FILE__,
            __LINE__);
      gemm(&input_quant, 1);
    } else {
      // One scale for the whole tensor: its absolute maximum, which both the
      // quantisation and the GEMM (mode 2, element 0) use.
      int8_t* codes = input_quant.data<int8_t>();
      smoothed = input_smooth.data<float16>();
      Tensor absmax(guard, DT_FLOAT, {64}, false, false, GM, "");
      float* max = absmax.data<float>();
      check(api::findmax<float16>(ctx, smoothed, max, m * k) == 0, __FILE__, __LINE__);
      check(api::quantization<float16, int8_t>(ctx, smoothed, codes, m * k, max) == 0, __FILE__,
            __LINE__);
      Tensor scaled_codes(codes, nullptr, max, DT_INT8, {m, k});
      gemm(&scaled_codes, 2);
    }
    return 0;
  }
}

template DMT_EXPORT int smooth_quant_gemm<int8_t, float16>(DMTContext*, const Tensor*, const Tensor*,
                                                           const Tensor*, bool, bool, Tensor*);
template DMT_EXPORT int smooth_quant_gemm<int8_t, bfloat16>(DMTContext*, const Tensor*, const Tensor*,
                                                            const Tensor*, bool, bool, Tensor*);
template DMT_EXPORT int smooth_quant_gemm<float16, float16>(DMTContext*, const Tensor*, const Tensor*,
                                                            const Tensor*, bool, bool, Tensor*);

}  // namespace quarn::ryx::dmtblock
