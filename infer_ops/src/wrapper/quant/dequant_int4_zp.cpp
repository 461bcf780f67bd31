/*
 * Expands packed 4-bit codes to float16 as (code - zero point) * scale, where consecutive rows
 * form groups that share one row of scales and one row of packed zero points. The public entry
 * checks the grouping, the lengths and pointers and the row width, then dispatches to a host loop
 * or to a kernel launch with the same arguments. The host loop works in float scratch one row at a
 * time and casts each result row to float16. MODE selects the packing, for codes and zero points
 * alike.
 */
#include "kernels/quant/dequant_int4_zp.h"

#include <string>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/cast.h"
#include "infer_ops/quant.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/dequant_int4_zp";
// group_arg is the rows per group; it must be at least 1 and divide k, or
// the group arithmetic divides by zero and rows stay unwritten.
constexpr int kGroupLine = 132;
constexpr int kGroupRowsLine = 133;
constexpr int kScratchLine = 80;

// The N codes of one packed row in the MODE's layout, as floats 0 ... 15.
template <int MODE>
void unpack_row(const int* row, int64_t n, float* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(row);
  for (int64_t c = 0; c < n; ++c) {
    if constexpr (MODE == 0) {
      // Byte c / 2: the even column in the high nibble.
      const unsigned v = b[c / 2];
      out[c] = float(c % 2 == 0 ? v >> 4 : v & 0xF);
    } else {
      // Chunk c / 64 of 32 bytes: byte j holds columns j (high) and j + 32.
      const int64_t t = c / 64, j = c % 64;
      // Column 100 has t = 1 and j = 36, so it is the low nibble of byte 32 + 4 = 36.
      const unsigned v = b[32 * t + j % 32];
      out[c] = float(j < 32 ? v >> 4 : v & 0xF);
    }
  }
}

// Scales and zero points are prepared once per group and reused for its rows: with k = 6 and 3
// rows per group, row 4 is g = 1, j = 1. The caller must have checked that rows_per_group divides
// k.
template <int MODE>
int cpu_wrapper(Context* ctx, const int* x, const float16* scale, const int* zero, float16* y,
                int64_t k, int64_t n_packed, int64_t rows_per_group) {
  const int64_t n = 8 * n_packed;
  const int64_t groups = k / rows_per_group;
  ctx_guard guard(ctx);
  float* s = guard.alloc_cpu<float>(size_t(n));
  float* z = guard.alloc_cpu<float>(size_t(n));
  float* q = guard.alloc_cpu<float>(size_t(n));
  float* o = guard.alloc_cpu<float>(size_t(n));
  for (float* p : {s, z, q, o})
    if (p == nullptr) return fw::null_scratch(ctx, kFile, kScratchLine, p);
  for (int64_t i = 0; i < n; ++i) s[i] = z[i] = q[i] = o[i] = 0.0f;
  for (int64_t g = 0; g < groups; ++g) {
    if (const int st = cast<float16, float>(ctx, scale + g * n, s, n)) {
      _log_kernel_fail(ctx, kFile, 82, st);
      return RUNTIME_ERROR;
    }
    unpack_row<MODE>(zero + g * n_packed, n, z);
    for (int64_t j = 0; j < rows_per_group; ++j) {
      const int64_t r = g * rows_per_group + j;
      unpack_row<MODE>(x + r * n_packed, n, q);
      // Codes 12 and 8 with scale 0.5 give 2.0. The difference is exact, from -15 to 15; equal
      // codes under an infinite scale give NaN, not 0.
      for (int64_t c = 0; c < n; ++c) o[c] = (q[c] - z[c]) * s[c];
      // Rows reach y as they are finished, so a failure here leaves the earlier ones written.
      if (const int st = cast<float, float16>(ctx, o, y + r * n, n)) {
        _log_kernel_fail(ctx, kFile, 90, st);
        return RUNTIME_ERROR;
      }
    }
  }
  return SUCCESS;
}

template <int MODE, bool FLAG>
int ryx3_wrapper(Context* ctx, const int* x, const float16* scale, const int* zero, float16* y,
                 int64_t k, int64_t n_packed, int64_t group_arg) {
  return fw::launch(ctx, kFile, 114, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_dequant_int4_zp<MODE, FLAG, float16>(x, scale, zero, y, k,
                                                                           n_packed, group_arg);
  });
}

}  // namespace

template <int MODE, bool FLAG, typename T>
int dequant2d_int4_zp(Context* ctx, const int* x, const T* scale, const int* zero, T* y, int64_t k,
                      int64_t n_packed, int64_t group_arg) {
  static_assert(std::is_same_v<T, float16> && !FLAG && (MODE == 0 || MODE == 1));
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace_as("dequant2d_int4_zp", {std::to_string(MODE), std::to_string(int(FLAG)), "float16"},
                x, scale, zero, y, k, n_packed, group_arg);
  // Must come before the remainder below, which would divide by zero.
  if (group_arg < 1) return call.fail(kGroupLine, fw::text(group_arg), ">=", "1");
  if (k % group_arg != 0) return call.fail(kGroupRowsLine, fw::text(k % group_arg), "==", "0");
  const int64_t groups = k / group_arg;
  int64_t x_len, scale_len, zero_len, y_len;
  // Each product is checked before a length is used. For k = 1024, n_packed = 512 and 64 rows per
  // group, x has 524288 ints, zero 16 * 512 = 8192, scale 65536 values and y 4194304.
  if (__builtin_mul_overflow(k, n_packed, &x_len)) return call.invalid_shape(135, {k, n_packed});
  if (int s = call.in<int>("x", x, x_len, 135)) return s;
  if (__builtin_mul_overflow(groups, n_packed, &zero_len) ||
      __builtin_mul_overflow(zero_len, int64_t(8), &scale_len))
    return call.invalid_shape(136, {groups, n_packed});
  if (int s = call.in<T>("scale", scale, scale_len, 136)) return s;
  if (int s = call.in<int>("zero", zero, zero_len, 137)) return s;
  if (__builtin_mul_overflow(x_len, int64_t(8), &y_len))
    return call.invalid_shape(138, {k, n_packed});
  if (int s = call.out<T>("y", y, y_len, 138)) return s;
  if (n_packed > 8192) return call.fail(141, fw::text(8 * n_packed), "<=", fw::text(65536));
  // MODE 1 needs whole chunks of 64 columns. With n_packed = 12 a row has 48 bytes, yet column 95
  // would be looked up in byte 63, inside the next row.
  if (MODE == 1 && n_packed % 8 != 0)
    return call.fail(144, fw::text(n_packed & 7), "==", fw::text(0));
  return call.dispatch(
      110, [&] { return cpu_wrapper<MODE>(ctx, x, scale, zero, y, k, n_packed, group_arg); },
      [&] { return ryx3_wrapper<MODE, FLAG>(ctx, x, scale, zero, y, k, n_packed, group_arg); });
}

// The template body is visible only here, so callers elsewhere link against these two instances,
// the ones the static_assert admits.
template INFER_OPS_EXPORT int dequant2d_int4_zp<0, false, float16>(Context*, const int*,
                                                                   const float16*, const int*,
                                                                   float16*, int64_t, int64_t,
                                                                   int64_t);
template INFER_OPS_EXPORT int dequant2d_int4_zp<1, false, float16>(Context*, const int*,
                                                                   const float16*, const int*,
                                                                   float16*, int64_t, int64_t,
                                                                   int64_t);

}  // namespace infer_ops
