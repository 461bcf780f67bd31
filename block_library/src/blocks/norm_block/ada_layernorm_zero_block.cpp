// The adaptive layer-norm-zero block: SiLU of the embedding, the modulation
// GEMM, then one adaptive layer norm whose scale and shift are views of the
// GEMM's result.
#include "blocks/norm_block/ada_layernorm_zero_block.h"

#include "blocks/fc_block/fc_block.h"
#include "core/check.h"
#include "infer_ops/layer_norm.h"
#include "norm_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

// Turns one embedding row into a shift and a scale and applies them in a layer norm of the input.
// The embedding goes through SiLU into a scratch row, and the projection of that row lands in
// combine_msa_mlp. The first two chunks of that result are then read in place as shift and scale,
// so the projection has to be queued before the norm. Failures go through check with a code for
// the step; the only return value is 0.
template <typename T, typename TW>
int dmt_ada_layernorm_zero_block(DMTContext* xctx, const Tensor* input, const Tensor* emb,
                                 const Tensor* linear_weight, const Tensor* linear_bias,
                                 Tensor* output, Tensor* combine_msa_mlp, float eps) {
  namespace line = ada_layernorm_zero_line;
  api::Context* ctx = xctx->get_context();
  RuntimeGuard* rt_guard = xctx->get_rt_guard();
  const int64_t embedding_dim = emb->get_dim(0);
  Tensor emb_out(rt_guard, emb->dtype(), {1, embedding_dim}, false, false, L3, "");
  // An empty embedding may leave the scratch without memory, so a null pointer counts as a failure
  // only for a positive width.
  check(embedding_dim <= 0 || emb_out.raw_data() != nullptr, __FILE__, line::kScratch);
  {
    T* y = emb_out.data<T>();
    const T* x = emb->data<T>();
    check(api::silu<T>(ctx, x, y, embedding_dim, nullptr, nullptr) == 0, __FILE__, line::kSilu);
  }
  const api::Activation_t linear(api::LINEAR, 0.0f);
  // The weight is read transposed, as [output width, embedding_dim]. The result is float for
  // either T, which is why the chunks below are float pointers.
  check(dmt_fc_block<T, float, float, float>(xctx, &emb_out, linear_weight, combine_msa_mlp,
                                             linear_bias, linear, false, true, 1.0f, 0.0f, 0, 0,
                                             false, false) == 0,
        __FILE__, line::kLinear);

  float* modulation = combine_msa_mlp->data<float>();
  // Both views alias combine_msa_mlp and copy nothing. With embedding_dim 8, shift is floats 0 to
  // 7 and scale floats 8 to 15, so the size test below asks for 16.
  Tensor shift_msa(modulation, combine_msa_mlp->dtype(), {1, embedding_dim});
  Tensor scale_msa(modulation + embedding_dim, combine_msa_mlp->dtype(), {1, embedding_dim});

  const std::vector<int64_t> x_shape = input->shape();
  check(x_shape.size() > 1, __FILE__, line::kRank);
  const norm::Rows rows = norm::rows_of(x_shape);
  // The normalisation reads n floats of each chunk: the embedding is one row
  // of n values and the modulation row holds both chunks.
  check(rows.valid && emb->shape().size() == 1 && rows.n == embedding_dim &&
            norm::holds(*combine_msa_mlp, 2 * embedding_dim) &&
            norm::holds(*output, rows.m * rows.n),
        __FILE__, line::kSizes);

  const float* shift = shift_msa.data<float>();
  const float* scale = scale_msa.data<float>();
  T* y = output->mutable_data<T>();
  const T* x = input->data<T>();
  // Scale goes in the weight position and shift in the bias position, the reverse of their order
  // in memory. Both are const float pointers, so the compiler would not notice a swap. The same n
  // values of each serve all rows.m rows.
  check(infer_ops::layer_norm<T, float>(ctx, x, y, rows.m, rows.n, eps, scale, shift, false,
                                        true) == 0,
        __FILE__, line::kNorm);
  return 0;
}

template DMT_EXPORT int dmt_ada_layernorm_zero_block<float16, float>(DMTContext*, const Tensor*,
                                                                     const Tensor*, const Tensor*,
                                                                     const Tensor*, Tensor*,
                                                                     Tensor*, float);
template DMT_EXPORT int dmt_ada_layernorm_zero_block<bfloat16, float>(DMTContext*, const Tensor*,
                                                                      const Tensor*, const Tensor*,
                                                                      const Tensor*, Tensor*,
                                                                      Tensor*, float);

}  // namespace quarn::ryx::dmtblock
