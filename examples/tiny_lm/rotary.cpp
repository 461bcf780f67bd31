/*
 * Both tables hold cosines and sines of the same angles, computed in double and narrowed only when
 * stored. They differ in element type and layout, so one cannot stand in for the other.
 */
#include "rotary.h"

#include <cmath>

#include "framework/float16.h"

namespace tiny_lm {
namespace {

// With head_dim 4 and base 10000, pair 1 at position 3 turns by 3 * 10000^(-0.5) = 0.03 radians.
double angle(const ModelDims& d, uint32_t p, uint32_t i) {
  return double(p) * std::pow(double(d.rope_base), -2.0 * double(i) / double(d.head_dim));
}

}  // namespace

std::vector<uint16_t> paged_rotary_table(const ModelDims& d) {
  const uint32_t half = d.head_dim / 2;
  std::vector<uint16_t> t(size_t(d.max_positions) * d.head_dim);
  for (uint32_t p = 0; p < d.max_positions; ++p)
    for (uint32_t i = 0; i < half; ++i) {
      const double a = angle(d, p, i);
      uint16_t* row = &t[size_t(p) * d.head_dim];
      row[i] = infer_ops::fp::f32_to_f16(float(std::cos(a)), true);
      row[half + i] = infer_ops::fp::f32_to_f16(float(std::sin(a)), true);
    }
  return t;
}

std::vector<float> dense_rotary_table(const ModelDims& d) {
  const uint32_t half = d.head_dim / 2;
  const size_t block = size_t(d.max_positions) * d.head_dim;
  std::vector<float> t(2 * block);
  for (uint32_t p = 0; p < d.max_positions; ++p)
    for (uint32_t e = 0; e < d.head_dim; ++e) {
      // The modulo gives both halves of a row the same angles: with head_dim 4, elements 1 and 3
      // both use pair 1.
      const double a = angle(d, p, e % half);
      t[size_t(p) * d.head_dim + e] = float(std::cos(a));
      t[block + size_t(p) * d.head_dim + e] = float(std::sin(a));
    }
  return t;
}

}  // namespace tiny_lm
