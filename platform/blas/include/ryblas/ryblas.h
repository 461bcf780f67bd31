// The GEMM library of the simulated ryx accelerator (libryx_blas.so): fused
// fully connected GEMMs, their bit-stable twin, a flat-argument form and
// batched GEMMs. Every entry takes the operator-API context first and returns
// 0 on success, 1 for a bad argument (with a _log_* report), 4 for what the
// library does not implement (_log_unimplement).
//
// What every entry computes:
//   y = act(alpha * X * W + bias) + beta * R
// X is m x k, W is k x n (each stored transposed when its record says so), R
// the residual (the output itself in the flat and batched forms), bias one
// float per column of the product (2n with SWISH_GLU) or null. beta 0 never
// reads R or y. Sizes, strides and the records' agreement are checked: x's k
// and w's, x's m and y's rows, w's n and y's columns (twice them with
// SWISH_GLU), each ld at least its stored row, data behind every non-empty
// operand; the output and residual are not transposed.
//
// Scales: a null scale pointer leaves the operand unscaled. Mode 1 reads one
// float per row of x (m floats) or per output channel of w (n floats); any
// other mode reads the one value at [0]. The buffers carry no length: a mode-1
// buffer must hold m (n) floats. A float operand's value is its stored value
// times its scale; an int8 (int16) operand's value is q * s / 127 (/ 32767),
// s being the operand's absolute maximum; unscaled integers are their values.
// int8 x int8 products are summed exactly in int32, every other pair in float,
// and the result is rounded once to the output type. The compute type (TGEMM)
// changes nothing (tfloat32 computes in float).
//
// Activations: LINEAR, RELU, SIGMOID, TANH, GELU (erf form), APPROXIMATE_GELU
// (tanh form), SWISH, SWISH_GLU; any other gives 4. SWISH_GLU runs the GEMM 2n
// wide and writes y_j = silu(g_j) * u_j, g the first n columns and u the next.
//
// The x and w maximum pointers are not read. A non-null result maximum (the
// output record's and the epilogue's res_maxptr) receives max |y| in element 0.
//
// Work order: on a device context the entry copies its records and the
// activation, checks them and enqueues the work on the context's stream; it
// returns before the work has run. The work runs in stream order on the
// stream's worker, or on a thread that waits for the stream when the work
// reaches the head of its queue (as a kernel launch does); that thread's
// OpenMP thread count is left as it was. On a CPU context it waits
// for the stream, runs at once and returns when y is written.
#pragma once

#include <cstdint>
#include <type_traits>

#include "framework/elem_types.h"
#include "ryx/runtime.h"
#include "ryxapi/activation.h"
#include "ryxapi/context.h"
#include "ryxcl/ryxcl.h"

#define RYBLAS_API __attribute__((visibility("default")))

namespace quarn::ryx::ryblas {

using api::Activation_t;
using api::Context;

// A matrix operand: `rows` x `cols` as stored, rows `ld` elements apart. With
// `trans` the stored matrix is the operand's transpose (x stored [k, m], w
// stored [n, k]). The maximum of read-only operands is not read.
template <class T>
struct FcFusionTensor {
  T* ptr = nullptr;
  std::conditional_t<std::is_const_v<T>, const float*, float*> maxptr = nullptr;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t ld = 0;
  bool trans = false;
};

// `batch_count` matrices of one shape, `batch_offset` elements apart (the
// grouped expert GEMMs).
template <class T, int Layout = 0>
struct FcFusionBatchTensor {
  T* ptr = nullptr;
  std::conditional_t<std::is_const_v<T>, const float*, float*> maxptr = nullptr;
  int64_t batch_count = 0;
  int64_t rows = 0;
  int64_t cols = 0;
  int64_t batch_offset = 0;
  int64_t ld = 0;
  bool trans = false;
};

// The GEMM's scaling. run_mode is reserved and not read.
template <class TGEMM, class TACC, class TOUT>
struct FcFusionDesc {
  float alpha = 1.0f;
  float beta = 0.0f;
  const char* run_mode = nullptr;
};

// What happens to the product before it is stored.
template <class TBIAS, class TSCALE>
struct FcFusionEpilogue {
  Activation_t act;
  const TBIAS* bias = nullptr;
  const TSCALE* scale_a = nullptr;  // x scales
  const TSCALE* scale_b = nullptr;  // w scales
  int scale_a_mode = 0;
  int scale_b_mode = 0;
  float* res_maxptr = nullptr;  // receives max |y| in element 0 when given
};

enum MULTISTREAM_T : int {
  MULTISTREAM_T_NONE = 0,
  MULTISTREAM_T_ALL_REDUCE = 1,
};

// MULTISTREAM_T_ALL_REDUCE sums alpha * X * W in float over every rank of
// `ryxcl` (each rank calls), on the context's stream; bias, activation and
// beta * R then apply once. The other fields are not read.
struct FcFusionMultiStreamDesc {
  MULTISTREAM_T type = MULTISTREAM_T_NONE;
  RYXCLContext_t ryxcl = nullptr;
  void* ryxcl_inout = nullptr;
  float* in_max_ptr = nullptr;
  RYXStream side_stream = nullptr;
};

// The fused GEMM. `residual` is the operand beta weights; `y` the result.
template <class TX, class TW, class TC, class TY, class TGEMM, class TACC, class TOUT, class TBIAS,
          class TSCALE>
RYBLAS_API int fc_fusion(Context* ctx, const FcFusionTensor<const TX>& x,
                         const FcFusionTensor<const TW>& w, const FcFusionTensor<const TC>& residual,
                         const FcFusionTensor<TY>& y, const FcFusionDesc<TGEMM, TACC, TOUT>& desc,
                         const FcFusionEpilogue<TBIAS, TSCALE>& epilogue,
                         const FcFusionMultiStreamDesc& multi_stream);

// The same GEMM with the residual being y itself (ld ldy): x [m, k] (ldx),
// or [k, m] with x_trans; w [k, n] (ldw), or [n, k] with w_trans. Its result is
// bit-identical from call to call and whatever RYX_HW_THREADS is. The last
// argument is reserved and not read.
template <class TX, class TW, class TY, class TGEMM, class TSCALE>
RYBLAS_API int fc_fusion_stable(Context* ctx, const TX* x, const TW* w, TY* y, int64_t m, int64_t n,
                                int64_t k, bool x_trans, bool w_trans, const float* x_max,
                                const float* w_max, float* y_max, int64_t ldx, int64_t ldw,
                                int64_t ldy, float alpha, float beta, const float* bias,
                                const Activation_t& act, const TSCALE* scale_x,
                                const TSCALE* scale_w, int scale_x_mode, int scale_w_mode,
                                int64_t reserved);

// The fused GEMM with flat arguments; the residual is y itself (ld ldy).
template <class TX, class TW, class TY, class TGEMM, class TBIAS, class TSCALE>
RYBLAS_API int fc_fusion(Context* ctx, const TX* x, const TW* w, TY* y, int64_t m, int64_t n,
                         int64_t k, bool x_trans, bool w_trans, const float* x_max,
                         const float* w_max, float* y_max, int64_t ldx, int64_t ldw, int64_t ldy,
                         float alpha, float beta, const TBIAS* bias, const Activation_t& act,
                         const TSCALE* scale_x, const TSCALE* scale_w, int scale_x_mode,
                         int scale_w_mode);

// For b below batch: y_b = alpha * x_b * op(w_b) + beta * y_b, with x_b =
// x + b * stride_x a dense m x k matrix, w_b = w + b * stride_w a dense k x n
// matrix (n x k used transposed with w_trans), y_b = y + b * stride_y a dense
// m x n matrix; strides in elements. x_trans is not implemented (4). Output
// matrices must not overlap (stride_y >= m * n when batch > 1).
template <class TX, class TW, class TY, class TGEMM, class TSCALE, int Layout>
RYBLAS_API int fc_batched(Context* ctx, int batch, bool x_trans, bool w_trans, int64_t m, int64_t n,
                          int64_t k, float alpha, const TX* x, int64_t stride_x, const TW* w,
                          int64_t stride_w, float beta, TY* y, int64_t stride_y, const float* x_max,
                          const float* w_max);


// ---- grouped expert GEMMs ---------------------------------------------------
//
// moe_fc_fusion multiplies each routed row of the activations A by the weight
// matrix of its expert: for expert e and each of its rows,
//   D row = act(alpha * A row * W_e + bias) * rw + beta * C row
// rw being the row's routing weight (1 without them) and C the residual
// (nothing is added when its data pointer is null or beta is 0).
//
// Shapes. E is the weights' batch count; expert e's matrix lies e batch
// strides on, stored [N, K] when transposed (trans / trans_b), else [K, N].
// A has K columns and is never transposed (4). D is N wide (N / 2 with
// SWISH_GLU, as in fc_fusion). A, C and D are addressed by flat row: row r of
// batch b of a batched record is flat row b * rows + r.
//
// Routing. lod = sorted_tokens_num_lod (E + 1 offsets), ids =
// sorted_tokens_ids. Expert e owns the sorted rows [lod[e], lod[e + 1]); for
// its sorted row s each operand takes the row its sort mode names:
//   Normal:                the slot ids[s]; A reads row slot / topk, D, C and
//                          the routing weights row slot;
//   SortedByExpert:        row s itself (ids and topk_ids are not read);
//   SortedByExpertPadding: the operand is [E, rows, cols], expert e its block
//                          e, and the expert's i-th row is row i of that block;
//                          the expert has sorted_tokens_num[e] rows (V3) or
//                          lod[e + 1] - lod[e].
// Rows of experts without tokens, and the rows of a block past its count, are
// not written. The routing arrays live in device memory and are read by the
// work itself: an expert whose offsets decrease, start below 0 or end past
// their bound (tokens * topk in Normal, an operand's rows in the sorted modes,
// the rows of a block in padding), and a row whose slot lies outside [0,
// tokens * topk) or outside the operands, are skipped, and the stream's next
// wait reports RYX_ERROR_DEVICE_FAULT (status 2 on a CPU context).
//
// Scales. Plain form: a null scale leaves the operand unscaled; mode 0 takes
// the one value [0]; modes 1 and 2 one per row of A (indexed by the A row
// read) or one per expert and output channel (E * N floats). Block-scaled and
// V3 forms: each record's scale array covers its stored tensor in blocks of
// scale_block_shape (scale_shape = ceil(shape / block) per dimension, laid
// out at scale_stride); a null scale leaves it unscaled. An integer value is
// q * s / 127 (int8) or q * s / 7 (int4); a float value is stored * s.
// bias_mode 0: bias [N] (2N with SWISH_GLU); 1: [E, N]. int4 weights hold two
// signed codes per byte, the low nibble the even column, each stored row
// padded to whole bytes (offsets and strides count codes).
//
// Sums run in float (int32 for int8 x int8) and each output is rounded once;
// the compute and intermediate types change nothing. A non-null result
// maximum (D's maxptr, the epilogue's res_maxptr) receives max |D| over the
// rows written. smooth and expert_info must be null (4 otherwise).
//
// Refused with 1 and a report, before anything is enqueued: k of A and of the
// weights differ, a row stride below its row, negative sizes, data missing
// behind a non-empty operand, topk <= 0 with a Normal operand, tokens < 0,
// a routing array the modes need is null, scale modes other than 0-2, block
// sizes <= 0 or scale shapes other than ceil(shape / block), bias_mode other
// than 0 or 1, D's width other than N. The records are copied at the call,
// which enqueues one work item on the context's stream (a CPU context runs it
// at once, as fc_fusion does).

enum SortMode : int {
  Normal = 0,
  SortedByExpert = 1,
  SortedByExpertPadding = 2,
};

// A strided tensor of rank N with block scales: element (i0, .., iN-1) at
// ptr + sum(i * stride), its scale at scale + sum((i / scale_block_shape) *
// scale_stride). The innermost stride must be 1.
template <int N, class T, class TS>
struct NdScaleTensor {
  T* ptr = nullptr;
  std::conditional_t<std::is_const_v<T>, const float*, float*> maxptr = nullptr;
  int64_t shape[N] = {};
  int64_t stride[N] = {};
  TS* scale = nullptr;
  int64_t scale_block_shape[N] = {};
  int64_t scale_shape[N] = {};
  int64_t scale_stride[N] = {};
};

template <class TGEMM, class TACC, class TINTER_RES, class TWEIGHT, class TID>
struct MoeDesc {
  float alpha = 1.0f;
  float beta = 0.0f;
  int64_t tokens = 0;
  int64_t topk = 0;
  const TWEIGHT* topk_weights = nullptr;  // one per row, or null
  const TID* topk_ids = nullptr;          // not read
  const TID* sorted_tokens_num_lod = nullptr;
  const TID* sorted_tokens_ids = nullptr;
  SortMode a_sort_mode = Normal;
  SortMode c_sort_mode = Normal;
  SortMode d_sort_mode = Normal;
  SortMode topk_weights_sort_mode = Normal;
};

template <class TGEMM, class TACC, class TINTER_RES, class TID>
struct MoeDescV2 {
  bool trans_a = false;
  bool trans_b = false;
  float alpha = 1.0f;
  float beta = 0.0f;
  int64_t tokens = 0;
  int64_t topk = 0;
  const TID* topk_ids = nullptr;  // not read
  const TID* sorted_tokens_num_lod = nullptr;
  const TID* sorted_tokens_ids = nullptr;
  SortMode a_sort_mode = Normal;
  SortMode c_sort_mode = Normal;
  SortMode d_sort_mode = Normal;
};

template <class TGEMM, class TACC, class TINTER_RES, class TID>
struct MoeDescV3 {
  bool trans_a = false;
  bool trans_b = false;
  float alpha = 1.0f;
  float beta = 0.0f;
  int64_t tokens = 0;
  int64_t topk = 0;
  const TID* topk_ids = nullptr;  // not read
  const TID* sorted_tokens_num_lod = nullptr;
  const TID* sorted_tokens_ids = nullptr;
  const TID* sorted_tokens_num = nullptr;  // rows per expert block (padding)
  SortMode a_sort_mode = Normal;
  SortMode c_sort_mode = Normal;
  SortMode d_sort_mode = Normal;
  const TID* expert_info = nullptr;
  const TID* expert_info_len_lod = nullptr;
};

template <class TBIAS, class TSCALE>
struct MoeEpilogue {
  Activation_t act;
  const TBIAS* bias = nullptr;
  const TSCALE* scale_a = nullptr;
  const TSCALE* scale_b = nullptr;
  const float* smooth = nullptr;
  int bias_mode = 0;
  int scale_a_mode = 0;
  int scale_b_mode = 0;
  float* res_maxptr = nullptr;
};

template <class TBIAS, class TWEIGHT, class TSMOOTH>
struct MoeEpilogueV2 {
  Activation_t act;
  const TBIAS* bias = nullptr;
  const TWEIGHT* topk_weights = nullptr;
  const TSMOOTH* smooth = nullptr;
  int bias_mode = 0;
  float* res_maxptr = nullptr;
  SortMode topk_weights_sort_mode = Normal;
};

// Plain form: A a matrix, the weights a batch, per-row / per-channel scales.
template <class TX, class TW, class TC, class TY, class TGEMM, class TACC, class TINTER_RES,
          class TWEIGHT, class TID, class TBIAS, class TSCALE>
RYBLAS_API int moe_fc_fusion(Context* ctx, const FcFusionTensor<const TX>& x,
                             const FcFusionBatchTensor<const TW, 0>& w,
                             const FcFusionBatchTensor<const TC, 0>& residual,
                             const FcFusionBatchTensor<TY, 0>& y,
                             const MoeDesc<TGEMM, TACC, TINTER_RES, TWEIGHT, TID>& desc,
                             const MoeEpilogue<TBIAS, TSCALE>& epilogue);

// Block-scaled form: A of rank 2 or 3 and the weights with block scales.
template <int NA, class TA, class TSA, int NB, class TB, class TSB, class TC, class TD, class TGEMM,
          class TACC, class TINTER_RES, class TID, class TBIAS, class TWEIGHT, class TSMOOTH>
RYBLAS_API int moe_fc_fusion(Context* ctx, const NdScaleTensor<NA, const TA, const TSA>& a,
                             const NdScaleTensor<NB, const TB, const TSB>& b,
                             const FcFusionBatchTensor<const TC, 0>& c,
                             const FcFusionBatchTensor<TD, 0>& d,
                             const MoeDescV2<TGEMM, TACC, TINTER_RES, TID>& desc,
                             const MoeEpilogueV2<TBIAS, TWEIGHT, TSMOOTH>& epilogue);

// V3: every operand a strided tensor (C's and D's scales are not read).
template <int NA, class TA, class TSA, int NB, class TB, class TSB, int NC, class TC, class TSC,
          int ND, class TD, class TSD, class TGEMM, class TGEMM_O, class TINTER_RES, class TID,
          class TBIAS, class TWEIGHT, class TSMOOTH>
RYBLAS_API int moe_fc_fusion(Context* ctx, const NdScaleTensor<NA, const TA, const TSA>& a,
                             const NdScaleTensor<NB, const TB, const TSB>& b,
                             const NdScaleTensor<NC, const TC, const TSC>& c,
                             const NdScaleTensor<ND, TD, const TSD>& d,
                             const MoeDescV3<TGEMM, TGEMM_O, TINTER_RES, TID>& desc,
                             const MoeEpilogueV2<TBIAS, TWEIGHT, TSMOOTH>& epilogue);

}  // namespace quarn::ryx::ryblas
