// The rotary tables of the NeoX convention: position p rotates the pair
// (i, i + head_dim / 2) of every head by the angle p * base^(-2i / head_dim).
#pragma once

#include <cstdint>
#include <vector>

#include "tlm_file.h"

namespace tiny_lm {

// float16 bits [1][max_positions][1][head_dim]: per position head_dim / 2
// cosines, then head_dim / 2 sines (the paged layers' table).
std::vector<uint16_t> paged_rotary_table(const ModelDims& d);
// float [2][1][max_positions][head_dim]: the cosine block, then the sine
// block, one value per element (element i and i + head_dim / 2 share one
// angle) (the dense layers' table).
std::vector<float> dense_rotary_table(const ModelDims& d);

}  // namespace tiny_lm
