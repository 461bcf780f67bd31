// The grouped expert GEMM block: its checks, the GEMM library's records for
// the plain and block-wise forms, and the bfloat16-activation forms that
// convert x to float16 first.
#include "blocks/fc_block/moe_fc_block.h"

#include <type_traits>

#include "blocks/fc_block/cast_te_block.h"
#include "core/check.h"
#include "ryblas/ryblas.h"

namespace quarn::ryx::dmtblock {

namespace {

using api::Activation_t;

// Rounds up for a non-negative a and a positive b: ceil_div(100, 32) is 131 / 32 = 4. The
// block-wise form tests its divisors before it calls this.
int64_t ceil_div(int64_t a, int64_t b) { return (b + a - 1) / b; }

// The sizes the block derives from its tensors.
struct Geometry {
  int64_t x_rows, x_cols, ldx, tokens;
  int64_t E, w_rows, w_cols, ldw, n;  // n: the output width (N)
  int64_t o_batch, o_rows, o_ld;
};

// Reads dimensions by index, so the caller must have tested the ranks first: two for x, three for
// w and o.
Geometry geometry(const Tensor& x, const Tensor& w, const Tensor& o, bool x_trans, bool w_trans,
                  int64_t moe_topk, bool sorted_mode) {
  Geometry g;
  g.x_rows = x.get_dim(0);
  g.x_cols = x.get_dim(1);
  check(moe_topk >= 1, __FILE__, __LINE__);
  // Sorted by expert, x holds one row per token and chosen expert, so 12 rows with moe_topk 2 are
  // 6 tokens. The test above keeps the divisor from being zero.
  g.tokens = sorted_mode ? g.x_rows / moe_topk : g.x_rows;
  g.ldx = x_trans ? g.x_rows : g.x_cols;
  g.E = w.get_dim(0);
  g.w_rows = w.get_dim(1);
  g.w_cols = w.get_dim(2);
  // Stored [N, K] transposed, else [K, N]: N and the row length follow.
  g.ldw = g.w_cols;
  g.n = w_trans ? g.w_rows : g.w_cols;
  g.o_batch = o.get_dim(0);
  g.o_rows = o.get_dim(1);
  // The stored row length of o serves as its stride. It is kept apart from n, which comes from the
  // weight.
  g.o_ld = o.get_dim(2);
  return g;
}

// Where an operand's scales come from: the tensor given, else the operand's
// own buffer when its mode asks for one. -1 reaches the GEMM as 0.
const float* scale_ptr(const Tensor* given, const Tensor& operand, int mode) {
  // A given tensor wins whatever the mode, even 0. Without one, mode -1 still selects the
  // operand's own buffer, which the GEMM then reads in mode 0.
  if (given != nullptr) return given->data<float>();
  return mode != 0 ? operand.perchannel_scale() : nullptr;
}
int handed_mode(int mode) { return mode == -1 ? 0 : mode; }

// A given scale tensor holds what its mode reads: one value, or `count`.
void check_scale_length(const Tensor* given, int mode, int64_t count) {
  if (given == nullptr) return;
  // With 8 experts and 1024 outputs, a mode-1 weight scale needs 8192 floats; modes 0 and -1 need
  // one.
  check(given->numel() >= (handed_mode(mode) == 0 ? 1 : count), __FILE__, __LINE__);
}

// The bfloat16-activation forms that convert x to float16 first.
template <class TX, class TW, class TGEMM>
constexpr bool converts_x() {
  // Decided at compile time from the weight and GEMM types together. A bfloat16 x with any other
  // pair, such as bfloat16 weights and a float GEMM, goes to the GEMM unconverted.
  return std::is_same_v<TX, bfloat16> &&
         ((std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_wo_t>) ||
          (std::is_same_v<TW, float16> && std::is_same_v<TGEMM, float16>) ||
          (std::is_same_v<TW, int4_t> && std::is_same_v<TGEMM, int4_wo_int15>));
}

template <class TX, class TW, class TY, class TGEMM>
constexpr bool has_block_form() {
  // The block-wise GEMM is instantiated for these two combinations only; the same int8 x with a
  // float16 output has the plain form alone.
  return std::is_same_v<TX, int8_t> && std::is_same_v<TY, bfloat16> &&
         ((std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_t>) ||
          (std::is_same_v<TW, int4_t> && std::is_same_v<TGEMM, int4_wo_int8>));
}

// Fills the records common to both forms, then lets scale_n choose: 0 runs the plain GEMM, any
// other value the block-wise one. Bad operands and a failing GEMM end in check(); the only
// non-zero return is 1, for types that have no block-wise form.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int moe_fc_direct(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                  Tensor* lod, Tensor* ids, Tensor* topk_w, Tensor* topk_ids, const Activation_t& act,
                  bool x_trans, bool w_trans, float alpha, float beta, const Tensor* scale_x,
                  const Tensor* scale_w, int64_t moe_topk, int scale_x_mode, int scale_w_mode,
                  int bias_mode, bool sorted_mode, int scale_n, int scale_k) {
  using TWEIGHT = typename moe_fc_type_traits<TW, TY, TGEMM>::TWEIGHT;
  using TINTER = std::conditional_t<std::is_same_v<TGEMM, float>, float, TWEIGHT>;
  // These tests must precede geometry(), which indexes the dimensions, and the data calls, which
  // dereference the tensors.
  check(x != nullptr && w != nullptr && o != nullptr, __FILE__, __LINE__);
  check(x->shape().size() == 2, __FILE__, __LINE__);
  check(w->shape().size() == 3, __FILE__, __LINE__);
  check(o->shape().size() == 3, __FILE__, __LINE__);
  api::Context* ctx = xctx->get_context();
  const Geometry g = geometry(*x, *w, *o, x_trans, w_trans, moe_topk, sorted_mode);

  const ryblas::FcFusionTensor<const TX> tx{x->data<TX>(), x->max_data(), g.x_rows, g.x_cols, g.ldx, x_trans};
  // The experts' matrices lie back to back, so expert e starts e * w_rows * w_cols elements into
  // w.
  const ryblas::FcFusionBatchTensor<const TW, 0> tw{w->data<TW>(), w->max_data(), g.E, g.w_rows, g.w_cols,
                                                    g.w_rows * g.w_cols, g.ldw, w_trans};
  // An empty record in the slot where the FC blocks pass o as the residual. Both GEMM calls below
  // take it.
  const ryblas::FcFusionBatchTensor<const TY, 0> tc{};
  const ryblas::FcFusionBatchTensor<TY, 0> ty{o->data<TY>(), o->max_data(), g.o_batch, g.o_rows, g.n,
                                              g.o_rows * g.o_ld, g.o_ld, false};
  // What the GEMM reads of the routing arrays, as far as the block knows it.
  const int64_t routed = sorted_mode ? g.x_rows : g.tokens * moe_topk;
  const TWEIGHT* weights = nullptr;
  // The routing weights are optional; without them a null pointer is handed on.
  if (topk_w != nullptr) {
    weights = topk_w->data<TWEIGHT>();
    check(topk_w->numel() >= routed, __FILE__, __LINE__);
  }
  const TID* id_array = topk_ids != nullptr ? topk_ids->data<TID>() : nullptr;
  check(lod != nullptr, __FILE__, __LINE__);
  const TID* lod_array = lod->data<TID>();
  // One entry more than there are experts: 8 experts need 9.
  check(lod->numel() >= g.E + 1, __FILE__, __LINE__);
  const TID* sorted_ids = nullptr;
  if (ids != nullptr) sorted_ids = ids->data<TID>();
  // In normal order x has one row per token, so the GEMM needs the ids to find each expert's rows.
  // In sorted order the rows already stand by expert and ids may be null.
  if (!sorted_mode) {
    check(sorted_ids != nullptr, __FILE__, __LINE__);
    check(ids->numel() >= routed, __FILE__, __LINE__);
  }
  const ryblas::SortMode mode = sorted_mode ? ryblas::SortedByExpert : ryblas::Normal;
  ryblas::MoeDesc<TGEMM, float, TINTER, TWEIGHT, TID> desc;
  desc.alpha = alpha;
  desc.beta = beta;
  desc.tokens = g.tokens;
  desc.topk = moe_topk;
  desc.topk_weights = weights;
  desc.topk_ids = id_array;
  desc.sorted_tokens_num_lod = lod_array;
  desc.sorted_tokens_ids = sorted_ids;
  // One flag sets the order of the a and d operands and of the routing weights together, so a
  // caller cannot mix sorted and unsorted ones. The c slot is empty and stays Normal.
  desc.a_sort_mode = desc.d_sort_mode = desc.topk_weights_sort_mode = mode;
  desc.c_sort_mode = ryblas::Normal;

  const float* sx = scale_ptr(scale_x, *x, scale_x_mode);
  const float* sw = scale_ptr(scale_w, *w, scale_w_mode);
  const float* bias_ptr = bias != nullptr ? bias->data<float>() : nullptr;
  // Bias mode 1 has a row of n floats for each expert; any other mode shares one row. For 8
  // experts and n = 1024 that is 8192 floats against 1024.
  if (bias != nullptr) check(bias->numel() >= (bias_mode == 1 ? g.E * g.n : g.n), __FILE__, __LINE__);
  ryblas::MoeEpilogue<float, float> ep;
  ep.act = act;
  ep.bias = bias_ptr;
  ep.scale_a = sx;
  ep.scale_b = sw;
  ep.bias_mode = bias_mode;
  ep.scale_a_mode = handed_mode(scale_x_mode);
  ep.scale_b_mode = handed_mode(scale_w_mode);

  // The scale lengths are tested inside each branch because the forms count differently: here one
  // per row of x and one per expert and output channel, below one per block. scale_k is not looked
  // at here.
  if (scale_n == 0) {
    check_scale_length(scale_x, scale_x_mode, g.x_rows);
    check_scale_length(scale_w, scale_w_mode, g.E * g.n);
    check(ryblas::moe_fc_fusion<TX, TW, TY, TY, TGEMM, float, TINTER, TWEIGHT, TID, float, float>(
              ctx, tx, tw, tc, ty, desc, ep) == 0,
          __FILE__, __LINE__);
    return 0;
  }
  // Settled at compile time, so the block-wise GEMM is never instantiated for types it lacks. Such
  // a call returns 1 with nothing computed.
  if constexpr (!has_block_form<TX, TW, TY, TGEMM>()) {
    return 1;
  } else {
    // A negative scale_n also gets this far, and both sizes are divisors in the next step.
    check(scale_n >= 1 && scale_k >= 1, __FILE__, __LINE__);
    const int64_t bn = scale_n, bk = scale_k;
    // Blocks are counted along the stored rows and columns, and a partial last block counts in
    // full. With bn 64 and bk 32, a weight of [8, 1024, 100] has nw = 16 and kw = 4.
    const int64_t kx = ceil_div(g.x_cols, bk), nw = ceil_div(g.w_rows, bn), kw = ceil_div(g.w_cols, bk);
    // The scale modes play no part in this form: a given tensor needs one float per block. With
    // the sizes above, 12 rows of x take 12 * 4 = 48 floats and the weight 8 * 16 * 4 = 512.
    if (scale_x != nullptr) check(scale_x->numel() >= g.x_rows * kx, __FILE__, __LINE__);
    if (scale_w != nullptr) check(scale_w->numel() >= g.E * nw * kw, __FILE__, __LINE__);
    ryblas::NdScaleTensor<2, const TX, const float> a;
    a.ptr = tx.ptr;
    a.shape[0] = g.x_rows;
    a.shape[1] = g.x_cols;
    a.stride[0] = g.x_cols;
    a.stride[1] = 1;
    a.scale = sx;
    // Each row of x has scales of its own, one per bk columns. Element (2, 70) with bk 32 and kx 4
    // uses scale 2 * 4 + 70 / 32 = 10.
    a.scale_block_shape[0] = 1;
    a.scale_block_shape[1] = bk;
    a.scale_shape[0] = g.x_rows;
    a.scale_shape[1] = kx;
    a.scale_stride[0] = kx;
    a.scale_stride[1] = 1;
    ryblas::NdScaleTensor<3, const TW, const float> b;
    b.ptr = tw.ptr;
    b.shape[0] = g.E;
    b.shape[1] = g.w_rows;
    b.shape[2] = g.w_cols;
    b.stride[0] = g.w_rows * g.w_cols;
    b.stride[1] = g.w_cols;
    b.stride[2] = 1;
    b.scale = sw;
    // A block never spans two experts. With nw 16, kw 4, bn 64 and bk 32, element (1, 130, 40)
    // uses scale 1 * 64 + 2 * 4 + 1 = 73.
    b.scale_block_shape[0] = 1;
    b.scale_block_shape[1] = bn;
    b.scale_block_shape[2] = bk;
    b.scale_shape[0] = g.E;
    b.scale_shape[1] = nw;
    b.scale_shape[2] = kw;
    b.scale_stride[0] = nw * kw;
    b.scale_stride[1] = kw;
    b.scale_stride[2] = 1;
    ryblas::MoeDescV2<TGEMM, float, TINTER, TID> d2;
    // The scale tensors above carry no transpose flag, so the transposition travels in the
    // descriptor.
    d2.trans_a = x_trans;
    d2.trans_b = w_trans;
    d2.alpha = alpha;
    d2.beta = beta;
    d2.tokens = g.tokens;
    d2.topk = moe_topk;
    d2.topk_ids = id_array;
    d2.sorted_tokens_num_lod = lod_array;
    d2.sorted_tokens_ids = sorted_ids;
    d2.a_sort_mode = d2.d_sort_mode = mode;
    d2.c_sort_mode = ryblas::Normal;
    ryblas::MoeEpilogueV2<float, TWEIGHT, float> e2;
    e2.act = act;
    e2.bias = bias_ptr;
    e2.topk_weights = weights;  // the routing weights apply in this form too
    e2.bias_mode = bias_mode;
    e2.topk_weights_sort_mode = mode;
    check(ryblas::moe_fc_fusion<2, TX, float, 3, TW, float, TY, TY, TGEMM, float, TINTER, TID, float, TWEIGHT,
                                float>(ctx, a, b, tc, ty, d2, e2) == 0,
          __FILE__, __LINE__);
    return 0;
  }
}

}  // namespace

template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int dmt_moe_fc_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                     Tensor* sorted_tokens_num_lod, Tensor* sorted_tokens_ids, Tensor* topk_w,
                     Tensor* topk_ids, const Activation_t& act, bool x_trans, bool w_trans, float alpha,
                     float beta, const Tensor* scale_x, const Tensor* scale_w, int64_t moe_topk,
                     int scale_x_mode, int scale_w_mode, int bias_mode, bool sorted_mode, int scale_n,
                     int scale_k) {
  static_assert(std::is_same_v<TBIAS, float> && std::is_same_v<TID, int>);
  if constexpr (converts_x<TX, TW, TGEMM>()) {
    // float16 copy of x with one scale, then the float16 form on it; the
    // one-float scale is read in mode 0 whatever the caller's mode.
    check(x != nullptr, __FILE__, __LINE__);
    RuntimeGuard* guard = xctx->get_rt_guard();
    Tensor fp16_x(guard, DT_FLOAT16, x->shape(), false, false, L3, "");
    Tensor fp16_scale_x(guard, DT_FLOAT, {1}, false, false, L3, "");
    // Fills both the copy and its scale, so it must run before the GEMM. The caller's scale_x is
    // not used on this path.
    check(cast_te_block<bfloat16, float16>(xctx, x, &fp16_scale_x, &fp16_x) == 0, __FILE__, __LINE__);
    using TGEMM16 = std::conditional_t<std::is_same_v<TW, float16>, float, TGEMM>;
    // Float16 weights switch to the float GEMM here; int8 and int4 weights keep theirs. As x is
    // now float16, a non-zero scale_n makes this call return 1.
    return moe_fc_direct<float16, TW, TY, TBIAS, TID, TGEMM16>(
        xctx, &fp16_x, w, o, bias, sorted_tokens_num_lod, sorted_tokens_ids, topk_w, topk_ids, act, x_trans,
        w_trans, alpha, beta, &fp16_scale_x, scale_w, moe_topk, 0, scale_w_mode, bias_mode, sorted_mode,
        scale_n, scale_k);
  } else {
    return moe_fc_direct<TX, TW, TY, TBIAS, TID, TGEMM>(
        xctx, x, w, o, bias, sorted_tokens_num_lod, sorted_tokens_ids, topk_w, topk_ids, act, x_trans,
        w_trans, alpha, beta, scale_x, scale_w, moe_topk, scale_x_mode, scale_w_mode, bias_mode,
        sorted_mode, scale_n, scale_k);
  }
}

#define DMT_MOE_FC_BLOCK(TX, TW, TY, TGEMM)                                                            \
  template DMT_EXPORT int dmt_moe_fc_block<TX, TW, TY, float, int, TGEMM>(                              \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, Tensor*, Tensor*, Tensor*, \
      Tensor*, const Activation_t&, bool, bool, float, float, const Tensor*, const Tensor*, int64_t, \
      int, int, int, bool, int, int);

// The template's body is in this source file, so other sources can link only the combinations
// listed here. The last three rows take the converting path.
DMT_MOE_FC_BLOCK(float16, float16, float16, float16)
DMT_MOE_FC_BLOCK(float16, int8_t, float16, float16)
DMT_MOE_FC_BLOCK(float16, int8_t, float16, int8_wo_t)
DMT_MOE_FC_BLOCK(float16, int8_t, bfloat16, int8_wo_t)
DMT_MOE_FC_BLOCK(float16, int4_t, float16, int4_wo_int15)
DMT_MOE_FC_BLOCK(float16, int4_t, bfloat16, int4_wo_int15)
DMT_MOE_FC_BLOCK(float16, float16, bfloat16, float)
DMT_MOE_FC_BLOCK(bfloat16, bfloat16, bfloat16, float)
DMT_MOE_FC_BLOCK(bfloat16, int8_t, bfloat16, float)
DMT_MOE_FC_BLOCK(float, float, float, float)
DMT_MOE_FC_BLOCK(int8_t, int8_t, float16, int8_t)
DMT_MOE_FC_BLOCK(int8_t, int4_t, float16, int4_wo_int8)
DMT_MOE_FC_BLOCK(int8_t, int8_t, bfloat16, int8_t)
DMT_MOE_FC_BLOCK(int8_t, int4_t, bfloat16, int4_wo_int8)
DMT_MOE_FC_BLOCK(bfloat16, int8_t, bfloat16, int8_wo_t)
DMT_MOE_FC_BLOCK(bfloat16, float16, bfloat16, float16)
DMT_MOE_FC_BLOCK(bfloat16, int4_t, bfloat16, int4_wo_int15)

}  // namespace quarn::ryx::dmtblock
