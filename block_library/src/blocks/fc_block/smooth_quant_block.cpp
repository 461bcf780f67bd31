// Smoothed int8 quantisation of activation rows, with one scale per row.
#include "blocks/fc_block/smooth_quant_block.h"

#include <type_traits>

#include "core/check.h"
#include "infer_ops/gemm.h"

namespace quarn::ryx::dmtblock {

template <typename T>
int smooth_quant_block(DMTContext* xctx, const Tensor* input, const Tensor* smooth,
                       const Tensor* shift, const Tensor* sorted_token_num_lod, Tensor* output,
                       int quant_type, bool force_qtu) {
  (void)quant_type;  // accepted for the callers; one quantisation exists
  check(input != nullptr && output != nullptr, __FILE__, __LINE__);
  check(output->dtype() == DT_INT8, __FILE__, __LINE__);
  check(smooth != nullptr, __FILE__, __LINE__);
  const size_t d = input->shape().size();
  check(d > 1, __FILE__, __LINE__);
  int64_t m = 1;
  for (size_t i = 0; i + 1 < d; ++i) {
    check(!__builtin_mul_overflow(m, input->get_dim(int(i)), &m), __FILE__, __LINE__);
  }
  const int64_t n = input->get_dim(int(d - 1));
  const int64_t experts =
      sorted_token_num_lod != nullptr ? sorted_token_num_lod->get_dim(0) - 1 : 0;
  const T* x = input->data<T>();
  const T* factors = smooth->data<T>();
  const T* offsets = shift != nullptr ? shift->data<T>() : nullptr;
  int8_t* y = output->data<int8_t>();
  const int* lod = sorted_token_num_lod != nullptr ? sorted_token_num_lod->data<int>() : nullptr;
  float* row_scale = output->perchannel_scale();
  const bool per_expert = lod != nullptr && experts > 1;
  // The operators see only m and n: the tensors must hold them. The row
  // scales live in output's own buffer of output.shape[0] floats.
  int64_t count = 0, smooth_count = 0;
  check(!__builtin_mul_overflow(m, n, &count), __FILE__, __LINE__);
  check(!__builtin_mul_overflow(per_expert ? experts : 1, n, &smooth_count), __FILE__, __LINE__);
  check(output->numel() >= count, __FILE__, __LINE__);
  check(!output->shape().empty() && output->get_dim(0) >= m, __FILE__, __LINE__);
  check(smooth->numel() >= smooth_count, __FILE__, __LINE__);
  if (shift != nullptr) check(shift->numel() >= n, __FILE__, __LINE__);
  int ret;
  if (per_expert) {
    check(shift == nullptr, __FILE__, __LINE__);  // the per-expert form takes no shift
    // The operator library has no per-expert smooth quantisation yet.
    ret = 4;
  } else {
    ret = infer_ops::smooth_quant2d<T>(xctx->get_context(), x, factors, offsets, y, row_scale, m, n,
                                       force_qtu);
  }
  check(ret == 0, __FILE__, __LINE__);
  return 0;
}

template DMT_EXPORT int smooth_quant_block<float16>(DMTContext*, const Tensor*, const Tensor*,
                                                    const Tensor*, const Tensor*, Tensor*, int, bool);
template DMT_EXPORT int smooth_quant_block<bfloat16>(DMTContext*, const Tensor*, const Tensor*,
                                                     const Tensor*, const Tensor*, Tensor*, int, bool);

}  // namespace quarn::ryx::dmtblock
