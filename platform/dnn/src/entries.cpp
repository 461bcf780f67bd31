// The exported entry: one-line shims onto the type-erased convolution,
// instantiated for the combinations the spatial layer calls and no others.
#include "conv.h"
#include "ryxnn/ryxnn.h"

namespace quarn::ryx::ryxnn {

// The unnamed parameters (two float pointers after groups, the last int64_t and the int) are
// accepted and ignored. TGEMM never reaches the body either, so it only tells instantiations
// apart.
template <class TX, class TW, class TY, class TGEMM>
int conv2d_fusion(Context* ctx, const TX* x, const TW* filter, TY* y, int64_t n, int64_t c,
                  int64_t h, int64_t w, int64_t oc, const std::vector<int64_t>& ksize,
                  const std::vector<int64_t>& strides, const std::vector<int64_t>& paddings,
                  const std::vector<int64_t>& dilations, int64_t groups, const float*,
                  const float*, float* y_max, bool is_nchw, const float* bias, const TY* residual,
                  const Activation_t& act, const float* x_scale, const float* w_scale, int64_t,
                  int) {
  // Call is filled by position, so this order must follow its field order. x, filter and residual
  // all become const void*, so swapping them would still compile.
  return detail::conv2d(ctx, {detail::elem_of<TX>(), detail::elem_of<TW>(), detail::elem_of<TY>(),
                              x, filter, y, residual, n, c, h, w, oc, ksize, strides, paddings,
                              dilations, groups, y_max, is_nchw, bias, act, x_scale, w_scale});
}

// The template body is in a source file, so each combination needs an explicit instantiation here,
// and this parameter list must match the definition's exactly.
#define RYXNN_CONV2D(TX, TW, TY, TGEMM)                                                          \
  template RYXNN_API int conv2d_fusion<TX, TW, TY, TGEMM>(                                       \
      Context*, const TX*, const TW*, TY*, int64_t, int64_t, int64_t, int64_t, int64_t,          \
      const std::vector<int64_t>&, const std::vector<int64_t>&, const std::vector<int64_t>&,     \
      const std::vector<int64_t>&, int64_t, const float*, const float*, float*, bool,            \
      const float*, const TY*, const Activation_t&, const float*, const float*, int64_t, int);

// This one yields tx = F16, tw = I16, ty = F16. The first three types must be known to elem_of or
// its static_assert stops the build; tfloat32 passes below only because it is a TGEMM.
RYXNN_CONV2D(float16, int16_t, float16, int16_t)
RYXNN_CONV2D(float, int16_t, float, int16_t)
RYXNN_CONV2D(bfloat16, bfloat16, bfloat16, tfloat32)
RYXNN_CONV2D(float, float, float, float)
RYXNN_CONV2D(float16, float16, float16, float16)

}  // namespace quarn::ryx::ryxnn
