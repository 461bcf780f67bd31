/*
 * Multiplies the silu of one operand by the other, the operands being the two halves of x along an
 * axis, or x and y when y is given. swiglu checks the arguments and then dispatches to the host or
 * the device path. The host converts to float, calls act_ref::silu_mul for each output and
 * converts back. The device runs its kernel on the data as rows, or first moves the split
 * dimension to the front, runs a single long row and moves the result back; both helpers rely on
 * the checks having passed.
 */
#include <vector>

#include "framework/framework.h"
#include "infer_ops/act.h"
#include "infer_ops/cast.h"
#include "infer_ops/transpose.h"
#include "kernels/act/swiglu.h"
#include "src/wrapper/act/swiglu_ref.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/act/swiglu";

// Product of the dimensions [from, to). An empty range gives 1, which is what outer needs for axis
// 0 and inner for the last axis.
int64_t product(const std::vector<int64_t>& shape, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to; ++i) p *= shape[i];
  return p;
}

template <typename T>
int cpu_wrapper(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                int64_t axis, bool turn) {
  const size_t rank = xshape.size();
  std::vector<int64_t> zshape = xshape;
  if (y == nullptr) zshape[axis] /= 2;
  const int64_t numel = product(xshape, 0, rank);
  const int64_t zcount = y ? numel : numel / 2;
  std::vector<float> xf(size_t(numel), 0.0f), yf(size_t(numel), 0.0f), zf(size_t(zcount), 0.0f);
  INFER_OPS_NESTED(ctx, kFile, 61, (cast<T, float>(ctx, x, xf.data(), numel)));
  if (y != nullptr) {
    INFER_OPS_NESTED(ctx, kFile, 64, (cast<T, float>(ctx, y, yf.data(), numel)));
    // turn chooses the operand that goes through silu: x when set, y otherwise.
    for (int64_t i = 0; i < zcount; ++i)
      zf[i] = turn ? act_ref::silu_mul(xf[i], yf[i]) : act_ref::silu_mul(yf[i], xf[i]);
  } else {
    // Each output's indices in zshape name the first operand at the same
    // indices of x; the second lies half of dimension `axis` further on.
    std::vector<int64_t> xstride(rank, 1);
    // Row-major strides: {2, 6, 8} gives 48, 8, 1, and splitting axis 1 makes shift 3 * 8 = 24.
    // The rank is at least 1 here, so rank - 1 does not wrap.
    for (size_t d = rank - 1; d > 0; --d) xstride[d - 1] = xstride[d] * xshape[d];
    const int64_t shift = zshape[axis] * xstride[axis];
    for (int64_t i = 0; i < zcount; ++i) {
      // Peels i into indices from the last dimension to the first. For x of {2, 4} split on axis 1
      // and i = 3, the indices are (1, 1), so lo = 1 + 4 = 5 and hi = 7.
      int64_t rem = i, lo = 0;
      for (size_t d = rank; d-- > 0;) {
        lo += (rem % zshape[d]) * xstride[d];
        rem /= zshape[d];
      }
      const int64_t hi = lo + shift;
      zf[i] = turn ? act_ref::silu_mul(xf[lo], xf[hi]) : act_ref::silu_mul(xf[hi], xf[lo]);
    }
  }
  INFER_OPS_NESTED(ctx, kFile, 98, (cast<float, T>(ctx, zf.data(), z, zcount)));
  return 0;
}

// Views x as outer rows of row elements, each giving zrow results, and picks the direct or the
// transposed path.
template <typename T, bool>
int ryx3_wrapper(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                 int64_t axis, bool turn) {
  const size_t rank = xshape.size();
  const int64_t outer = product(xshape, 0, size_t(axis));
  const int64_t inner = product(xshape, size_t(axis) + 1, rank);
  const int64_t row = xshape[axis] * inner;
  const int64_t zrow = (y ? xshape[axis] : xshape[axis] / 2) * inner;
  // Many short rows run faster as one long row with the split dimension
  // first; a limit beyond 64 bits is never reached.
  int64_t limit;
  // The quotient is an integer division; inner is not 0 because swiglu admits positive dimensions
  // only. {4096, 4} on axis 1 gives 4096, which is not below 4096, so it is transposed.
  const bool few_rows =
      __builtin_mul_overflow(xshape[axis], int64_t(1024), &limit) || outer / inner < limit;
  const bool direct = y != nullptr || few_rows ||
                      (std::is_same_v<T, bfloat16> && xshape[rank - 1] == 2);
  quarn::ryx::api::ctx_guard guard(ctx);
  if (direct) {
    return fw::launch(ctx, kFile, 166, ctx->_ncluster, 64, [&] {
      return ryx3::__device_stub__infer_swiglu<T>(x, y, z, row, outer, zrow, turn);
    });
  }
  // Swapping two dimensions is its own inverse, so the same perm also brings the result back.
  // {8192, 2, 3} on axis 1 has perm {1, 0, 2}, and hshape becomes {1, 8192, 3} once halved.
  std::vector<int64_t> perm(rank);
  for (size_t i = 0; i < rank; ++i) perm[i] = int64_t(i);
  std::swap(perm[0], perm[axis]);
  std::vector<int64_t> hshape(rank);
  for (size_t i = 0; i < rank; ++i) hshape[i] = xshape[perm[i]];
  hshape[0] /= 2;
  const int64_t numel = outer * row;
  const int64_t zcount = numel / 2;
  T* t1 = guard.alloc_l3_or_gm<T>(size_t(numel));
  if (t1 == nullptr) return fw::null_scratch(ctx, kFile, 140, t1);
  T* t2 = guard.alloc_l3_or_gm<T>(size_t(zcount));
  if (t2 == nullptr) return fw::null_scratch(ctx, kFile, 140, t2);
  INFER_OPS_NESTED(ctx, kFile, 145, transpose<T>(ctx, x, t1, xshape, perm));
  // With the split dimension in front, the two operands are the first and second half of the whole
  // buffer, which the kernel sees as one row of numel elements.
  if (int s = fw::launch(ctx, kFile, 151, ctx->_ncluster, 64, [&] {
        return ryx3::__device_stub__infer_swiglu<T>(t1, nullptr, t2, numel, 1, zcount, turn);
      }))
    return s;
  // hshape describes t2, so transposing it yields the caller's shape with the split dimension
  // halved.
  INFER_OPS_NESTED(ctx, kFile, 154, transpose<T>(ctx, t2, z, hshape, perm));
  return 0;
}

}  // namespace

template <typename T>
int swiglu(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
           int64_t axis, bool turn) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("swiglu", x, y, z, xshape, axis, turn, fw::l3_size);
  const size_t rank = xshape.size();
  // Both bounds on axis must hold before xshape[axis] is read. An empty shape fails the second,
  // since no axis is below rank 0.
  if (axis < 0) return call.fail(185, fw::text(axis), ">=", "0");
  if (uint64_t(axis) >= rank) return call.fail(186, fw::text(axis), "<", fw::text(rank));
  if (y == nullptr && xshape[axis] % 2 != 0)
    return call.fail(188, fw::text(xshape[axis] % 2), "==", "0");
  // Every dimension positive, the product within 64 bits (and below 2^31 on
  // the devices whose kernels count in 32 bits).
  const bool narrow_device =
      ctx->_dev.type_ == quarn::ryx::api::RYX1 || ctx->_dev.type_ == quarn::ryx::api::RYX2;
  int64_t numel = 1;
  // The product is tested for overflow at each step, before numel sizes the checks of x, y and z.
  for (int64_t d : xshape) {
    if (d <= 0 || __builtin_mul_overflow(numel, d, &numel) ||
        (narrow_device && numel >= (int64_t(1) << 31)))
      return call.invalid_shape(191, xshape);
  }
  const int64_t zcount = y ? numel : numel / 2;
  if (int s = call.in<T>("x", x, numel, 193)) return s;
  if (int s = call.out<T>("z", z, zcount, 194)) return s;
  if (y != nullptr)
    if (int s = call.in<T>("y", y, numel, 196)) return s;
  return call.dispatch(
      205, [&] { return cpu_wrapper<T>(ctx, x, y, z, xshape, axis, turn); },
      [&] { return ryx3_wrapper<T, false>(ctx, x, y, z, xshape, axis, turn); });
}

// The template is defined in a source file, so callers can link only to the types instantiated
// here.
#define INFER_OPS_SWIGLU(T)                                                              \
  template INFER_OPS_EXPORT int swiglu<T>(Context*, const T*, const T*, T*,              \
                                          const std::vector<int64_t>&, int64_t, bool);
INFER_OPS_SWIGLU(float)
INFER_OPS_SWIGLU(float16)
INFER_OPS_SWIGLU(bfloat16)

}  // namespace infer_ops
