// RMS normalisation of rows: plain, after a residual add, and with int8
// output scaled per row.
//
// Every row i of an m x n row-major matrix is normalised by its root mean
// square: ms_i = (sum_j v_ij^2) / n, rstd_i = 1 / sqrt(eps + ms_i), and
// out_ij = ((v_ij * rstd_i) * scale_j) + bias_j, in float whatever the storage
// types. A null scale means 1, a null bias 0. (T, TW) is one of (float16,
// float16), (float16, float), (bfloat16, bfloat16), (bfloat16, float) and
// (float, float). The int8 forms store the row's largest |out| (at least
// 1e-30) as its scale and codes that round halves away from zero.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// y := the normalised rows of x (y may be x). row_stat, when not null,
// receives rstd_i (is_rstd) or ms_i per row. eps must be above 0.
template <typename T, typename TW>
int rms_layer_norm(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                   const TW* scale, const TW* bias, float* row_stat, bool is_rstd);

// s = x + y in float; z := the normalised rows of s; z_add := s in T and var
// := ms_i when given; maxptr[0] := max(1e-30, max |z|) when given. eps >= 0;
// n <= 16384 on a device. force_qtu selects the tensor-engine kernels.
template <typename T, typename TW>
int add_rms_layer_norm(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n,
                       float eps, const TW* scale, const TW* bias, float* var, T* z_add,
                       float* maxptr, bool force_qtu);

// y := int8 codes of the normalised rows t of x, round(t * (127 / a_i)), and
// quant_scale[i] := a_i = max(1e-30, max |t|). eps >= 0; is_interweaved needs
// n % 32 == 0 and leaves the layout row-major.
template <typename T, typename TW>
int quant_rms_norm(Context* ctx, const T* x, int8_t* y, int64_t m, int64_t n, float eps,
                   const TW* scale, const TW* bias, float* quant_scale, bool is_interweaved);

// z := int8 codes of the normalised rows r of x + y, round(r / (a_i / 127)),
// and quant_scale[i] := a_i = max(1e-30, max |r|). eps >= 0; is_interweaved
// needs n % 32 == 0 and leaves the layout row-major.
template <typename T, typename TW>
int quant_fusedresidual_rmsnorm(Context* ctx, const T* x, const T* y, int8_t* z, int64_t m,
                                int64_t n, float eps, const TW* scale, const TW* bias,
                                float* quant_scale, bool is_interweaved);

// As quant_fusedresidual_rmsnorm, with every column of the normalised rows
// multiplied by smooth (when given) before quantising, maxptr as the per-row
// scales, and z_add (when given) := x + y (store_output_before_norm) or the
// normalised rows before smoothing. n <= 16384 on a device.
template <typename T, typename TW, typename TO>
int fused_add_rms_layer_norm_quant2d(Context* ctx, const T* x, const T* y, TO* z, int64_t m,
                                     int64_t n, float eps, const TW* scale, const TW* bias,
                                     const TW* smooth, T* z_add, float* maxptr,
                                     bool is_interweaved, bool store_output_before_norm);

}  // namespace infer_ops
