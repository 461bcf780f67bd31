// The FC block on a bfloat16 activation converted to float16 with one
// power-of-two scale per row.
#include <algorithm>
#include <type_traits>

#include "blocks/fc_block/fc_block.h"
#include "core/check.h"
#include "fc_common.h"
#include "infer_ops/quant.h"

namespace quarn::ryx::dmtblock {

namespace {

// Floats the conversion may write into its maximum buffer: 12 on the host,
// one per cluster for each launch of up to 16384 rows per cluster on the
// device. A tensor's own max buffer holds 64.
int64_t max_buffer_floats(const api::Context* ctx, int64_t m) {
  const int64_t clusters = std::max(ctx->_ncluster, 1);
  const int64_t rows_per_launch = clusters * 16384;
  const int64_t launches = std::max<int64_t>((m + rows_per_launch - 1) / rows_per_launch, 1);
  return std::max<int64_t>({64, 12, launches * clusters});
}

}  // namespace

template <typename TX, typename TW, typename TY, typename TGEMM>
int dmt_fc_block_cast_te_per_token(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                                   const Tensor* bias, const api::Activation_t& act, bool x_trans,
                                   bool w_trans, float alpha, float beta, int scale_x_mode,
                                   int scale_w_mode, bool stable_mode, bool distributed) {
  static_assert(std::is_same_v<TX, bfloat16> && std::is_same_v<TW, int8_t> &&
                std::is_same_v<TY, bfloat16> && std::is_same_v<TGEMM, float16>);
  (void)scale_x_mode;  // the per-row scales of the conversion are always used
  check(x != nullptr, __FILE__, __LINE__);
  const int64_t m = x->get_dim(0), n = x->get_dim(1);
  // Everything the FC block would refuse is refused before converting. The
  // row scales are per stored row, which are k, not m, for a transposed x.
  check(!x_trans, __FILE__, __LINE__);
  check(w != nullptr && o != nullptr, __FILE__, __LINE__);
  check(x->shape().size() == 2 && w->shape().size() == 2 && o->shape().size() == 2, __FILE__,
        __LINE__);
  const fc::Sizes s = fc::sizes(*x, *w, *o, false, w_trans, false);
  fc::check_operands(*x, *w, s);
  fc::check_bias(bias, s);
  fc::check_own_scales(*w, scale_w_mode, s.width);
  if (bias != nullptr) bias->data<float>();
  w->data<int8_t>();
  o->data<bfloat16>();
  if (stable_mode) return 4;  // the inner form has no stable entry
  api::Context* ctx = xctx->get_context();
  RuntimeGuard* guard = xctx->get_rt_guard();
  Tensor fp16_x(guard, DT_FLOAT16, x->shape(), false, true, L3, "");
  float* x_max = static_cast<float*>(guard->alloc(DT_FLOAT, size_t(max_buffer_floats(ctx, m))));
  Tensor fp16_x_view(fp16_x.raw_data(), x_max, fp16_x.perchannel_scale(), DT_FLOAT16, x->shape());
  const bfloat16* src = x->data<bfloat16>();
  float16* dst = fp16_x_view.data<float16>();
  const int ret = infer_ops::cast_te_per_token(ctx, src, dst, fp16_x_view.perchannel_scale(),
                                               fp16_x_view.max_data(), m, n, false);
  if (ret != 0) return ret;
  return dmt_fc_block<float16, int8_t, bfloat16, float16>(xctx, &fp16_x_view, w, o, bias, act, false,
                                                          w_trans, alpha, beta, 1, scale_w_mode,
                                                          stable_mode, distributed);
}

template DMT_EXPORT int dmt_fc_block_cast_te_per_token<bfloat16, int8_t, bfloat16, float16>(
    DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, const api::Activation_t&, bool,
    bool, float, float, int, int, bool, bool);

}  // namespace quarn::ryx::dmtblock
