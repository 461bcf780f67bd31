/*
 * Registers kernels that turn dense rows of floats into int8 or packed int4 codes, and defines the
 * host stubs that launch them. A stub passes its arguments to kernel_stub with a kernel type, and
 * that type's run hands the launch to quant_rows, which picks this invocation's rows and columns
 * and codes them. The run bodies differ in two choices: the Spread that deals out the work, and
 * whether the row bounds are computed or read. Invocations share no state and never wait for each
 * other, so cores sharing a row each scan it whole for its maximum.
 */
#include "kernels/quant/quant2d_per_token.h"

#include <type_traits>

#include "kernels/quant/quant_rules.h"

namespace ryx3 {

using quant::Code;
using quant::quant_rows;
using quant::Spread;

// Any TY other than int4_t selects int8 codes, and quant_rows takes y as void*, so the compiler
// would not catch a new output type that lacks its own case here.
template <class TY>
constexpr Code code_of = std::is_same_v<TY, int4_t> ? Code::kInt4 : Code::kInt8;

namespace token {

template <class T, class TS, class TY>
void infer_quant2d_smallm<T, TS, TY>::run(const T* x, TY* y, float* scale, int64_t m, int64_t n) {
  // The stride is n because rows are dense, and the null scale_in makes quant_rows compute each
  // bound and write it to scale. With n = 5000, three cores of a cluster (if it has that many)
  // share a row, taking columns 0-1792, 1792-3456 and 3456-5000. Cuts fall on multiples of 128
  // columns, which keeps int4 pairs whole.
  quant_rows<T, code_of<TY>, Spread::kClusters>(x, n, nullptr, y, scale, m, n);
}
template <class T, class TS, class TY, int H, int K>
void infer_quant2d_midm<T, TS, TY, H, K>::run(const T* x, TY* y, float* scale, int64_t m,
                                              int64_t n) {
  // kRows never splits a row, so the invocation that finds a row's maximum also codes it and
  // writes its scale.
  quant_rows<T, code_of<TY>, Spread::kRows>(x, n, nullptr, y, scale, m, n);
}
template <class T, class TS, class TY, int H, int K>
void infer_quant2d_bigm<T, TS, TY, H, K>::run(const T* x, TY* y, float* scale, int64_t m,
                                              int64_t n) {
  // Same call as midm: choosing between the two changes the kernel's name, not the codes or the
  // split.
  quant_rows<T, code_of<TY>, Spread::kRows>(x, n, nullptr, y, scale, m, n);
}
template <class T, class TS, class TY>
void infer_quant2d<T, TS, TY>::run(const T* x, TY* y, float* scale, int64_t m, int64_t n) {
  // With 64 invocations, 10 rows and n = 8192, a row could go to min(64 / 10, 4) = 4 cores; with
  // more rows than invocations the quotient is 0 and is clamped to 1.
  quant_rows<T, code_of<TY>, Spread::kAuto>(x, n, nullptr, y, scale, m, n);
}

}  // namespace token

template <class T, class TS, class TY>
void infer_quant2d_per_token_input_scale<T, TS, TY>::run(const T* x, const float* scale, TY* y,
                                                         int64_t m, int64_t n) {
  // A non-null scale_in skips the maximum scan, and scale_out is then never touched, hence the
  // null. The 1e-30 floor is not applied to given scales: an int8 row with scale 0 is coded by
  // sign, to 127 or -127.
  quant_rows<T, code_of<TY>, Spread::kAuto>(x, n, scale, y, nullptr, m, n);
}

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_Q2DT_STUB(NAME, KERNEL, ...)                                               \
  template <__VA_ARGS__>                                                                 \
  int __device_stub__##NAME(const T* x, TY* y, float* scale, long m, long n) {           \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, m, n);                        \
  }                                                                                      \
  template <__VA_ARGS__>                                                                 \
  int __device_stub__##NAME(const T* x, TY* y, float* scale, long long m, long long n) { \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, m, n);                        \
  }
// Stands in for commas inside a template argument list, which the preprocessor would otherwise
// take as separators between macro arguments.
#define INFER_Q2DT_COMMA ,
INFER_Q2DT_STUB(infer_quant2d_smallm,
                token::infer_quant2d_smallm<T INFER_Q2DT_COMMA TS INFER_Q2DT_COMMA TY>, class T,
                class TS, class TY)
INFER_Q2DT_STUB(infer_quant2d_midm,
                token::infer_quant2d_midm<T INFER_Q2DT_COMMA TS INFER_Q2DT_COMMA TY INFER_Q2DT_COMMA
                                              H INFER_Q2DT_COMMA K>,
                class T, class TS, class TY, int H, int K)
INFER_Q2DT_STUB(infer_quant2d_bigm,
                token::infer_quant2d_bigm<T INFER_Q2DT_COMMA TS INFER_Q2DT_COMMA TY INFER_Q2DT_COMMA
                                              H INFER_Q2DT_COMMA K>,
                class T, class TS, class TY, int H, int K)
INFER_Q2DT_STUB(infer_quant2d, token::infer_quant2d<T INFER_Q2DT_COMMA TS INFER_Q2DT_COMMA TY>,
                class T, class TS, class TY)
#undef INFER_Q2DT_STUB
#undef INFER_Q2DT_COMMA

template <class T, class TS, class TY>
int __device_stub__infer_quant2d_per_token_input_scale(const T* x, const float* scale, TY* y,
                                                       long m, long n) {
  // The order here is x, scale, y, unlike the computed-scale stubs, which take y before scale.
  return infer_ops::fw::kernel_stub<infer_quant2d_per_token_input_scale<T, TS, TY>>(x, scale, y, m,
                                                                                    n);
}
template <class T, class TS, class TY>
int __device_stub__infer_quant2d_per_token_input_scale(const T* x, const float* scale, TY* y,
                                                       long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_quant2d_per_token_input_scale<T, TS, TY>>(x, scale, y, m,
                                                                                    n);
}

}  // namespace ryx3

// One descriptor and two exported stubs per kernel. The computed-scale
// kernels carry the public names of their families.
#define INFER_Q2DT_KERNEL(T, TY, NAME, BUCKET, ...)                                    \
  RYX_KERNEL_NAMED(0, "ryx3::" #NAME "<" #T ", float, " #TY BUCKET ">",                \
                   ryx3::token::NAME<T, float, TY __VA_ARGS__>)                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, float, TY __VA_ARGS__>( \
      const T*, TY*, float*, long, long);                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<T, float, TY __VA_ARGS__>( \
      const T*, TY*, float*, long long, long long);
// The empty argument before each bucket size gives __VA_ARGS__ a leading comma, so "TY
// __VA_ARGS__" expands to "TY, 1536, K1"; kernels without a bucket pass nothing and end at TY.
#define INFER_Q2DT_BUCKETS(T, TY, NAME, K1, K2, K3, K4)        \
  INFER_Q2DT_KERNEL(T, TY, NAME, ", 1536, " #K1, , 1536, K1)   \
  INFER_Q2DT_KERNEL(T, TY, NAME, ", 6144, " #K2, , 6144, K2)   \
  INFER_Q2DT_KERNEL(T, TY, NAME, ", 12288, " #K3, , 12288, K3) \
  INFER_Q2DT_KERNEL(T, TY, NAME, ", 24576, " #K4, , 24576, K4)

#define INFER_Q2DT_FAMILY(T, TY, K1, K2, K3, K4)                                                 \
  INFER_Q2DT_KERNEL(T, TY, infer_quant2d_smallm, "")                                             \
  INFER_Q2DT_BUCKETS(T, TY, infer_quant2d_midm, K1, K2, K3, K4)                                  \
  INFER_Q2DT_BUCKETS(T, TY, infer_quant2d_bigm, K1, K2, K3, K4)                                  \
  INFER_Q2DT_KERNEL(T, TY, infer_quant2d, "")                                                    \
  RYX_KERNEL(0, ryx3::infer_quant2d_per_token_input_scale<T, float, TY>)                         \
  template INFER_OPS_EXPORT int                                                                  \
  ryx3::__device_stub__infer_quant2d_per_token_input_scale<T, float, TY>(const T*, const float*, \
                                                                         TY*, long, long);       \
  template INFER_OPS_EXPORT int                                                                  \
  ryx3::__device_stub__infer_quant2d_per_token_input_scale<T, float, TY>(                        \
      const T*, const float*, TY*, long long, long long);

// K is part of the exported symbol though no body reads it, so these numbers must match what
// callers instantiate. A new T also needs its quant_rows instantiations in quant_rules.cpp.
INFER_Q2DT_FAMILY(float16, signed char, 1, 4, 8, 16)
INFER_Q2DT_FAMILY(float, signed char, 4, 8, 16, 32)
INFER_Q2DT_FAMILY(bfloat16, signed char, 1, 4, 8, 16)
INFER_Q2DT_FAMILY(float16, int4_t, 1, 4, 8, 16)
INFER_Q2DT_FAMILY(float, int4_t, 4, 8, 16, 32)
INFER_Q2DT_FAMILY(bfloat16, int4_t, 1, 4, 8, 16)
