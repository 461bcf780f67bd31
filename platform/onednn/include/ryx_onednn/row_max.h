// The largest magnitude of a row of floats, for the GEMM and convolution
// epilogues' result maxima, in a loop that vectorises (a float comparison
// that passes NaN over does not).
#pragma once

#include <bit>
#include <cstdint>

namespace quarn::ryx::row {

// max |v[j]| over j < n, NaN passed over (0 for none). The magnitudes of
// floats that are not NaN are ordered as their bits are, as integers.
inline float abs_max(const float* v, int64_t n) {
  int32_t m = 0;
  for (int64_t j = 0; j < n; ++j) {
    int32_t u = std::bit_cast<int32_t>(v[j]) & 0x7FFFFFFF;
    u = u > 0x7F800000 ? 0 : u;
    m = u > m ? u : m;
  }
  return std::bit_cast<float>(m);
}

}  // namespace quarn::ryx::row
