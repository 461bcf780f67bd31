// The layer calls of tiny_lm: the paged-attention layers in their <float16,
// float16, float16> form and the dense layers over per-slot caches in their
// <float16, float16, float16, float16> form. The dense layers normalise their
// input themselves (no input_norm) and are not asked for a normalised output
// (no out_norm); their rank sums go through the context's communicator.
#include <stdexcept>
#include <string>

#include "blocks/transformer_block/transformer_block.h"
#include "blocks/transformer_block/transformer_pa_block.h"
#include "framework/float16.h"
#include "layers.h"

namespace tiny_lm {

bool layers_available(LayerKind) { return true; }

void run_layer(LayerKind kind, bool prefill, const LayerCall& c) {
  int status = 0;
  if (kind == LayerKind::kPaged)
    status = prefill ? dmt::dmt_context_transformer_pa_block<float16, float16, float16>(
                           c.xctx, c.comm, c.input, c.k_cache, c.v_cache, c.out, *c.param,
                           *c.weight, *c.vsl)
                     : dmt::dmt_decoder_transformer_pa_block<float16, float16, float16>(
                           c.xctx, c.comm, c.input, c.k_cache, c.v_cache, c.out, *c.param,
                           *c.weight, *c.vsl);
  else
    status = prefill ? dmt::dmt_context_transformer_block<float16, float16, float16, float16>(
                           c.xctx, c.input, nullptr, c.k_cache, c.v_cache, c.out, nullptr,
                           *c.param, *c.weight, *c.vsl)
                     : dmt::dmt_decoder_transformer_block<float16, float16, float16, float16>(
                           c.xctx, c.input, nullptr, c.k_cache, c.v_cache, c.out, nullptr,
                           *c.param, *c.weight, *c.vsl);
  if (status != 0)
    throw std::runtime_error("a transformer layer returned status " + std::to_string(status));
}

}  // namespace tiny_lm
