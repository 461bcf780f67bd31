// Row quantisation: int8 codes with one scale per row, packed int4 codes,
// power-of-two float16 scaling of bfloat16 rows, and the expansion of packed
// unsigned int4 weights with zero points.
//
// A stored int8 (int4) scale is the row's absolute maximum itself, never
// below 1e-30 where the operator computes it, not its 127th (7th) part: a
// consumer recovers v ~ q * scale / 127 (q * scale / 7).
#pragma once

#include <cstdint>
#include <vector>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// Per row r of the m rows of x (row r at element r * ldx; ldx < 0 means n):
// scale[r] = max(1e-30, max |x|) over the row's first n elements (NaN
// ignored) and y[r * n + j] = round_half_even(127 / scale[r] * x) clamped to
// +-127 (a NaN element codes +-127 by its sign). T is float, float16 or
// bfloat16. On RYX3, use_qtu (or KOVIR_QUANT_QTU=1) selects the
// tensor-engine kernels and DMT_STABLE=1 the general kernel.
template <typename T>
int quant2d(Context* ctx, const T* x, signed char* y, float* scale, int64_t m, int64_t n,
            int64_t ldx, bool use_qtu);

// Per token (row) r of the dense m x n matrix x: y = x * g in float16 with g
// the power of two that brings the row's largest magnitude into
// (16384, 32768], scale[r] = 1 / g. When y_max is not null it receives
// partial maxima of |y|: the largest entry is the largest |y| of the whole
// output (at least 1e-30) and no entry is larger. The host path writes 12
// floats (the maximum, then zeros); the RYX3 path writes G floats per launch
// of at most G * 16384 rows (G = _ncluster), L * G for L launches. The size
// of y_max is not an argument: it must hold max(12, L * G) floats. use_qtu
// selects the tensor-engine kernels on RYX3, which give no maxima (y_max
// must be null there).
int cast_te_per_token(Context* ctx, const bfloat16* x, float16* y, float* scale, float* y_max,
                      int64_t m, int64_t n, bool use_qtu);

// Per token r of the dense m x n matrix x, against the bound s = scale_in[r]
// when scale_in is given (scale_out is then neither checked nor written),
// else against the row's absolute maximum (at least 1e-30), written to
// scale_out[r]. int8 (TY signed char): codes as in quant2d, m x n bytes.
// int4 (TY int4_t): w = x * (7 / s) clamped to [-8, 7], rounded to half
// precision, then to the nearest integer with ties to even (NaN codes 0);
// packed two per byte, the even column in the low nibble, each row in
// n / 2 + n % 2 bytes. T is float, float16 or bfloat16; TS is float.
template <typename T, typename TS, typename TY>
int quant2d_per_token(Context* ctx, const T* x, const TS* scale_in, TY* y, TS* scale_out, int64_t m,
                      int64_t n);

// y (k x N float16, N = 8 * n_packed) := (q - zero) * scale with the
// unsigned 4-bit codes q of x (k rows of n_packed 32-bit words) and, per
// group of group_arg consecutive rows, one zero point (packed like x) and one
// float16 scale per column: zero holds k / group_arg packed rows, scale
// k / group_arg rows of N. group_arg is at least 1 and divides k; N is at
// most 65536. MODE 0: byte b of a row holds column 2b in its high nibble and
// 2b + 1 in its low nibble. MODE 1: every 32 bytes hold 64 columns, byte j
// column j (high nibble) and j + 32 (low); n_packed a multiple of 8. FLAG is
// false; T is float16.
template <int MODE, bool FLAG, typename T>
int dequant2d_int4_zp(Context* ctx, const int* x, const T* scale, const int* zero, T* y, int64_t k,
                      int64_t n_packed, int64_t group_arg);

// int8 codes of mixture-of-experts rows against their expert's maximum
// ep_max[e] (used as given: q = round_half_even(127 / ep_max[e] * x), +-127)
// and, when token_max_out is given, that maximum per output row. Compact
// layout: m rows, expert e owning rows [ep_max_lod[e], ep_max_lod[e + 1]);
// padded layout: expert_num blocks of `capacity` rows, each expert's rows at
// the head of its block (padding rows of y and token_max_out are 0). The
// input (in_padded) and the output (out_padded) layouts are chosen apart. A
// null ep_max_lod implies blocks of `capacity` rows for padded input, else
// m / expert_num rows per expert (the last one takes the remainder).
// capacity 0 with a padding flag means the largest expert's row count (1 if
// all are empty). Rows outside every expert take expert 0. Offsets must start
// at 0 or more, never decrease, count no more than the capacity in a padded
// layout, and keep compact rows within m (compact input; padded input with
// compact output): the host path refuses others with 1, the device writes
// nothing and reports a device fault. T is float, float16 or bfloat16.
template <typename T>
int quant2d_per_expert(Context* ctx, const T* x, const float* ep_max, const int32_t* ep_max_lod,
                       signed char* y, float* token_max_out, int64_t expert_num, int64_t m,
                       int64_t n, bool in_padded, bool out_padded, int64_t capacity);

// Group quantisation of selected rows of x (m rows of n): each of the
// G = n / group_size groups of a row gets scale[r * G + g] = max(1e-30,
// max |x|) over the group and y its int8 codes (as quant2d's); rows not
// selected keep their contents. group_size is in [1, n]. aux_size is passed
// to the kernels unused.
// per_token_quant_unt: the rows slot_mapping[0, num_rows) names, each in
// [0, m). per_token_quant_unt2: the first recv_counts[b] rows of each of the
// num_blocks blocks of m / num_blocks rows (a count of 0 or less skips its
// block; none above the block's rows). Without slot_mapping (recv_counts),
// every group of x is quantised as one row of quant2d. T is float, float16
// or bfloat16.
template <typename T>
int per_token_quant_unt(Context* ctx, const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                        int64_t aux_size, int64_t group_size, int64_t num_rows, int* slot_mapping);
template <typename T>
int per_token_quant_unt2(Context* ctx, const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                         int64_t aux_size, int64_t group_size, int64_t num_blocks,
                         int* recv_counts);

// y (the output shape: xshape with 1 at every listed axis, dense) := the
// largest |x| over the listed axes, as float and never below 0 (NaN elements
// are ignored; an all-NaN group gives 0). axes: strictly increasing, each in
// [0, rank). The device reduces one block of adjacent axes (after a
// transposition when the listed axes are not adjacent) that nothing but
// extent-1 axes follows; other layouts give 4 there. T is float16.
template <typename T>
int reduce_absmax(Context* ctx, const T* x, float* y, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& axes);

}  // namespace infer_ops
