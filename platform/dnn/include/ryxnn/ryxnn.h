// The convolution library of the simulated ryx accelerator (libryx_dnn.so):
// one fused 2-D convolution. It takes the operator-API context first and
// returns 0 on success, 1 for a bad argument (with a _log_* report, nothing
// enqueued), 4 for an activation it does not implement (_log_unimplement).
//
// What it computes:
//   y = act(fx * fw * conv(x, filter) + bias[oc]) + residual
// x is [n][c][h][w] (is_nchw) or [n][h][w][c]; the filter [oc][c / groups]
// [kh][kw] whatever the order of x; y [n][oc][oh][ow] or [n][oh][ow][oc] in
// x's order, and the residual (when not null) in y's shape and type. bias is
// one float per output channel, or null.
//   ksize {kh, kw}, strides {sh, sw}, dilations {dh, dw} (1: none), paddings
//   {ph, pw} on both sides or {top, bottom, left, right};
//   oh = (h + top + bottom - dh * (kh - 1) - 1) / sh + 1, ow alike.
// Groups split the input and output channels into `groups` consecutive
// blocks, output block g reading input block g alone.
//
// Scales, as the GEMM library's: a null scale leaves its operand unscaled; a
// float operand's value is its stored value times scale[0], an int16 filter's
// q * scale[0] / 32767, and an int16 filter without a scale counts its
// integer values. Float16 and int16 operands are computed in float on
// converted copies, bfloat16 ones in bfloat16 with float sums, float ones in
// float; the result is rounded once to y's type. The compute type (TGEMM)
// changes nothing beyond that.
//
// Activations: LINEAR, RELU, SIGMOID, TANH, GELU (erf form), APPROXIMATE_GELU
// (tanh form) and SWISH; any other gives 4.
//
// A non-null y_max receives max |y| in element 0. x_max, w_max and the two
// trailing integers are not read. Exactly n * oc * oh * ow elements of y are
// written.
//
// Work order: on a device context the call copies its vectors and the
// activation, checks them and enqueues the work on the context's stream; it
// returns before the work has run. On a CPU context it waits for the stream,
// runs at once and returns when y is written.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/elem_types.h"
#include "ryxapi/activation.h"
#include "ryxapi/context.h"

#define RYXNN_API __attribute__((visibility("default")))

namespace quarn::ryx::ryxnn {

using api::Activation_t;
using api::Context;

template <class TX, class TW, class TY, class TGEMM>
RYXNN_API int conv2d_fusion(Context* ctx, const TX* x, const TW* filter, TY* y, int64_t n,
                            int64_t c, int64_t h, int64_t w, int64_t oc,
                            const std::vector<int64_t>& ksize, const std::vector<int64_t>& strides,
                            const std::vector<int64_t>& paddings,
                            const std::vector<int64_t>& dilations, int64_t groups,
                            const float* x_max, const float* w_max, float* y_max, bool is_nchw,
                            const float* bias, const TY* residual, const Activation_t& act,
                            const float* x_scale, const float* w_scale, int64_t reserved0,
                            int reserved1);

}  // namespace quarn::ryx::ryxnn
