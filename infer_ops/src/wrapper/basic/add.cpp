#include <vector>

#include "framework/framework.h"
#include "infer_ops/add.h"
#include "kernels/basic/add.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/basic/add";

// The host broadcast addition counts in 32 bits; a larger array is refused
// with its shape rather than added in part.
int cpu_wrapper(Context* ctx, const float* x, const float* y, float* z, int64_t m, int64_t n,
                int64_t len) {
  if (cpu_ops::add<float>(ctx, x, y, z, len) != 0) {
    quarn::ryx::api::_log_invalid_shape(ctx, kFile, 79, {m, n});
    return quarn::ryx::api::INVALID_PARAM;
  }
  return 0;
}

// Sums in float; each sum is narrowed by adding half a unit to its pattern and
// keeping the upper half, whatever the process-wide rounding mode.
int cpu_wrapper(Context*, const bfloat16* x, const bfloat16* y, bfloat16* z, int64_t, int64_t,
                int64_t len) {
  std::vector<float> xf(size_t(len), 0.0f), yf(size_t(len), 0.0f), zf(size_t(len), 0.0f);
  for (int64_t i = 0; i < len; ++i) {
    xf[i] = fp::from_bits(uint32_t(x[i].x) << 16);
    yf[i] = fp::from_bits(uint32_t(y[i].x) << 16);
  }
  for (int64_t i = 0; i < len; ++i) zf[i] = fp::add_nan_first(xf[i], yf[i]);
  for (int64_t i = 0; i < len; ++i)
    z[i] = bfloat16(uint16_t((fp::bits(zf[i]) + 0x8000u) >> 16), bfloat16::from_bits());
  return 0;
}

template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n, bool) {
  // A single long row reaches the kernel as rows of the widest width that
  // divides it, so every tensor engine gets rows to work on.
  if (m == 1 && n > 1024) {
    for (int64_t b : {1024, 512, 256, 128, 64, 32}) {
      if (n % b == 0) {
        m = n / b;
        n = b;
        break;
      }
    }
  }
  return fw::launch(ctx, kFile, 69, ctx->_nqtu, 8, [&] {
    return ryx3::__device_stub__infer_add_qtu<T>(x, y, z, m, n);
  });
}

}  // namespace

template <typename T>
int add(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n, bool flag) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("add", x, y, z, m, n, fw::l3_size);
  // A product that does not fit 64 bits describes no array: the regions refuse it.
  int64_t len;
  if (__builtin_mul_overflow(m, n, &len)) len = 0;
  if (int s = call.in<T>("x", x, len, 79)) return s;
  if (int s = call.in<T>("y", y, len, 79)) return s;
  if (int s = call.out<T>("z", z, len, 79)) return s;
  return call.dispatch(
      91, [&] { return cpu_wrapper(ctx, x, y, z, m, n, len); },
      [&] { return ryx3_wrapper<T>(ctx, x, y, z, m, n, flag); });
}

template INFER_OPS_EXPORT int add<float>(Context*, const float*, const float*, float*, int64_t,
                                         int64_t, bool);
template INFER_OPS_EXPORT int add<bfloat16>(Context*, const bfloat16*, const bfloat16*, bfloat16*,
                                            int64_t, int64_t, bool);

}  // namespace infer_ops
