// The dense feed-forward block: one set of refusals, the body the 16-bit
// forms share, and the int8 form's own body with its smoothing and
// re-quantisation between the projections.
#include "blocks/ffn_block/ffn_block.h"

#include <climits>
#include <type_traits>
#include <vector>

#include "blocks/fc_block/fc_block.h"
#include "core/check.h"
#include "infer_ops/quant.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

using api::Activation_t;

template <class T>
constexpr bool is_bf16 = std::is_same_v<T, bfloat16>;

// The sizes a call runs with. The projections see only the shapes of their
// operands, so the relations between the block's tensors are tested here,
// before any scratch is taken or any work is queued.
struct Sizes {
  int64_t m;       // token rows
  int64_t inter;   // FC1's output width on this rank
  int64_t fc2_in;  // FC2's input width: inter / 2 gated, inter plain
  bool gated;
};

Sizes check_sizes(const Tensor* input, const Tensor* inter_weight, const Tensor* output_weight,
                  const Tensor* output, const Activation_t& inter_act, bool output_w_trans) {
  check(
      input != nullptr && inter_weight != nullptr && output_weight != nullptr && output != nullptr,
      __FILE__, ffn_line::kNullOperand);
  Sizes s;
  s.m = input->get_dim(0);
  s.inter = inter_weight->get_dim(0);
  // The scratch shapes and the activation and quantisation steps take 32-bit
  // sizes.
  check(s.m >= 0 && s.m <= INT_MAX && s.inter >= 0 && s.inter <= INT_MAX, __FILE__,
        ffn_line::kSizeRange);
  s.gated = inter_act.type == api::SWISH_GLU;
  // The gate and up halves of the projection are equal.
  check(!s.gated || s.inter % 2 == 0, __FILE__, ffn_line::kOddWidth);
  s.fc2_in = s.gated ? s.inter / 2 : s.inter;
  // A wider output weight would multiply columns of the intermediate that do
  // not exist, a narrower one would drop some of them.
  check(output_weight->shape().size() == 2 &&
            output_weight->get_dim(output_w_trans ? 1 : 0) == s.fc2_in,
        __FILE__, ffn_line::kOuterWidth);
  return s;
}

// SwiGLU over rows of `inter` values of `from` into rows of inter / 2 of
// `to`, the gate half first.
template <class T>
int swiglu_rows(api::Context* ctx, Tensor& from, Tensor& to, const Sizes& s, bool fast) {
  T* y = to.data<T>();
  const T* x = from.data<T>();
  const std::vector<int64_t> shape{s.m, s.inter};
  return fast ? api::fast_swiglu<T>(ctx, x, y, shape, 1, true, nullptr, nullptr)
              : api::swiglu<T>(ctx, x, y, shape, 1, true, nullptr, nullptr, nullptr);
}

template <class TX, class TW, class TY, class TGEMM>
int ffn_common(DMTContext* xctx, const Tensor* input, const Tensor* inter_weight,
               const Tensor* output_weight, Tensor* output, bool fast_swish_glu,
               const Tensor* inter_bias, const Activation_t& inter_act, bool input_trans,
               bool inter_w_trans, const Tensor* output_bias, bool output_w_trans, bool stable_mode,
               bool distributed) {
  static_assert(std::is_same_v<TX, TY>, "FC2 reads the TY intermediate as its activation");
  const Sizes s =
      check_sizes(input, inter_weight, output_weight, output, inter_act, output_w_trans);
  api::Context* ctx = xctx->get_context();
  RuntimeGuard* guard = xctx->get_rt_guard();
  // The bfloat16 forms fold the gate into FC1's epilogue. That needs a gating
  // activation (FC2's weight is built for the gated width) and the FC block's
  // fused mode, which only DMT_USE_FAST_SWIGLU "1" turns on: without it FC1
  // would run n wide and refuse to halve.
  const bool fused = is_bf16<TX> && fast_swish_glu && s.gated && dmt_use_fast_swiglu();
  Tensor workspace0(guard, output->dtype(), {s.m, s.inter}, true, false, L3, "");
  Tensor workspace1(guard, output->dtype(), {s.m, s.inter / 2}, true, false, L3, "");
  Tensor* ffn2_in = s.gated ? &workspace1 : &workspace0;
  if (fused) {
    check(dmt_fc_block<TX, TW, TY, TGEMM>(xctx, input, inter_weight, &workspace1, inter_bias,
                                          Activation_t(api::SWISH_GLU, 0.0f), input_trans,
                                          inter_w_trans, 1.0f, 0.0f, 0, 0, stable_mode, false) == 0,
          __FILE__, ffn_line::kFc1Fused);
  } else {
    const Activation_t ffn_act(s.gated ? api::LINEAR : api::GELU, 0.0f);
    check(dmt_fc_block<TX, TW, TY, TGEMM>(xctx, input, inter_weight, &workspace0, inter_bias,
                                          ffn_act, input_trans, inter_w_trans, 1.0f, 0.0f, 0, 0,
                                          stable_mode, false) == 0,
          __FILE__, ffn_line::kFc1);
    if (s.gated) {
      // The fast entry serves the non-bfloat16 forms only.
      check(swiglu_rows<TY>(ctx, workspace0, workspace1, s, fast_swish_glu && !is_bf16<TX>) == 0,
            __FILE__, ffn_line::kSwiglu);
    }
  }
  check(dmt_fc_block<TX, TW, TY, TGEMM>(xctx, ffn2_in, output_weight, output, output_bias,
                                        Activation_t(api::LINEAR, 0.0f), false, output_w_trans,
                                        1.0f, 0.0f, 0, 0, stable_mode, distributed) == 0,
        __FILE__, ffn_line::kFc2);
  return 0;
}

// int8 rows and weights with row and channel scales. The float16 SwiGLU
// result is smoothed and quantised to int8 per row again for FC2; the two
// float16 buffers are reused for the smoothed values and the int8 rows, which
// the stream's order makes safe.
int ffn_int8(DMTContext* xctx, const Tensor* input, const Tensor* inter_weight,
             const Tensor* output_weight, Tensor* output, const Tensor* outer_smooth,
             bool fast_swish_glu, const Tensor* inter_bias, const Activation_t& inter_act,
             bool input_trans, bool inter_w_trans, const Tensor* output_bias, bool output_w_trans,
             bool stable_mode, bool distributed) {
  const Sizes s =
      check_sizes(input, inter_weight, output_weight, output, inter_act, output_w_trans);
  // The smoothing and the re-quantisation work on the gated width; without a
  // gate they would read an intermediate nothing wrote.
  check(s.gated, __FILE__, ffn_line::kInt8Gated);
  check(outer_smooth != nullptr, __FILE__, ffn_line::kInt8Smoother);
  const float16* smooth = outer_smooth->data<float16>();
  check(outer_smooth->numel() >= s.fc2_in, __FILE__, ffn_line::kInt8Smoother);
  api::Context* ctx = xctx->get_context();
  RuntimeGuard* guard = xctx->get_rt_guard();
  const int64_t half = s.fc2_in;
  Tensor workspace0(guard, output->dtype(), {s.m, s.inter}, false, false, L3, "");
  Tensor workspace1(guard, output->dtype(), {s.m, half}, false, true, L3, "");
  check(dmt_fc_block<int8_t, int8_t, float16, int8_t>(
            xctx, input, inter_weight, &workspace0, inter_bias, Activation_t(api::LINEAR, 0.0f),
            input_trans, inter_w_trans, 1.0f, 0.0f, 1, 1, stable_mode, false) == 0,
        __FILE__, ffn_line::kInt8Fc1);
  check(swiglu_rows<float16>(ctx, workspace0, workspace1, s, fast_swish_glu) == 0, __FILE__,
        ffn_line::kInt8Swiglu);
  // FC2's int8 rows over the first m * half bytes of workspace1, their row
  // scales in workspace1's scale buffer.
  Tensor workspace1_smooth(workspace1.raw_data(), nullptr, workspace1.perchannel_scale(),
                           input->dtype(), {s.m, half});
  {
    float16* z = workspace0.data<float16>();
    const float16* y = workspace1.data<float16>();
    check(api::broadcast_mul<float16>(ctx, smooth, y, z, {1, half}, {s.m, half}) == 0, __FILE__,
          ffn_line::kInt8Smooth);
  }
  {
    int8_t* q = workspace1_smooth.data<int8_t>();
    const float16* v = workspace0.data<float16>();
    check(infer_ops::quant2d<float16>(ctx, v, q, workspace1.perchannel_scale(), s.m, half, -1,
                                      false) == 0,
          __FILE__, ffn_line::kInt8Requant);
  }
  check(dmt_fc_block<int8_t, int8_t, float16, int8_t>(
            xctx, &workspace1_smooth, output_weight, output, output_bias,
            Activation_t(api::LINEAR, 0.0f), false, output_w_trans, 1.0f, 0.0f, 1, 1, stable_mode,
            distributed) == 0,
        __FILE__, ffn_line::kInt8Fc2);
  return 0;
}

}  // namespace

template <typename TX, typename TW, typename TY, typename TGEMM>
int dmt_ffn_block(DMTContext* xctx, const Tensor* input, const Tensor* inter_weight,
                  const Tensor* output_weight, Tensor* output, const Tensor* outer_smooth,
                  bool fast_swish_glu, const Tensor* inter_bias, const Activation_t& inter_act,
                  bool input_trans, bool inter_w_trans, const Tensor* output_bias,
                  bool output_w_trans, bool stable_mode, bool distributed) {
  if constexpr (std::is_same_v<TX, int8_t>) {
    static_assert(std::is_same_v<TW, int8_t> && std::is_same_v<TY, float16> &&
                  std::is_same_v<TGEMM, int8_t>);
    return ffn_int8(xctx, input, inter_weight, output_weight, output, outer_smooth, fast_swish_glu,
                    inter_bias, inter_act, input_trans, inter_w_trans, output_bias, output_w_trans,
                    stable_mode, distributed);
  } else {
    // The common form never reads outer_smooth.
    return ffn_common<TX, TW, TY, TGEMM>(
        xctx, input, inter_weight, output_weight, output, fast_swish_glu, inter_bias, inter_act,
        input_trans, inter_w_trans, output_bias, output_w_trans, stable_mode, distributed);
  }
}

#define DMT_FFN_BLOCK(TX, TW, TY, TGEMM)                                                      \
  template DMT_EXPORT int dmt_ffn_block<TX, TW, TY, TGEMM>(                                   \
      DMTContext*, const Tensor*, const Tensor*, const Tensor*, Tensor*, const Tensor*, bool, \
      const Tensor*, const Activation_t&, bool, bool, const Tensor*, bool, bool, bool);

DMT_FFN_BLOCK(float16, float16, float16, float16)
DMT_FFN_BLOCK(bfloat16, bfloat16, bfloat16, float)
DMT_FFN_BLOCK(bfloat16, float16, bfloat16, float16)
DMT_FFN_BLOCK(bfloat16, bfloat16, bfloat16, float16)
DMT_FFN_BLOCK(int8_t, int8_t, float16, int8_t)

}  // namespace quarn::ryx::dmtblock
