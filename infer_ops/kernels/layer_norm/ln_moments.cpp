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

namespace ryx3::ln_rows {
namespace {

template <int W>
struct Vec {
  typedef float f __attribute__((vector_size(4 * W)));
  typedef int i __attribute__((vector_size(4 * W)));
};

// Lane l of the stage that pairs vectors S apart: blocks of S lanes of the
// two vectors interleaved, the low blocks (kHigh false) or the high ones.
constexpr int lane(int w, int s, bool high, int l) {
  const int block = l / (2 * s), within = l % (2 * s), base = block * 2 * s + (high ? s : 0);
  return within < s ? base + within : w + base + within - s;
}
template <int W, int S, bool kHigh, int... L>
constexpr typename Vec<W>::i mask_of(std::integer_sequence<int, L...>) {
  return typename Vec<W>::i{lane(W, S, kHigh, L)...};
}
template <int W, int S, bool kHigh>
constexpr typename Vec<W>::i kMask = mask_of<W, S, kHigh>(std::make_integer_sequence<int, W>{});

template <int W, int S>
__attribute__((always_inline)) inline void stage(typename Vec<W>::f* a) {
  for (int i = 0; i < W; ++i) {
    if (i & S) continue;
    const typename Vec<W>::f lo = a[i], hi = a[i + S];
    a[i] = __builtin_shuffle(lo, hi, kMask<W, S, false>);
    a[i + S] = __builtin_shuffle(lo, hi, kMask<W, S, true>);
  }
}

// a[r][c] becomes a[c][r].
template <int W>
__attribute__((always_inline)) inline void transpose(typename Vec<W>::f* a) {
  stage<W, 1>(a);
  stage<W, 2>(a);
  if constexpr (W >= 8) stage<W, 4>(a);
  if constexpr (W >= 16) stage<W, 8>(a);
}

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
