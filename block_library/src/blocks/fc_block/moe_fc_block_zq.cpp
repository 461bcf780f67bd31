// The expert-batched grouped GEMM block: its layout tests, the launch record,
// the conversions of its converting forms, and the wrapper that turns the
// record into the GEMM library's block-scaled views.
#include "blocks/fc_block/moe_fc_block_zq.h"

#include <type_traits>

#include "core/check.h"
#include "infer_ops/quant.h"
#include "ryblas/ryblas.h"

namespace quarn::ryx::dmtblock {

// Multiplies each expert's weights with the activation rows already grouped for that expert,
// converting the activations first where the GEMM wants another type. The block checks its
// tensors, fills a MoeFcParams record and picks a form from the types at compile time; converting
// forms write new rows and row scales to scratch memory. The wrapper then chooses two or three
// dimensions from the record's input model, and launch builds the views and calls the GEMM. The
// record holds plain pointers into the caller's tensors, so those must stay alive through the
// call.
template <class TID>
MoeFcParams<TID>::~MoeFcParams() {}  // the vectors release themselves

template DMT_EXPORT MoeFcParams<int>::~MoeFcParams();

namespace {

// A view [d0, d1(, d2)] with row-major strides and one scale per row, the
// scale block covering the whole last dimension.
template <int N, class T>
ryblas::NdScaleTensor<N, T, const float> row_view(T* ptr, const std::vector<int64_t>& shape,
                                                 const float* scale) {
  // Strides and scale strides grow from the last dimension backwards. Shape {4, 16, 64} gives
  // strides {1024, 64, 1}, scale shape {4, 16, 1} and scale strides {16, 1, 1}, so row 5 of block
  // 2 takes scale[2 * 16 + 5], entry 37. The shape must hold at least N entries, since its length
  // is not tested here.
  ryblas::NdScaleTensor<N, T, const float> v;
  v.ptr = ptr;
  v.scale = scale;
  int64_t stride = 1;
  for (int i = N - 1; i >= 0; --i) {
    v.shape[i] = shape[size_t(i)];
    v.stride[i] = stride;
    stride *= shape[size_t(i)];
    v.scale_block_shape[i] = i == N - 1 ? shape[size_t(i)] : 1;
    v.scale_shape[i] = i == N - 1 ? 1 : shape[size_t(i)];
  }
  int64_t sstride = 1;
  for (int i = N - 1; i >= 0; --i) {
    v.scale_stride[i] = i == N - 1 ? 1 : sstride;
    sstride *= v.scale_shape[i];
  }
  return v;
}

// Translates the record into library types. The rank N is a template argument because the views
// and the GEMM fix it at compile time; it applies to x and y, while the weights are
// three-dimensional in both cases.
template <int N, class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int launch(api::Context* ctx, const TX* x, const TW* w, TY* y, const TBIAS* bias, float* xscale,
           float* wscale, const MoeFcParams<TID>& p) {
  // The wrapper's own types: intermediate results in float for float
  // compute, else in the output type; routing weights in float for float
  // compute and for int8 compute into bfloat16, else in the output type.
  constexpr bool float_gemm = std::is_same_v<TGEMM, float>;
  using TINTER = std::conditional_t<float_gemm, float, TY>;
  using TWEIGHT = std::conditional_t<float_gemm || (std::is_same_v<TGEMM, int8_t> && std::is_same_v<TY, bfloat16>),
                                     float, TY>;
  // The rank alone selects the layout: two dimensions mean rows packed expert after expert, three
  // mean one padded block per expert. The same mode goes to a, c, d and the routing weights, so
  // all must be ordered alike.
  const ryblas::SortMode mode = N == 2 ? ryblas::SortedByExpert : ryblas::SortedByExpertPadding;
  const auto a = row_view<N, const TX>(x, p.x_shape, xscale);
  const auto b = row_view<3, const TW>(w, p.w_shape, wscale);
  // The call needs a c argument, but the record has no tensor for it, so an empty view is passed.
  const ryblas::NdScaleTensor<N, const TY, const float> c{};
  const auto d = row_view<N, TY>(y, p.o_shape, nullptr);
  ryblas::MoeDescV3<TGEMM, float, TINTER, TID> desc{};
  desc.trans_a = p.x_trans;
  desc.trans_b = p.w_trans;
  desc.alpha = p.alpha;
  desc.beta = p.beta;
  desc.tokens = p.tokens;
  desc.topk = p.moe_topk;
  desc.topk_ids = p.topk_ids;
  desc.sorted_tokens_num_lod = p.sorted_tokens_num_lod;
  desc.sorted_tokens_ids = p.sorted_tokens_ids;
  desc.sorted_tokens_num = p.sorted_tokens_num;
  desc.a_sort_mode = desc.c_sort_mode = desc.d_sort_mode = mode;
  ryblas::MoeEpilogueV2<TBIAS, TWEIGHT, float> ep;
  ep.act = p.act;
  ep.bias = bias;
  // topk_w is untyped in the record, so whoever sets it must store the type TWEIGHT names: int8
  // compute into bfloat16 reads float, while int8 compute into float16 reads float16. A mismatch
  // would still compile and misread the buffer.
  ep.topk_weights = static_cast<const TWEIGHT*>(p.topk_w);
  ep.bias_mode = p.bias_mode;
  ep.topk_weights_sort_mode = mode;
  // A nonzero GEMM status goes to check instead of being returned.
  check(ryblas::moe_fc_fusion<N, TX, float, 3, TW, float, N, TY, float, N, TY, float, TGEMM, float, TINTER, TID,
                              TBIAS, TWEIGHT, float>(ctx, a, b, c, d, desc, ep) == 0,
        __FILE__, __LINE__);
  return 0;
}

}  // namespace

// Turns the run-time input model into the compile-time rank launch needs; a model other than DENSE
// takes the three-dimensional path.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int moe_sort_fc_fusion_wrapper(api::Context* ryx_ctx, const TX* x, const TW* w, TY* y, const TBIAS* bias,
                               float* xscale, float* wscale, const MoeFcParams<TID>& params) {
  const size_t rank = params.input_model == DENSE ? 2 : 3;
  // Short shapes are refused with 1 before launch, because row_view indexes them without a test.
  // Null pointers are not examined here.
  if (params.x_shape.size() < rank || params.o_shape.size() < rank || params.w_shape.size() < 3) return 1;
  if (rank == 2) return launch<2, TX, TW, TY, TBIAS, TID, TGEMM>(ryx_ctx, x, w, y, bias, xscale, wscale, params);
  return launch<3, TX, TW, TY, TBIAS, TID, TGEMM>(ryx_ctx, x, w, y, bias, xscale, wscale, params);
}

namespace {

// How x reaches the GEMM: as it is, as it is but only with caller-supplied scales, or through one
// of three conversions that produce their own row scales. NotImplemented still compiles, so the
// type combination can be linked.
enum class Form { Direct, ScaleRequired, Int8PerToken, Float16PerToken, Int8FromFloat16, NotImplemented };

// The first matching test wins, so the specific type triples must stay ahead of the general
// bfloat16-output test. For int4 weights under int4_wo_int8 into bfloat16, a bfloat16 x gives
// Int8PerToken, while an int8 x falls through to ScaleRequired.
template <class TX, class TW, class TY, class TGEMM>
constexpr Form form_of() {
  constexpr bool bf16_x = std::is_same_v<TX, bfloat16>;
  if constexpr (bf16_x && std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_t>) return Form::NotImplemented;
  else if constexpr (bf16_x && std::is_same_v<TW, int4_t> && std::is_same_v<TGEMM, int4_wo_int8>)
    return Form::Int8PerToken;
  else if constexpr (bf16_x && std::is_same_v<TW, int4_t> && std::is_same_v<TGEMM, int4_wo_int15>)
    return Form::Float16PerToken;
  else if constexpr (std::is_same_v<TX, float16> && std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_t>)
    return Form::Int8FromFloat16;
  else if constexpr (std::is_same_v<TY, bfloat16> && !bf16_x) return Form::ScaleRequired;
  else return Form::Direct;
}

}  // namespace

// Validates everything into the record first, then branches on the form with if constexpr, so each
// instantiation contains just its own path. Record fields not set here, such as alpha and beta,
// keep the values MoeFcParams starts with.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int dmt_moe_fc_block_zq(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                        Tensor* sorted_tokens_num_lod, Tensor* sorted_tokens_num, int64_t expert_num,
                        int64_t moe_topk, MoeFCInputMode input_model) {
  static_assert(std::is_same_v<TBIAS, float> && std::is_same_v<TID, int>);
  constexpr Form form = form_of<TX, TW, TY, TGEMM>();
  api::Context* ctx = xctx->get_context();
  check(x != nullptr && w != nullptr && o != nullptr, __FILE__, __LINE__);
  MoeFcParams<int> p{};
  const bool dense = input_model == DENSE;
  int64_t x_rows, x_cols;
  if (dense) {
    check(x->shape().size() == 2, __FILE__, __LINE__);
    check(o->shape().size() == 2, __FILE__, __LINE__);
    // DENSE input finds each expert's rows by offsets and must not bring counts; the other branch
    // demands the reverse.
    check(sorted_tokens_num_lod != nullptr, __FILE__, __LINE__);
    check(sorted_tokens_num == nullptr, __FILE__, __LINE__);
    x_rows = x->get_dim(0);
    x_cols = x->get_dim(1);
    check(moe_topk >= 1, __FILE__, __LINE__);
    // The rows hold moe_topk copies per token, hence 1024 rows with moe_topk 8 give 128 tokens.
    // The check above keeps the divisor from being zero.
    p.tokens = x_rows / moe_topk;
  } else {
    check(x->shape().size() == 3, __FILE__, __LINE__);
    check(o->shape().size() == 3, __FILE__, __LINE__);
    check(sorted_tokens_num_lod == nullptr, __FILE__, __LINE__);
    check(sorted_tokens_num != nullptr, __FILE__, __LINE__);
    // Blocks and rows are flattened for the per-row conversions: x of {4, 16, 64} is treated as 64
    // rows of 64 columns, which matches the scale order row_view expects.
    x_rows = x->get_dim(0) * x->get_dim(1);
    x_cols = x->get_dim(2);
    p.tokens = x->get_dim(1);
  }
  // The wrapper reads three weight dimensions; the GEMM reads E + 1 offsets,
  // E counts and E blocks of x and o.
  check(w->shape().size() == 3, __FILE__, __LINE__);
  const int64_t E = w->get_dim(0), N = w->get_dim(1);
  p.input_model = dense ? DENSE : SPARSE;
  p.x_shape = x->shape();
  p.w_shape = w->shape();
  p.o_shape = o->shape();
  p.expert_num = expert_num;
  p.moe_topk = moe_topk;
  // Mode 1 means one bias row per expert, mode 0 a single shared row or no bias.
  p.bias_mode = bias != nullptr && bias->shape().size() == 2 ? 1 : 0;
  if (bias != nullptr) {
    const size_t r = bias->shape().size();
    // A shared bias may be longer than N, but a per-expert one must be exactly N wide: only its
    // pointer and mode are passed on, so a wider row spacing could not be conveyed.
    check((r == 1 && bias->get_dim(0) >= N) || (r == 2 && bias->get_dim(0) >= E && bias->get_dim(1) == N),
          __FILE__, __LINE__);
  }
  if (sorted_tokens_num_lod != nullptr) {
    p.sorted_tokens_num_lod = sorted_tokens_num_lod->data<int>();
    check(sorted_tokens_num_lod->numel() >= E + 1, __FILE__, __LINE__);
  }
  if (sorted_tokens_num != nullptr) {
    p.sorted_tokens_num = sorted_tokens_num->data<int>();
    check(sorted_tokens_num->numel() >= E, __FILE__, __LINE__);
    check(x->get_dim(0) >= E && o->get_dim(0) >= E, __FILE__, __LINE__);
  }

  float* wscale = w->perchannel_scale();
  // This form returns 4 only after the checks above have run, so bad tensors are still reported
  // first.
  if constexpr (form == Form::NotImplemented) {
    return 4;
  } else if constexpr (form == Form::Direct || form == Form::ScaleRequired) {
    // The GEMM would otherwise get a null scale pointer for x. Direct passes the pointer on even
    // when it is null.
    if (form == Form::ScaleRequired && x->perchannel_scale() == nullptr) return 1;
    const float* bias_ptr = bias != nullptr ? bias->data<float>() : nullptr;
    TY* out = o->data<TY>();
    const TW* wd = w->data<TW>();
    const TX* xd = x->data<TX>();
    return moe_sort_fc_fusion_wrapper<TX, TW, TY, TBIAS, TID, TGEMM>(ctx, xd, wd, out, bias_ptr,
                                                                     x->perchannel_scale(), wscale, p);
  } else {
    // Row scales and converted rows live for this call only: L3 first, then
    // global memory, released when the block returns (after the stream).
    api::ctx_guard scratch(ctx);
    // One scale per row, filled by the conversion below and then used in place of x's own scales.
    float* scales = scratch.alloc_l3_or_gm<float>(size_t(x_rows));
    check(scales != nullptr, __FILE__, __LINE__);
    using TQ = std::conditional_t<form == Form::Float16PerToken, float16, int8_t>;
    using TGEMMQ = TGEMM;
    TQ* qd = scratch.alloc_l3_or_gm<TQ>(size_t(x->numel()));
    check(qd != nullptr, __FILE__, __LINE__);
    if constexpr (form == Form::Int8PerToken) {
      const bfloat16* xd = x->data<bfloat16>();
      if (x->perchannel_scale() != nullptr) {
        // x's scale buffer holds one maximum per expert: each row is
        // quantised against its expert's; without offsets the rows are
        // expert_num equal groups (the SPARSE blocks).
        const int* offsets = nullptr;
        // The quantiser walks expert_num groups, so the offsets are measured against that argument
        // here, whereas the earlier check used the weight's first dimension.
        if (sorted_tokens_num_lod != nullptr) {
          offsets = sorted_tokens_num_lod->data<int>();
          check(sorted_tokens_num_lod->numel() >= expert_num + 1, __FILE__, __LINE__);
        }
        check(expert_num >= 1, __FILE__, __LINE__);
        check(infer_ops::quant2d_per_expert<bfloat16>(ctx, xd, x->perchannel_scale(), offsets, qd, scales,
                                                      expert_num, x_rows, x_cols, false, false, 0) == 0,
              __FILE__, __LINE__);
      } else {
        // Without caller maxima each row is quantised by itself, and its scale is written to
        // scales.
        check(infer_ops::quant2d_per_token<bfloat16, float, int8_t>(ctx, xd, nullptr, qd, scales, x_rows, x_cols) ==
                  0,
              __FILE__, __LINE__);
      }
    } else if constexpr (form == Form::Float16PerToken) {
      const bfloat16* xd = x->data<bfloat16>();
      // The float16 path also yields a scale per row, so it feeds the wrapper just as the int8
      // paths do.
      check(infer_ops::cast_te_per_token(ctx, xd, qd, scales, nullptr, x_rows, x_cols, false) == 0, __FILE__,
            __LINE__);
    } else {
      const float16* xd = x->data<float16>();
      check(infer_ops::quant2d_per_token<float16, float, int8_t>(ctx, xd, nullptr, qd, scales, x_rows, x_cols) == 0,
            __FILE__, __LINE__);
    }
    const float* bias_ptr = bias != nullptr ? bias->data<float>() : nullptr;
    TY* out = o->data<TY>();
    const TW* wd = w->data<TW>();
    // The converted rows keep x's layout, so p.x_shape still describes them; only the element type
    // and the scale pointer change.
    return moe_sort_fc_fusion_wrapper<TQ, TW, TY, TBIAS, TID, TGEMMQ>(ctx, qd, wd, out, bias_ptr, scales, wscale,
                                                                      p);
  }
}

// The template bodies live in this source file, so other units can link only the combinations
// listed. Bias is fixed to float and indices to int.
#define DMT_MOE_WRAPPER(TX, TW, TY, TGEMM)                                                                \
  template DMT_EXPORT int moe_sort_fc_fusion_wrapper<TX, TW, TY, float, int, TGEMM>(                     \
      api::Context*, const TX*, const TW*, TY*, const float*, float*, float*, const MoeFcParams<int>&);
DMT_MOE_WRAPPER(float16, int4_t, float16, int4_wo_int15)
DMT_MOE_WRAPPER(float16, int4_t, float16, int4_wo_int8)
DMT_MOE_WRAPPER(float16, int8_t, float16, float16)
DMT_MOE_WRAPPER(float16, int8_t, float16, int8_wo_t)
DMT_MOE_WRAPPER(float16, int8_t, float16, float)
DMT_MOE_WRAPPER(bfloat16, int8_t, bfloat16, float)
DMT_MOE_WRAPPER(bfloat16, bfloat16, bfloat16, float)
DMT_MOE_WRAPPER(float16, int4_t, bfloat16, int4_wo_int15)
DMT_MOE_WRAPPER(int8_t, int4_t, bfloat16, int4_wo_int8)
DMT_MOE_WRAPPER(int8_t, int8_t, bfloat16, int8_t)
DMT_MOE_WRAPPER(int8_t, int8_t, float16, int8_t)

#define DMT_MOE_ZQ(TX, TW, TY, TGEMM)                                                                  \
  template DMT_EXPORT int dmt_moe_fc_block_zq<TX, TW, TY, float, int, TGEMM>(                          \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, Tensor*, Tensor*, int64_t, int64_t, \
      MoeFCInputMode);
DMT_MOE_ZQ(float16, int4_t, float16, int4_wo_int15)
DMT_MOE_ZQ(float16, int4_t, float16, int4_wo_int8)
DMT_MOE_ZQ(bfloat16, bfloat16, bfloat16, float)
DMT_MOE_ZQ(bfloat16, int8_t, bfloat16, float)
DMT_MOE_ZQ(float16, int8_t, float16, int8_wo_t)
DMT_MOE_ZQ(float16, int8_t, float16, float16)
DMT_MOE_ZQ(float16, int8_t, float16, float)
DMT_MOE_ZQ(float16, int4_t, bfloat16, int4_wo_int15)
DMT_MOE_ZQ(int8_t, int8_t, bfloat16, int8_t)
DMT_MOE_ZQ(int8_t, int4_t, bfloat16, int4_wo_int8)
DMT_MOE_ZQ(bfloat16, int4_t, bfloat16, int4_wo_int8)
DMT_MOE_ZQ(bfloat16, int4_t, bfloat16, int4_wo_int15)
DMT_MOE_ZQ(float16, int8_t, float16, int8_t)
DMT_MOE_ZQ(bfloat16, int8_t, bfloat16, int8_t)

}  // namespace quarn::ryx::dmtblock
