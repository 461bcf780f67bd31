// One encoder layer over a packed batch of variable-length sequences, for
// one tensor-parallel rank, without key/value caches; each sub-layer's output
// is normalised before it joins the residual stream:
//
//   h = x + LN1(sum_ranks(attention(x)))
//   y = h + LN2(sum_ranks(ffn(h)))
//
// attention is encoder_attention (QKV projection with qkv_bias, prefill
// attention over each sequence of vsl.usual_lod_vp, causal with
// is_casual_mask, param.max_valid_seqlen the longest sequence, and the
// output projection with attention_out_bias); ffn is
// gelu(h W1^T + b1) W2^T + b2 with ffn_inter_* and ffn_outer_*; LN1 uses
// input_layernorm_weight / _bias and input_layernorm_eps, LN2
// attention_out_layernorm_weight / _bias and post_attention_layernorm_eps
// (float16 vectors of n values; null means scale 1 / bias 0). The weights
// are this rank's shards: its query, key and value heads and their biases,
// its columns of the output projection, its rows of W1 and b1 and its
// columns of W2. With mp_size > 1 both sub-layer outputs are summed over the
// ranks of the process-wide Distribution, the row-parallel biases
// attention_out_bias and ffn_outer_bias counted once (rank 0 of that
// communicator adds them). DMT_USE_FAST_SWIGLU does not change the result.
//
// Only <float16, float16, float16> exists. input and output are float16
// [m, n], m = input's dimension 0, n = head_num * head_dim. Before any device
// work the layer checks mp_size (>= 1, dividing both head counts) and the two
// shapes; an input without dimensions throws std::out_of_range. Then each
// step's status goes through check, which throws naming this layer's source
// and the step's line (a norm weight of another element type throws at its
// norm, naming the tensor header). Five [m, n] scratch tensors (global
// memory) come from xctx's current guard; the work is enqueued on the
// guard context's stream without waiting. Returns 0.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW, typename TGEMM>
DMT_EXPORT int encoder_transformer_block(DMTContext* xctx, const Tensor* input,
                                         const TransformerWeight& weight,
                                         const TransformerParam& param,
                                         const TransformerVsl& vsl, Tensor* output);

}  // namespace quarn::ryx::dmtblock
