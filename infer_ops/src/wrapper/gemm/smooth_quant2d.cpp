/*
 * Quantises a matrix to int8 one row at a time: columns are offset by shift and multiplied by
 * smooth, the row's largest magnitude goes to scale_max, and the elements are coded against that
 * magnitude over 127. The public entry traces the call, checks the shape and the buffers, then
 * dispatches on the device type. The host path does the arithmetic itself in float. The RYX3 path
 * launches either one cluster kernel for the whole matrix or a series of tensor-engine kernels
 * over chunks of rows. A null shift means no offset, and the device paths then pick kernels of
 * their own for it.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "framework/framework.h"
#include "framework/switches.h"
#include "infer_ops/cast.h"
#include "infer_ops/gemm.h"
#include "kernels/gemm/smooth_quant.h"
#include "src/wrapper/cpu_only/cpu_ops.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

// Prefix of the failure reports. The line numbers passed along with it are fixed constants, so
// they do not move when this source is edited.
constexpr const char* kFile = "infer_ops/src/wrapper/gemm/smooth_quant2d";

// Report lines of the checks that have no line of their own elsewhere.
constexpr int kShiftCastLine = 98;
constexpr int kRowCastLine = 105;
constexpr int kUnimplementedLine = 146;

// The cluster kernels are specialised by row length up to this many columns.
constexpr int64_t kBigmColumns[] = {1536, 6144, 12288, 24576};
// Rows per tensor-engine start, per engine.
constexpr int64_t kQtuRowsPerEngine = 16384;

// The int8 code of v against the step s = amax / 127: round half away from
// zero, saturated to +-127. A NaN quotient has no nearest integer; it gets
// +-127 for an infinite v (the row's scale is then infinite too) and 0 for a
// NaN v.
int8_t host_code(float v, float s) {
  // Against an infinite step each finite v gives a quotient of 0, so one infinity in a row turns
  // its finite elements into code 0.
  const float q = v / s;
  // NaN has to be caught here: it fails both saturation tests below and would reach the integer
  // conversion, which is undefined for it.
  if (std::isnan(q)) {
    if (std::isinf(v)) return v > 0 ? 127 : -127;
    return 0;
  }
  const float r = std::roundf(q);
  // Saturating at both ends before the conversion keeps the codes symmetric, so -128 is not
  // produced.
  if (r >= 127.0f) return 127;
  if (r <= -127.0f) return -127;
  return static_cast<int8_t>(static_cast<int>(r));
}

template <typename T>
int cpu_wrapper(Context* ctx, const T* x, const T* smooth, const T* shift, int8_t* y,
                float* scale_max, int64_t m, int64_t n) {
  std::vector<float> offsets(static_cast<size_t>(n), 0.0f);
  std::vector<float> factors(static_cast<size_t>(n), 0.0f);
  if (shift != nullptr)
    INFER_OPS_NESTED(ctx, kFile, kShiftCastLine, (cast<T, float>(ctx, shift, offsets.data(), n)));
  // The per-column factors are widened once, ahead of the loop, because every row uses the same n
  // values.
  INFER_OPS_NESTED(ctx, kFile, 101, (cast<T, float>(ctx, smooth, factors.data(), n)));

  for (int64_t i = 0; i < m; ++i) {
    std::vector<float> row(static_cast<size_t>(n), 0.0f);
    INFER_OPS_NESTED(ctx, kFile, kRowCastLine, (cast<T, float>(ctx, x + i * n, row.data(), n)));
    // Offsets and factors broadcast over the row, each step rounded to float.
    const std::vector<int64_t> shape{1, n};
    // The offset goes in before the factor: x = 3, shift = 1 and smooth = 0.5 give 2, where the
    // opposite order would give 2.5. Both steps work in place on row.
    if (shift != nullptr)
      INFER_OPS_NESTED(ctx, kFile, 109,
                       (cpu_ops::broadcast_add<float>(ctx, row.data(), offsets.data(), row.data(),
                                                      shape, shape)));
    INFER_OPS_NESTED(ctx, kFile, 113,
                     (cpu_ops::broadcast_mul<float>(ctx, row.data(), factors.data(), row.data(),
                                                    shape, shape)));

    // Starting from a small positive value instead of 0 keeps the step above zero. A row of zeros
    // then reports 1e-30 and codes to 0, where 0 / 0 would give NaN.
    float amax = fp::from_bits(0x0DA24260u);  // 1e-30
    for (int64_t j = 0; j < n; ++j) {
      const float a = std::fabs(row[j]);
      if (a > amax) amax = a;  // a NaN never replaces the maximum
    }
    // The maximum itself is stored, not the step, so a reader recovers a value as code * scale_max
    // / 127. The row {0.5, -2, 1.5} stores 2 and gets the codes 32, -127 and 95.
    scale_max[i] = amax;
    const float s = amax / 127.0f;
    for (int64_t j = 0; j < n; ++j) y[i * n + j] = host_code(row[j], s);
  }
  return SUCCESS;
}

// One cluster kernel for the whole matrix, chosen by its shape.
template <typename T>
int cluster_wrapper(Context* ctx, const T* x, const T* smooth, const T* shift, int8_t* y,
                    float* scale_max, int64_t m, int64_t n) {
  using namespace ryx3;
  const int64_t c = ctx->_ncluster;
  const bool general = n > kBigmColumns[3];
  // Strictly more rows than clusters: with 8 clusters, 8 rows still take the smallm kernel and 9
  // rows take a bigm one.
  const bool bigm = m > c;
  if (shift != nullptr) {
    return fw::launch(ctx, kFile, 194, ctx->_ncluster, 64, [&] {
      // The stubs take shift before smooth, the reverse of this wrapper's own order. Both are
      // const T*, so the compiler would not notice a swap. The general test comes first, so rows
      // beyond 24576 columns land here whatever the row count.
      if (general) return __device_stub__infer_smooth_quant<T>(x, shift, smooth, y, scale_max, m, n);
      if (!bigm)
        return __device_stub__infer_smooth_quant_smallm<T>(x, shift, smooth, y, scale_max, m, n);
      // The smallest bound that holds the row wins: n = 1536 stays here and n = 1537 moves on to
      // the 6144 kernel. The template arguments repeat the bounds of kBigmColumns as literals,
      // each 1536 times the argument after it, so table and literals must change together.
      if (n <= kBigmColumns[0])
        return __device_stub__infer_smooth_quant_bigm<T, 1536, 1>(x, shift, smooth, y, scale_max,
                                                                  m, n);
      if (n <= kBigmColumns[1])
        return __device_stub__infer_smooth_quant_bigm<T, 6144, 4>(x, shift, smooth, y, scale_max,
                                                                  m, n);
      if (n <= kBigmColumns[2])
        return __device_stub__infer_smooth_quant_bigm<T, 12288, 8>(x, shift, smooth, y, scale_max,
                                                                   m, n);
      return __device_stub__infer_smooth_quant_bigm<T, 24576, 16>(x, shift, smooth, y, scale_max,
                                                                  m, n);
    });
  }
  // The same choice by shape as above, among the kernels that have no shift parameter.
  return fw::launch(ctx, kFile, 219, ctx->_ncluster, 64, [&] {
    if (general) return __device_stub__infer_smooth_quant_ns<T>(x, smooth, y, scale_max, m, n);
    if (!bigm) return __device_stub__infer_smooth_quant_ns_smallm<T>(x, smooth, y, scale_max, m, n);
    if (n <= kBigmColumns[0])
      return __device_stub__infer_smooth_quant_ns_bigm<T, 1536, 1>(x, smooth, y, scale_max, m, n);
    if (n <= kBigmColumns[1])
      return __device_stub__infer_smooth_quant_ns_bigm<T, 6144, 4>(x, smooth, y, scale_max, m, n);
    if (n <= kBigmColumns[2])
      return __device_stub__infer_smooth_quant_ns_bigm<T, 12288, 8>(x, smooth, y, scale_max, m, n);
    return __device_stub__infer_smooth_quant_ns_bigm<T, 24576, 16>(x, smooth, y, scale_max, m, n);
  });
}

// Tensor-engine kernels, started once per chunk of _nqtu * 16384 rows.
template <typename T>
int qtu_wrapper(Context* ctx, const T* x, const T* smooth, const T* shift, int8_t* y,
                float* scale_max, int64_t m, int64_t n) {
  using namespace ryx3;
  const int q = ctx->_nqtu;
  // Without a tensor engine the chunks would be empty and the row loop could
  // never advance: the geometry is refused as the runtime refuses it.
  if (q <= 0) {
    _log_kernel_fail(ctx, kFile, 167, RYX_ERROR_INVALID_VALUE);
    return RUNTIME_ERROR;
  }
  // Widened before multiplying so that the product is formed in 64 bits. With 4 engines a chunk is
  // 65536 rows, and 100000 rows become launches of 65536 and 34464.
  const int64_t chunk = int64_t(q) * kQtuRowsPerEngine;
  // Depends on the row length alone, so all chunks of a call use the same variant: n = 8192 is
  // tiled, while 8190 (not a multiple of 32) and 8224 (too long) are not.
  const bool tiled = n <= 8192 && n % 32 == 0;
  for (int64_t start = 0; start < m; start += chunk) {
    const int64_t rows = std::min(chunk, m - start);
    // x and y advance by whole rows of n elements but scale_max by one float per row. shift and
    // smooth hold one value per column, so each chunk gets them unmoved.
    const T* xs = x + start * n;
    int8_t* ys = y + start * n;
    float* ss = scale_max + start;
    const int st = fw::launch(ctx, kFile, 167, q, 8, [&] {
      if (shift != nullptr) {
        return tiled ? __device_stub__infer_smooth_quant_qtu<T, true>(xs, shift, smooth, ys, ss,
                                                                      rows, n)
                     : __device_stub__infer_smooth_quant_qtu<T, false>(xs, shift, smooth, ys, ss,
                                                                       rows, n);
      }
      // Unlike the cluster kernels without shift, these keep the shift slot in their signature,
      // and it is filled with null.
      return tiled ? __device_stub__infer_smooth_quant_ns_qtu<T, true>(xs, nullptr, smooth, ys,
                                                                       ss, rows, n)
                   : __device_stub__infer_smooth_quant_ns_qtu<T, false>(xs, nullptr, smooth, ys,
                                                                        ss, rows, n);
    });
    if (st != SUCCESS) return st;  // chunks already started stay enqueued
  }
  return SUCCESS;
}

template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, const T* smooth, const T* shift, int8_t* y,
                 float* scale_max, int64_t m, int64_t n, bool force_qtu) {
  // Either the caller's flag or the process switch is enough to select the tensor engine; the
  // cluster path needs both to be off.
  if (!force_qtu && !fw::quant_qtu_switch())
    return cluster_wrapper(ctx, x, smooth, shift, y, scale_max, m, n);
  return qtu_wrapper(ctx, x, smooth, shift, y, scale_max, m, n);
}

}  // namespace

template <typename T>
int smooth_quant2d(Context* ctx, const T* x, const T* smooth, const T* shift, int8_t* y,
                   float* scale_max, int64_t m, int64_t n, bool force_qtu) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("smooth_quant2d", x, smooth, shift, y, scale_max, m, n, fw::l3_size);
  int64_t mn;
  // The element count is computed once, with overflow detected, and then serves the checks of x
  // and y. smooth and shift are checked for n elements and scale_max for m.
  if (__builtin_mul_overflow(m, n, &mn)) return call.invalid_shape(243, {m, n});
  if (int s = call.in<T>("x", x, mn, 243)) return s;
  if (int s = call.in<T>("smooth", smooth, n, 244)) return s;
  if (shift != nullptr)
    if (int s = call.in<T>("shift", shift, n, 245)) return s;
  if (int s = call.out<int8_t>("y", y, mn, 246)) return s;
  if (int s = call.out<float>("scale_max", scale_max, m, 247)) return s;
  switch (ctx->_dev.type_) {
    // force_qtu has no effect on the host, which has a single path.
    case CPU: return fw::guarded(ctx, kFile, kUnimplementedLine, [&] { return cpu_wrapper(ctx, x, smooth, shift, y, scale_max, m, n); });
    case RYX3: return ryx3_wrapper(ctx, x, smooth, shift, y, scale_max, m, n, force_qtu);
    case RYX2: return call.fail(144, "0", "==", "1");
    default: return call.unimplemented(kUnimplementedLine);
  }
}

// The template bodies live in this source file, so callers can link only against the element types
// instantiated here.
#define INFER_OPS_SMOOTH_QUANT2D(T)                                                        \
  template INFER_OPS_EXPORT int smooth_quant2d<T>(Context*, const T*, const T*, const T*, \
                                                  int8_t*, float*, int64_t, int64_t, bool);
INFER_OPS_SMOOTH_QUANT2D(float16)
INFER_OPS_SMOOTH_QUANT2D(bfloat16)

}  // namespace infer_ops
