// What a sorted row must satisfy, stated once more apart from the operator, for
// its cases and tests: the key order, tie groups, a check of a whole result
// and a canonical order of ties. Equal keys may come in any order, so results
// of two paths are compared after the ties of each row have been put in
// ascending position order (each key's bits travel with its position).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/float16.h"

namespace infer_ops::sort_check {

// Rank of a key in the ascending order: (class, value). Classes: -NaN 0,
// -inf 1, finite 2, +inf 3, +NaN 4. Every bfloat16 NaN is a +NaN.
struct Rank {
  int cls;
  double value;  // finite keys only
};

template <class T>
Rank rank_of(T v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, float16> ||
                std::is_same_v<T, bfloat16>) {
    const float f = float(v);
    if (std::isnan(f)) return {std::is_same_v<T, bfloat16> || !std::signbit(f) ? 4 : 0, 0};
    if (std::isinf(f)) return {f < 0 ? 1 : 3, 0};
    return {2, double(f)};
  } else {
    return {2, 0};
  }
}

// a strictly before b in the sort's order.
template <class T>
bool before(T a, T b, bool descending) {
  if constexpr (std::is_integral_v<T>) {
    return descending ? a > b : a < b;
  } else {
    const Rank ra = rank_of(a), rb = rank_of(b);
    if (ra.cls != rb.cls) return descending ? ra.cls > rb.cls : ra.cls < rb.cls;
    return descending ? ra.value > rb.value : ra.value < rb.value;
  }
}

template <class T>
bool tied(T a, T b) {
  return !before(a, b, false) && !before(b, a, false);
}

template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Empty when every row of (y, index) is x's row sorted: index a permutation of
// the row's positions, y the keys of x at those positions bit for bit, and y
// in order. Otherwise the first fault found.
template <class T, class TID>
std::string verify(const T* x, const T* y, const TID* index, int64_t m, int64_t n,
                   bool descending) {
  std::vector<char> seen(static_cast<size_t>(n));
  for (int64_t r = 0; r < m; ++r) {
    const T* xr = x + r * n;
    const T* yr = y + r * n;
    const TID* ir = index + r * n;
    std::fill(seen.begin(), seen.end(), 0);
    for (int64_t j = 0; j < n; ++j) {
      const int64_t p = int64_t(ir[j]);
      const char* fault = nullptr;
      if (p < 0 || p >= n)
        fault = "position outside the row";
      else if (seen[size_t(p)])
        fault = "position seen twice";
      else if (!same_bits(yr[j], xr[p]))
        fault = "key is not x's key at its position";
      else if (j > 0 && before(yr[j], yr[j - 1], descending))
        fault = "out of order";
      if (fault != nullptr)
        return "row " + std::to_string(r) + " rank " + std::to_string(j) + " (position " +
               std::to_string(p) + "): " + fault;
      seen[size_t(p)] = 1;
    }
  }
  return {};
}

// Puts the ties of every row in ascending position order. Works on any
// result; rows out of order just form other groups.
template <class T, class TID>
void canonical_ties(T* y, TID* index, int64_t m, int64_t n) {
  std::vector<std::pair<TID, T>> group;
  for (int64_t r = 0; r < m; ++r) {
    T* yr = y + r * n;
    TID* ir = index + r * n;
    for (int64_t a = 0; a < n;) {
      int64_t b = a + 1;
      while (b < n && tied(yr[b], yr[a])) ++b;
      if (b - a > 1) {
        group.clear();
        for (int64_t j = a; j < b; ++j) group.emplace_back(ir[j], yr[j]);
        std::stable_sort(group.begin(), group.end(),
                         [](const auto& u, const auto& v) { return u.first < v.first; });
        for (int64_t j = a; j < b; ++j) {
          ir[j] = group[size_t(j - a)].first;
          yr[j] = group[size_t(j - a)].second;
        }
      }
      a = b;
    }
  }
}

}  // namespace infer_ops::sort_check
