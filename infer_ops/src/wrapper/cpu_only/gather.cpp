// Gather of slices along one axis by an index vector.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/gather";

}  // namespace

template <typename T, typename TID>
int gather(Context* ctx, const T* x, const TID* index, T* y, const std::vector<long>& xshape,
           int64_t index_len, int64_t axis) {
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  const int64_t rank = int64_t(xshape.size());
  if (axis < 0) axis += rank;
  if (!on_cpu(ctx, kFile, 46)) return NOT_IMPLEMENT;
  // The axis and the dims index the shape and x itself, so they are checked.
  if (axis < 0 || axis >= rank) {
    _log_compare_fail(ctx, kFile, 47, fw::text(axis), "<", fw::text(xshape.size()));
    return INVALID_PARAM;
  }
  int64_t bound = 1;
  for (long d : xshape) {
    if (d < 0 || __builtin_mul_overflow(bound, d == 0 ? 1 : d, &bound)) {
      _log_invalid_shape(ctx, kFile, 48, xshape);
      return INVALID_PARAM;
    }
  }
  if (index_len <= 0) return SUCCESS;
  if (__builtin_mul_overflow(bound, index_len, &bound)) {
    std::vector<long> yshape = xshape;
    yshape[size_t(axis)] = index_len;
    _log_invalid_shape(ctx, kFile, 48, yshape);
    return INVALID_PARAM;
  }

  // y is outer x index_len x inner; each index picks one run of inner elements.
  const size_t a = size_t(axis);
  int64_t outer = 1, inner = 1;
  for (size_t d = 0; d < a; ++d) outer *= xshape[d];
  for (size_t d = a + 1; d < xshape.size(); ++d) inner *= xshape[d];
  const int64_t extent = xshape[a];
  if (outer == 0 || inner == 0) return SUCCESS;

  T* out = y;
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < index_len; ++i, out += inner) {
      int64_t v = int64_t(index[i]);
      if (v < 0) v += extent;
      if (v < 0 || v >= extent) {
        // An index outside the axis gives zero elements, not a failure.
        std::fill(out, out + inner, T{});
        continue;
      }
      std::memcpy(out, x + (o * extent + v) * inner, size_t(inner) * sizeof(T));
    }
  }
  return SUCCESS;
}

#define CPU_OPS_GATHER(T)                                                                         \
  template int gather<T, int>(Context*, const T*, const int*, T*, const std::vector<long>&, int64_t, \
                              int64_t);                                                           \
  template int gather<T, long>(Context*, const T*, const long*, T*, const std::vector<long>&,     \
                               int64_t, int64_t);
CPU_OPS_GATHER(float)
CPU_OPS_GATHER(float16)
CPU_OPS_GATHER(bfloat16)
CPU_OPS_GATHER(signed char)
CPU_OPS_GATHER(short)
CPU_OPS_GATHER(int)
CPU_OPS_GATHER(long)
CPU_OPS_GATHER(bool)

}  // namespace infer_ops::cpu_ops
