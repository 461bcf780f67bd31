// The device planner of transpose: a permutation becomes a short chain of
// block swaps, each viewing the tensor as [outer][h][l][inner] and writing it
// as [outer][l][h][inner], alternating between y and one scratch buffer so the
// last swap lands in y; and the kernel that carries each swap. The transpose
// wrapper launches exactly what these functions return, so tests read the
// plans and kernel choices here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/framework.h"

namespace infer_ops::transpose_plan {

using quarn::ryx::api::ctx_guard;

inline constexpr const char* kFile = "infer_ops/src/wrapper/basic/transpose";

// One swap: outer, h, l, inner (element counts), src, dst.
template <class T>
using Step = std::tuple<int64_t, int64_t, int64_t, int64_t, T*, T*>;
template <class T>
using Plan = std::vector<Step<T>>;

// The shape and permutation with every axis of extent 1 removed; an all-ones
// shape becomes {1} with the permutation {0}. Removing an axis renumbers the
// axes after it.
struct Working {
  std::vector<int64_t> shape;
  std::vector<int64_t> perm;
};
inline Working drop_unit_axes(const std::vector<int64_t>& xshape,
                              const std::vector<int64_t>& permute) {
  Working w{xshape, permute};
  for (size_t i = 0; i < w.shape.size();) {
    if (w.shape[i] != 1) {
      ++i;
      continue;
    }
    const int64_t axis = int64_t(i);
    w.shape.erase(w.shape.begin() + axis);
    w.perm.erase(std::find(w.perm.begin(), w.perm.end(), axis));
    for (int64_t& p : w.perm)
      if (p > axis) --p;
  }
  if (w.shape.empty()) w = {{1}, {0}};
  return w;
}

// The swaps from the layout of x to that of y, src and dst still unset.
// Positions are settled from left to right: at the first position that does
// not yet hold its final axis, the axis due there is fetched together with
// the longest run of axes that follows it in target order (block B), and the
// stretch between moves behind it as one block (block A). Axes that travel
// together are never separated, so no separate merging pass is needed.
template <class T>
Plan<T> swaps(const Working& w) {
  const int64_t n = int64_t(w.shape.size());
  int64_t numel = 1;
  for (int64_t e : w.shape) numel *= e;  // the caller's shape was checked
  std::vector<int64_t> current(static_cast<size_t>(n));
  for (int64_t p = 0; p < n; ++p) current[size_t(p)] = p;
  const auto extent = [&](int64_t pos) { return w.shape[size_t(current[size_t(pos)])]; };
  Plan<T> plan;
  int64_t outer = 1;
  for (int64_t i = 0; i < n;) {
    if (current[size_t(i)] == w.perm[size_t(i)]) {
      outer *= extent(i);
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (current[size_t(j)] != w.perm[size_t(i)]) ++j;
    int64_t k = 1;
    while (j + k < n && current[size_t(j + k)] == w.perm[size_t(i + k)]) ++k;
    int64_t h = 1, l = 1;
    for (int64_t p = i; p < j; ++p) h *= extent(p);
    for (int64_t p = j; p < j + k; ++p) l *= extent(p);
    const int64_t inner = numel / outer / h / l;
    plan.emplace_back(outer, h, l, inner, nullptr, nullptr);
    std::rotate(current.begin() + i, current.begin() + j, current.begin() + j + k);
    outer *= l;
    i += k;
  }
  return plan;
}

// Plans x -> y: the swaps, a scratch buffer of numel elements from the guard
// when there are two or more, and every swap's source and destination. Gives
// NO_ENOUGH_WORKSPACE, reported, when the scratch buffer cannot be had.
template <class T>
int plan_transpose(ctx_guard& guard, const T* x, T* y, const std::vector<int64_t>& xshape,
                   const std::vector<int64_t>& permute, Plan<T>& plan) {
  const Working w = drop_unit_axes(xshape, permute);
  plan = swaps<T>(w);
  const int64_t steps = int64_t(plan.size());
  T* scratch = nullptr;
  if (steps >= 2) {
    int64_t numel = 1;
    for (int64_t e : w.shape) numel *= e;
    scratch = guard.alloc<T>(size_t(numel));
    if (scratch == nullptr) return fw::null_scratch(guard._ctx, kFile, 156, scratch);
  }
  // The last swap always writes y; before it the swaps alternate.
  T* src = const_cast<T*>(x);
  for (int64_t s = 0; s < steps; ++s) {
    T* dst = (steps + s) % 2 == 1 ? y : scratch;
    std::get<4>(plan[size_t(s)]) = src;
    std::get<5>(plan[size_t(s)]) = dst;
    src = dst;
  }
  return quarn::ryx::api::SUCCESS;
}

enum class Kernel {
  transpose_0213_cluster,
  transpose_021_qtu_bsp,
  transpose_021_small_dim_cluster,
  transpose_nhwc_c3,
};

// A kernel with its launch geometry and the line its launch failure is reported at.
struct Launch {
  Kernel kernel;
  int clusters;
  int cores;
  int line;
};

// The kernel of one swap, for the float, float16 and int8 wrappers. Swaps of
// single elements prefer the tensor engine; short float rows and 3-byte int8
// rows have kernels of their own; the tensor engine takes no block whose byte
// extent reaches 2^31 - 1.
template <class T>
Launch choose_kernel(const quarn::ryx::api::Context* ctx, int64_t h, int64_t l, int64_t inner) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, float16> ||
                std::is_same_v<T, int8_t>);
  const Launch cluster0213{Kernel::transpose_0213_cluster, ctx->_ncluster, 64, 230};
  if (inner != 1) return cluster0213;
  if constexpr (std::is_same_v<T, int8_t>)
    if (l == 3) return {Kernel::transpose_nhwc_c3, ctx->_ncluster, 64, 204};
  if constexpr (std::is_same_v<T, float>)
    if (l <= 15) return {Kernel::transpose_021_small_dim_cluster, ctx->_ncluster, 64, 211};
  constexpr uint64_t kMaxBytes = 2147483646;
  if (uint64_t(h) * sizeof(T) > kMaxBytes || uint64_t(l) * sizeof(T) > kMaxBytes)
    return {Kernel::transpose_0213_cluster, ctx->_ncluster, 64, 222};
  return {Kernel::transpose_021_qtu_bsp, ctx->_nqtu, 8, 217};
}

// int64 data travels as pairs of 4-byte words: a trailing axis of extent 2
// that stays last, so it always remains inside `inner`.
inline std::pair<std::vector<int64_t>, std::vector<int64_t>> as_word_pairs(
    const std::vector<int64_t>& xshape, const std::vector<int64_t>& permute) {
  std::pair<std::vector<int64_t>, std::vector<int64_t>> r{xshape, permute};
  r.first.push_back(2);
  r.second.push_back(int64_t(xshape.size()));
  return r;
}

}  // namespace infer_ops::transpose_plan
