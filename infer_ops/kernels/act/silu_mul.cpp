#include "kernels/act/silu_mul.h"

namespace ryx3::act {
namespace {

template <class T>
struct SigmoidTable {
  float v[65536];
  SigmoidTable() {
    for (uint32_t h = 0; h < 65536; ++h) v[h] = sigmoid_exact(float(T(uint16_t(h), T::from_bits())));
  }
};

}  // namespace

// Built by the first kernel that needs it; the other invocations of that
// launch wait for the one build, which depends on nothing they do.
template <class T>
const float* sigmoid_table() {
  static const SigmoidTable<T> table;
  return table.v;
}

template const float* sigmoid_table<float16>();
template const float* sigmoid_table<bfloat16>();

}  // namespace ryx3::act
