// The log-sum-exp prefill entry: refused in every form (the attention
// library returns no log-sum-exp).
#include "blocks/attention_block/lse_attention_block.h"

#include "framework/elem_types.h"

namespace quarn::ryx::dmtblock {

// Refuses every call by returning 1 without looking at an argument, while still giving callers a
// linkable symbol for each listed type combination.
template <typename TX, typename TKV, typename TEW, typename TGEMM, bool UseBf16Float16>
int dmt_context_lse_attenion_block(DMTContext*, const Tensor*, const Tensor*, const Tensor*,
                                   Tensor*, Tensor*, const TransformerParam&,
                                   const TransformerVsl&) {
  // Nothing is enqueued and no tensor is written, so a caller must test the status before reading
  // its outputs.
  return 1;
}

// The template body is visible only in this source file, so a combination used elsewhere needs a
// line in the list below or it fails to link.
#define DMT_LSE_ATTENTION(TX, TKV, TEW, TGEMM, B)                                           \
  template DMT_EXPORT int dmt_context_lse_attenion_block<TX, TKV, TEW, TGEMM, B>(           \
      DMTContext*, const Tensor*, const Tensor*, const Tensor*, Tensor*, Tensor*,           \
      const TransformerParam&, const TransformerVsl&);

// The bool is part of the symbol: bfloat16 with float appears once with false and once with true.
DMT_LSE_ATTENTION(float, float, float, float, false)
DMT_LSE_ATTENTION(float16, float16, float16, float16, false)
DMT_LSE_ATTENTION(float16, float16, float, float16, false)
DMT_LSE_ATTENTION(float16, float16, float, float, false)
DMT_LSE_ATTENTION(bfloat16, bfloat16, float, float, false)
DMT_LSE_ATTENTION(bfloat16, bfloat16, float, float, true)
DMT_LSE_ATTENTION(bfloat16, bfloat16, float16, float16, false)
DMT_LSE_ATTENTION(float, int8_t, float, float, false)
DMT_LSE_ATTENTION(float16, int8_t, float16, float16, false)
DMT_LSE_ATTENTION(bfloat16, int8_t, float, tfloat32, false)
DMT_LSE_ATTENTION(bfloat16, int8_t, float, float, false)
DMT_LSE_ATTENTION(bfloat16, int8_t, float16, float16, false)

}  // namespace quarn::ryx::dmtblock
