// The encoder attention block: the QKV projection, its split into q, k and
// v, prefill attention and the output projection.
#include "blocks/attention_block/encoder_attention.h"

#include "attention_sizes.h"
#include "blocks/attention_block/core_attention_block.h"
#include "blocks/fc_block/fc_block.h"
#include "core/check.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace line = encoder_attention_line;

// Turns each input row into one combined row of q, k and v, cuts it by column range into three
// packed scratch tensors, runs prefill attention over them and projects the result into output.
// The scratch tensors are local to the call, and each stage reads what the one before it wrote, so
// the order is fixed. Each stage must report 0 and is checked under its own line constant, which
// tells a failed split of k from a failed split of v.
template <typename T, typename TW, typename TGEMM>
int encoder_attention(DMTContext* xctx, const Tensor* input, const TransformerWeight& weight,
                      const TransformerParam& param, const TransformerVsl& vsl, Tensor* output) {
  // The body names float16 outright in its data, copy and projection calls, so another set of
  // types would be ignored rather than honoured; the assert stops that at compile time.
  static_assert(std::is_same_v<T, float16> && std::is_same_v<TW, float16> &&
                std::is_same_v<TGEMM, float16>);
  using attn_sizes::product;
  RuntimeGuard* guard = xctx->get_rt_guard();
  api::Context* ctx = guard->get_context();
  const int64_t m = input->get_dim(0);
  // Tested before the divisions below, which a zero mp_size would break.
  check(param.mp_size >= 1, __FILE__, line::kMpSize);
  const int64_t q_heads = param.head_num / param.mp_size;
  const int64_t kv_heads = param.kv_head_num / param.mp_size;
  const int64_t q_hidden = product({q_heads, param.head_dim});
  const int64_t kv_hidden = product({kv_heads, param.head_dim});
  // A negative product marks an unusable size, and -1 carries that on to the check below. With 8
  // heads, 2 key/value heads, mp_size 2 and head_dim 64, q_hidden is 256, kv_hidden 64 and
  // qkv_hidden 384.
  const int64_t qkv_hidden = product({kv_hidden, 2}) < 0 || q_hidden < 0
                                 ? -1
                                 : q_hidden + 2 * kv_hidden;
  check(m >= 0 && q_hidden >= 0 && kv_hidden >= 0 && qkv_hidden >= 0 &&
            product({m, qkv_hidden}) >= 0,
        __FILE__, line::kSizes);

  Tensor qkv(guard, input->dtype(), {m, qkv_hidden}, false, false, GM, "");
  Tensor q(guard, input->dtype(), {m, q_hidden}, false, false, GM, "");
  Tensor k(guard, input->dtype(), {m, kv_hidden}, false, false, GM, "");
  Tensor v(guard, input->dtype(), {m, kv_hidden}, false, false, GM, "");
  Tensor qkv_out(guard, input->dtype(), {m, q_hidden}, false, false, GM, "");
  // An empty batch or zero-width heads get no memory, and need none.
  const bool empty = m == 0 || q_hidden == 0;
  // When only kv_hidden is 0, k and v may be null but the other three may not.
  check(empty || (qkv.raw_data() != nullptr && q.raw_data() != nullptr &&
                  qkv_out.raw_data() != nullptr &&
                  (kv_hidden == 0 || (k.raw_data() != nullptr && v.raw_data() != nullptr))),
        __FILE__, line::kScratch);

  const api::Activation_t linear(api::LINEAR, 0.0f);
  check(dmt_fc_block<float16, float16, float16, float16>(xctx, input, weight.qkv_weight, &qkv,
                                                         weight.qkv_bias, linear, false, true,
                                                         1.0f, 0.0f, 0, 0, false, false) == 0,
        __FILE__, line::kQkv);
  {
    float16* dst = q.data<float16>();
    float16* src = qkv.data<float16>();
    check(api::copy2d<float16>(ctx, src, dst, m, qkv_hidden, q_hidden, q_hidden) == 0, __FILE__,
          line::kSplitQ);
  }
  {
    float16* dst = k.data<float16>();
    float16* src = qkv.data<float16>();
    // Skips the q columns; the stride stays the full combined row. In the example above, k is
    // columns 256 to 319 and v columns 320 to 383.
    check(api::copy2d<float16>(ctx, src + q_hidden, dst, m, qkv_hidden, kv_hidden, kv_hidden) ==
              0,
          __FILE__, line::kSplitK);
  }
  {
    float16* dst = v.data<float16>();
    float16* src = qkv.data<float16>();
    check(api::copy2d<float16>(ctx, src + q_hidden + kv_hidden, dst, m, qkv_hidden, kv_hidden,
                               kv_hidden) == 0,
          __FILE__, line::kSplitV);
  }
  // The result is as wide as q, not as the combined row, so qkv_out has q_hidden columns.
  check(dmt_context_core_attenion_block<float16, float16, float16>(xctx, &q, &k, &v, &qkv_out,
                                                                   param, vsl) == 0,
        __FILE__, line::kAttention);
  check(dmt_fc_block<float16, float16, float16, float16>(xctx, &qkv_out,
                                                         weight.attention_out_weight, output,
                                                         weight.attention_out_bias, linear, false,
                                                         true, 1.0f, 0.0f, 0, 0, false, false) ==
            0,
        __FILE__, line::kOut);
  return 0;
}

template DMT_EXPORT int encoder_attention<float16, float16, float16>(DMTContext*, const Tensor*,
                                                                     const TransformerWeight&,
                                                                     const TransformerParam&,
                                                                     const TransformerVsl&,
                                                                     Tensor*);

}  // namespace quarn::ryx::dmtblock
