// The layer-norm kernels' row sums: sixteen rows at a time, each summed in
// ascending column order as the host sums it, with the rows in the lanes of
// vectors. Blocks of W columns of W rows are transposed in registers, so
// that one vector addition advances W rows by one column. W is the widest
// vector of the machine (4, 8 or 16 floats); every width gives the same bits.
// A sum that is NaN keeps its NaN, as the host's first-NaN-wins sum does.
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/layer_norm/ln_rows.h"

// The shuffle masks are vectors built at compile time; the warning about
// passing vectors wider than the baseline's registers concerns calls between
// objects built for different machines, which these never are.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "kernels/common/lane_transpose.h"

namespace ryx3::ln_rows {
namespace {

// s + e, or s itself when s is NaN (it is quiet already: the result of an
// addition), whichever operand order the compiler gives the addition.
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f add_keeping(typename Vec<W>::f s,
                                                                     typename Vec<W>::f e) {
  using F = typename Vec<W>::f;
  using I = typename Vec<W>::i;
  const F r = s + e;
  I sb, rb;
  std::memcpy(&sb, &s, sizeof(F));
  std::memcpy(&rb, &r, sizeof(F));
  const I nan = (sb & 0x7FFFFFFF) > 0x7F800000;
  rb = (rb & ~nan) | (sb & nan);
  F out;
  std::memcpy(&out, &rb, sizeof(F));
  return out;
}

template <int W>
__attribute__((always_inline)) inline void accumulate(const float* v, int64_t stride, int64_t len,
                                                      float* s1, float* s2) {
  using F = typename Vec<W>::f;
  for (int g = 0; g < kGroup; g += W) {
    F a1, a2;
    std::memcpy(&a1, s1 + g, sizeof(F));
    std::memcpy(&a2, s2 + g, sizeof(F));
    int64_t j = 0;
    for (; j + W <= len; j += W) {
      F a[W];
      for (int r = 0; r < W; ++r) std::memcpy(&a[r], v + (g + r) * stride + j, sizeof(F));
      transpose<W>(a);
      for (int c = 0; c < W; ++c) {
        const F q = a[c] * a[c];
        a1 = add_keeping<W>(a1, a[c]);
        a2 = add_keeping<W>(a2, q);
      }
    }
    std::memcpy(s1 + g, &a1, sizeof(F));
    std::memcpy(s2 + g, &a2, sizeof(F));
    for (int r = 0; r < W; ++r) {
      for (int64_t c = j; c < len; ++c) {
        const float e = v[(g + r) * stride + c];
        const float q = e * e;
        s1[g + r] = add_nf(s1[g + r], e);
        s2[g + r] = add_nf(s2[g + r], q);
      }
    }
  }
}

// One version per instruction set, chosen when the library is loaded.
__attribute__((target("default"))) void accumulate_on(const float* v, int64_t stride, int64_t len,
                                                      float* s1, float* s2) {
  accumulate<4>(v, stride, len, s1, s2);
}
__attribute__((target("arch=x86-64-v3"))) void accumulate_on(const float* v, int64_t stride,
                                                             int64_t len, float* s1, float* s2) {
  accumulate<8>(v, stride, len, s1, s2);
}
__attribute__((target("arch=x86-64-v4"))) void accumulate_on(const float* v, int64_t stride,
                                                             int64_t len, float* s1, float* s2) {
  accumulate<16>(v, stride, len, s1, s2);
}

}  // namespace

void accumulate_moments(const float* v, int64_t stride, int64_t len, float* s1, float* s2) {
  accumulate_on(v, stride, len, s1, s2);
}

}  // namespace ryx3::ln_rows
