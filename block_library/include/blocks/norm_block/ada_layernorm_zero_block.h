// The adaptive layer normalisation that opens a diffusion transformer layer:
// from the conditioning embedding emb (one-dimensional, E values) it computes
// the modulation row
//   combine_msa_mlp [1, N] = silu(emb) * linear_weight^T + linear_bias
// (linear_weight [N, E] float, used transposed; N >= 2E), then normalises
// the hidden states with its first two chunks of E floats, shift (chunk 0)
// and scale (chunk 1):
//   output[i][j] = (input[i][j] - mean_i) / sqrt(var_i + eps) * (1 + scale[j])
//                  + shift[j]
// input has rank 2 or more with a last dimension n = E; output holds its
// m * n elements. The chunks after the first two are left as the linear
// layer wrote them, for the caller.
//
// SiLU's result (one row of E values of T) is scratch of the context's
// current guard, on-chip first. Returns 0; every failure throws (check, this
// source and a line below; the element-type tests the tensor header; the
// linear layer's own tests; std::out_of_range for an emb without
// dimensions). SiLU and the linear layer run before input is looked at, so a
// refusal of input leaves combine_msa_mlp written; the size tests of emb,
// combine_msa_mlp and input all come before the normalisation.
// (T, TW): (float16, float), (bfloat16, float).
#pragma once

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW>
DMT_EXPORT int dmt_ada_layernorm_zero_block(DMTContext* xctx, const Tensor* input,
                                            const Tensor* emb, const Tensor* linear_weight,
                                            const Tensor* linear_bias, Tensor* output,
                                            Tensor* combine_msa_mlp, float eps);

namespace ada_layernorm_zero_line {
constexpr int kScratch = 25;   // no memory for silu(emb)
constexpr int kSilu = 27;      // silu failed
constexpr int kLinear = 30;    // the linear layer failed
constexpr int kRank = 48;      // input has fewer than two dimensions
constexpr int kSizes = 50;     // emb not 1-D, n != E, combine_msa_mlp short, output short
constexpr int kNorm = 67;      // layer_norm failed
}  // namespace ada_layernorm_zero_line

}  // namespace quarn::ryx::dmtblock
