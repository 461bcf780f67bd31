// What the rotary operators' cases share.
#pragma once

#include <cmath>
#include <span>
#include <string>

#include "cases.h"
#include "framework/elem_types.h"

namespace rope_cases {

// cos and sin of seeded angles, one angle per `repeat` consecutive values: a
// table of real rotations, which keeps the data finite over the many calls of
// a timing run that rotates in place.
template <class TW>
void rotations(std::span<TW> cos, std::span<TW> sin, int repeat, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
  double a = 0;
  for (size_t j = 0; j < cos.size(); ++j) {
    if (j % size_t(repeat) == 0) a = angle(rng);
    cos[j] = TW(float(std::cos(a)));
    sin[j] = TW(float(std::sin(a)));
  }
}

template <class... Types>
std::string type_names() {
  std::string s;
  ((s += (s.empty() ? "" : ","), s += infer_ops::fw::type_name<Types>()), ...);
  return s;
}

}  // namespace rope_cases
