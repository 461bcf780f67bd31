// The add and RMS-norm block: the shape tests, then one of five operators.
#include "blocks/norm_block/add_rmsnorm_block.h"

#include "core/check.h"
#include "infer_ops/rms_norm.h"
#include "norm_common.h"

namespace quarn::ryx::dmtblock {

namespace {
namespace line = add_rmsnorm_line;
}  // namespace

// Normalises rows, optionally after adding a residual, and writes either T values or int8 codes
// with one scale per row. The output type is no template argument: out's dtype alone decides it at
// run time. Residual data and that dtype select the branch, and in the quantised add the presence
// of residual_out selects between two operators. Buffer sizes are tested first, for the operands
// the chosen operator will use.
template <typename T, typename TW>
int dmt_add_rmsnorm_block(DMTContext* xctx, const Tensor* input, const Tensor* residual_input,
                          const Tensor* weight, const Tensor* bias, const Tensor* smooth,
                          float epsilon, Tensor* out, Tensor* residual_out, bool is_interweaved,
                          bool store_output_before_norm, bool force_qtu) {
  api::Context* ctx = xctx->get_context();
  const std::vector<int64_t> x_shape = input->shape();
  check(x_shape.size() > 1, __FILE__, line::kRank);
  const norm::Rows rows = norm::rows_of(x_shape);
  check(rows.valid, __FILE__, line::kSizes);
  const int64_t m = rows.m, n = rows.n, count = m * n;

  // A residual tensor without data is treated like a missing one, so the plain or quantised norm
  // runs on the input alone.
  const bool use_add = residual_input != nullptr && residual_input->data<T>() != nullptr;
  const bool use_per_per_token_quant = out->dtype() == DT_INT8;
  const TW* weight_ptr = weight != nullptr ? weight->data<TW>() : nullptr;
  const TW* bias_ptr = bias != nullptr ? bias->data<TW>() : nullptr;
  const TW* smooth_ptr = smooth != nullptr ? smooth->data<TW>() : nullptr;
  // This pointer does more than receive the sum: in the int8 add path, whether it is null decides
  // which operator runs.
  T* residual_out_ptr = residual_out != nullptr ? residual_out->mutable_data<T>() : nullptr;

  // Every buffer the chosen operator reads or writes holds what it will see.
  const bool fused_quant = use_add && use_per_per_token_quant && residual_out_ptr != nullptr;
  // The count is in elements, whatever out's type: m = 4 and n = 8 need 32, be they int8 or
  // float16.
  bool fits = norm::holds(*out, count);
  if (use_add) fits = fits && norm::holds(*residual_input, count);
  if (use_add && residual_out_ptr != nullptr) fits = fits && norm::holds(*residual_out, count);
  if (weight_ptr != nullptr) fits = fits && norm::holds(*weight, n);
  if (bias_ptr != nullptr) fits = fits && norm::holds(*bias, n);
  // Only the fused quantised add reads smooth, with one value per column. On the other paths its
  // size does not matter and is not tested.
  if (fused_quant && smooth_ptr != nullptr) fits = fits && norm::holds(*smooth, n);
  // The operators write one scale for each of the m rows, so the scale buffer is measured in rows,
  // unlike weight and bias.
  if (use_per_per_token_quant) fits = fits && norm::scales_cover(*out, m);
  check(fits, __FILE__, line::kBuffers);

  int ret = 0;
  if (use_add && use_per_per_token_quant) {
    check(out->perchannel_scale() != nullptr, __FILE__, line::kAddScales);
    int8_t* z = out->mutable_data<int8_t>();
    const T* y = residual_input->data<T>();
    const T* x = input->data<T>();
    if (residual_out_ptr != nullptr) {
      // The one call that receives smooth and store_output_before_norm. A null smooth is passed on
      // as it is, as are a null weight and bias.
      ret = infer_ops::fused_add_rms_layer_norm_quant2d<T, TW, int8_t>(
          ctx, x, y, z, m, n, epsilon, weight_ptr, bias_ptr, smooth_ptr, residual_out_ptr,
          out->perchannel_scale(), is_interweaved, store_output_before_norm);
    } else {
      // Taken when the caller does not want the sum back: this operator has no argument for the
      // residual output, nor for smooth.
      ret = infer_ops::quant_fusedresidual_rmsnorm<T, TW>(ctx, x, y, z, m, n, epsilon, weight_ptr,
                                                          bias_ptr, out->perchannel_scale(),
                                                          is_interweaved);
    }
    // One check serves both operators above, so its code alone does not tell which of them failed.
    check(ret == 0, __FILE__, line::kAddQuant);
  } else if (use_add) {
    T* z = out->mutable_data<T>();
    const T* y = residual_input->data<T>();
    const T* x = input->data<T>();
    // The two null arguments stand where the fused quantised call passes smooth and the row
    // scales. residual_out may also be null here, and then its size was not tested above. Of the
    // five calls, only this one receives force_qtu.
    ret = infer_ops::add_rms_layer_norm<T, TW>(ctx, x, y, z, m, n, epsilon, weight_ptr, bias_ptr,
                                               nullptr, residual_out_ptr, nullptr, force_qtu);
    check(ret == 0, __FILE__, line::kAdd);
  } else if (use_per_per_token_quant) {
    check(out->perchannel_scale() != nullptr, __FILE__, line::kQuantScales);
    int8_t* z = out->mutable_data<int8_t>();
    const T* x = input->data<T>();
    // The norm runs on the input alone, so residual_out is not passed and stays unwritten even
    // when the caller supplies it.
    ret = infer_ops::quant_rms_norm<T, TW>(ctx, x, z, m, n, epsilon, weight_ptr, bias_ptr,
                                           out->perchannel_scale(), is_interweaved);
    check(ret == 0, __FILE__, line::kQuant);
  } else {
    T* z = out->mutable_data<T>();
    const T* x = input->data<T>();
    // Reached only when out is not int8. The result is written as T, so out's dtype must be that
    // of T.
    ret = infer_ops::rms_layer_norm<T, TW>(ctx, x, z, m, n, epsilon, weight_ptr, bias_ptr, nullptr,
                                           false);
    check(ret == 0, __FILE__, line::kPlain);
  }
  return ret;
}

// No RMS-norm operator takes float rows with float16 weights.
template <>
int dmt_add_rmsnorm_block<float, float16>(DMTContext*, const Tensor*, const Tensor*, const Tensor*,
                                          const Tensor*, const Tensor*, float, Tensor*, Tensor*,
                                          bool, bool, bool) {
  // Nothing is read or written before this return; the caller must test the result to notice that
  // out was not filled.
  return 1;
}

// One instantiation per pair is enough, as the int8 and T outputs share the same function.
#define DMT_ADD_RMSNORM_BLOCK(T, TW)                                                          \
  template DMT_EXPORT int dmt_add_rmsnorm_block<T, TW>(                                       \
      DMTContext*, const Tensor*, const Tensor*, const Tensor*, const Tensor*, const Tensor*, \
      float, Tensor*, Tensor*, bool, bool, bool);

// Float rows with float16 weights are absent because the specialisation above already defines that
// pair.
DMT_ADD_RMSNORM_BLOCK(float, float)
DMT_ADD_RMSNORM_BLOCK(bfloat16, bfloat16)
DMT_ADD_RMSNORM_BLOCK(float16, float)
DMT_ADD_RMSNORM_BLOCK(float16, float16)
DMT_ADD_RMSNORM_BLOCK(bfloat16, float)

}  // namespace quarn::ryx::dmtblock
