// Weights drawn from a seed: the example's stand-in for a trained checkpoint.
#pragma once

#include <cstdint>

#include "tlm_file.h"

namespace tiny_lm {

// Every matrix uniform in +-sqrt(3 / fan_in) (fan_in = its row width), stored
// as float16; norm weights uniform in 1 +- 0.1, stored as float. Tensor i (in
// name order) draws from Philox4x32-10 subsequence i of the key `seed`, so a
// seed always gives the same file.
ModelFile make_weights(const ModelDims& dims, uint32_t seed);

}  // namespace tiny_lm
