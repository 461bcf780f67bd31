// The layer calls of tiny_lm: the paged-attention layers in their <float16,
// float16, float16> form. The block library has no dense layers over per-slot
// caches yet: --layers dense is refused.
#include <stdexcept>
#include <string>

#include "blocks/transformer_block/transformer_pa_block.h"
#include "framework/float16.h"
#include "layers.h"

namespace tiny_lm {

bool layers_available(LayerKind kind) { return kind == LayerKind::kPaged; }

void run_layer(LayerKind kind, bool prefill, const LayerCall& c) {
  if (kind != LayerKind::kPaged)
    throw std::runtime_error("this build of the block library has no dense transformer layers");
  const int status =
      prefill ? dmt::dmt_context_transformer_pa_block<float16, float16, float16>(
                    c.xctx, c.comm, c.input, c.k_cache, c.v_cache, c.out, *c.param, *c.weight,
                    *c.vsl)
              : dmt::dmt_decoder_transformer_pa_block<float16, float16, float16>(
                    c.xctx, c.comm, c.input, c.k_cache, c.v_cache, c.out, *c.param, *c.weight,
                    *c.vsl);
  if (status != 0)
    throw std::runtime_error("a transformer layer returned status " + std::to_string(status));
}

}  // namespace tiny_lm
