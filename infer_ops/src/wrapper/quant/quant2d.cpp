/*
 * Quantises each row of an m by n matrix to signed 8-bit codes against the row's largest absolute
 * value, which is also written to scale. quant2d validates the shape and the buffers, then hands
 * dispatch a host path and a device path. The host path works row by row; the device path picks
 * one kernel and runs it over chunks of rows. Rows of x lie ldx elements apart but rows of y only
 * n, and both paths must keep to that.
 */
#include "kernels/quant/quant2d.h"

#include <type_traits>

#include "framework/framework.h"
#include "framework/switches.h"
#include "infer_ops/quant.h"
#include "src/wrapper/quant/quant_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/quant2d";
constexpr int kLaunchLine = 145;

template <typename T>
int cpu_wrapper(Context*, const T* x, signed char* y, float* scale, int64_t m, int64_t n,
                int64_t ldx) {
  for (int64_t r = 0; r < m; ++r) {
    // The ldx - n elements behind a row's first n count neither for the maximum nor for the codes,
    // and y has no such gap.
    const T* row = x + r * ldx;
    const float a = quant::row_absmax(row, n);
    scale[r] = a;
    for (int64_t j = 0; j < n; ++j)
      y[r * n + j] = __fp32_to_intx<signed char, 127>(float(row[j]), a);
  }
  return SUCCESS;
}

template <typename T>
using Stub = int (*)(const T*, int8_t*, float*, long, long, long);

// The kernel for the shape, the flag and the switches, in this order: the
// tensor engines when asked for (use_qtu, else KOVIR_QUANT_QTU), the general
// kernel under DMT_STABLE, then the ladder of row count and row length.
template <typename T>
Stub<T> choose(const Context* ctx, int64_t m, int64_t n, bool qtu) {
  using namespace ryx3;
  // K of the row-length buckets 1536, 6144, 12288 and 24576.
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  if (qtu) {
    // n = 8192 takes the variant with true first; 8224 (too long) and 100 (no multiple of 32) take
    // the other.
    if (n % 32 == 0 && n <= 8192) return __device_stub__infer_quant2d_qtu<T, true, true>;
    return __device_stub__infer_quant2d_qtu<T, false, true>;
  }
  if (fw::dmt_stable_switch()) return __device_stub__infer_quant2d<T>;
  if (m < ctx->_ncluster) return __device_stub__infer_quant2d_smallm<T>;
  if (n <= 1536 && m <= 1536) return __device_stub__infer_quant2d_midm<T, 1536, K1>;
  if (n <= 1536) return __device_stub__infer_quant2d_bigm<T, 1536, K1>;
  if (n <= 6144) return __device_stub__infer_quant2d_bigm<T, 6144, K2>;
  if (n <= 12288) return __device_stub__infer_quant2d_bigm<T, 12288, K3>;
  if (n <= 24576) return __device_stub__infer_quant2d_bigm<T, 24576, K4>;
  return __device_stub__infer_quant2d<T>;
}

// Launches of at most G * 16384 rows, G the tensor engines (8 cores each) or
// the clusters (64 cores each).
template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, signed char* y, float* scale, int64_t m, int64_t n,
                 int64_t ldx, bool use_qtu) {
  const bool qtu = use_qtu || fw::quant_qtu_switch();
  // Chosen once from the full m, so a shorter last chunk still runs the kernel picked for the
  // whole call.
  const Stub<T> stub = choose<T>(ctx, m, n, qtu);
  const int units = qtu ? ctx->_nqtu : ctx->_ncluster;
  const int cores = qtu ? 8 : 64;
  return quant::launch_chunks(ctx, kFile, kLaunchLine, units, m, [&](int64_t o, int64_t rows) {
    return fw::launch(ctx, kFile, kLaunchLine, units, cores,
                      [&] { return stub(x + o * ldx, y + o * n, scale + o, rows, n, ldx); });
  });
}

}  // namespace

template <typename T>
int quant2d(Context* ctx, const T* x, signed char* y, float* scale, int64_t m, int64_t n,
            int64_t ldx, bool use_qtu) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("quant2d", x, y, scale, m, n, ldx, use_qtu);
  // Replaced after the trace, which so records the ldx the caller passed; a negative one means
  // rows packed n apart.
  if (ldx < 0) ldx = n;
  int64_t x_len, y_len;
  if (__builtin_mul_overflow(m, ldx, &x_len)) return call.invalid_shape(169, {m, ldx});
  if (int s = call.in<T>("x", x, x_len, 169)) return s;
  if (__builtin_mul_overflow(m, n, &y_len)) return call.invalid_shape(170, {m, n});
  if (int s = call.out<signed char>("y", y, y_len, 170)) return s;
  if (int s = call.out<float>("scale", scale, m, 171)) return s;
  // A longer row would run past the validated m * ldx elements: with m = 2, ldx = 5 and n = 6 the
  // last read is index 10 of a 10-element region.
  if (n > ldx) return call.fail(172, fw::text(n), "<=", fw::text(ldx));
  return call.dispatch(
      100, [&] { return cpu_wrapper(ctx, x, y, scale, m, n, ldx); },
      [&] { return ryx3_wrapper(ctx, x, y, scale, m, n, ldx, use_qtu); });
}

// The template bodies live in this source file, so callers elsewhere can link only the element
// types instantiated below.
#define INFER_OPS_QUANT2D(T)                                                                  \
  template INFER_OPS_EXPORT int quant2d<T>(Context*, const T*, signed char*, float*, int64_t, \
                                           int64_t, int64_t, bool);
INFER_OPS_QUANT2D(float16)
INFER_OPS_QUANT2D(float)
INFER_OPS_QUANT2D(bfloat16)

}  // namespace infer_ops
