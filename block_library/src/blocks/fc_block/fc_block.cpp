// The projection block: its checks, the GEMM library's records, the fused
// and stable entries, and the converting forms in front of them.
#include "blocks/fc_block/fc_block.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "blocks/fc_block/cast_te_block.h"
#include "blocks/fc_block/quant2d.h"
#include "core/check.h"
#include "fc_common.h"
#include "ryblas/ryblas.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock {

namespace {

using api::Activation_t;
using fc::is_bf16;
using ryblas::FcFusionTensor;

// DMT_USE_FAST_SWIGLU: exactly "1" lets the bfloat16-output forms fuse the
// SwiGLU gate into the GEMM. Read once per process.
bool use_fast_swiglu() {
  static const bool on = [] {
    const char* v = std::getenv("DMT_USE_FAST_SWIGLU");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// What an operand's scale mode hands the GEMM: its pc_scale_ or nothing, and
// the epilogue's mode (1 per row / channel, 0 one value).
struct Scale {
  const float* ptr;
  int epilogue_mode;
};

Scale scale_of(const Tensor& t, int mode) {
  if (mode <= 0) return {nullptr, 0};
  return {t.perchannel_scale(), mode == 1 ? 1 : 0};
}

// The checks every form runs before any work: the three operands exist and
// are matrices, and x, w, the bias and the operands' own mode-1 scale
// buffers hold what the GEMM reads. can_fuse: a bfloat16 output, which may
// run the GEMM 2n wide.
struct Call {
  fc::Sizes s;
  bool fused_swiglu;
};

Call check_call(const Tensor* x, const Tensor* w, const Tensor* o, const Tensor* bias,
                const Activation_t& act, bool x_trans, bool w_trans, bool can_fuse,
                int scale_x_mode, int scale_w_mode) {
  check(x != nullptr && w != nullptr && o != nullptr, __FILE__, __LINE__);
  check(x->shape().size() == 2, __FILE__, __LINE__);
  check(w->shape().size() == 2, __FILE__, __LINE__);
  check(o->shape().size() == 2, __FILE__, __LINE__);
  const bool fast = use_fast_swiglu();
  Call c;
  c.fused_swiglu = can_fuse && fast && act.type == api::SWISH_GLU;
  c.s = fc::sizes(*x, *w, *o, x_trans, w_trans, c.fused_swiglu);
  fc::check_operands(*x, *w, c.s);
  fc::check_bias(bias, c.s);
  fc::check_own_scales(*x, scale_x_mode, c.s.m);
  fc::check_own_scales(*w, scale_w_mode, c.s.width);
  return c;
}

// The element types of a converting form's operands, tested before it
// converts anything.
template <class TW>
void check_types(const Tensor* x, const Tensor* w, const Tensor* o, const Tensor* bias) {
  if (bias != nullptr) bias->data<float>();
  x->data<bfloat16>();
  w->data<TW>();
  o->data<bfloat16>();
}

// The stable product summed over the ranks of the context's communicator.
// The stable entry takes no multi-stream record, so every rank computes its
// partial product and o is all-reduced in place after it; bias and beta * o
// enter on rank 0 only, and an activation could only follow the sum, which
// the stable entry cannot do.
template <class Stable>
int stable_all_reduce(DMTContext* xctx, Tensor* o, const fc::Sizes& s, const Activation_t& act,
                      float beta, const float* bias, void* out, Stable stable) {
  if (act.type != api::LINEAR) return 4;
  RYXCLContext_t comm = xctx->get_ryxcl_context();
  if (comm == nullptr || s.m < 0 || s.n < 0) return 1;
  int rank = 0;
  if (ryxcl_comm_rank(comm, &rank) != RYXCL_SUCCESS) return 1;
  const bool lead = rank == 0;
  const int ret = stable(lead ? beta : 0.0f, lead ? bias : nullptr);
  // Every rank joins the sum, also after a failed product, so that none
  // waits for it in vain.
  check_vocl(ryxcl_all_reduce(comm, out, out, size_t(s.m * s.n), dmt2VoclType(o->dtype()), RYXCL_ADD,
                              xctx->get_context()->get_stream()),
             __FILE__, __LINE__);
  return ret;
}

// The forms that call the GEMM library themselves.
template <class TX, class TW, class TY, class TGEMM>
int fc_direct(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
              const Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
              int scale_x_mode, int scale_w_mode, bool stable_mode, bool distributed) {
  // The GEMM's output type: a bfloat16 result is produced from float.
  using TOUT = std::conditional_t<is_bf16<TY>, float, TY>;
  const Call c =
      check_call(x, w, o, bias, act, x_trans, w_trans, is_bf16<TY>, scale_x_mode, scale_w_mode);
  const fc::Sizes& s = c.s;
  api::Context* ctx = xctx->get_context();
  ryblas::FcFusionMultiStreamDesc ms;
  if (distributed) {
    ms.type = ryblas::MULTISTREAM_T_ALL_REDUCE;
    ms.ryxcl = xctx->get_ryxcl_context();
  }
  const float* bias_ptr = bias != nullptr ? bias->data<float>() : nullptr;
  const Scale sx = scale_of(*x, scale_x_mode), sw = scale_of(*w, scale_w_mode);
  const FcFusionTensor<const TX> tx{x->data<TX>(), x->max_data(), s.x_rows, s.x_cols, s.ldx, x_trans};
  const FcFusionTensor<const TW> tw{w->data<TW>(), w->max_data(), s.w_rows, s.w_cols, s.ldw, w_trans};
  TY* out = o->data<TY>();
  // In the fused SwiGLU mode the residual spans the product's 2n columns; the
  // GEMM refuses it unless beta is 0, so nothing beyond o is read.
  const FcFusionTensor<const TY> tr{out, o->max_data(), s.m, s.width, s.width, false};
  const FcFusionTensor<TY> ty{out, o->max_data(), s.m, s.n, s.n, false};
  const ryblas::FcFusionDesc<TGEMM, float, TOUT> desc{alpha, beta, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.act = act;
  ep.bias = bias_ptr;
  ep.scale_a = sx.ptr;
  ep.scale_b = sw.ptr;
  ep.scale_a_mode = sx.epilogue_mode;
  ep.scale_b_mode = sw.epilogue_mode;
  ep.res_maxptr = o->max_data();
  if (!stable_mode) {
    return ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(ctx, tx, tw, tr, ty, desc,
                                                                              ep, ms);
  }
  if constexpr (is_bf16<TX> || is_bf16<TY>) {
    return 4;  // no stable entry for bfloat16 data
  } else {
    // The stable entry takes the raw scale modes (3 stays 3).
    auto stable = [&](float b, const float* bias_p) {
      return ryblas::fc_fusion_stable<TX, TW, TY, TGEMM, float>(
          ctx, tx.ptr, tw.ptr, out, s.m, s.n, s.k, x_trans, w_trans, x->max_data(), w->max_data(),
          o->max_data(), s.ldx, s.ldw, s.n, alpha, b, bias_p, act, sx.ptr, sw.ptr, scale_x_mode,
          scale_w_mode, -1);
    };
    if (!distributed) return stable(beta, bias_ptr);
    return stable_all_reduce(xctx, o, s, act, beta, bias_ptr, out, stable);
  }
}

// bfloat16 x converted to float16 with one scale, then the float16-activation
// form. A per-channel int8 weight keeps its channel scales; any other weight
// scale is the single value of mode 2.
template <class TW>
int fc_convert_x(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                 const Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
                 int scale_w_mode, bool stable_mode, bool distributed) {
  const int w_mode = std::is_same_v<TW, int8_t> && scale_w_mode == 1 ? 1 : 2;
  check_call(x, w, o, bias, act, x_trans, w_trans, true, 0, w_mode);
  check_types<TW>(x, w, o, bias);
  if (stable_mode) return 4;  // the float16-activation, bfloat16-output form has no stable entry
  RuntimeGuard* guard = xctx->get_rt_guard();
  Tensor fp16_x(guard, DT_FLOAT16, x->shape(), false, true, L3, "");
  Tensor fp16_scale_x(fp16_x.perchannel_scale(), DT_FLOAT, {1});
  cast_te_block<bfloat16, float16>(xctx, x, &fp16_scale_x, &fp16_x);
  return dmt_fc_block<float16, TW, bfloat16, float16>(xctx, &fp16_x, w, o, bias, act, x_trans, w_trans,
                                                      alpha, beta, 2, w_mode, stable_mode, distributed);
}

// bfloat16 x and w both converted to float16 with one scale each.
int fc_convert_xw(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                  const Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
                  bool stable_mode, bool distributed) {
  check_call(x, w, o, bias, act, x_trans, w_trans, true, 0, 0);
  check_types<bfloat16>(x, w, o, bias);
  if (stable_mode) return 4;
  RuntimeGuard* guard = xctx->get_rt_guard();
  Tensor fp16_x(guard, DT_FLOAT16, x->shape(), false, true, L3, "");
  Tensor fp16_scale_x(fp16_x.perchannel_scale(), DT_FLOAT, {1});
  Tensor fp16_w(guard, DT_FLOAT16, w->shape(), false, true, L3, "");
  Tensor fp16_scale_w(fp16_w.perchannel_scale(), DT_FLOAT, {1});
  cast_te_block<bfloat16, float16>(xctx, x, &fp16_scale_x, &fp16_x);
  cast_te_block<bfloat16, float16>(xctx, w, &fp16_scale_w, &fp16_w);
  return dmt_fc_block<float16, float16, bfloat16, float16>(xctx, &fp16_x, &fp16_w, o, bias, act, x_trans,
                                                           w_trans, alpha, beta, 2, 2, stable_mode,
                                                           distributed);
}

// bfloat16 x quantised per row to int8 (row absolute maxima in its scale
// buffer), then the int8 GEMM with row and channel scales. The stable entry
// is never taken. The rows quantised are x's stored rows, so a transposed x
// (rows k) is refused.
int fc_quant_x(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
               const Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
               bool distributed) {
  check_call(x, w, o, bias, act, x_trans, w_trans, true, 0, 1);
  check(!x_trans, __FILE__, __LINE__);
  check_types<int8_t>(x, w, o, bias);
  const int64_t rows = x->get_dim(0), cols = x->get_dim(1);
  check(rows <= INT_MAX && cols <= INT_MAX, __FILE__, __LINE__);  // quant2d takes 32-bit sizes
  Tensor int8_x(xctx->get_rt_guard(), DT_INT8, x->shape(), false, true, L3, "");
  check(quant2d<bfloat16>(xctx->get_context(), x, &int8_x, nullptr, int(rows), int(cols)) == 0, __FILE__,
        __LINE__);
  return dmt_fc_block<int8_t, int8_t, bfloat16, int8_t>(xctx, &int8_x, w, o, bias, act, x_trans, w_trans,
                                                        alpha, beta, 1, 1, false, distributed);
}

enum class Form { Direct, ConvertX, ConvertXW, QuantX };

// bfloat16 activations with float16, bfloat16 (float16 compute) and int8
// weights and a bfloat16 output are converted; everything else is direct.
template <class TX, class TW, class TY, class TGEMM>
constexpr Form form_of() {
  if constexpr (!(is_bf16<TX> && is_bf16<TY>)) return Form::Direct;
  else if constexpr (std::is_same_v<TW, float16>) return Form::ConvertX;
  else if constexpr (std::is_same_v<TW, bfloat16>)
    return std::is_same_v<TGEMM, float16> ? Form::ConvertXW : Form::Direct;
  else if constexpr (std::is_same_v<TW, int8_t>)
    return std::is_same_v<TGEMM, int8_t> ? Form::QuantX : Form::ConvertX;
  else return Form::Direct;
}

}  // namespace

template <typename TX, typename TW, typename TY, typename TGEMM>
int dmt_fc_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias,
                 const Activation_t& act, bool x_trans, bool w_trans, float alpha, float beta,
                 int scale_x_mode, int scale_w_mode, bool stable_mode, bool distributed) {
  constexpr Form form = form_of<TX, TW, TY, TGEMM>();
  if constexpr (form == Form::Direct) {
    return fc_direct<TX, TW, TY, TGEMM>(xctx, x, w, o, bias, act, x_trans, w_trans, alpha, beta,
                                        scale_x_mode, scale_w_mode, stable_mode, distributed);
  } else if constexpr (form == Form::ConvertX) {
    return fc_convert_x<TW>(xctx, x, w, o, bias, act, x_trans, w_trans, alpha, beta, scale_w_mode,
                            stable_mode, distributed);
  } else if constexpr (form == Form::ConvertXW) {
    return fc_convert_xw(xctx, x, w, o, bias, act, x_trans, w_trans, alpha, beta, stable_mode,
                         distributed);
  } else {
    return fc_quant_x(xctx, x, w, o, bias, act, x_trans, w_trans, alpha, beta, distributed);
  }
}

#define DMT_FC_BLOCK(TX, TW, TY, TGEMM)                                                               \
  template DMT_EXPORT int dmt_fc_block<TX, TW, TY, TGEMM>(                                           \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, const Activation_t&, bool, \
      bool, float, float, int, int, bool, bool);

// Converting forms.
DMT_FC_BLOCK(bfloat16, float16, bfloat16, float)
DMT_FC_BLOCK(bfloat16, float16, bfloat16, float16)
DMT_FC_BLOCK(bfloat16, float16, bfloat16, bfloat16)
DMT_FC_BLOCK(bfloat16, bfloat16, bfloat16, float16)
DMT_FC_BLOCK(bfloat16, int8_t, bfloat16, int8_t)
DMT_FC_BLOCK(bfloat16, int8_t, bfloat16, float16)
DMT_FC_BLOCK(bfloat16, int8_t, bfloat16, int8_wo_t)
// Direct forms with a stable entry.
DMT_FC_BLOCK(float16, int8_t, float16, int8_wo_t)
DMT_FC_BLOCK(float16, int8_t, float16, int8_t)
DMT_FC_BLOCK(int8_t, int8_t, float16, int8_t)
DMT_FC_BLOCK(float16, int16_t, float16, int16_t)
DMT_FC_BLOCK(float16, int8_t, float16, float16)
DMT_FC_BLOCK(int8_t, int8_t, float16, float16)
DMT_FC_BLOCK(float16, float16, float16, float16)
DMT_FC_BLOCK(float16, float16, float16, int16_t)
DMT_FC_BLOCK(float, float, float, tfloat32)
DMT_FC_BLOCK(float16, float, float, float)
DMT_FC_BLOCK(float, float, float, float)
// Direct forms without one (bfloat16 data).
DMT_FC_BLOCK(bfloat16, float, float, float)
DMT_FC_BLOCK(bfloat16, bfloat16, bfloat16, tfloat32)
DMT_FC_BLOCK(float16, int8_t, bfloat16, int8_wo_t)
DMT_FC_BLOCK(float16, float16, bfloat16, float16)
DMT_FC_BLOCK(bfloat16, bfloat16, bfloat16, float)
DMT_FC_BLOCK(int8_t, int8_t, bfloat16, int8_t)
DMT_FC_BLOCK(float16, int8_t, bfloat16, float16)

}  // namespace quarn::ryx::dmtblock
