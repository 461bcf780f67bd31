// The masked grouped expert GEMM block: its validation, and for int8
// activations and weights with a bfloat16 output the block-scaled records of
// the padded layout.
#include "blocks/fc_block/moe_fc_mask_block.h"

#include <type_traits>

#include "core/check.h"
#include "ryblas/ryblas.h"

namespace quarn::ryx::dmtblock {

// Runs a grouped expert multiply on padded three-dimensional tensors whose int8 activations and
// weights carry scales per block. Every type combination passes the shape checks and fetches its
// typed pointers, but only int8 activations, weights and compute with a bfloat16 output go on to
// the GEMM; the rest return 1. On that path the scale tables are sized by rounding up, checked
// against the tensors, and described to the GEMM as views beside the data. No data is copied here,
// so the caller's buffers are read and written directly.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int moe_fc_mask_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                      Tensor* sorted_tokens_num_lod, Tensor* sorted_tokens_ids, Tensor* topk_w, Tensor* topk_ids,
                      const api::Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
                      const Tensor* scale_x, const Tensor* scale_w, int64_t moe_topk, int, int, int bias_mode,
                      bool sorted_mode, int scale_n, int scale_k) {
  static_assert(std::is_same_v<TBIAS, float> && std::is_same_v<TID, int>);
  using TWEIGHT = typename moe_fc_type_traits<TW, TY, TGEMM>::TWEIGHT;
  check(x != nullptr && w != nullptr && o != nullptr, __FILE__, __LINE__);
  check(x->shape().size() == 3 && w->shape().size() == 3 && o->shape().size() == 3, __FILE__, __LINE__);
  const TX* xd = x->data<TX>();
  const TW* wd = w->data<TW>();
  TY* od = o->data<TY>();
  // The element type comes from the traits, so the routing weights must be stored in that type; a
  // null tensor means none are applied.
  const TWEIGHT* weights = topk_w != nullptr ? topk_w->data<TWEIGHT>() : nullptr;
  const float* sx = scale_x != nullptr ? scale_x->data<float>() : nullptr;
  const float* sw = scale_w != nullptr ? scale_w->data<float>() : nullptr;
  const float* bias_ptr = bias != nullptr ? bias->data<float>() : nullptr;
  constexpr bool computes = std::is_same_v<TX, int8_t> && std::is_same_v<TW, int8_t> &&
                            std::is_same_v<TY, bfloat16> && std::is_same_v<TGEMM, int8_t>;
  // The branch is chosen at compile time, so the int8 views below are never built for other
  // element types.
  if constexpr (!computes) {
    return 1;
  } else {
    const int64_t xb = x->get_dim(0), xr = x->get_dim(1), xc = x->get_dim(2);
    const int64_t E = w->get_dim(0), wr = w->get_dim(1), wc = w->get_dim(2);
    const int64_t ob = o->get_dim(0), orows = o->get_dim(1), oc = o->get_dim(2);
    // Guards the division below; without sorted mode moe_topk is not checked.
    if (sorted_mode) check(moe_topk >= 1, __FILE__, __LINE__);
    // In sorted mode a block's rows count each token moe_topk times: 96 rows with moe_topk 3 give
    // 32 tokens. Otherwise the 96 rows are 96 tokens.
    const int64_t tokens = sorted_mode ? xr / moe_topk : xr;
    check(sx != nullptr && sw != nullptr, __FILE__, __LINE__);
    // The ids and offsets are required in both modes, since the descriptor always receives them.
    check(topk_ids != nullptr && sorted_tokens_num_lod != nullptr && sorted_tokens_ids != nullptr, __FILE__,
          __LINE__);
    const int* ids_k = topk_ids->data<int>();
    const int* lod = sorted_tokens_num_lod->data<int>();
    const int* ids = sorted_tokens_ids->data<int>();
    // E experts need E + 1 offsets, the last one closing the final range.
    check(sorted_tokens_num_lod->numel() >= E + 1, __FILE__, __LINE__);
    // Both block sizes are divisors below, so zero must be stopped here.
    check(scale_n >= 1 && scale_k >= 1, __FILE__, __LINE__);
    const int64_t bn = scale_n, bk = scale_k;
    // Rounding up gives a partial last block its own scale: 100 columns in blocks of 32 make (100
    // + 31) / 32 = 4 scales, the last covering 4 columns. The same bk cuts the columns of x and of
    // w.
    const int64_t kx = (xc + bk - 1) / bk, nw = (wr + bn - 1) / bn, kw = (wc + bk - 1) / bk;
    check(scale_x->numel() >= xb * xr * kx, __FILE__, __LINE__);
    check(scale_w->numel() >= E * nw * kw, __FILE__, __LINE__);
    // One routing weight is needed per padded output row, unused padding included.
    if (weights != nullptr) check(topk_w->numel() >= ob * orows, __FILE__, __LINE__);

    ryblas::NdScaleTensor<3, const int8_t, const float> a;
    a.ptr = xd;
    a.shape[0] = xb;
    a.shape[1] = xr;
    a.shape[2] = xc;
    a.stride[0] = xr * xc;
    a.stride[1] = xc;
    a.stride[2] = 1;
    a.scale = sx;
    a.scale_block_shape[0] = 1;
    a.scale_block_shape[1] = 1;
    a.scale_block_shape[2] = bk;
    a.scale_shape[0] = xb;
    a.scale_shape[1] = xr;
    a.scale_shape[2] = kx;
    // Scales are packed by block, row, then column group. With xr 96, kx 4 and bk 32, element (2,
    // 5, 70) uses entry 2 * 384 + 5 * 4 + 2 = 790.
    a.scale_stride[0] = xr * kx;
    a.scale_stride[1] = kx;
    a.scale_stride[2] = 1;
    ryblas::NdScaleTensor<3, const int8_t, const float> b;
    b.ptr = wd;
    b.shape[0] = E;
    b.shape[1] = wr;
    b.shape[2] = wc;
    b.stride[0] = wr * wc;
    b.stride[1] = wc;
    b.stride[2] = 1;
    b.scale = sw;
    b.scale_block_shape[0] = 1;
    b.scale_block_shape[1] = bn;
    b.scale_block_shape[2] = bk;
    b.scale_shape[0] = E;
    b.scale_shape[1] = nw;
    b.scale_shape[2] = kw;
    // Weight scales are also grouped by rows. With nw 2, kw 4, bn 64 and bk 32, element (1, 70,
    // 40) uses entry 1 * 8 + 1 * 4 + 1 = 13.
    b.scale_stride[0] = nw * kw;
    b.scale_stride[1] = kw;
    b.scale_stride[2] = 1;
    const ryblas::FcFusionBatchTensor<const bfloat16, 0> c{};
    // The output's max buffer travels with its data pointer, and the strides describe tightly
    // packed rows.
    const ryblas::FcFusionBatchTensor<bfloat16, 0> d{od, o->max_data(), ob, orows, oc, orows * oc, oc, false};
    ryblas::MoeDescV2<int8_t, float, float, int> desc;
    desc.trans_a = x_trans;
    desc.trans_b = w_trans;
    desc.alpha = alpha;
    desc.beta = beta;
    desc.tokens = tokens;
    desc.topk = moe_topk;
    desc.topk_ids = ids_k;
    desc.sorted_tokens_num_lod = lod;
    desc.sorted_tokens_ids = ids;
    desc.a_sort_mode = desc.d_sort_mode = ryblas::SortedByExpertPadding;
    // c is an empty tensor, so it does not take the padded order that a and d share.
    desc.c_sort_mode = ryblas::Normal;
    ryblas::MoeEpilogueV2<float, float, float> ep;
    ep.act = act;
    ep.bias = bias_ptr;
    ep.topk_weights = weights;  // the routing weights apply, by padded row
    ep.bias_mode = bias_mode;
    ep.topk_weights_sort_mode = ryblas::SortedByExpertPadding;
    const int ret = ryblas::moe_fc_fusion<3, int8_t, float, 3, int8_t, float, bfloat16, bfloat16, int8_t, float,
                                          float, int, float, float, float>(xctx->get_context(), a, b, c, d, desc,
                                                                           ep);
    check(ret == 0, __FILE__, __LINE__);
    return ret;
  }
}

#define DMT_MOE_MASK(TX, TW, TY, TGEMM)                                                                 \
  template DMT_EXPORT int moe_fc_mask_block<TX, TW, TY, float, int, TGEMM>(                              \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, Tensor*, Tensor*, Tensor*, Tensor*, \
      const api::Activation_t&, bool, bool, float, float, const Tensor*, const Tensor*, int64_t, int, int, int, \
      bool, int, int);
// Of these combinations only the first satisfies computes; the others exist so that callers link,
// and return 1.
DMT_MOE_MASK(int8_t, int8_t, bfloat16, int8_t)
DMT_MOE_MASK(int8_t, int8_t, float16, int8_t)
DMT_MOE_MASK(float, float, float, float)
DMT_MOE_MASK(bfloat16, int8_t, bfloat16, int8_wo_t)
DMT_MOE_MASK(bfloat16, int8_t, bfloat16, float)
DMT_MOE_MASK(bfloat16, bfloat16, bfloat16, float)
DMT_MOE_MASK(float16, int8_t, bfloat16, int8_wo_t)
DMT_MOE_MASK(float16, int8_t, float16, int8_wo_t)
DMT_MOE_MASK(float16, float16, bfloat16, float)
DMT_MOE_MASK(float16, float16, float16, float16)
DMT_MOE_MASK(float16, int8_t, float16, float16)
DMT_MOE_MASK(bfloat16, float16, bfloat16, float16)

}  // namespace quarn::ryx::dmtblock
