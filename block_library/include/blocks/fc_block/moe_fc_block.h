// The grouped expert GEMM block: every routed row of the activations times
// the weight matrix of its expert, with bias, activation, routing weights and
// int8 / int4 scales fused, in one call of the GEMM library's grouped GEMM.
//
//   x  [rows, K]            activations (one row per token, or per routed
//                           slot already grouped by expert with sorted_mode)
//   w  [E, N, K] (w_trans)  expert weights, else [E, K, N]
//   o  [batch, rows_o, ld]  output, read as flat rows of N values ld apart
//
// Routing: sorted_tokens_num_lod (E + 1 offsets) gives each expert's sorted
// rows; without sorted_mode the sorted row s routes the slot ids[s]
// (sorted_tokens_ids), read from x row slot / moe_topk and written to o row
// slot; with sorted_mode rows [lod[e], lod[e + 1]) of x and o are expert e's
// and the ids are not read. topk_w (of moe_fc_type_traits' TWEIGHT, optional)
// scales each result row (by slot, or by row with sorted_mode).
//
// Scales: scale_x / scale_w (float tensors) or, without them and with a
// non-zero mode, the operand's own pc_scale_; mode -1 is handed on as 0.
// Mode 0 takes one value, modes 1 and 2 one per x row / per expert and output
// channel. With scale_n != 0 the two block-wise instantiations (int8
// activations, int8 or int4 weights, bfloat16 output) take one scale per row
// and scale_k columns of x and one per expert and scale_n x scale_k tile of w;
// every other instantiation returns 1 there without any work. bias_mode 0:
// bias [N]; 1: [E, N].
//
// The bfloat16-activation forms convert x to float16 with one scale
// (cast_te_block, scratch of the current guard) and run the float16 form with
// that scale in mode 0; the caller's scale_x is not read.
//
// Every broken precondition throws (core/check.h) before any work: ranks,
// element types, moe_topk < 1, scale_n or scale_k < 1 in the block-wise
// form, lengths of what the block knows the GEMM reads (offsets of E + 1
// entries, ids and routing weights of tokens * moe_topk entries, or of x's
// rows when sorted, scale tensors and the bias of their mode's size), a null
// offset array, or null ids without sorted_mode. A non-zero status of the GEMM
// library throws too. Returns 0 after the GEMM was enqueued.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"
#include "framework/elem_types.h"
#include "ryxapi/activation.h"

namespace quarn::ryx::dmtblock {

// The element type of the routing weights of the grouped expert GEMM blocks,
// from the weight, output and compute types.
template <class TW, class TY, class TGEMM>
struct moe_fc_type_traits;

#define DMT_MOE_TWEIGHT(TW, TY, TGEMM, T) \
  template <>                             \
  struct moe_fc_type_traits<TW, TY, TGEMM> { using TWEIGHT = T; };
DMT_MOE_TWEIGHT(float16, float16, float16, float16)
DMT_MOE_TWEIGHT(int8_t, float16, float16, float16)
DMT_MOE_TWEIGHT(int8_t, float16, int8_wo_t, float16)
DMT_MOE_TWEIGHT(int8_t, bfloat16, int8_wo_t, float16)
DMT_MOE_TWEIGHT(int4_t, float16, int4_wo_int15, float16)
DMT_MOE_TWEIGHT(int4_t, bfloat16, int4_wo_int15, bfloat16)
DMT_MOE_TWEIGHT(float16, bfloat16, float, bfloat16)
DMT_MOE_TWEIGHT(float16, bfloat16, float16, bfloat16)
DMT_MOE_TWEIGHT(bfloat16, bfloat16, float, bfloat16)
DMT_MOE_TWEIGHT(int8_t, bfloat16, float, float)
DMT_MOE_TWEIGHT(float, float, float, float)
DMT_MOE_TWEIGHT(int8_t, float16, int8_t, float16)
DMT_MOE_TWEIGHT(int4_t, float16, int4_wo_int8, float16)
DMT_MOE_TWEIGHT(int8_t, bfloat16, int8_t, float)
DMT_MOE_TWEIGHT(int4_t, bfloat16, int4_wo_int8, bfloat16)
#undef DMT_MOE_TWEIGHT

template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
DMT_EXPORT int dmt_moe_fc_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                                const Tensor* bias, Tensor* sorted_tokens_num_lod,
                                Tensor* sorted_tokens_ids, Tensor* topk_w, Tensor* topk_ids,
                                const quarn::ryx::api::Activation_t& act, bool x_trans, bool w_trans,
                                float alpha, float beta, const Tensor* scale_x,
                                const Tensor* scale_w, int64_t moe_topk, int scale_x_mode,
                                int scale_w_mode, int bias_mode, bool sorted_mode, int scale_n,
                                int scale_k);

}  // namespace quarn::ryx::dmtblock
