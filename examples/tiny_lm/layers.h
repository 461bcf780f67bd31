// The transformer layers as the engine calls them: one call per layer and
// step. The layers come from the block library; this file only names the
// calls, so that the engine is written once for both layer families.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"
#include "ryxcl/ryxcl.h"

namespace tiny_lm {

namespace dmt = quarn::ryx::dmtblock;

// paged: the paged-attention layers over a block-table cache; dense: the
// layers over per-slot (contiguous) caches.
enum class LayerKind { kPaged, kDense };

struct LayerCall {
  dmt::DMTContext* xctx = nullptr;
  RYXCLContext_t comm = nullptr;
  const dmt::Tensor* input = nullptr;
  dmt::Tensor* out = nullptr;
  dmt::Tensor* k_cache = nullptr;
  dmt::Tensor* v_cache = nullptr;
  dmt::TransformerParam* param = nullptr;
  const dmt::TransformerWeight* weight = nullptr;
  const dmt::TransformerVsl* vsl = nullptr;
};

// Whether this build links the layers of that family.
bool layers_available(LayerKind kind);
// One layer, prefill or one decoding step; failures throw.
void run_layer(LayerKind kind, bool prefill, const LayerCall& c);

}  // namespace tiny_lm
