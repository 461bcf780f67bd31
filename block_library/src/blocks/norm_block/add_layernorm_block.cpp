// The add and layer-norm block: the shape tests, then one of five paths
// (the large-batch int8 path is two operators over a scratch of the guard).
#include "blocks/norm_block/add_layernorm_block.h"

#include <type_traits>

#include "core/check.h"
#include "infer_ops/layer_norm.h"
#include "infer_ops/quant.h"
#include "norm_common.h"

namespace quarn::ryx::dmtblock {

namespace {
namespace line = add_layernorm_line;
// From this many rows the int8 result comes from the per-row quantiser over
// the normalised rows instead of the single fused pass.
constexpr int64_t kTwoPassRows = 1024;
}  // namespace

// Two facts pick the path: whether the residual has data, and whether out is int8. All shape and
// buffer tests come before the branch, since the operators get bare pointers with m and n. The
// single-pass add calls write through TY, so the caller must choose TY to match out's dtype; the
// other paths name int8_t or T themselves.
template <typename T, typename TW, typename TY>
int dmt_add_layernorm_block(DMTContext* xctx, const Tensor* input, const Tensor* residual_input,
                            const Tensor* weight, const Tensor* bias, float epsilon,
                            bool interweaved, Tensor* out, Tensor* residual_out) {
  api::Context* ctx = xctx->get_context();
  RuntimeGuard* rt_guard = xctx->get_rt_guard();
  const std::vector<int64_t> x_shape = input->shape();
  check(x_shape.size() > 1, __FILE__, line::kRank);
  const norm::Rows rows = norm::rows_of(x_shape);
  check(rows.valid, __FILE__, line::kSizes);
  const int64_t m = rows.m, n = rows.n, count = m * n;

  // A residual tensor whose data pointer is null counts as no residual: the input is then
  // normalised alone.
  const T* residual_ptr = residual_input != nullptr ? residual_input->data<T>() : nullptr;
  const bool use_add = residual_ptr != nullptr;
  const TW* weight_ptr = weight != nullptr ? weight->data<TW>() : nullptr;
  const TW* bias_ptr = bias != nullptr ? bias->data<TW>() : nullptr;
  // Only the add paths hand this pointer to an operator. Without a residual input, residual_out is
  // left unwritten and its size is not tested.
  T* residual_out_ptr = residual_out != nullptr ? residual_out->mutable_data<T>() : nullptr;
  const bool use_per_token_quant = out->dtype() == DT_INT8;

  // Every buffer an operator reads or writes holds what it will see.
  bool fits = norm::holds(*out, count);
  // Each test joins in only when its buffer is in use. The input needs none, because m and n come
  // from its own shape.
  if (use_add) fits = fits && norm::holds(*residual_input, count);
  if (use_add && residual_out_ptr != nullptr) fits = fits && norm::holds(*residual_out, count);
  // Weight and bias hold one value per column, the scales one per row. For m = 4 and n = 8, out
  // needs 32 elements, weight and bias 8 each, and the scales 4.
  if (weight_ptr != nullptr) fits = fits && norm::holds(*weight, n);
  if (bias_ptr != nullptr) fits = fits && norm::holds(*bias, n);
  if (use_per_token_quant) fits = fits && norm::scales_cover(*out, m);
  check(fits, __FILE__, line::kBuffers);

  if (use_add && use_per_token_quant) {
    check(out->perchannel_scale() != nullptr, __FILE__, line::kAddScales);
    // 1023 rows still take the single pass below; 1024 rows take the two passes.
    if (m >= kTwoPassRows) {
      // The scratch holds the whole normalised result in the input's type: 1024 rows of 4096
      // float16 values take 8 MiB.
      Tensor layer_norm_out(rt_guard, input->dtype(), x_shape, false, false, GM, "");
      check(count == 0 || layer_norm_out.raw_data() != nullptr, __FILE__, line::kScratch);
      {
        T* z = layer_norm_out.data<T>();
        const T* y = residual_input->data<T>();
        const T* x = input->data<T>();
        // The output type is T and the scale argument is null, so this pass does not quantise. It
        // also receives residual_out, because the quantiser that follows never sees the residual.
        const int ret = infer_ops::fused_add_layer_norm<T, TW, T>(
            ctx, x, y, z, m, n, epsilon, weight_ptr, bias_ptr, residual_out_ptr, nullptr,
            interweaved);
        check(ret == 0, __FILE__, line::kAddIntoScratch);
      }
      int8_t* q = out->mutable_data<int8_t>();
      const T* normed = layer_norm_out.data<T>();
      // Reads the rows the first pass wrote, so it must be queued after it. It fills out with the
      // codes and out's own scale buffer with one scale per row.
      const int ret = infer_ops::quant2d<T>(ctx, normed, q, out->perchannel_scale(), m, n, -1,
                                            false);
      check(ret == 0, __FILE__, line::kQuant2d);
      // Leaves here so that the single-pass call below does not process the same rows again.
      return 0;
    }
    TY* z = out->mutable_data<TY>();
    const T* y = residual_input->data<T>();
    const T* x = input->data<T>();
    // Below the threshold one operator adds, normalises and quantises, with no scratch. TY has to
    // be int8_t here, as out holds int8 codes.
    const int ret = infer_ops::fused_add_layer_norm<T, TW, TY>(
        ctx, x, y, z, m, n, epsilon, weight_ptr, bias_ptr, residual_out_ptr,
        out->perchannel_scale(), interweaved);
    check(ret == 0, __FILE__, line::kAddQuant);
  } else if (use_add) {
    TY* z = out->mutable_data<TY>();
    const T* y = residual_input->data<T>();
    const T* x = input->data<T>();
    // The same operator as in the quantised add, but with null in place of the row scales, since
    // out is not int8.
    const int ret = infer_ops::fused_add_layer_norm<T, TW, TY>(
        ctx, x, y, z, m, n, epsilon, weight_ptr, bias_ptr, residual_out_ptr, nullptr, interweaved);
    check(ret == 0, __FILE__, line::kAdd);
  } else if (use_per_token_quant) {
    check(out->perchannel_scale() != nullptr, __FILE__, line::kQuantScales);
    int8_t* z = out->mutable_data<int8_t>();
    const T* x = input->data<T>();
    // Without a residual the quantising norm is a single operator for any number of rows; the
    // threshold applies to the add path alone.
    const int ret = infer_ops::quant_layer_norm<T, TW>(ctx, x, z, m, n, epsilon, weight_ptr,
                                                       bias_ptr, out->perchannel_scale(),
                                                       interweaved);
    check(ret == 0, __FILE__, line::kQuant);
  } else {
    // Uses T rather than TY because this operator has no separate output type. That also lets the
    // branch compile in the int8_t instantiation, where out's dtype decides at run time whether it
    // is reached.
    T* z = out->mutable_data<T>();
    const T* x = input->data<T>();
    const int ret = infer_ops::layer_norm<T, TW>(ctx, x, z, m, n, epsilon, weight_ptr, bias_ptr,
                                                 interweaved, false);
    check(ret == 0, __FILE__, line::kPlain);
  }
  return 0;
}

// No layer-norm operator takes float rows with float16 weights.
template <>
int dmt_add_layernorm_block<float, float16, float>(DMTContext*, const Tensor*, const Tensor*,
                                                   const Tensor*, const Tensor*, float, bool,
                                                   Tensor*, Tensor*) {
  // Returns before touching any tensor and without a check, so the caller learns of the refusal
  // only from the nonzero result.
  return 1;
}
// A full specialisation fixes every template argument, so the int8 output needs its own refusal
// beside the float one.
template <>
int dmt_add_layernorm_block<float, float16, int8_t>(DMTContext*, const Tensor*, const Tensor*,
                                                    const Tensor*, const Tensor*, float, bool,
                                                    Tensor*, Tensor*) {
  return 1;
}

// Each pair is instantiated twice, once with T as the output type and once with int8_t, so five
// pairs give ten functions.
#define DMT_ADD_LAYERNORM(T, TW)                                                               \
  template DMT_EXPORT int dmt_add_layernorm_block<T, TW, T>(                                   \
      DMTContext*, const Tensor*, const Tensor*, const Tensor*, const Tensor*, float, bool,    \
      Tensor*, Tensor*);                                                                       \
  template DMT_EXPORT int dmt_add_layernorm_block<T, TW, int8_t>(                              \
      DMTContext*, const Tensor*, const Tensor*, const Tensor*, const Tensor*, float, bool,    \
      Tensor*, Tensor*);

// The pair of float rows and float16 weights is not in the list, because the specialisations above
// already define both of its forms.
DMT_ADD_LAYERNORM(float16, float16)
DMT_ADD_LAYERNORM(float16, float)
DMT_ADD_LAYERNORM(bfloat16, bfloat16)
DMT_ADD_LAYERNORM(bfloat16, float)
DMT_ADD_LAYERNORM(float, float)

}  // namespace quarn::ryx::dmtblock
