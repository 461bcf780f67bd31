// The FC block whose inner dimension is split over the tensor-parallel
// ranks: one GEMM per rank and the sum of the partial outputs over all ranks,
// fused into the GEMM or as a separate in-place all-reduce.
#include "blocks/fc_block/fc_parallel_block.h"

#include <cstdlib>
#include <iostream>

#include "blocks/fc_block/cast_te_block.h"
#include "core/check.h"
#include "core/dist/distribution.h"
#include "fc_common.h"
#include "ryblas/ryblas.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock {

namespace {

using api::Activation_t;
using ryblas::FcFusionTensor;

// DMT_USE_FC_ALL_REDUCE is looked up on every call, so that the engine can
// switch it between calls; the fused sum serves 1024 rows or more.
bool fused_all_reduce(int64_t m) {
  const char* v = std::getenv("DMT_USE_FC_ALL_REDUCE");
  return v != nullptr && std::atoi(v) == 1 && m > 1023;
}

// The scale buffer of an operand: the given scale tensor, else the
// operand's own pc_scale_ for any non-zero mode.
const float* scale_of(const Tensor& t, const Tensor* scale, int mode) {
  if (scale != nullptr) return scale->data<float>();
  return mode != 0 ? t.perchannel_scale() : nullptr;
}

// Everything refused before any work but the element types: the three
// operands are matrices and hold what the GEMM reads, and so do the bias and
// the mode-1 scale buffers (m rows of x, n channels of w).
fc::Sizes check_call(const Tensor* x, const Tensor* w, const Tensor* o, const Tensor* bias,
                     bool x_trans, bool w_trans, const Tensor* scale_x, const Tensor* scale_w,
                     int scale_x_mode, int scale_w_mode) {
  check(x != nullptr && w != nullptr && o != nullptr, __FILE__, __LINE__);
  check(x->shape().size() == 2, __FILE__, __LINE__);
  check(w->shape().size() == 2, __FILE__, __LINE__);
  check(o->shape().size() == 2, __FILE__, __LINE__);
  const fc::Sizes s = fc::sizes(*x, *w, *o, x_trans, w_trans, false);
  fc::check_operands(*x, *w, s);
  fc::check_bias(bias, s);
  if (scale_x != nullptr) fc::check_scale_tensor(*scale_x, scale_x_mode, s.m);
  else fc::check_own_scales(*x, scale_x_mode, s.m);
  if (scale_w != nullptr) fc::check_scale_tensor(*scale_w, scale_w_mode, s.n);
  else fc::check_own_scales(*w, scale_w_mode, s.n);
  return s;
}

template <class TX, class TW, class TY, class TGEMM>
int run(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
        const Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
        const Tensor* scale_x, const Tensor* scale_w, int scale_x_mode, int scale_w_mode,
        const fc::Sizes& s) {
  api::Context* ctx = xctx->get_context();
  const float* bias_ptr = bias != nullptr ? bias->data<float>() : nullptr;
  const float* sx = scale_of(*x, scale_x, scale_x_mode);
  const float* sw = scale_of(*w, scale_w, scale_w_mode);
  const FcFusionTensor<const TX> tx{x->data<TX>(), x->max_data(), s.x_rows, s.x_cols, s.ldx, x_trans};
  const FcFusionTensor<const TW> tw{w->data<TW>(), w->max_data(), s.w_rows, s.w_cols, s.ldw, w_trans};
  const FcFusionTensor<const TY> tr{o->data<TY>(), o->max_data(), s.m, s.n, s.n, false};
  const FcFusionTensor<TY> ty{o->data<TY>(), o->max_data(), s.m, s.n, s.n, false};
  ryblas::FcFusionDesc<TGEMM, float, TY> desc{alpha, beta, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.act = act;
  ep.bias = bias_ptr;
  ep.scale_a = sx;
  ep.scale_b = sw;
  ep.scale_a_mode = scale_x_mode;
  ep.scale_b_mode = scale_w_mode;
  ep.res_maxptr = o->max_data();
  ryblas::FcFusionMultiStreamDesc ms;
  if (fused_all_reduce(s.m)) {
    std::cout << "use fc all reduce kernel" << std::endl;
    ms.type = ryblas::MULTISTREAM_T_ALL_REDUCE;
    ms.ryxcl = xctx->get_ryxcl_context();
    return ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TY, float, float>(ctx, tx, tw, tr, ty, desc, ep,
                                                                            ms);
  }
  // The partial outputs are summed after the GEMM: the bias and beta * o
  // must enter one rank's part only, and an activation could only follow the
  // sum.
  if (act.type != api::LINEAR) return 4;
  Distribution* dist = getDistInstance(xctx->get_ryxcl_context(), ctx->get_stream());
  int rank = 0;
  if (dist->ctx != nullptr && ryxcl_comm_rank(dist->ctx, &rank) != RYXCL_SUCCESS) rank = 0;
  if (rank != 0) {
    desc.beta = 0.0f;
    ep.bias = nullptr;
  }
  const int ret =
      ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TY, float, float>(ctx, tx, tw, tr, ty, desc, ep, ms);
  // Every rank joins the sum whatever its GEMM returned.
  dist->all_reduce(o, RYXCL_ADD);
  return ret;
}

}  // namespace

template <typename TX, typename TW, typename TY, typename TGEMM>
int dmt_fc_parallel_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                          const Tensor* bias, const Activation_t& act, bool x_trans, bool w_trans,
                          float alpha, float beta, const Tensor* scale_x, const Tensor* scale_w,
                          int scale_x_mode, int scale_w_mode) {
  if constexpr (!fc::is_bf16<TX>) {
    const fc::Sizes s =
        check_call(x, w, o, bias, x_trans, w_trans, scale_x, scale_w, scale_x_mode, scale_w_mode);
    return run<TX, TW, TY, TGEMM>(xctx, x, w, o, bias, act, x_trans, w_trans, alpha, beta, scale_x,
                                  scale_w, scale_x_mode, scale_w_mode, s);
  } else {
    // x is converted to float16 with one scale, which takes the place of
    // scale_x; mode 2 reads that single float.
    const fc::Sizes s = check_call(x, w, o, bias, x_trans, w_trans, nullptr, scale_w, 2, scale_w_mode);
    if (bias != nullptr) bias->data<float>();
    if (scale_w != nullptr) scale_w->data<float>();
    x->data<bfloat16>();
    w->data<float16>();
    o->data<bfloat16>();
    if (act.type != api::LINEAR && !fused_all_reduce(s.m)) return 4;  // before converting
    RuntimeGuard* guard = xctx->get_rt_guard();
    Tensor fp16_x(guard, DT_FLOAT16, x->shape(), false, false, L3, "");
    Tensor x_scale(guard, DT_FLOAT, {1}, false, false, L3, "");
    cast_te_block<bfloat16, float16>(xctx, x, &x_scale, &fp16_x);
    return run<float16, float16, bfloat16, float16>(xctx, &fp16_x, w, o, bias, act, x_trans, w_trans,
                                                    alpha, beta, &x_scale, scale_w, 2, scale_w_mode, s);
  }
}

#define DMT_FC_PARALLEL_BLOCK(TX, TW, TY, TGEMM)                                                     \
  template DMT_EXPORT int dmt_fc_parallel_block<TX, TW, TY, TGEMM>(                                 \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, const Activation_t&, bool, \
      bool, float, float, const Tensor*, const Tensor*, int, int);

DMT_FC_PARALLEL_BLOCK(bfloat16, float16, bfloat16, bfloat16)
DMT_FC_PARALLEL_BLOCK(float16, float, float, float)
DMT_FC_PARALLEL_BLOCK(float16, float16, bfloat16, float16)
DMT_FC_PARALLEL_BLOCK(int8_t, int8_t, float16, int8_t)
DMT_FC_PARALLEL_BLOCK(float16, int16_t, float16, int16_t)
DMT_FC_PARALLEL_BLOCK(float, float, float, float)
DMT_FC_PARALLEL_BLOCK(int8_t, int8_t, float16, float16)
DMT_FC_PARALLEL_BLOCK(float16, int8_t, float16, int8_t)
DMT_FC_PARALLEL_BLOCK(float16, float16, float16, float16)

}  // namespace quarn::ryx::dmtblock
