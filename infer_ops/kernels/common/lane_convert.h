// The element conversions of half.h on vectors of W lanes, bit for bit the
// same: rows go from memory straight into registers, with no staging in
// float. Written with the compiler's vector extensions, so the instruction
// set the including source is built for gives the code (these serve the
// *.isa.cpp sources, see isa.h); half-precision loads take the processor's
// conversion instruction where the build has it.
//
// Internal linkage on purpose, as in lane_transpose.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "framework/float16.h"
#include "kernels/common/lane_transpose.h"

namespace ryx3 {
namespace {

// The widest vector of the build, in floats.
#if defined(__AVX512F__)
inline constexpr int kLanes = 16;
#elif defined(__AVX2__)
inline constexpr int kLanes = 8;
#else
inline constexpr int kLanes = 4;
#endif

template <int W>
struct Lanes {
  using F = typename Vec<W>::f;
  typedef uint32_t U __attribute__((vector_size(4 * W)));
  typedef int32_t I __attribute__((vector_size(4 * W)));
  typedef uint16_t H __attribute__((vector_size(2 * W)));
};

template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U bits_of(typename Lanes<W>::F f) {
  typename Lanes<W>::U u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F float_of(typename Lanes<W>::U u) {
  typename Lanes<W>::F f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}
// a where the lane of c is set (all ones), else b.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U pick(typename Lanes<W>::I c,
                                                                typename Lanes<W>::U a,
                                                                typename Lanes<W>::U b) {
  const auto m = (typename Lanes<W>::U)c;
  return (a & m) | (b & ~m);
}

// Half-precision bits (in the low 16 bits of each lane) widened exactly, as
// kernel_detail::widen does.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F widen_half_lanes(
    typename Lanes<W>::U h) {
  using L = Lanes<W>;
  const typename L::U em = h & 0x7FFFu;
  const typename L::U normal =
      (em << 13) + 0x38000000u + ((typename L::U)(em >= 0x7C00u) & 0x38000000u);
  const typename L::F sub =
      __builtin_convertvector((typename L::I)em, typename L::F) * 0x1.0p-24f;
  const typename L::U magnitude = pick<W>(em < 0x0400u, bits_of<W>(sub), normal);
  return float_of<W>(((h & 0x8000u) << 16) | magnitude);
}

// W elements at p as floats.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F load_lanes(const float* p) {
  typename Lanes<W>::F f;
  std::memcpy(&f, p, sizeof f);
  return f;
}
// (The generic widening of 16 lanes compiles to two 8-lane widenings and an
// insertion; the instruction widens all 16 from memory at once.)
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F load_lanes(const bfloat16* p) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    __m256i v;
    std::memcpy(&v, p, sizeof v);
    return float_of<W>((typename Lanes<W>::U)_mm512_maskz_cvtepu16_epi32(__mmask16(0xFFFF), v)
                       << 16);
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    __m128i v;
    std::memcpy(&v, p, sizeof v);
    return float_of<W>((typename Lanes<W>::U)_mm256_cvtepu16_epi32(v) << 16);
  }
#endif
  typename Lanes<W>::H h;
  std::memcpy(&h, p, sizeof h);
  return float_of<W>(__builtin_convertvector(h, typename Lanes<W>::U) << 16);
}
// Half-precision bits widened, by the conversion instruction where the build
// has it for this width. The instruction quiets a signalling NaN, which the
// integer steps keep.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F widen_half_h(typename Lanes<W>::H h) {
#if defined(__AVX512F__)
  // (The AVX-512 conversions take their masked forms: the plain ones trip GCC
  // 12's uninitialised-value warning on their undefined pass-through operand.)
  if constexpr (W == 16) {
    __m256i v;
    std::memcpy(&v, &h, sizeof v);
    return (typename Lanes<W>::F)_mm512_maskz_cvtph_ps(__mmask16(0xFFFF), v);
  }
#endif
#if defined(__F16C__)
  if constexpr (W == 8) {
    __m128i v;
    std::memcpy(&v, &h, sizeof v);
    return (typename Lanes<W>::F)_mm256_cvtph_ps(v);
  }
#endif
  return widen_half_lanes<W>(__builtin_convertvector(h, typename Lanes<W>::U));
}

template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F load_lanes(const float16* p) {
  typename Lanes<W>::H h;
  std::memcpy(&h, p, sizeof h);
  return widen_half_h<W>(h);
}

// kernel_detail::narrow_half per lane, as 16-bit lanes, by the conversion
// instruction: it rounds the same way (nearest even, overflow to infinity,
// subnormals kept); NaN is then rewritten to 0x7E00 with its sign and, when
// asked, zero and subnormal results are flushed. Only for widths the build's
// instruction has.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::H fix_half_lanes(typename Lanes<W>::H h,
                                                                          bool flush) {
  using H = typename Lanes<W>::H;
  const H sign = h & 0x8000u;
  const H nan = (H)((h & 0x7FFFu) > 0x7C00u);
  h = (h & ~nan) | ((sign | 0x7E00u) & nan);
  if (flush) {
    const H tiny = (H)((h & 0x7C00u) == 0);
    h = (h & ~tiny) | (sign & tiny);
  }
  return h;
}
template <int W>
constexpr bool kHalfInstruction =
#if defined(__AVX512F__)
    W == 16 || W == 8;
#elif defined(__F16C__)
    W == 8;
#else
    false;
#endif

// The conversion instruction's halves of W floats, tiny results flushed to
// signed zero when `flush`; a NaN stays as the instruction makes it (callers
// that know there is none need no rewrite).
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::H half_instr_bits(
    [[maybe_unused]] typename Lanes<W>::F f, bool flush) {
  using H = typename Lanes<W>::H;
  H h;
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __m256i r = _mm512_maskz_cvtps_ph(__mmask16(0xFFFF), (__m512)f,
                                            _MM_FROUND_TO_NEAREST_INT);
    std::memcpy(&h, &r, sizeof h);
  }
#endif
#if defined(__F16C__)
  if constexpr (W == 8) {
    const __m128i r = _mm256_cvtps_ph((__m256)f, _MM_FROUND_TO_NEAREST_INT);
    std::memcpy(&h, &r, sizeof h);
  }
#endif
  if (flush) {
    const H tiny = (H)((h & 0x7C00u) == 0);
    h = (h & ~tiny) | (h & 0x8000u & tiny);
  }
  return h;
}

template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::H narrow_half_instr(
    typename Lanes<W>::F f, bool flush) {
  return fix_half_lanes<W>(half_instr_bits<W>(f, false), flush);
}

// kernel_detail::narrow_half per lane (the half's bits in the low 16 bits).
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U narrow_half_lanes(
    typename Lanes<W>::F f, bool flush) {
  using L = Lanes<W>;
  if constexpr (kHalfInstruction<W>)
    return __builtin_convertvector(narrow_half_instr<W>(f, flush), typename L::U);
  const typename L::U w = bits_of<W>(f);
  const typename L::U sign = (w >> 16) & 0x8000u;
  const typename L::U a = w & 0x7FFFFFFFu;
  const typename L::U normal = (a + 0x0FFFu + ((a >> 13) & 1u) - 0x38000000u) >> 13;
  const typename L::U sub = bits_of<W>(float_of<W>(a) + 0.5f) - 0x3F000000u;
  typename L::U h = pick<W>(a < 0x38800000u, sub, normal);
  h = pick<W>(a >= 0x47800000u, typename L::U{} + 0x7C00u, h);
  h = pick<W>(a > 0x7F800000u, typename L::U{} + 0x7E00u, h);
  if (flush) h = pick<W>(h < 0x0400u, typename L::U{}, h);
  return h | sign;
}

// The bfloat16 bits of the float bits w (not NaN), in 32-bit lanes: halves
// away from zero with `away`, else to even. (The mode picks two constants,
// which loops then keep in registers: a choice of expressions per vector
// compiled to a branch in every loop.)
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U bf16_rounded(typename Lanes<W>::U w,
                                                                       bool away) {
  using U = typename Lanes<W>::U;
  const U bias = U{} + (away ? 0x8000u : 0x7FFFu), odd = U{} + (away ? 0u : 1u);
  return (w + bias + ((w >> 16) & odd)) >> 16;
}

// kernel_detail::narrow_bf16 per lane.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U narrow_bf16_lanes(
    typename Lanes<W>::F f, bool away) {
  using L = Lanes<W>;
  const typename L::U w = bits_of<W>(f);
  const typename L::U r = bf16_rounded<W>(w, away);
  return pick<W>((w & 0x7FFFFFFFu) > 0x7F800000u, typename L::U{} + 0x7FC0u, r);
}

// f rounded to T and widened back (float: f itself).
template <class T, int W>
__attribute__((always_inline)) inline typename Lanes<W>::F round_lanes(typename Lanes<W>::F f,
                                                                      bool f16_flush,
                                                                      bool bf16_away) {
  if constexpr (std::is_same_v<T, float16> && kHalfInstruction<W>)
    return widen_half_h<W>(narrow_half_instr<W>(f, f16_flush));
  else if constexpr (std::is_same_v<T, float16>)
    return widen_half_lanes<W>(narrow_half_lanes<W>(f, f16_flush));
  else if constexpr (std::is_same_v<T, bfloat16>)
    return float_of<W>(narrow_bf16_lanes<W>(f, bf16_away) << 16);
  else
    return f;
}

// round_lanes for values whose NaNs need not keep the framework's own bits
// (a later store rewrites them, or only NaN-ness and the sign count): the
// conversion instruction's NaN may pass where round_lanes rewrites it.
template <class T, int W>
__attribute__((always_inline)) inline typename Lanes<W>::F round_free(typename Lanes<W>::F f,
                                                                     bool f16_flush,
                                                                     bool bf16_away) {
  if constexpr (std::is_same_v<T, float16> && kHalfInstruction<W>)
    return widen_half_h<W>(half_instr_bits<W>(f, f16_flush));
  else
    return round_lanes<T, W>(f, f16_flush, bf16_away);
}

// round_free for values known not to be NaN: bfloat16 by its rounding alone,
// with no test for a NaN (an infinity, or a value that rounds to one, comes
// out as round_free gives it).
template <class T, int W>
__attribute__((always_inline)) inline typename Lanes<W>::F round_tame(typename Lanes<W>::F f,
                                                                     bool flush, bool away) {
  if constexpr (std::is_same_v<T, bfloat16>) {
    using U = typename Lanes<W>::U;
    // (The mode picks two constants, which loops then keep in registers.)
    const U bias = U{} + (away ? 0x8000u : 0x7FFFu), odd = U{} + (away ? 0u : 1u);
    const U w = bits_of<W>(f);
    return float_of<W>((w + bias + ((w >> 16) & odd)) & 0xFFFF0000u);
  } else {
    return round_free<T, W>(f, flush, away);
  }
}

// W elements of T at p from floats: T(f) by the modes given, with a
// streaming store (which bypasses the caches) when `stream` and p is aligned
// to the store's width.
template <class T, int W>
__attribute__((always_inline)) inline void store_lanes(T* p, typename Lanes<W>::F f, bool f16_flush,
                                                      bool bf16_away, bool stream) {
  using L = Lanes<W>;
  if constexpr (std::is_same_v<T, float>) {
#if defined(__AVX512F__)
    if constexpr (W == 16) {
      if (stream && reinterpret_cast<uintptr_t>(p) % 64 == 0) {
        _mm512_stream_ps(reinterpret_cast<float*>(p), (__m512)f);
        return;
      }
    }
#endif
    std::memcpy(p, &f, sizeof f);
  } else {
    typename L::H h;
    if constexpr (std::is_same_v<T, float16>) {
      if constexpr (kHalfInstruction<W>) h = narrow_half_instr<W>(f, f16_flush);
      else h = __builtin_convertvector(narrow_half_lanes<W>(f, f16_flush), typename L::H);
    } else {
      h = __builtin_convertvector(narrow_bf16_lanes<W>(f, bf16_away), typename L::H);
    }
#if defined(__AVX__)
    if constexpr (W == 16) {
      if (stream && reinterpret_cast<uintptr_t>(p) % 32 == 0) {
        __m256i v;
        std::memcpy(&v, &h, sizeof v);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(p), v);
        return;
      }
    }
#endif
    if constexpr (W == 8) {
      if (stream && reinterpret_cast<uintptr_t>(p) % 16 == 0) {
        __m128i v;
        std::memcpy(&v, &h, sizeof v);
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
        return;
      }
    }
    std::memcpy(p, &h, sizeof h);
  }
}

}  // namespace
}  // namespace ryx3
