// The exported entries: each a one-line shim onto the checks and the core,
// instantiated for the combinations the blocks call and no others.
#include "entry.h"
#include "ryblas/ryblas.h"

namespace quarn::ryx::ryblas {

// TX, TW, TC and TY turn into runtime operand descriptions here. TGEMM, TACC and TOUT appear only
// in the type of desc and are not read by the body, so two instantiations that differ in TGEMM
// alone make the same call. The status returned is the one detail::fused gives.
template <class TX, class TW, class TC, class TY, class TGEMM, class TACC, class TOUT, class TBIAS,
          class TSCALE>
int fc_fusion(Context* ctx, const FcFusionTensor<const TX>& x, const FcFusionTensor<const TW>& w,
              const FcFusionTensor<const TC>& residual, const FcFusionTensor<TY>& y,
              const FcFusionDesc<TGEMM, TACC, TOUT>& desc,
              const FcFusionEpilogue<TBIAS, TSCALE>& epilogue,
              const FcFusionMultiStreamDesc& multi_stream) {
  // The core's Epilogue holds bias and scale factors as const float pointers, so any other
  // epilogue type is stopped here at compile time.
  static_assert(std::is_same_v<TBIAS, float> && std::is_same_v<TSCALE, float>);
  // The initialiser is positional: neighbours of one type, such as scale_a and scale_b, can be
  // swapped without a compile error, so keep the order in step with the struct. The closing false
  // asks for the ordinary path, not the stable one.
  return detail::fused(ctx, {detail::operand<TX>(x), detail::operand<TW>(w),
                             detail::operand<TC>(residual), detail::operand<TY>(y), y.maxptr,
                             epilogue.res_maxptr, desc.alpha, desc.beta, epilogue.bias,
                             epilogue.act, epilogue.scale_a, epilogue.scale_b,
                             epilogue.scale_a_mode, epilogue.scale_b_mode, multi_stream.type,
                             multi_stream.ryxcl, false});
}

// The stable form matters where thread count or kernel choice could change the bits of a sum. A
// float x float product of 12 rows goes to oneDNN through fc_fusion, since 12 > kFloatStreamRows
// (8), but stays on the library's own kernel here, since 12 <= kStreamRows (16). The unnamed
// parameters, two float pointers and the last int64_t, are ignored whatever the caller passes.
template <class TX, class TW, class TY, class TGEMM, class TSCALE>
int fc_fusion_stable(Context* ctx, const TX* x, const TW* w, TY* y, int64_t m, int64_t n, int64_t k,
                     bool x_trans, bool w_trans, const float*, const float*, float* y_max,
                     int64_t ldx, int64_t ldw, int64_t ldy, float alpha, float beta,
                     const float* bias, const Activation_t& act, const TSCALE* scale_x,
                     const TSCALE* scale_w, int scale_x_mode, int scale_w_mode, int64_t) {
  // The final true is the only difference from the flat fc_fusion's call, so a change to one
  // argument list belongs in the other too.
  return detail::fused(ctx, detail::flat(x, w, y, m, n, k, x_trans, w_trans, y_max, ldx, ldw, ldy,
                                         alpha, beta, bias, act, scale_x, scale_w, scale_x_mode,
                                         scale_w_mode, true));
}

// Overload of the descriptor form, told apart by its parameter list. It takes raw pointers and
// leading dimensions, with no residual operand and no multi-stream descriptor, so a caller needing
// either must use the other form. The two unnamed float pointers are ignored.
template <class TX, class TW, class TY, class TGEMM, class TBIAS, class TSCALE>
int fc_fusion(Context* ctx, const TX* x, const TW* w, TY* y, int64_t m, int64_t n, int64_t k,
              bool x_trans, bool w_trans, const float*, const float*, float* y_max, int64_t ldx,
              int64_t ldw, int64_t ldy, float alpha, float beta, const TBIAS* bias,
              const Activation_t& act, const TSCALE* scale_x, const TSCALE* scale_w,
              int scale_x_mode, int scale_w_mode) {
  // One maximum pointer, y_max, is handed on here, where the descriptor form passes both y.maxptr
  // and res_maxptr.
  return detail::fused(ctx, detail::flat(x, w, y, m, n, k, x_trans, w_trans, y_max, ldx, ldw, ldy,
                                         alpha, beta, bias, act, scale_x, scale_w, scale_x_mode,
                                         scale_w_mode, false));
}

// Takes no leading dimensions, bias, activation, scales or maximum pointer. Layout and TGEMM are
// part of the signature but the body reads neither, so the float16 rows with TGEMM float16 and
// float behave alike. The two trailing pointers are ignored.
template <class TX, class TW, class TY, class TGEMM, class TSCALE, int Layout>
int fc_batched(Context* ctx, int batch, bool x_trans, bool w_trans, int64_t m, int64_t n, int64_t k,
               float alpha, const TX* x, int64_t stride_x, const TW* w, int64_t stride_w,
               float beta, TY* y, int64_t stride_y, const float*, const float*) {
  // Element types travel as runtime tags beside the pointers, so the three elem_of values must
  // keep the same x, w, y order as the pointers and strides after them.
  return detail::batched(ctx, {batch, m, n, k, x_trans, w_trans, alpha, beta, detail::elem_of<TX>(),
                               detail::elem_of<TW>(), detail::elem_of<TY>(), x, w, y, stride_x,
                               stride_w, stride_y});
}

// The fused GEMM: the FC blocks' direct rows (the compute type last but the
// float accumulation and the epilogue types), and the tensor-parallel block's
// float16-to-bfloat16 form whose descriptor names the output type.
#define RYBLAS_FC_FUSION(TX, TW, TY, TGEMM, TOUT) \
  template RYBLAS_API int fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(              \
      Context*, const FcFusionTensor<const TX>&, const FcFusionTensor<const TW>&,       \
      const FcFusionTensor<const TY>&, const FcFusionTensor<TY>&,                        \
      const FcFusionDesc<TGEMM, float, TOUT>&, const FcFusionEpilogue<float, float>&,    \
      const FcFusionMultiStreamDesc&);
// The expansion ends in its own semicolon, which lets the X-lists below apply it row after row
// without separators. Its parameter list must match the template's exactly, including the trailing
// int64_t, or the instantiation names no template.
#define RYBLAS_FC_STABLE(TX, TW, TY, TGEMM) \
  template RYBLAS_API int fc_fusion_stable<TX, TW, TY, TGEMM, float>(                                   \
      Context*, const TX*, const TW*, TY*, int64_t, int64_t, int64_t, bool, bool, const float*, \
      const float*, float*, int64_t, int64_t, int64_t, float, float, const float*,           \
      const Activation_t&, const float*, const float*, int, int, int64_t);
// Six template arguments, the last two being the bias and scale types, both fixed to float.
#define RYBLAS_FC_FLAT(TX, TW, TY, TGEMM) \
  template RYBLAS_API int fc_fusion<TX, TW, TY, TGEMM, float, float>(                                     \
      Context*, const TX*, const TW*, TY*, int64_t, int64_t, int64_t, bool, bool, const float*, \
      const float*, float*, int64_t, int64_t, int64_t, float, float, const float*,             \
      const Activation_t&, const float*, const float*, int, int);
// Layout is fixed to 0, so another layout needs an instantiation of its own.
#define RYBLAS_FC_BATCHED(TX, TW, TY, TGEMM) \
  template RYBLAS_API int fc_batched<TX, TW, TY, TGEMM, float, 0>(                                    \
      Context*, int, bool, bool, int64_t, int64_t, int64_t, float, const TX*, int64_t,     \
      const TW*, int64_t, float, TY*, int64_t, const float*, const float*);

// The direct rows that also have a stable form.
#define RYBLAS_DIRECT_STABLE(X)         \
  X(float16, int8_t, float16, int8_wo_t) \
  X(float16, int8_t, float16, int8_t)    \
  X(int8_t, int8_t, float16, int8_t)     \
  X(float16, int16_t, float16, int16_t)  \
  X(float16, int8_t, float16, float16)   \
  X(int8_t, int8_t, float16, float16)    \
  X(float16, float16, float16, float16)  \
  X(float16, float16, float16, int16_t)  \
  X(float, float, float, tfloat32)       \
  X(float16, float, float, float)        \
  X(float, float, float, float)
// The direct rows with a bfloat16 operand or output.
#define RYBLAS_DIRECT_BF16(X)              \
  X(bfloat16, float, float, float)         \
  X(bfloat16, bfloat16, bfloat16, tfloat32) \
  X(float16, int8_t, bfloat16, int8_wo_t)  \
  X(float16, float16, bfloat16, float16)   \
  X(bfloat16, bfloat16, bfloat16, float)   \
  X(int8_t, int8_t, bfloat16, int8_t)      \
  X(float16, int8_t, bfloat16, float16)

// The descriptor's output type: the output's, but float for bfloat16 outputs.
#define RYBLAS_FUSED_OWN(TX, TW, TY, TGEMM) RYBLAS_FC_FUSION(TX, TW, TY, TGEMM, TY)
// TOUT is float whatever TY is: the row (float16, float16, bfloat16, float16) gets a float
// descriptor. The separate RYBLAS_FC_FUSION line below, with bfloat16 last, therefore differs from
// it in TOUT alone and is no duplicate.
#define RYBLAS_FUSED_BF16(TX, TW, TY, TGEMM) RYBLAS_FC_FUSION(TX, TW, TY, TGEMM, float)

// The stable list is expanded twice, here and with RYBLAS_FC_STABLE, so a row added to it yields
// both an fc_fusion and an fc_fusion_stable. A row in the bfloat16 list yields only the former.
// The template bodies live in this source file, so a new type combination needs a row here, and
// repeating a row would instantiate the same function twice, which C++ does not allow.
RYBLAS_DIRECT_STABLE(RYBLAS_FUSED_OWN)
RYBLAS_DIRECT_BF16(RYBLAS_FUSED_BF16)
RYBLAS_FC_FUSION(float16, float16, bfloat16, float16, bfloat16)
RYBLAS_DIRECT_STABLE(RYBLAS_FC_STABLE)

RYBLAS_FC_FLAT(float, float, float, float)
RYBLAS_FC_FLAT(float16, float16, float16, float16)
RYBLAS_FC_FLAT(bfloat16, bfloat16, bfloat16, float)
RYBLAS_FC_FLAT(bfloat16, bfloat16, bfloat16, tfloat32)
RYBLAS_FC_FLAT(float, int16_t, float, int16_t)
RYBLAS_FC_FLAT(float16, int16_t, float16, int16_t)

RYBLAS_FC_BATCHED(float16, float16, float16, float16)
RYBLAS_FC_BATCHED(float16, float16, float16, float)
RYBLAS_FC_BATCHED(bfloat16, bfloat16, bfloat16, float)
RYBLAS_FC_BATCHED(float, float, float, float)

}  // namespace quarn::ryx::ryblas
