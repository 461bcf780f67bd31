// Concatenation of dense host tensors along one axis.
#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops::cpu_ops {
namespace {

// Joins tensors by viewing each input as a series of contiguous runs, one per index combination of
// the dims before the axis, and writing one run of every input in turn. Arguments are checked
// first, and failures are logged except for a null context, which has nothing to log through. A
// single input leaves through the copy operator before the device check; the rest are compared
// with the first shape and then copied with memcpy, so y must not overlap an input.
constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/concat";

// Dims are not negative and no partial product of them overflows (a zero dim
// counts as 1 here, so the outer and inner extents of any axis fit too).
bool sizable(const std::vector<int64_t>& shape) {
  int64_t p = 1;
  for (int64_t d : shape)
    if (d < 0 || __builtin_mul_overflow(p, d == 0 ? 1 : d, &p)) return false;
  return true;
}

// An empty range gives 1, which is the outer extent for axis 0 and the inner extent for the last
// axis. Nothing here detects overflow, so shapes must pass sizable first.
int64_t product(const std::vector<int64_t>& s, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t j = from; j < to; ++j) p *= s[j];
  return p;
}

int fail(Context* ctx, int line, const std::string& lhs, const char* op, const std::string& rhs) {
  quarn::ryx::api::_log_compare_fail(ctx, kFile, line, lhs, op, rhs);
  return quarn::ryx::api::INVALID_PARAM;
}

}  // namespace

template <typename T>
int concat(Context* ctx, const std::vector<const T*>& xs, T* y,
           const std::vector<std::vector<int64_t>>& shapes, int64_t axis) {
  using fw::text;
  using namespace quarn::ryx::api;
  if (ctx == nullptr) return INVALID_PARAM;
  if (xs.empty()) return fail(ctx, 25, text(xs.size()), ">=", text(1));
  if (xs.size() != shapes.size()) return fail(ctx, 26, text(xs.size()), "==", text(shapes.size()));
  if (axis < 0) return fail(ctx, 27, text(axis), ">=", text(0));
  const std::vector<int64_t>& first = shapes[0];
  if (uint64_t(axis) >= first.size()) return fail(ctx, 28, text(axis), "<", text(first.size()));
  for (const std::vector<int64_t>& s : shapes) {
    if (!sizable(s)) {
      _log_invalid_shape(ctx, kFile, 29, s);
      return INVALID_PARAM;
    }
  }

  if (xs.size() == 1) return copy<T>(ctx, xs[0], y, product(first, 0, first.size()));

  const size_t a = size_t(axis);
  const int64_t outer = product(first, 0, a);
  const int64_t inner = product(first, a + 1, first.size());
  std::vector<int64_t> block(xs.size());
  for (size_t k = 0; k < xs.size(); ++k) {
    // Every input is compared dim by dim with the first, so it must have its rank.
    if (shapes[k].size() != first.size())
      return fail(ctx, 46, text(shapes[k].size()), "==", text(first.size()));
    for (size_t j = 0; j < first.size(); ++j) {
      if (j == a) {
        block[k] = shapes[k][a] * inner;
      } else if (shapes[k][j] != first[j]) {
        // A differing dim off the axis returns NOT_IMPLEMENT, unlike a differing rank, which
        // returns INVALID_PARAM.
        _log_unimplement(ctx, kFile, 46);
        return NOT_IMPLEMENT;
      }
    }
  }
  if (ctx->_dev.type_ != CPU) {
    _log_unimplement(ctx, kFile, 59);
    return NOT_IMPLEMENT;
  }

  T* cursor = y;
  // Shapes {2,3,4} and {2,5,4} on axis 1 give outer 2, inner 4 and blocks of 12 and 20, so each
  // pass writes 32 elements.
  for (int64_t o = 0; o < outer; ++o) {
    for (size_t k = 0; k < xs.size(); ++k) {
      // An empty input may come with a null pointer, which memcpy must not receive even for zero
      // bytes.
      if (block[k] == 0) continue;
      std::memcpy(cursor, xs[k] + o * block[k], size_t(block[k]) * sizeof(T));
      cursor += block[k];
    }
  }
  return SUCCESS;
}

#define CPU_OPS_CONCAT(T)                                                       \
  template int concat<T>(Context*, const std::vector<const T*>&, T*,            \
                         const std::vector<std::vector<int64_t>>&, int64_t);
CPU_OPS_CONCAT(float)
CPU_OPS_CONCAT(float16)
CPU_OPS_CONCAT(double)
CPU_OPS_CONCAT(long)
CPU_OPS_CONCAT(int)
CPU_OPS_CONCAT(short)
CPU_OPS_CONCAT(signed char)
CPU_OPS_CONCAT(unsigned char)
CPU_OPS_CONCAT(bool)
CPU_OPS_CONCAT(bfloat16)

}  // namespace infer_ops::cpu_ops
