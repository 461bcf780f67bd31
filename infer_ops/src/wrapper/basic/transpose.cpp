#include "infer_ops/transpose.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "kernels/basic/transpose.h"
#include "transpose_plan.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;
using transpose_plan::kFile;
using transpose_plan::Kernel;

// The reference: one pass over x in storage order, each element's output
// offset recomputed from its index.
template <typename T>
int cpu_wrapper(const T* x, T* y, const std::vector<int64_t>& xshape,
                const std::vector<int64_t>& permute) {
  const size_t n = xshape.size();
  std::vector<int64_t> yshape(n), a(n), b(n);
  for (size_t k = 0; k < n; ++k) yshape[k] = xshape[size_t(permute[k])];
  int64_t numel = 1;
  for (int64_t e : xshape) numel *= e;
  for (int64_t i = 0; i < numel; ++i) {
    int64_t r = i;
    for (size_t j = n; j-- > 0;) {
      a[j] = r % xshape[j];
      r /= xshape[j];
    }
    for (size_t k = 0; k < n; ++k) b[k] = a[size_t(permute[k])];
    int64_t o = 0;
    for (size_t k = 0; k < n; ++k) o = o * yshape[k] + b[k];
    std::memcpy(y + o, x + i, sizeof(T));  // the bit pattern, whatever it holds
  }
  return SUCCESS;
}

template <typename T>
int start(Kernel kernel, T* src, T* dst, int64_t outer, int64_t h, int64_t l, int64_t inner) {
  switch (kernel) {
    case Kernel::transpose_0213_cluster:
      return ryx3::__device_stub__infer_transpose_0213_cluster<T>(src, dst, outer, h, l, inner);
    case Kernel::transpose_021_qtu_bsp:
      return ryx3::__device_stub__infer_transpose_021_qtu_bsp<T>(src, dst, outer, h, l);
    case Kernel::transpose_021_small_dim_cluster:
      if constexpr (std::is_same_v<T, float>)
        return ryx3::__device_stub__infer_transpose_021_small_dim_cluster<T>(src, dst, outer, h, l);
      break;
    case Kernel::transpose_nhwc_c3:
      if constexpr (sizeof(T) == 1)
        return ryx3::__device_stub__infer_transpose_nhwc_c3(reinterpret_cast<const char*>(src),
                                                            reinterpret_cast<char*>(dst), outer, h,
                                                            3L);
      break;
  }
  return RYX_ERROR_INVALID_KERNEL;  // choose_kernel never picks a kernel of another type
}

// T is float, float16, int8_t or int64_t; int64 runs on the float kernels.
template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
                 const std::vector<int64_t>& permute) {
  if constexpr (std::is_same_v<T, int64_t>) {
    const auto [shape, perm] = transpose_plan::as_word_pairs(xshape, permute);
    return ryx3_wrapper<float>(ctx, reinterpret_cast<const float*>(x), reinterpret_cast<float*>(y),
                               shape, perm);
  } else {
    ctx_guard guard(ctx);
    transpose_plan::Plan<T> plan;
    if (const int s = transpose_plan::plan_transpose<T>(guard, x, y, xshape, permute, plan))
      return fw::nested_failed(ctx, kFile, 188, s);
    if (plan.empty()) {
      int64_t numel = 1;
      for (int64_t e : xshape) numel *= e;
      return cast<T, T>(ctx, x, y, numel);  // one copy; its status and reports are its own
    }
    for (const auto& [outer, h, l, inner, src, dst] : plan) {
      const transpose_plan::Launch k = transpose_plan::choose_kernel<T>(ctx, h, l, inner);
      // The bindings are captured as copies: clang before 16 cannot capture them.
      auto stub = [&k, src = src, dst = dst, outer = outer, h = h, l = l, inner = inner] {
        return start<T>(k.kernel, src, dst, outer, h, l, inner);
      };
      if (const int s = fw::launch(ctx, kFile, k.line, k.clusters, k.cores, stub))
        return s;
    }
    return SUCCESS;
  }
}

// Elements travel by size: 1-byte types on the int8 kernels, 2-byte types on
// the float16 kernels, 4-byte types on the float kernels, 8-byte types as
// pairs of 4-byte words.
template <typename T>
using device_elem_t = std::conditional_t<
    sizeof(T) == 1, int8_t,
    std::conditional_t<sizeof(T) == 2, float16, std::conditional_t<sizeof(T) == 4, float, int64_t>>>;

}  // namespace

template <typename T>
int transpose(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& permute) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("transpose", x, y, xshape, permute, fw::l3_size);

  // Positive extents whose product fits in 64 bits (in 31 bits on RYX1 and RYX2).
  const bool narrow = ctx->_dev.type_ == RYX1 || ctx->_dev.type_ == RYX2;
  int64_t numel = 1;
  bool shape_ok = !xshape.empty();
  for (size_t i = 0; shape_ok && i < xshape.size(); ++i)
    shape_ok = xshape[i] > 0 && !__builtin_mul_overflow(numel, xshape[i], &numel) &&
               !(narrow && numel >= (int64_t(1) << 31));
  if (!shape_ok || numel <= 0) return call.invalid_shape(290, xshape);

  if (int s = call.in<T>("x", x, numel, 291)) return s;
  if (int s = call.out<T>("y", y, numel, 291)) return s;
  if (static_cast<const void*>(x) == static_cast<const void*>(y))
    return call.fail(292, __wrapper_tostring(x), "!=", __wrapper_tostring(y));
  // Nor may they overlap in part: the reordering would read moved elements.
  if (int s = call.apart(292, "y", y, numel, "x", x, numel)) return s;
  if (xshape.size() != permute.size())
    return call.fail(293, fw::text(static_cast<unsigned long>(xshape.size())), "==",
                     fw::text(static_cast<unsigned long>(permute.size())));
  const size_t n = permute.size();
  std::vector<char> seen(n, 0);
  for (int64_t p : permute) {
    if (p < 0) return call.fail(298, fw::text(p), ">=", "0");
    if (p >= int64_t(n)) return call.fail(299, fw::text(p), "<", fw::text(static_cast<unsigned long>(n)));
    if (seen[size_t(p)]) return call.fail(300, "1", "==", "0");
    seen[size_t(p)] = 1;
  }

  return call.dispatch(
      309, [&] { return cpu_wrapper(x, y, xshape, permute); },
      [&] {
        using U = device_elem_t<T>;
        return ryx3_wrapper<U>(ctx, reinterpret_cast<const U*>(x), reinterpret_cast<U*>(y), xshape,
                               permute);
      });
}

#define INFER_OPS_TRANSPOSE(T)                                                         \
  template INFER_OPS_EXPORT int transpose<T>(Context*, const T*, T*,                    \
                                             const std::vector<int64_t>&, const std::vector<int64_t>&);
INFER_OPS_TRANSPOSE(float)
INFER_OPS_TRANSPOSE(float16)
INFER_OPS_TRANSPOSE(bfloat16)
INFER_OPS_TRANSPOSE(int32_t)
INFER_OPS_TRANSPOSE(int8_t)
INFER_OPS_TRANSPOSE(int16_t)
INFER_OPS_TRANSPOSE(int64_t)
INFER_OPS_TRANSPOSE(uint8_t)
INFER_OPS_TRANSPOSE(bool)

}  // namespace infer_ops
