/*
 * Turns the rows of a matrix into int8 codes and scales by handing the whole job to `quant_rows`.
 * The kernel structs differ in the `Spread` they request, and some differ from each other just in
 * template arguments. A launch stub passes its arguments unchanged to `kernel_stub`, instantiated
 * with the matching struct. The macros at the end register the kernels and instantiate the
 * exported stubs, so they must follow the template definitions.
 */
#include "kernels/quant/quant2d.h"

#include "kernels/quant/quant_rules.h"

namespace ryx3 {

using quant::Code;
using quant::quant_rows;
using quant::Spread;

template <class T>
void infer_quant2d_smallm<T>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                                  int64_t ldx) {
  // `ldx` moves from last place to second here. It has the same type as `m` and `n`, so the
  // compiler would not notice a swap among the three.
  quant_rows<T, Code::kInt8, Spread::kClusters>(x, ldx, nullptr, y, scale, m, n);
}
template <class T, int H, int K>
void infer_quant2d_midm<T, H, K>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                                      int64_t ldx) {
  // `H` and `K` are not read, so the instantiations run the same code and differ only as types and
  // symbols.
  quant_rows<T, Code::kInt8, Spread::kRows>(x, ldx, nullptr, y, scale, m, n);
}
template <class T, int H, int K>
void infer_quant2d_bigm<T, H, K>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                                      int64_t ldx) {
  // Same call as the midm kernel; a change meant for both has to be made in both.
  quant_rows<T, Code::kInt8, Spread::kRows>(x, ldx, nullptr, y, scale, m, n);
}
template <class T>
void infer_quant2d<T>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n, int64_t ldx) {
  quant_rows<T, Code::kInt8, Spread::kAuto>(x, ldx, nullptr, y, scale, m, n);
}
template <class T, bool A, bool B>
void infer_quant2d_qtu<T, A, B>::run(const T* x, int8_t* y, float* scale, int64_t m, int64_t n,
                                     int64_t ldx) {
  // `A` and `B` are not read either: the call equals that of `infer_quant2d`, and the kind given
  // at registration sets these kernels apart.
  quant_rows<T, Code::kInt8, Spread::kAuto>(x, ldx, nullptr, y, scale, m, n);
}

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_Q2D_STUB(NAME, KERNEL, ...)                                                    \
  template <__VA_ARGS__>                                                                     \
  int __device_stub__##NAME(const T* x, int8_t* y, float* scale, long m, long n, long ldx) { \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, m, n, ldx);                       \
  }                                                                                          \
  template <__VA_ARGS__>                                                                     \
  int __device_stub__##NAME(const T* x, int8_t* y, float* scale, long long m, long long n,   \
                            long long ldx) {                                                 \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, m, n, ldx);                       \
  }
// Angle brackets do not shield commas from the preprocessor: a plain `infer_quant2d_midm<T, H, K>`
// would leave KERNEL as `infer_quant2d_midm<T` and push the rest into the template parameters.
// This name expands only after the arguments are split.
#define INFER_Q2D_COMMA ,
INFER_Q2D_STUB(infer_quant2d_smallm, infer_quant2d_smallm<T>, class T)
INFER_Q2D_STUB(infer_quant2d_midm, infer_quant2d_midm<T INFER_Q2D_COMMA H INFER_Q2D_COMMA K>,
               class T, int H, int K)
INFER_Q2D_STUB(infer_quant2d_bigm, infer_quant2d_bigm<T INFER_Q2D_COMMA H INFER_Q2D_COMMA K>,
               class T, int H, int K)
INFER_Q2D_STUB(infer_quant2d, infer_quant2d<T>, class T)
INFER_Q2D_STUB(infer_quant2d_qtu, infer_quant2d_qtu<T INFER_Q2D_COMMA A INFER_Q2D_COMMA B>, class T,
               bool A, bool B)
#undef INFER_Q2D_STUB
#undef INFER_Q2D_COMMA

}  // namespace ryx3

// One descriptor and two exported stubs per kernel; the tensor-engine
// kernels are of kind 1.
#define INFER_Q2D_KERNEL(KIND, T, NAME, ...)                              \
  RYX_KERNEL(KIND, ryx3::NAME<__VA_ARGS__>)                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>( \
      const T*, int8_t*, float*, long, long, long);                       \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>( \
      const T*, int8_t*, float*, long long, long long, long long);

// Per element type: K1-K4 of the row-length buckets.
#define INFER_Q2D_FAMILY(T, K1, K2, K3, K4)                 \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_smallm, T)           \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_midm, T, 1536, K1)   \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_midm, T, 6144, K2)   \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_midm, T, 12288, K3)  \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_midm, T, 24576, K4)  \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_bigm, T, 1536, K1)   \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_bigm, T, 6144, K2)   \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_bigm, T, 12288, K3)  \
  INFER_Q2D_KERNEL(0, T, infer_quant2d_bigm, T, 24576, K4)  \
  INFER_Q2D_KERNEL(0, T, infer_quant2d, T)                  \
  INFER_Q2D_KERNEL(1, T, infer_quant2d_qtu, T, true, true)  \
  INFER_Q2D_KERNEL(1, T, infer_quant2d_qtu, T, true, false) \
  INFER_Q2D_KERNEL(1, T, infer_quant2d_qtu, T, false, true) \
  INFER_Q2D_KERNEL(1, T, infer_quant2d_qtu, T, false, false)

// Each line yields 14 kernels (1 + 4 + 4 + 1 + 4) and 28 stubs. The numbers become part of the
// exported symbols, e.g. float16 pairs 6144 with 4 and float with 8, so changing one breaks
// callers linked against the old name.
INFER_Q2D_FAMILY(float16, 1, 4, 8, 16)
INFER_Q2D_FAMILY(float, 4, 8, 16, 32)
INFER_Q2D_FAMILY(bfloat16, 1, 4, 8, 16)
