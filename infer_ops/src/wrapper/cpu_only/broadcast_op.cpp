// Element-wise addition and multiplication with right-aligned broadcasting.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "framework/framework.h"
#include "src/wrapper/cpu_only/cpu_ops.h"
#include "src/wrapper/cpu_only/elementwise.h"

namespace infer_ops::cpu_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/cpu_only/broadcast_op";

// Output dims: right-aligned, the larger of the two at each position. Two dims
// that differ with neither being 1 are kept: the smaller input then repeats.
std::vector<int64_t> get_zshape(const std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  const size_t n = std::max(a.size(), b.size());
  std::vector<int64_t> z(n);
  for (size_t k = 0; k < n; ++k) {
    const int64_t da = k + a.size() >= n ? a[k + a.size() - n] : 1;
    const int64_t db = k + b.size() >= n ? b[k + b.size() - n] : 1;
    z[k] = std::max(da, db);
  }
  return z;
}

// The flat index of the element of a tensor of `shape` (same rank as zshape)
// that feeds flat output element `index`. Each coordinate wraps modulo the
// input's dim, so a dim of 1 broadcasts and a smaller dim repeats cyclically.
int32_t get_reduce_id(const std::vector<int64_t>& zshape, const std::vector<int64_t>& shape,
                      int64_t index) {
  int64_t id = 0;
  int64_t stride = 1;
  for (size_t k = zshape.size(); k-- > 0;) {
    const int64_t c = index % zshape[k];
    index /= zshape[k];
    id += (c % shape[k]) * stride;
    stride *= shape[k];
  }
  return int32_t(id);
}

// Leading dims of 1 up to rank r.
std::vector<int64_t> padded(const std::vector<int64_t>& s, size_t r) {
  std::vector<int64_t> p(r - s.size(), 1);
  p.insert(p.end(), s.begin(), s.end());
  return p;
}

}  // namespace

template <typename T, CAL_TYPE C>
int broadcast_op(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                 const std::vector<int64_t>& yshape) {
  const size_t r = std::max(xshape.size(), yshape.size());
  const std::vector<int64_t> xs = padded(xshape, r);
  const std::vector<int64_t> ys = padded(yshape, r);

  // Shapes outside what the indexing can serve are refused before anything is
  // read: a negative dim, a zero dim facing a non-zero one (its coordinates
  // would wrap modulo 0), and outputs whose flat index does not fit 31 bits.
  for (size_t k = 0; k < r; ++k) {
    if (xs[k] < 0 || (xs[k] == 0 && ys[k] != 0)) {
      quarn::ryx::api::_log_invalid_shape(ctx, kFile, 30, xshape);
      return quarn::ryx::api::INVALID_PARAM;
    }
    if (ys[k] < 0 || (ys[k] == 0 && xs[k] != 0)) {
      quarn::ryx::api::_log_invalid_shape(ctx, kFile, 30, yshape);
      return quarn::ryx::api::INVALID_PARAM;
    }
  }
  const std::vector<int64_t> zshape = get_zshape(xs, ys);
  int64_t count = 1;
  for (int64_t d : zshape) {
    if (__builtin_mul_overflow(count, d, &count) || count > INT32_MAX) {
      quarn::ryx::api::_log_invalid_shape(ctx, kFile, 31, zshape);
      return quarn::ryx::api::INVALID_PARAM;
    }
  }
  if (count == 0) return quarn::ryx::api::SUCCESS;

  // All of x and y is read before z is written: z may alias either.
  std::vector<float> xg(static_cast<size_t>(count)), yg(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) xg[size_t(i)] = widen(x[get_reduce_id(zshape, xs, i)]);
  for (int64_t i = 0; i < count; ++i) yg[size_t(i)] = widen(y[get_reduce_id(zshape, ys, i)]);
  // With two NaN operands the first one's NaN is the result, whatever order
  // the compiler gives the operands (device kernels follow the same rule).
  for (int64_t i = 0; i < count; ++i) {
    const float v = C == ADD ? fp::add_nan_first(xg[size_t(i)], yg[size_t(i)])
                             : fp::mul_nan_first(xg[size_t(i)], yg[size_t(i)]);
    z[i] = narrow<T>(v);
  }
  return quarn::ryx::api::SUCCESS;
}

template <typename T>
int broadcast_add(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape) {
  return broadcast_op<T, ADD>(ctx, x, y, z, xshape, yshape);
}

template <typename T>
int broadcast_mul(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
                  const std::vector<int64_t>& yshape) {
  return broadcast_op<T, MUL>(ctx, x, y, z, xshape, yshape);
}

template <typename T>
int add(Context* ctx, const T* x, const T* y, T* z, int64_t len) {
  return broadcast_op<T, ADD>(ctx, x, y, z, {len}, {len});
}

template <typename T>
int mul(Context* ctx, const T* x, const T* y, T* z, int64_t len) {
  return broadcast_op<T, MUL>(ctx, x, y, z, {len}, {len});
}

#define CPU_OPS_BROADCAST(T)                                                                   \
  template int broadcast_op<T, ADD>(Context*, const T*, const T*, T*,                         \
                                    const std::vector<int64_t>&, const std::vector<int64_t>&); \
  template int broadcast_op<T, MUL>(Context*, const T*, const T*, T*,                         \
                                    const std::vector<int64_t>&, const std::vector<int64_t>&); \
  template int broadcast_add<T>(Context*, const T*, const T*, T*, const std::vector<int64_t>&, \
                                const std::vector<int64_t>&);                                  \
  template int broadcast_mul<T>(Context*, const T*, const T*, T*, const std::vector<int64_t>&, \
                                const std::vector<int64_t>&);                                  \
  template int add<T>(Context*, const T*, const T*, T*, int64_t);                             \
  template int mul<T>(Context*, const T*, const T*, T*, int64_t);
CPU_OPS_BROADCAST(float)
CPU_OPS_BROADCAST(float16)
CPU_OPS_BROADCAST(bfloat16)

}  // namespace infer_ops::cpu_ops
