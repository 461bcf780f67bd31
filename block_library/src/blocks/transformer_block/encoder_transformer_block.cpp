// The encoder layer: encoder attention, a rank sum, LN1 and the residual;
// the GELU feed-forward block, a rank sum, LN2 and the residual.
#include "blocks/transformer_block/encoder_transformer_block.h"

#include <type_traits>

#include "blocks/attention_block/encoder_attention.h"
#include "blocks/ffn_block/ffn_block.h"
#include "core/check.h"
#include "core/dist/distribution.h"
#include "infer_ops/layer_norm.h"
#include "layer_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

// The float16 data of an optional norm vector (null: the norm's default).
const float16* norm_vector(const Tensor* t) { return t != nullptr ? t->data<float16>() : nullptr; }

}  // namespace

// Computes y = x + LN1(attention(x)), then output = y + LN2(ffn(y)), so each norm acts on a
// sublayer's result and not on its input. The names can mislead here: the input_layernorm vectors
// normalise the attention output, and the attention_out_layernorm vectors normalise the
// feed-forward output.
template <typename T, typename TW, typename TGEMM>
int encoder_transformer_block(DMTContext* xctx, const Tensor* input,
                              const TransformerWeight& weight, const TransformerParam& param,
                              const TransformerVsl& vsl, Tensor* output) {
  static_assert(std::is_same_v<T, float16> && std::is_same_v<TW, float16> &&
                std::is_same_v<TGEMM, float16>);
  RuntimeGuard* guard = xctx->get_rt_guard();
  api::Context* ctx = guard->get_context();
  Distribution dist = *getDistInstance(xctx->get_ryxcl_context(), ctx->get_stream());
  check(input != nullptr, __FILE__, __LINE__);
  const int64_t m = input->get_dim(0);
  const layer::Sizes s = layer::sizes_of(m, param, __FILE__, __LINE__);
  // This is the full residual width, not the rank's share, because each rank holds complete rows
  // between sublayers.
  const int64_t n = s.q_hidden;
  layer::check_matrix(input, m, n, __FILE__, __LINE__);
  layer::check_matrix(output, m, n, __FILE__, __LINE__);
  for (const Tensor* t :
       {weight.input_layernorm_weight, weight.input_layernorm_bias,
        weight.attention_out_layernorm_weight, weight.attention_out_layernorm_bias})
    layer::check_vector(t, n, __FILE__, __LINE__);
  // This product cannot overflow: sizes_of has already tested m times a width at least as large as
  // n.
  const int64_t count = m * n;

  const DataType dt = input->dtype();
  Tensor attn_output(guard, dt, input->shape(), false, false, GM, "");
  Tensor attn_out_layernorm(guard, dt, input->shape(), false, false, GM, "");
  // Holds y, which is both the feed-forward input and the second residual, so it must stay
  // unchanged until the last add.
  Tensor attn_addz(guard, dt, input->shape(), false, false, GM, "");
  Tensor ffn_output(guard, dt, input->shape(), false, false, GM, "");
  Tensor ffn_out_layernorm(guard, dt, input->shape(), false, false, GM, "");
  check(
      count == 0 || (attn_output.raw_data() && attn_out_layernorm.raw_data() &&
                     attn_addz.raw_data() && ffn_output.raw_data() && ffn_out_layernorm.raw_data()),
      __FILE__, __LINE__);

  // The row-parallel projections' biases enter the rank sums once.
  TransformerWeight local = weight;
  // Only the local copy loses its bias, and the caller's weights stay untouched. With mp_size 4, a
  // bias b added on each rank would come out of the sum as 4b; passing it on rank 0 alone gives b.
  if (layer::bias_for_sum(weight.attention_out_bias, dist, param.mp_size, __FILE__, __LINE__) ==
      nullptr)
    local.attention_out_bias = nullptr;
  const Tensor* outer_bias =
      layer::bias_for_sum(weight.ffn_outer_bias, dist, param.mp_size, __FILE__, __LINE__);

  check(encoder_attention<float16, float16, float16>(xctx, input, local, param, vsl,
                                                     &attn_output) == 0,
        __FILE__, __LINE__);
  // The sum must precede the norm. Layer norm is not linear, so normalising each rank's partial
  // result and then adding would give different values.
  if (param.mp_size > 1) dist.all_reduce(&attn_output, RYXCL_ADD);
  {
    const float16* w = norm_vector(weight.input_layernorm_weight);
    const float16* b = norm_vector(weight.input_layernorm_bias);
    check(infer_ops::nn_layer_norm<float16, float16>(
              ctx, attn_output.data<float16>(), attn_out_layernorm.data<float16>(), m, n,
              param.input_layernorm_eps, w, b, nullptr, nullptr, false) == 0,
          __FILE__, __LINE__);
  }
  // The residual is the raw input, which no norm has touched.
  check(api::add<float16>(ctx, input->data<float16>(), attn_out_layernorm.data<float16>(),
                          attn_addz.data<float16>(), count) == 0,
        __FILE__, __LINE__);
  // The outer bias is the one filtered by rank, since the outer product is what gets summed; the
  // inter bias is passed unchanged.
  check(dmt_ffn_block<float16, float16, float16, float16>(
            xctx, &attn_addz, weight.ffn_inter_weight, weight.ffn_outer_weight, &ffn_output,
            nullptr, dmt_use_fast_swiglu(), weight.ffn_inter_bias,
            api::Activation_t(api::GELU, 0.0f), false, true, outer_bias, true, false, false) == 0,
        __FILE__, __LINE__);
  // As with attention, the partial products must be complete before LN2 sees them.
  if (param.mp_size > 1) dist.all_reduce(&ffn_output, RYXCL_ADD);
  {
    const float16* w = norm_vector(weight.attention_out_layernorm_weight);
    const float16* b = norm_vector(weight.attention_out_layernorm_bias);
    check(infer_ops::nn_layer_norm<float16, float16>(
              ctx, ffn_output.data<float16>(), ffn_out_layernorm.data<float16>(), m, n,
              param.post_attention_layernorm_eps, w, b, nullptr, nullptr, false) == 0,
          __FILE__, __LINE__);
  }
  // The first and only write to output, so a check that fails earlier leaves it untouched.
  check(api::add<float16>(ctx, attn_addz.data<float16>(), ffn_out_layernorm.data<float16>(),
                          output->data<float16>(), count) == 0,
        __FILE__, __LINE__);
  return 0;
}

template DMT_EXPORT int encoder_transformer_block<float16, float16, float16>(
    DMTContext*, const Tensor*, const TransformerWeight&, const TransformerParam&,
    const TransformerVsl&, Tensor*);

}  // namespace quarn::ryx::dmtblock
