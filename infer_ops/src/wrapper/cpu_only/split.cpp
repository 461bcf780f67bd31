// Split of a dense host tensor along one axis into several pieces.
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/split";

int fail(Context* ctx, int line, const std::string& lhs, const char* op, const std::string& rhs) {
  quarn::ryx::api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return quarn::ryx::api::INVALID_PARAM;
}

}  // namespace

template <typename T>
int split(Context* ctx, const T* x, const std::vector<T*>& ys, const std::vector<int64_t>& xshape,
          const std::vector<int64_t>& split_sizes, int64_t axis) {
  using fw::text;
  using namespace quarn::ryx::api;
  // The read cursor walks x by the piece sizes, so the checks keep it inside
  // x: a real axis, dims that multiply without overflow, one size per piece,
  // and pieces that together take no more than the axis holds.
  if (axis < 0) return fail(ctx, 20, text(axis), ">=", text(0));
  if (uint64_t(axis) >= xshape.size()) return fail(ctx, 21, text(axis), "<", text(xshape.size()));
  int64_t n = 1;
  for (int64_t d : xshape) {
    if (d < 0 || __builtin_mul_overflow(n, d == 0 ? 1 : d, &n)) {
      _log_invalid_shape(ctx, kFile, 22, xshape);
      return INVALID_PARAM;
    }
  }
  if (split_sizes.size() < ys.size())
    return fail(ctx, 23, text(split_sizes.size()), ">=", text(ys.size()));
  int64_t taken = 0;
  for (size_t k = 0; k < ys.size(); ++k) {
    if (split_sizes[k] < 0) return fail(ctx, 24, text(split_sizes[k]), ">=", text(0));
    taken += split_sizes[k];  // bounded by the axis below, so it cannot overflow
    if (taken > xshape[size_t(axis)]) return fail(ctx, 24, text(taken), "<=", text(xshape[size_t(axis)]));
  }

  const size_t a = size_t(axis);
  int64_t outer = 1, inner = 1;
  for (size_t j = 0; j < a; ++j) outer *= xshape[j];
  for (size_t j = a + 1; j < xshape.size(); ++j) inner *= xshape[j];
  std::vector<int64_t> block(ys.size());
  for (size_t k = 0; k < ys.size(); ++k) block[k] = split_sizes[k] * inner;

  const T* cursor = x;
  for (int64_t o = 0; o < outer; ++o) {
    for (size_t k = 0; k < ys.size(); ++k) {
      if (ys[k] != nullptr && block[k] != 0)
        std::memcpy(ys[k] + o * block[k], cursor, size_t(block[k]) * sizeof(T));
      cursor += block[k];
    }
  }
  return SUCCESS;
}

#define CPU_OPS_SPLIT(T)                                                                  \
  template int split<T>(Context*, const T*, const std::vector<T*>&, const std::vector<int64_t>&, \
                        const std::vector<int64_t>&, int64_t);
CPU_OPS_SPLIT(float)
CPU_OPS_SPLIT(float16)
CPU_OPS_SPLIT(int)
CPU_OPS_SPLIT(long)
CPU_OPS_SPLIT(short)
CPU_OPS_SPLIT(signed char)
CPU_OPS_SPLIT(unsigned char)
CPU_OPS_SPLIT(bfloat16)

}  // namespace infer_ops::cpu_ops
