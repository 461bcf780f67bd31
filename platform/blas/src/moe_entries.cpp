// The exported grouped expert GEMMs: each a shim that turns its records into
// the type-erased call, instantiated for the combinations the blocks call.
#include "moe.h"

namespace quarn::ryx::ryblas {

namespace {

// The weight element type exists only as a template argument, so the untyped pointer and its Elem
// tag are stored together here; a pointer set without the tag would be read as the F32 default.
// Both descriptor layouts come through this helper, and a null pointer still gets its tag and
// mode.
template <class TWEIGHT>
void set_weights(moe::Call& c, const TWEIGHT* w, SortMode mode) {
  c.topk_w = w;
  c.topk_w_type = detail::elem_of<TWEIGHT>();
  c.w_mode = mode;
}

}  // namespace

// Plain form, with A as one matrix and W, residual and Y as batches. TGEMM, TACC and TINTER_RES
// choose the instantiation but leave no trace in the Call: float16 x int8_t into float16 with
// float16 weights builds the same Call whether TGEMM is float16 or int8_wo_t.
template <class TX, class TW, class TC, class TY, class TGEMM, class TACC, class TINTER_RES,
          class TWEIGHT, class TID, class TBIAS, class TSCALE>
int moe_fc_fusion(Context* ctx, const FcFusionTensor<const TX>& x,
                  const FcFusionBatchTensor<const TW, 0>& w,
                  const FcFusionBatchTensor<const TC, 0>& residual,
                  const FcFusionBatchTensor<TY, 0>& y,
                  const MoeDesc<TGEMM, TACC, TINTER_RES, TWEIGHT, TID>& desc,
                  const MoeEpilogue<TBIAS, TSCALE>& epilogue) {
  // Call keeps bias and scales as const float* and ids as const int*, with no type tag beside them
  // as the weights have, so no other type could be told apart after erasure.
  static_assert(std::is_same_v<TBIAS, float> && std::is_same_v<TSCALE, float> &&
                std::is_same_v<TID, int>);
  // The Call borrows: it holds raw pointers into the caller's buffers and copies no data, so it is
  // meant to live only for this one run.
  moe::Call c;
  // A single matrix keeps the view's default leading dimension of 1. With 6 rows and ld 8, stride0
  // is 48 and flat row 5 lies at (5 / 6) * 48 + 5 * 8 = 40.
  c.a = moe::view(x);
  c.b = moe::view(w);
  c.c = moe::view(residual);
  // Of the four operands only y has a non-const element type, so only its view takes over the
  // record's maxptr; the others keep null.
  c.d = moe::view(y);
  // view() copies rows and cols without looking at the record's trans, so the flags have to travel
  // beside the views.
  c.trans_a = x.trans;
  c.trans_b = w.trans;
  c.alpha = desc.alpha;
  c.beta = desc.beta;
  c.tokens = desc.tokens;
  c.topk = desc.topk;
  c.lod = desc.sorted_tokens_num_lod;
  c.ids = desc.sorted_tokens_ids;
  c.a_mode = desc.a_sort_mode;
  c.c_mode = desc.c_sort_mode;
  c.d_mode = desc.d_sort_mode;
  set_weights(c, desc.topk_weights, desc.topk_weights_sort_mode);
  c.act = epilogue.act;
  c.bias = epilogue.bias;
  c.bias_mode = epilogue.bias_mode;
  // Here the scales go into the Call's own fields with a mode for each. The views' scale pointers
  // stay null and block_scaled stays false, which marks these fields as the ones that count.
  c.scale_a = epilogue.scale_a;
  c.scale_b = epilogue.scale_b;
  c.scale_a_mode = epilogue.scale_a_mode;
  c.scale_b_mode = epilogue.scale_b_mode;
  c.res_max = epilogue.res_maxptr;
  // Only the presence of smooth data is noted, not the pointer. Refusing the call is left to run,
  // so the three forms share one place for it.
  c.unsupported = epilogue.smooth != nullptr;
  return moe::run(ctx, c);
}

// Block-scaled form: A and B bring their scales inside their records, while C and D are plain
// batches without any. A may have rank 2 or 3, and view() evens out the difference.
template <int NA, class TA, class TSA, int NB, class TB, class TSB, class TC, class TD, class TGEMM,
          class TACC, class TINTER_RES, class TID, class TBIAS, class TWEIGHT, class TSMOOTH>
int moe_fc_fusion(Context* ctx, const NdScaleTensor<NA, const TA, const TSA>& a,
                  const NdScaleTensor<NB, const TB, const TSB>& b,
                  const FcFusionBatchTensor<const TC, 0>& c,
                  const FcFusionBatchTensor<TD, 0>& d,
                  const MoeDescV2<TGEMM, TACC, TINTER_RES, TID>& desc,
                  const MoeEpilogueV2<TBIAS, TWEIGHT, TSMOOTH>& epilogue) {
  // view() alone would also take a rank-2 B, as a batch of one; this form insists on an explicit
  // leading dimension. TWEIGHT needs no check because set_weights records its type.
  static_assert(NB == 3 && std::is_same_v<TSA, float> && std::is_same_v<TSB, float> &&
                std::is_same_v<TBIAS, float> && std::is_same_v<TID, int>);
  moe::Call call;
  // A rank-2 A of shape {6, 16} and stride {16, 1} becomes [1, 6, 16] with stride1 16 and stride0
  // 6 * 16 = 96. Its block and scale entries shift by one place too, and the leading scale stride
  // stays 0, so the added dimension never moves the scale index.
  call.a = moe::view(a);
  call.b = moe::view(b);
  call.c = moe::view(c);
  call.d = moe::view(d);
  // Set even if both scale pointers are null: it says where scales are to be looked for, in the
  // views, and a null there means none. scale_a, scale_b and their modes keep their defaults.
  call.block_scaled = true;
  call.trans_a = desc.trans_a;
  call.trans_b = desc.trans_b;
  call.alpha = desc.alpha;
  call.beta = desc.beta;
  call.tokens = desc.tokens;
  call.topk = desc.topk;
  call.lod = desc.sorted_tokens_num_lod;
  call.ids = desc.sorted_tokens_ids;
  call.a_mode = desc.a_sort_mode;
  call.c_mode = desc.c_sort_mode;
  call.d_mode = desc.d_sort_mode;
  // The weights come from the epilogue in this form, whereas the plain form has them in its
  // descriptor.
  set_weights(call, epilogue.topk_weights, epilogue.topk_weights_sort_mode);
  call.act = epilogue.act;
  call.bias = epilogue.bias;
  call.bias_mode = epilogue.bias_mode;
  call.res_max = epilogue.res_maxptr;
  call.unsupported = epilogue.smooth != nullptr;
  return moe::run(ctx, call);
}

// V3 form: all four operands are NdScaleTensor records, so C and D can have rank 2 or 3 as well.
// Their ranks are separate parameters here, though the instantiations below give A, C and D the
// same one.
template <int NA, class TA, class TSA, int NB, class TB, class TSB, int NC, class TC, class TSC,
          int ND, class TD, class TSD, class TGEMM, class TGEMM_O, class TINTER_RES, class TID,
          class TBIAS, class TWEIGHT, class TSMOOTH>
int moe_fc_fusion(Context* ctx, const NdScaleTensor<NA, const TA, const TSA>& a,
                  const NdScaleTensor<NB, const TB, const TSB>& b,
                  const NdScaleTensor<NC, const TC, const TSC>& c,
                  const NdScaleTensor<ND, TD, const TSD>& d,
                  const MoeDescV3<TGEMM, TGEMM_O, TINTER_RES, TID>& desc,
                  const MoeEpilogueV2<TBIAS, TWEIGHT, TSMOOTH>& epilogue) {
  static_assert(NB == 3 && std::is_same_v<TSA, float> && std::is_same_v<TSB, float> &&
                std::is_same_v<TBIAS, float> && std::is_same_v<TID, int>);
  moe::Call call;
  call.a = moe::view(a);
  call.b = moe::view(b);
  call.c = moe::view(c);
  call.d = moe::view(d);
  // This has to follow the view() calls, which copy each record's scale pointer. The block shapes
  // and scale strides stay filled in, but mean nothing without a pointer.
  call.c.scale = nullptr;  // C's and D's scales are not read
  call.d.scale = nullptr;
  call.block_scaled = true;
  call.trans_a = desc.trans_a;
  call.trans_b = desc.trans_b;
  call.alpha = desc.alpha;
  call.beta = desc.beta;
  call.tokens = desc.tokens;
  call.topk = desc.topk;
  call.lod = desc.sorted_tokens_num_lod;
  call.ids = desc.sorted_tokens_ids;
  // Only this form fills counts; in the other two it stays null and lod alone describes the
  // grouping.
  call.counts = desc.sorted_tokens_num;
  call.a_mode = desc.a_sort_mode;
  call.c_mode = desc.c_sort_mode;
  call.d_mode = desc.d_sort_mode;
  set_weights(call, epilogue.topk_weights, epilogue.topk_weights_sort_mode);
  call.act = epilogue.act;
  call.bias = epilogue.bias;
  call.bias_mode = epilogue.bias_mode;
  call.res_max = epilogue.res_maxptr;
  // Any one of the three pointers is enough to set the flag, so a length lod given without
  // expert_info counts too.
  call.unsupported = epilogue.smooth != nullptr || desc.expert_info != nullptr ||
                     desc.expert_info_len_lod != nullptr;
  return moe::run(ctx, call);
}

// ---- instantiations ---------------------------------------------------------

// Plain form: (TX, TW, TY, TGEMM, TINTER_RES, TWEIGHT).
#define RYBLAS_MOE_PLAIN(TX, TW, TY, TGEMM, TIR, TWT)                                          \
  template RYBLAS_API int moe_fc_fusion<TX, TW, TY, TY, TGEMM, float, TIR, TWT, int, float, float>( \
      Context*, const FcFusionTensor<const TX>&, const FcFusionBatchTensor<const TW, 0>&,          \
      const FcFusionBatchTensor<const TY, 0>&, const FcFusionBatchTensor<TY, 0>&,                  \
      const MoeDesc<TGEMM, float, TIR, TWT, int>&, const MoeEpilogue<float, float>&);

// The templates are defined in this source file, so other translation units can link only to the
// combinations listed from here on; a new one needs its own line. One TY serves both residual and
// output, and the accumulator type is always float.
RYBLAS_MOE_PLAIN(float16, float16, float16, float16, float16, float16)
RYBLAS_MOE_PLAIN(float16, int8_t, float16, float16, float16, float16)
RYBLAS_MOE_PLAIN(float16, int8_t, float16, int8_wo_t, float16, float16)
RYBLAS_MOE_PLAIN(float16, int8_t, bfloat16, int8_wo_t, float16, float16)
RYBLAS_MOE_PLAIN(float16, int4_t, float16, int4_wo_int15, float16, float16)
RYBLAS_MOE_PLAIN(float16, int4_t, bfloat16, int4_wo_int15, bfloat16, bfloat16)
RYBLAS_MOE_PLAIN(float16, float16, bfloat16, float, float, bfloat16)
RYBLAS_MOE_PLAIN(bfloat16, bfloat16, bfloat16, float, float, bfloat16)
RYBLAS_MOE_PLAIN(bfloat16, int8_t, bfloat16, float, float, float)
RYBLAS_MOE_PLAIN(float, float, float, float, float, float)
RYBLAS_MOE_PLAIN(int8_t, int8_t, float16, int8_t, float16, float16)
RYBLAS_MOE_PLAIN(int8_t, int4_t, float16, int4_wo_int8, float16, float16)
RYBLAS_MOE_PLAIN(int8_t, int8_t, bfloat16, int8_t, float, float)
RYBLAS_MOE_PLAIN(int8_t, int4_t, bfloat16, int4_wo_int8, bfloat16, bfloat16)

// Block-scaled form: (rank of A, TX, TW, TY, TGEMM, TINTER_RES, TWEIGHT).
#define RYBLAS_MOE_SCALED(NA, TX, TW, TY, TGEMM, TIR, TWT)                                       \
  template RYBLAS_API int moe_fc_fusion<NA, TX, float, 3, TW, float, TY, TY, TGEMM, float, TIR,    \
                                        int, float, TWT, float>(                                   \
      Context*, const NdScaleTensor<NA, const TX, const float>&,                                   \
      const NdScaleTensor<3, const TW, const float>&, const FcFusionBatchTensor<const TY, 0>&,    \
      const FcFusionBatchTensor<TY, 0>&, const MoeDescV2<TGEMM, float, TIR, int>&,                 \
      const MoeEpilogueV2<float, TWT, float>&);

RYBLAS_MOE_SCALED(2, int8_t, int8_t, bfloat16, int8_t, float, float)
RYBLAS_MOE_SCALED(2, int8_t, int4_t, bfloat16, int4_wo_int8, bfloat16, bfloat16)
RYBLAS_MOE_SCALED(3, int8_t, int8_t, bfloat16, int8_t, float, float)

// V3: (rank of A, C and D, TX, TW, TY, TGEMM, TINTER_RES, TWEIGHT).
#define RYBLAS_MOE_V3(N, TX, TW, TY, TGEMM, TIR, TWT)                                             \
  template RYBLAS_API int moe_fc_fusion<N, TX, float, 3, TW, float, N, TY, float, N, TY, float,    \
                                        TGEMM, float, TIR, int, float, TWT, float>(                \
      Context*, const NdScaleTensor<N, const TX, const float>&,                                    \
      const NdScaleTensor<3, const TW, const float>&, const NdScaleTensor<N, const TY, const float>&, \
      const NdScaleTensor<N, TY, const float>&, const MoeDescV3<TGEMM, float, TIR, int>&,          \
      const MoeEpilogueV2<float, TWT, float>&);
#define RYBLAS_MOE_V3_BOTH(TX, TW, TY, TGEMM, TIR, TWT) \
  RYBLAS_MOE_V3(2, TX, TW, TY, TGEMM, TIR, TWT)         \
  RYBLAS_MOE_V3(3, TX, TW, TY, TGEMM, TIR, TWT)

RYBLAS_MOE_V3_BOTH(float16, int4_t, float16, int4_wo_int15, float16, float16)
RYBLAS_MOE_V3_BOTH(float16, int4_t, float16, int4_wo_int8, float16, float16)
RYBLAS_MOE_V3_BOTH(float16, int8_t, float16, float16, float16, float16)
RYBLAS_MOE_V3_BOTH(float16, int8_t, float16, int8_wo_t, float16, float16)
RYBLAS_MOE_V3_BOTH(float16, int8_t, float16, float, float, float)
RYBLAS_MOE_V3_BOTH(bfloat16, int8_t, bfloat16, float, float, float)
RYBLAS_MOE_V3_BOTH(bfloat16, bfloat16, bfloat16, float, float, float)
RYBLAS_MOE_V3_BOTH(float16, int4_t, bfloat16, int4_wo_int15, bfloat16, bfloat16)
RYBLAS_MOE_V3_BOTH(int8_t, int4_t, bfloat16, int4_wo_int8, bfloat16, bfloat16)
RYBLAS_MOE_V3_BOTH(int8_t, int8_t, bfloat16, int8_t, bfloat16, float)
RYBLAS_MOE_V3_BOTH(int8_t, int8_t, float16, int8_t, float16, float16)

}  // namespace quarn::ryx::ryblas
