// The block library of this build has no transformer layers yet: only models
// without layers can run.
#include <stdexcept>

#include "layers.h"

namespace tiny_lm {

bool layers_available(LayerKind) { return false; }

void run_layer(LayerKind, bool, const LayerCall&) {
  throw std::runtime_error("this build of the block library has no transformer layers");
}

}  // namespace tiny_lm
