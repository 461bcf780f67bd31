// Device kernels of the layer-norm operators and their launch stubs.
//
// Every kernel normalises rows as the host reference does (ln_rows.h holds
// the one body they share) and sums a row in the host's order, so its
// outputs are the host's bits. Kernels with one parameter list differ in
// name only, for the wrappers' choice:
//   infer_layer_norm<T, TW, ada>                 any row; ada: scale + 1
//   infer_layer_norm_opt_no_ada_no_interweaved   plain rows of float and
//        bfloat16 pairs; its statistics slots, flag and tuning value are
//        accepted and unused (the operator passes null, null, false)
//   infer_ops_layer_norm_infer                   with row means and
//        variances (or rstd) when given
//   fused_add_layer_norm[_no_repeat_load]        x + y first; z_add when given
//   quant_fused_add_layernorm[_no_repeat_load]   the same with int8 rows
//        coded against a / 127, halves away from zero
//   infer_quant_layer_norm[_no_repeat_load]      int8 rows coded as quant2d
//        codes them
// The _no_repeat_load kernels and their twins share one body for any row
// length; rows of up to 16384 columns stay on chip between finding their
// maximum and coding them. The interweaved flags change nothing: rows stay
// row-major. Inputs and outputs may be the same buffer.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_LN_P(T, TW, I) \
  float eps, I m, I n, const T *x, T *y, const TW *scale, const TW *bias, bool interweaved
#define INFER_LN_A eps, m, n, x, y, scale, bias, interweaved
#define INFER_LN_OPT_P(T, TW, I)                                                          \
  float eps, I m, I n, const T *x, T *y, const TW *scale, const TW *bias, float *mean,  \
      float *var, bool store_rstd, int tuning
#define INFER_LN_OPT_A eps, m, n, x, y, scale, bias, mean, var, store_rstd, tuning
#define INFER_LN_STAT_P(T, TW, I)                                                         \
  float eps, I m, I n, const T *x, T *y, const TW *scale, const TW *bias, float *mean,  \
      float *var, bool store_rstd
#define INFER_LN_STAT_A eps, m, n, x, y, scale, bias, mean, var, store_rstd
#define INFER_LN_ADD_P(T, TW, I)                                                        \
  float eps, I m, I n, const T *x, const T *y, T *z, const TW *scale, const TW *bias, \
      T *z_add, bool interweaved
#define INFER_LN_ADD_A eps, m, n, x, y, z, scale, bias, z_add, interweaved
#define INFER_LN_ADDQ_P(T, TW, TY, I)                                                    \
  float eps, I m, I n, const T *x, const T *y, TY *z, const TW *scale, const TW *bias, \
      T *z_add, float *quant_scale, bool interweaved
#define INFER_LN_ADDQ_A eps, m, n, x, y, z, scale, bias, z_add, quant_scale, interweaved
#define INFER_LN_Q_P(T, TW, I)                                                            \
  float eps, I m, I n, const T *x, signed char *y, const TW *scale, const TW *bias,     \
      float *quant_max, bool interweaved
#define INFER_LN_Q_A eps, m, n, x, y, scale, bias, quant_max, interweaved

// Every kernel tells the runtime which invocations have no rows
// (ryx::idle_from, in ln_rows.h's body).

template <class T, class TW, bool ada>
struct infer_layer_norm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_layer_norm_opt_no_ada_no_interweaved {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_OPT_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_ops_layer_norm_infer {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_STAT_P(T, TW, int64_t));
};
template <class T, class TW>
struct fused_add_layer_norm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_ADD_P(T, TW, int64_t));
};
template <class T, class TW>
struct fused_add_layer_norm_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_ADD_P(T, TW, int64_t));
};
template <class T, class TW, class TY>
struct quant_fused_add_layernorm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_ADDQ_P(T, TW, TY, int64_t));
};
template <class T, class TW, class TY>
struct quant_fused_add_layernorm_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_ADDQ_P(T, TW, TY, int64_t));
};
template <class T, class TW>
struct infer_quant_layer_norm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_Q_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_quant_layer_norm_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LN_Q_P(T, TW, int64_t));
};

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_LN_STUBS(TEMPLATE, NAME, P)      \
  TEMPLATE int __device_stub__##NAME(P(long)); \
  TEMPLATE int __device_stub__##NAME(P(long long));
#define INFER_LN_TW template <class T, class TW>
#define INFER_LN_TWA template <class T, class TW, bool ada>
#define INFER_LN_TWY template <class T, class TW, class TY>
#define INFER_LN_PL(I) INFER_LN_P(T, TW, I)
#define INFER_LN_OPT_PL(I) INFER_LN_OPT_P(T, TW, I)
#define INFER_LN_STAT_PL(I) INFER_LN_STAT_P(T, TW, I)
#define INFER_LN_ADD_PL(I) INFER_LN_ADD_P(T, TW, I)
#define INFER_LN_ADDQ_PL(I) INFER_LN_ADDQ_P(T, TW, TY, I)
#define INFER_LN_Q_PL(I) INFER_LN_Q_P(T, TW, I)

INFER_LN_STUBS(INFER_LN_TWA, infer_layer_norm, INFER_LN_PL)
INFER_LN_STUBS(INFER_LN_TW, infer_layer_norm_opt_no_ada_no_interweaved, INFER_LN_OPT_PL)
INFER_LN_STUBS(INFER_LN_TW, infer_ops_layer_norm_infer, INFER_LN_STAT_PL)
INFER_LN_STUBS(INFER_LN_TW, fused_add_layer_norm, INFER_LN_ADD_PL)
INFER_LN_STUBS(INFER_LN_TW, fused_add_layer_norm_no_repeat_load, INFER_LN_ADD_PL)
INFER_LN_STUBS(INFER_LN_TWY, quant_fused_add_layernorm, INFER_LN_ADDQ_PL)
INFER_LN_STUBS(INFER_LN_TWY, quant_fused_add_layernorm_no_repeat_load, INFER_LN_ADDQ_PL)
INFER_LN_STUBS(INFER_LN_TW, infer_quant_layer_norm, INFER_LN_Q_PL)
INFER_LN_STUBS(INFER_LN_TW, infer_quant_layer_norm_no_repeat_load, INFER_LN_Q_PL)

// The stubs' definitions, in the kernel sources: each sets the arguments by
// the launch argument block rule and starts the kernel.
#define INFER_LN_STUB_DEFS(TEMPLATE, NAME, PL, A, ...)         \
  TEMPLATE int __device_stub__##NAME(PL(long)) {              \
    return infer_ops::fw::kernel_stub<NAME<__VA_ARGS__>>(A);  \
  }                                                           \
  TEMPLATE int __device_stub__##NAME(PL(long long)) {         \
    return infer_ops::fw::kernel_stub<NAME<__VA_ARGS__>>(A);  \
  }
// A kernel's descriptor and its two exported stubs.
#define INFER_LN_INSTANCE(NAME, P_LONG, P_LLONG, ...)                                 \
  RYX_KERNEL(0, ryx3::NAME<__VA_ARGS__>)                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(P_LONG);     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(P_LLONG);

}  // namespace ryx3
