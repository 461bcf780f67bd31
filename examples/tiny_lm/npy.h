// Writing NumPy .npy files (format 1.0, little-endian, C order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tiny_lm {

void write_npy(const std::string& path, const std::vector<int32_t>& v,
               const std::vector<size_t>& shape);
void write_npy(const std::string& path, const std::vector<float>& v,
               const std::vector<size_t>& shape);

}  // namespace tiny_lm
