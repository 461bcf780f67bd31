// Balanced router logits: every expert gets an equal share of the batch's
// token slots, whatever the activations hold.
#include "blocks/fc_block/balanced_gate.h"

#include <type_traits>

#include "core/check.h"
#include "infer_ops/gemm.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TY>
int dmt_balanced_gate(DMTContext* xctx, const Tensor* x, Tensor* o, const MoeFFNParam& param) {
  static_assert(std::is_same_v<TY, float>);
  (void)x;  // the logits depend on the token count alone
  api::Context* ctx = xctx->get_context();
  check(o != nullptr, __FILE__, __LINE__);
  const int64_t tokens = o->get_dim(0);
  // The operator writes tokens x expert_num floats.
  check(o->shape().size() == 2 && o->get_dim(1) == param.expert_num, __FILE__, __LINE__);
  float* logits = o->data<float>();
  return infer_ops::balanced_gate<float>(ctx, logits, tokens, param.expert_num, param.moe_top_k,
                                         param.ep_size);
}

template DMT_EXPORT int dmt_balanced_gate<float, float>(DMTContext*, const Tensor*, Tensor*,
                                                        const MoeFFNParam&);
template DMT_EXPORT int dmt_balanced_gate<float16, float>(DMTContext*, const Tensor*, Tensor*,
                                                          const MoeFFNParam&);
template DMT_EXPORT int dmt_balanced_gate<bfloat16, float>(DMTContext*, const Tensor*, Tensor*,
                                                           const MoeFFNParam&);

}  // namespace quarn::ryx::dmtblock
