// The reduction kernels, compiled once per instruction set (RYXCL_ISA names
// the namespace). Everything but reduce_table() has internal linkage, so the
// copies built for wider instruction sets never stand in for the baseline.
#include <stdint.h>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "half.h"
#include "reduce.h"

#ifndef RYXCL_ISA
#error "RYXCL_ISA must name the instruction set of this copy"
#endif

namespace ryxcl {
namespace RYXCL_ISA {
namespace {

// Storage conversions: S is the element as stored, A the type the reduction
// runs in.
template <class S, class A>
struct Plain {
  using Stored = S;
  using Acc = A;
  static constexpr bool kConverts = false;
  static A load(S v) { return A(v); }
  static S store(A v) { return S(v); }
};
struct Half {
  using Stored = uint16_t;
  using Acc = float;
  static constexpr bool kConverts = true;
  static float load(uint16_t v) { return f16_to_f32(v); }
  static uint16_t store(float v) { return f32_to_f16(v); }
};

// Block conversions: plain loops, which the compiler vectorises, except for
// float16 where the processor has conversion instructions. Those round to
// nearest even and keep subnormals exactly as f32_to_f16 does; only a NaN's
// payload would differ, so NaN lanes are rewritten to the same bits.
template <class Cv>
void load_block(const typename Cv::Stored* src, typename Cv::Acc* dst, size_t m) {
  for (size_t i = 0; i < m; ++i) dst[i] = Cv::load(src[i]);
}
template <class Cv>
void store_block(const typename Cv::Acc* src, typename Cv::Stored* dst, size_t m) {
  for (size_t i = 0; i < m; ++i) dst[i] = Cv::store(src[i]);
}
#if defined(__F16C__)
template <>
void load_block<Half>(const uint16_t* src, float* dst, size_t m) {
  size_t i = 0;
  for (; i + 8 <= m; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
  for (; i < m; ++i) dst[i] = f16_to_f32(src[i]);
}
template <>
void store_block<Half>(const float* src, uint16_t* dst, size_t m) {
  size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    if (!_mm256_testz_ps(nan, nan)) {
      for (size_t k = i; k < i + 8; ++k) dst[k] = f32_to_f16(src[k]);
    }
  }
  for (; i < m; ++i) dst[i] = f32_to_f16(src[i]);
}
#endif
struct BHalf {
  using Stored = uint16_t;
  using Acc = float;
  static constexpr bool kConverts = true;
  static float load(uint16_t v) { return bf16_to_f32(v); }
  static uint16_t store(float v) { return f32_to_bf16(v); }
};

struct Add {
  template <class A> static A apply(A a, A b) { return a + b; }
};
struct Prod {
  template <class A> static A apply(A a, A b) { return a * b; }
};
struct Min {
  template <class A> static A apply(A a, A b) { return b < a ? b : a; }
};
struct Max {
  template <class A> static A apply(A a, A b) { return b > a ? b : a; }
};

// Blocks of B elements keep the running values in a local array, so every
// loop below is a plain streaming loop the compiler vectorises, and out may
// alias a piece: a block is written only after all pieces of it were read.
constexpr size_t B = 512;

template <class Cv, class Op, bool kAverage>
void reduce_loop(const void* const* pieces, int n, void* out_v, size_t len) {
  using S = typename Cv::Stored;
  using A = typename Cv::Acc;
  S* out = static_cast<S*>(out_v);
  A acc[B], next[B];
  const A divisor = A(n);
  for (size_t i0 = 0; i0 < len; i0 += B) {
    const size_t m = len - i0 < B ? len - i0 : B;
    load_block<Cv>(static_cast<const S*>(pieces[0]) + i0, acc, m);
    for (int k = 1; k < n; ++k) {
      const S* q = static_cast<const S*>(pieces[k]) + i0;
      if constexpr (Cv::kConverts) {
        load_block<Cv>(q, next, m);
        for (size_t i = 0; i < m; ++i) acc[i] = Op::apply(acc[i], next[i]);
      } else {
        for (size_t i = 0; i < m; ++i) acc[i] = Op::apply(acc[i], Cv::load(q[i]));
      }
    }
    if constexpr (kAverage) {
      for (size_t i = 0; i < m; ++i) acc[i] = acc[i] / divisor;
    }
    store_block<Cv>(acc, out + i0, m);
  }
}

// Integer averages sum in a wider (or, for 64 bits, wrapping unsigned) type
// and divide the signed sum, truncating toward zero.
template <class S, class Sum>
void average_int(const void* const* pieces, int n, void* out_v, size_t len) {
  S* out = static_cast<S*>(out_v);
  Sum acc[B];
  for (size_t i0 = 0; i0 < len; i0 += B) {
    const size_t m = len - i0 < B ? len - i0 : B;
    for (size_t i = 0; i < m; ++i) acc[i] = Sum(static_cast<const S*>(pieces[0])[i0 + i]);
    for (int k = 1; k < n; ++k) {
      const S* q = static_cast<const S*>(pieces[k]) + i0;
      for (size_t i = 0; i < m; ++i) acc[i] = Sum(acc[i] + Sum(q[i]));
    }
    for (size_t i = 0; i < m; ++i) {
      if constexpr (sizeof(Sum) == 8 && sizeof(S) == 8) {
        out[i0 + i] = S(int64_t(acc[i]) / int64_t(n));
      } else {
        out[i0 + i] = S(acc[i] / Sum(n));
      }
    }
  }
}

// Floats: every operation in the accumulation type.
template <class Cv>
void reduce_float(const void* const* p, int n, void* out, size_t len, RYXCLOp op) {
  switch (op) {
    case RYXCL_ADD: return reduce_loop<Cv, Add, false>(p, n, out, len);
    case RYXCL_PRODUCT: return reduce_loop<Cv, Prod, false>(p, n, out, len);
    case RYXCL_MIN: return reduce_loop<Cv, Min, false>(p, n, out, len);
    case RYXCL_MAX: return reduce_loop<Cv, Max, false>(p, n, out, len);
    case RYXCL_AVG: return reduce_loop<Cv, Add, true>(p, n, out, len);
    default: return;
  }
}

// Integers: sums and products wrap (unsigned arithmetic of the same width),
// minima and maxima compare in the element's own type.
template <class S, class U, class AvgSum>
void reduce_int(const void* const* p, int n, void* out, size_t len, RYXCLOp op) {
  switch (op) {
    case RYXCL_ADD: return reduce_loop<Plain<S, U>, Add, false>(p, n, out, len);
    case RYXCL_PRODUCT: return reduce_loop<Plain<S, U>, Prod, false>(p, n, out, len);
    case RYXCL_MIN: return reduce_loop<Plain<S, S>, Min, false>(p, n, out, len);
    case RYXCL_MAX: return reduce_loop<Plain<S, S>, Max, false>(p, n, out, len);
    case RYXCL_AVG: return average_int<S, AvgSum>(p, n, out, len);
    default: return;
  }
}

}  // namespace

const ReduceTable& reduce_table() {
  static const ReduceTable table = {{
      &reduce_float<Plain<float, float>>,              // RYXCL_FLOAT
      &reduce_float<Half>,                             // RYXCL_FLOAT16
      &reduce_float<BHalf>,                            // RYXCL_BFLOAT16
      &reduce_float<Plain<double, double>>,            // RYXCL_FLOAT64
      &reduce_int<int32_t, uint32_t, int64_t>,         // RYXCL_INT32
      &reduce_int<int64_t, uint64_t, uint64_t>,        // RYXCL_INT64
      &reduce_int<uint8_t, uint32_t, uint32_t>,        // RYXCL_UINT8
  }};
  return table;
}

}  // namespace RYXCL_ISA
}  // namespace ryxcl
