// Smoothed int8 quantisation of activations, per row or per expert-sorted row.
#pragma once

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

// Rows of input (at least 2-D; m = the product of all dimensions but the
// last n), type T (float16, bfloat16), into the int8 output: per row v = (x +
// shift) * smooth in float, the row's absolute maximum (at least 1e-30) into
// output's pc_scale_, codes v / (max / 127) rounded half away from zero. smooth
// (n factors, required) and shift (n, optional) are of type T. output holds
// m * n codes and m row scales (output.shape[0] >= m: a guard-made [b, s, n]
// holds only b). With an int32 sorted_token_num_lod of E + 1 > 2 offsets the
// rows are expert-sorted and each takes its expert's smooth row ([E, n],
// no shift allowed); that per-expert form has no operator yet and throws.
// quant_type is not read; force_qtu picks the tensor-engine kernels. Returns
// 0; every failure throws.
template <typename T>
DMT_EXPORT int smooth_quant_block(DMTContext* xctx, const Tensor* input, const Tensor* smooth,
                                  const Tensor* shift, const Tensor* sorted_token_num_lod,
                                  Tensor* output, int quant_type, bool force_qtu);

}  // namespace quarn::ryx::dmtblock
