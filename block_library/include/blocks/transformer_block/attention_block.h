// The attention sub-layer of a decoder layer by itself, for one
// tensor-parallel rank, over contiguous per-slot key/value caches: the caller
// has made the packed query/key/value projection of the new tokens; the
// block splits it, rotates q and k when the weights hold a rotary table,
// appends k and v to the caches and attends. The output is this rank's
// attention result, before the output projection. Only <float16, float16,
// float16> exists (activation, cache and compute types).
//
//   input  [rows, (H + 2 KV) D]: per row this rank's q (H heads), k, v (KV
//          heads each), heads of D values in turn; H = head_num / mp_size,
//          KV = kv_head_num / mp_size, D = head_dim
//   caches [max_batch_size][KV][max_seq_len][D] float16, by slot
//   output [rows, H D] float16
//   weight.rotary_pos_embedding: optional float table [2, 1, positions, W]
//          (a cosine block, then a sine block; dimension 2 is the position
//          count), used when it has data; rotary_type picks the pairs:
//          "rotary_neox" (i, i + D/2), "rotary_half" interleaved pairs on
//          the first half of each head, "rotary_2d" refused (throws), any
//          other text interleaved pairs (2i, 2i + 1)
//
// Decoding (dmt_decoder_attenion_block): rows = batch_size, one new token per
// sequence; vsl.slot_seq_lod_vp holds each slot's position of its new token
// (max_batch_size entries; also the rotary position), vsl.input_or_offset_vp
// the per-slot row offsets of the new tokens (max_batch_size + 1),
// vsl.usual_lod_vp each sequence's length with its new token and
// vsl.slot_mapping_vp each sequence's slot. The new keys and values are
// written first, then every sequence attends over its slot's positions,
// scaled by 1/sqrt(D).
//
// Prefill (dmt_context_attenion_block): rows = input's dimension 0, the
// prompts packed as vsl.usual_lod_vp (batch_size + 1 offsets, host copy
// read) says; vsl.slot_seq_lod_vp holds the per-slot row offsets
// (max_batch_size + 1; also the rotary sequences, positions from 0),
// vsl.input_or_offset_vp each slot's position of its first new token and
// vsl.slot_mapping_vp (host copy read) each sequence's slot. Each prompt
// attends over its own new tokens (causal with is_casual_mask, 1/sqrt(D));
// the keys and values are written to the caches last. At most batch_size x
// max_seq_len rows.
//
// Before any device work both check that mp_size >= 1 divides both head
// counts, that input and output hold the rows, that the caches hold their
// slots, that every host slot of vsl.slot_mapping_vp lies in [0,
// max_batch_size), that the host per-slot row offsets stay within the rows,
// and (prefill) that usual_lod_vp has an offset pair for every sequence of
// slot_mapping_vp. Then each step's status goes through check, which throws
// naming this block's source and the step's line; what earlier steps wrote
// stays (a prefill run past max_seq_len throws at the key append, output
// complete). The work is enqueued on the context's stream without waiting;
// scratch (three tensors in decoding, five in prefill, global memory) comes
// from xctx's current guard. param is not written. Both return 0.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_decoder_attenion_block(DMTContext* xctx, const Tensor* input,
                                          Tensor* p_k_cache, Tensor* p_v_cache, Tensor* output,
                                          const TransformerWeight& weight,
                                          const TransformerParam& param,
                                          const TransformerVsl& vsl);

template <typename TX, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_context_attenion_block(DMTContext* xctx, const Tensor* input,
                                          Tensor* p_k_cache, Tensor* p_v_cache, Tensor* output,
                                          const TransformerWeight& weight,
                                          const TransformerParam& param,
                                          const TransformerVsl& vsl);

}  // namespace quarn::ryx::dmtblock
