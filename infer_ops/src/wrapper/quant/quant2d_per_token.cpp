/*
 * Quantises each row of a densely packed m by n matrix to int8 codes or to int4 codes packed two
 * to a byte. A non-null scale_in supplies one bound per row; otherwise each row's largest absolute
 * value is the bound and goes to scale_out. On the host both modes end in host_row and differ only
 * in where the bound comes from. On the device, given bounds take a single launch of one kernel,
 * while computed bounds choose a kernel by shape and split the rows into chunks. Every row of y
 * starts on a byte of its own, which the row offsets and the validated length rely on.
 */
#include "kernels/quant/quant2d_per_token.h"

#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/quant.h"
#include "src/wrapper/quant/quant_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/quant/quant2d_per_token";
constexpr int kGivenScaleLaunchLine = 189;
constexpr int kComputedScaleLaunchLine = 230;

template <typename TY>
constexpr bool kInt4 = std::is_same_v<TY, int4_t>;

// Bytes of one row of y: n codes, or n / 2 + n % 2 packed bytes.
template <typename TY>
int64_t row_bytes(int64_t n) {
  // An int4 row of n = 5 takes 2 + 1 = 3 bytes. Adding 1 to n before halving would give the same
  // count but overflow at the largest n.
  return kInt4<TY> ? n / 2 + n % 2 : n;
}

// Row r of x against the bound s, into its row of y.
template <typename T, typename TY>
void host_row(const T* x, float s, TY* y, int64_t n) {
  if constexpr (kInt4<TY>) {
    auto* out = reinterpret_cast<uint8_t*>(y);
    const float c = 7.0f / s;
    for (int64_t k = 0; k < n / 2 + n % 2; ++k) {
      // The whole byte is set by the even element, the odd one is OR-ed in;
      // with n odd the last high nibble codes 0 * c, always 0.
      out[k] = quant::int4_code(float(x[2 * k]), c);
      // With n odd the last pair has no second element; reading it would take the next row's first
      // value, or run past x on the last row.
      const float odd = 2 * k + 1 < n ? float(x[2 * k + 1]) : 0.0f;
      // The odd element fills the high nibble: codes 3 and 5, in that order, give the byte 0x53.
      out[k] |= uint8_t(quant::int4_code(odd, c) << 4);
    }
  } else {
    for (int64_t j = 0; j < n; ++j) y[j] = __fp32_to_intx<signed char, 127>(float(x[j]), s);
  }
}

template <typename T, typename TY>
int cpu_wrapper_q2d_per_token_input_scale(Context*, const T* x, const float* scale_in, TY* y,
                                          int64_t m, int64_t n) {
  // The offset into y counts TY elements while row_bytes counts bytes, so the two agree only as
  // long as TY is one byte wide.
  for (int64_t r = 0; r < m; ++r) host_row(x + r * n, scale_in[r], y + r * row_bytes<TY>(n), n);
  return SUCCESS;
}

template <typename T, typename TY>
int cpu_wrapper_q2d_per_token_output_scale(Context*, const T* x, TY* y, float* scale_out, int64_t m,
                                           int64_t n) {
  for (int64_t r = 0; r < m; ++r) {
    const float a = quant::row_absmax(x + r * n, n);
    scale_out[r] = a;  // before the row's codes
    host_row(x + r * n, a, y + r * row_bytes<TY>(n), n);
  }
  return SUCCESS;
}

// One launch over every row.
template <typename T, typename TY>
int ryx3_wrapper_q2d_per_token_input_scale(Context* ctx, const T* x, const float* scale_in, TY* y,
                                           int64_t m, int64_t n) {
  // All m rows go in one launch whatever their number, so the pointers need no chunk offsets here.
  return fw::launch(ctx, kFile, kGivenScaleLaunchLine, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_quant2d_per_token_input_scale<T, float, TY>(x, scale_in, y, m,
                                                                                  n);
  });
}

template <typename T, typename TY>
using Stub = int (*)(const T*, TY*, float*, long, long);

// The ladder of quant2d's default choice.
template <typename T, typename TY>
Stub<T, TY> choose(const Context* ctx, int64_t m, int64_t n) {
  using namespace ryx3;
  constexpr bool f32 = std::is_same_v<T, float>;
  constexpr int K1 = f32 ? 4 : 1, K2 = f32 ? 8 : 4, K3 = f32 ? 16 : 8, K4 = f32 ? 32 : 16;
  // The row count is tested before the row length: with 12 clusters, 11 rows of any length stop
  // here, while 12 rows go on to the buckets, where n = 6144 still fits the second and 6145 falls
  // to the third.
  if (m < ctx->_ncluster) return __device_stub__infer_quant2d_smallm<T, float, TY>;
  if (n <= 1536 && m <= 1536) return __device_stub__infer_quant2d_midm<T, float, TY, 1536, K1>;
  if (n <= 1536) return __device_stub__infer_quant2d_bigm<T, float, TY, 1536, K1>;
  if (n <= 6144) return __device_stub__infer_quant2d_bigm<T, float, TY, 6144, K2>;
  if (n <= 12288) return __device_stub__infer_quant2d_bigm<T, float, TY, 12288, K3>;
  if (n <= 24576) return __device_stub__infer_quant2d_bigm<T, float, TY, 24576, K4>;
  return __device_stub__infer_quant2d<T, float, TY>;
}

// Launches of at most _ncluster * 16384 rows; a chunk's y starts at the
// first byte of its first row.
template <typename T, typename TY>
int ryx3_wrapper_q2d_per_token_output_scale(Context* ctx, const T* x, TY* y, float* scale_out,
                                            int64_t m, int64_t n) {
  const Stub<T, TY> stub = choose<T, TY>(ctx, m, n);
  auto* bytes = reinterpret_cast<unsigned char*>(y);
  constexpr int line = kComputedScaleLaunchLine;
  return quant::launch_chunks(ctx, kFile, line, ctx->_ncluster, m, [&](int64_t o, int64_t rows) {
    // The offset is taken in bytes: for int4 with n = 5, a chunk starting at row 16384 begins
    // 16384 * 3 = 49152 bytes in. Since rows never share a byte, neither do neighbouring chunks.
    TY* ys = reinterpret_cast<TY*>(bytes + o * row_bytes<TY>(n));
    return fw::launch(ctx, kFile, line, ctx->_ncluster, 64,
                      [&] { return stub(x + o * n, ys, scale_out + o, rows, n); });
  });
}

}  // namespace

template <typename T, typename TS, typename TY>
int quant2d_per_token(Context* ctx, const T* x, const TS* scale_in, TY* y, TS* scale_out, int64_t m,
                      int64_t n) {
  static_assert(std::is_same_v<TS, float>);
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TS, TY>("quant2d_per_token", x, scale_in, y, scale_out, m, n, fw::l3_size);
  int64_t x_len, y_len;
  if (__builtin_mul_overflow(m, n, &x_len)) return call.invalid_shape(244, {m, n});
  if (int s = call.in<T>("x", x, x_len, 244)) return s;
  // What is written: n codes a row, or n / 2 + n % 2 packed bytes.
  if (__builtin_mul_overflow(m, row_bytes<TY>(n), &y_len)) return call.invalid_shape(245, {m, n});
  // For int4 with m = 3 and n = 5 this is 3 * 3 = 9, not the 8 bytes that 15 codes packed without
  // row breaks would need.
  if (int s = call.out<TY>("y", y, y_len, 245)) return s;
  if (scale_in != nullptr) {
    if (int s = call.in<float>("scale_in", scale_in, m, 247)) return s;
    return call.dispatch(
        268, [&] { return cpu_wrapper_q2d_per_token_input_scale(ctx, x, scale_in, y, m, n); },
        [&] { return ryx3_wrapper_q2d_per_token_input_scale(ctx, x, scale_in, y, m, n); });
  }
  // Reached only when scale_in is null. With given bounds scale_out is traced but neither
  // validated nor written.
  if (int s = call.out<float>("scale_out", scale_out, m, 249)) return s;
  return call.dispatch(
      268, [&] { return cpu_wrapper_q2d_per_token_output_scale(ctx, x, y, scale_out, m, n); },
      [&] { return ryx3_wrapper_q2d_per_token_output_scale(ctx, x, y, scale_out, m, n); });
}

// TS is fixed to float here, in line with the static_assert; a new pair of T and TY needs its own
// line below to be linkable.
#define INFER_OPS_QUANT2D_PER_TOKEN(T, TY)                                                        \
  template INFER_OPS_EXPORT int quant2d_per_token<T, float, TY>(Context*, const T*, const float*, \
                                                                TY*, float*, int64_t, int64_t);
INFER_OPS_QUANT2D_PER_TOKEN(float16, signed char)
INFER_OPS_QUANT2D_PER_TOKEN(float, signed char)
INFER_OPS_QUANT2D_PER_TOKEN(bfloat16, signed char)
INFER_OPS_QUANT2D_PER_TOKEN(float16, int4_t)
INFER_OPS_QUANT2D_PER_TOKEN(float, int4_t)
INFER_OPS_QUANT2D_PER_TOKEN(bfloat16, int4_t)

}  // namespace infer_ops
