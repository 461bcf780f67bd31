// Device kernels of the RMS operators and their launch stubs.
//
// Every kernel normalises rows as the host reference does (rms_rows.h holds
// the one body they share) and differs from the host only in the order in
// which it sums a row's squares. Kernels with one parameter list differ in
// name only, for the wrappers' choice:
//   infer_rms_layer_norm              any row, bias and statistics
//   infer_rms_layer_norm_ns<.., K>    rows of at most 1024 * K, no bias or statistics
//   infer_rms_layer_norm_qtu          the same on the tensor engines (_nqtu, 8)
//   infer_add_rms_layer_norm[_with_output[_qtu]]   x + y first; z_add when given
//   infer_quant_rms_norm[no_repeat_load], infer_quant_fusedresidual_rmsnorm[...],
//   quant_fused_add_rms_layernorm[_smooth][_no_repeat_load]   int8 forms
// The int8 kernels keep each row's values of up to 16384 columns on chip
// between finding its maximum and coding it, and compute longer rows twice;
// every kernel accepts any row length. The trailing flags of the _ns, _qtu
// and int8 kernels change nothing: rows stay row-major. Inputs and outputs of
// one row may be the same buffer.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Parameter lists, with the element types and the size type as arguments so
// that declarations, stubs and explicit instances share them.
#define INFER_RMS_NORM_P(T, TW, I)                                                       \
  float eps, I m, I n, const T *x, T *y, const TW *scale, const TW *bias, float *row_stat, \
      bool is_rstd
#define INFER_RMS_NORM_A eps, m, n, x, y, scale, bias, row_stat, is_rstd
#define INFER_RMS_NS_P(T, TW, I) \
  float eps, I m, I n, const T *x, T *y, const TW *scale, bool flag
#define INFER_RMS_NS_A eps, m, n, x, y, scale, flag
#define INFER_RMS_ADD_P(T, TW, I)                                                      \
  float eps, I m, I n, const T *x, const T *y, T *z, const TW *scale, const TW *bias, \
      float *var
#define INFER_RMS_ADD_A eps, m, n, x, y, z, scale, bias, var
#define INFER_RMS_ADD_OUT_P(T, TW, I) INFER_RMS_ADD_P(T, TW, I), T *z_add
#define INFER_RMS_ADD_OUT_A INFER_RMS_ADD_A, z_add
#define INFER_RMS_QUANT_P(T, TW, I)                                              \
  float eps, I m, I n, const T *x, int8_t *y, const TW *scale, const TW *bias, \
      float *quant_scale, bool is_interweaved
#define INFER_RMS_QUANT_A eps, m, n, x, y, scale, bias, quant_scale, is_interweaved
#define INFER_RMS_RES_P(T, TW, I)                                                \
  float eps, I m, I n, const T *x, const T *y, int8_t *z, const TW *scale,     \
      const TW *bias, float *quant_scale, bool is_interweaved
#define INFER_RMS_RES_A eps, m, n, x, y, z, scale, bias, quant_scale, is_interweaved
#define INFER_RMS_FUSED_P(T, TW, TO, I)                                                 \
  float eps, I m, I n, const T *x, const T *y, TO *z, const TW *scale, const TW *bias, \
      T *z_add, float *maxptr, bool is_interweaved, bool store_output_before_norm
#define INFER_RMS_FUSED_A \
  eps, m, n, x, y, z, scale, bias, z_add, maxptr, is_interweaved, store_output_before_norm
#define INFER_RMS_SMOOTH_P(T, TW, TO, I)                                                \
  float eps, I m, I n, const T *x, const T *y, TO *z, const TW *scale, const TW *bias, \
      const TW *smooth, T *z_add, float *maxptr, bool is_interweaved,                   \
      bool store_output_before_norm
#define INFER_RMS_SMOOTH_A                                                            \
  eps, m, n, x, y, z, scale, bias, smooth, z_add, maxptr, is_interweaved,             \
      store_output_before_norm
#define INFER_RMS_ABSMAX_P(T, TW, I) const T *z, I count, float *maxptr
#define INFER_RMS_ABSMAX_A z, count, maxptr

template <class T, class TW>
struct infer_rms_layer_norm {
  static void run(INFER_RMS_NORM_P(T, TW, int64_t));
};
template <class T, class TW, int K>
struct infer_rms_layer_norm_ns {
  static void run(INFER_RMS_NS_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_rms_layer_norm_qtu {
  static void run(INFER_RMS_NS_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_add_rms_layer_norm {
  static void run(INFER_RMS_ADD_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_add_rms_layer_norm_with_output {
  static void run(INFER_RMS_ADD_OUT_P(T, TW, int64_t));
};
// B: the kernel writes z_add (which is then never null).
template <class T, class TW, bool B>
struct infer_add_rms_layer_norm_with_output_qtu {
  static void run(INFER_RMS_ADD_OUT_P(T, TW, int64_t));
};
// The int8 kernels tell the runtime which invocations have no rows
// (ryx::idle_from, in rms_rows.h's body).
template <class T, class TW>
struct infer_quant_rms_norm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_QUANT_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_quant_rmsnorm_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_QUANT_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_quant_fusedresidual_rmsnorm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_RES_P(T, TW, int64_t));
};
template <class T, class TW>
struct infer_quant_fusedresidual_rmsnorm_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_RES_P(T, TW, int64_t));
};
template <class T, class TW, class TO>
struct quant_fused_add_rms_layernorm {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_FUSED_P(T, TW, TO, int64_t));
};
template <class T, class TW, class TO>
struct quant_fused_add_rms_layernorm_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_FUSED_P(T, TW, TO, int64_t));
};
template <class T, class TW, class TO>
struct quant_fused_add_rms_layernorm_smooth {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_SMOOTH_P(T, TW, TO, int64_t));
};
template <class T, class TW, class TO>
struct quant_fused_add_rms_layernorm_smooth_no_repeat_load {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RMS_SMOOTH_P(T, TW, TO, int64_t));
};
// Not exported: maxptr[0] := max(maxptr[0], 1e-30, max |z|) over `count`
// elements, an atomic maximum of bit patterns in which a NaN never counts.
// The wrapper clears maxptr[0] on the same stream first.
template <class T>
struct infer_rms_norm_absmax {
  static void run(INFER_RMS_ABSMAX_P(T, T, int64_t));
};

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_RMS_STUBS(TEMPLATE, NAME, P)   \
  TEMPLATE int __device_stub__##NAME(P(long)); \
  TEMPLATE int __device_stub__##NAME(P(long long));
#define INFER_RMS_TW template <class T, class TW>
#define INFER_RMS_TWK template <class T, class TW, int K>
#define INFER_RMS_TWB template <class T, class TW, bool B>
#define INFER_RMS_TWO template <class T, class TW, class TO>
#define INFER_RMS_T template <class T>
#define INFER_RMS_NORM_PL(I) INFER_RMS_NORM_P(T, TW, I)
#define INFER_RMS_NS_PL(I) INFER_RMS_NS_P(T, TW, I)
#define INFER_RMS_ADD_PL(I) INFER_RMS_ADD_P(T, TW, I)
#define INFER_RMS_ADD_OUT_PL(I) INFER_RMS_ADD_OUT_P(T, TW, I)
#define INFER_RMS_QUANT_PL(I) INFER_RMS_QUANT_P(T, TW, I)
#define INFER_RMS_RES_PL(I) INFER_RMS_RES_P(T, TW, I)
#define INFER_RMS_FUSED_PL(I) INFER_RMS_FUSED_P(T, TW, TO, I)
#define INFER_RMS_SMOOTH_PL(I) INFER_RMS_SMOOTH_P(T, TW, TO, I)
#define INFER_RMS_ABSMAX_PL(I) INFER_RMS_ABSMAX_P(T, T, I)

INFER_RMS_STUBS(INFER_RMS_TW, infer_rms_layer_norm, INFER_RMS_NORM_PL)
INFER_RMS_STUBS(INFER_RMS_TWK, infer_rms_layer_norm_ns, INFER_RMS_NS_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_rms_layer_norm_qtu, INFER_RMS_NS_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_add_rms_layer_norm, INFER_RMS_ADD_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_add_rms_layer_norm_with_output, INFER_RMS_ADD_OUT_PL)
INFER_RMS_STUBS(INFER_RMS_TWB, infer_add_rms_layer_norm_with_output_qtu, INFER_RMS_ADD_OUT_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_quant_rms_norm, INFER_RMS_QUANT_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_quant_rmsnorm_no_repeat_load, INFER_RMS_QUANT_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_quant_fusedresidual_rmsnorm, INFER_RMS_RES_PL)
INFER_RMS_STUBS(INFER_RMS_TW, infer_quant_fusedresidual_rmsnorm_no_repeat_load, INFER_RMS_RES_PL)
INFER_RMS_STUBS(INFER_RMS_TWO, quant_fused_add_rms_layernorm, INFER_RMS_FUSED_PL)
INFER_RMS_STUBS(INFER_RMS_TWO, quant_fused_add_rms_layernorm_no_repeat_load, INFER_RMS_FUSED_PL)
INFER_RMS_STUBS(INFER_RMS_TWO, quant_fused_add_rms_layernorm_smooth, INFER_RMS_SMOOTH_PL)
INFER_RMS_STUBS(INFER_RMS_TWO, quant_fused_add_rms_layernorm_smooth_no_repeat_load,
                INFER_RMS_SMOOTH_PL)
INFER_RMS_STUBS(INFER_RMS_T, infer_rms_norm_absmax, INFER_RMS_ABSMAX_PL)

// The stubs' definitions, in the kernel sources: each sets the arguments by
// the launch argument block rule and starts the kernel (template arguments
// last).
#define INFER_RMS_STUB_DEFS(TEMPLATE, NAME, PL, A, ...)                        \
  TEMPLATE int __device_stub__##NAME(PL(long)) {                              \
    return infer_ops::fw::kernel_stub<NAME<__VA_ARGS__>>(A);                  \
  }                                                                           \
  TEMPLATE int __device_stub__##NAME(PL(long long)) {                         \
    return infer_ops::fw::kernel_stub<NAME<__VA_ARGS__>>(A);                  \
  }
// A kernel's descriptor and its two exported stubs; P is its parameter list
// macro, ARGS its template arguments.
#define INFER_RMS_INSTANCE(KIND, NAME, P_LONG, P_LLONG, ...)                           \
  RYX_KERNEL(KIND, ryx3::NAME<__VA_ARGS__>)                                            \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(P_LONG);      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>(P_LLONG);

}  // namespace ryx3
