// Helpers of the tensor operators' case files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace ops_cases {

using Dims = std::vector<int64_t>;

// "[2,3,4]"
inline std::string text(const Dims& d) {
  std::string s = "[";
  for (size_t i = 0; i < d.size(); ++i) {
    if (i) s += ',';
    s += std::to_string(d[i]);
  }
  s += ']';
  return s;
}

inline int64_t numel(const Dims& d) {
  int64_t n = 1;
  for (int64_t v : d) n *= v;
  return n;
}

// Elements of the shape two shapes broadcast to (aligned at the end).
inline int64_t broadcast_numel(const Dims& a, const Dims& b) {
  int64_t n = 1;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const int64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    n *= x == 1 ? y : x;
  }
  return n;
}

}  // namespace ops_cases
