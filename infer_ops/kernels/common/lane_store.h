// Stores of rows that hold no NaN: the framework's conversions to the
// 2-byte types differ from the processor's own only in the NaN they give
// (lane_convert.h rewrites it), so a row known to be free of NaN takes the
// conversion instruction as it is. For the *.isa.cpp sources (see isa.h),
// after lane_convert.h.
//
// Internal linkage on purpose, as in lane_transpose.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "kernels/common/lane_convert.h"

namespace ryx3 {
namespace {

// W elements of T at p from floats none of which is NaN: T(f) by the modes
// given.
template <class T, int W>
__attribute__((always_inline)) inline void store_no_nan(T* p, typename Lanes<W>::F f,
                                                       bool f16_flush, bool bf16_away) {
  using L = Lanes<W>;
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(p, &f, sizeof f);
  } else if constexpr (std::is_same_v<T, float16> && kHalfInstruction<W>) {
    const typename L::H h = half_instr_bits<W>(f, f16_flush);
    std::memcpy(p, &h, sizeof h);
  } else if constexpr (std::is_same_v<T, bfloat16>) {
    const typename L::U w = bits_of<W>(f);
    const typename L::U r = bf16_rounded<W>(w, bf16_away);
    const typename L::H h = __builtin_convertvector(r, typename L::H);
    std::memcpy(p, &h, sizeof h);
  } else {
    store_lanes<T, W>(p, f, f16_flush, bf16_away, false);
  }
}

// stored_bits<bfloat16, W, true>(f, flush, false): the bfloat16 bits of W
// floats none of which is NaN, nearest even. With kInstr (only where
// machine_bf16_convert() says the processor has it) 16 lanes take the
// conversion instruction, which gives the integer rounding's bits for every
// other float (checked over all 2^32 patterns) but reads a subnormal as
// zero: a vector that holds one takes the integer rounding. (Written as
// assembly: the x86-64-v4 copies are built without the instruction in their
// target, and it must reach no other copy.)
template <int W, bool kInstr>
__attribute__((always_inline)) inline typename Lanes<W>::H bf16_even_bits(typename Lanes<W>::F f) {
  using L = Lanes<W>;
  const auto integer = [](typename L::F v) __attribute__((always_inline)) {
    const typename L::U w = bits_of<W>(v);
    return __builtin_convertvector((w + 0x7FFFu + ((w >> 16) & 1u)) >> 16, typename L::H);
  };
#if defined(__AVX512F__)
  if constexpr (kInstr && W == 16) {
    if (__builtin_expect(_mm512_fpclass_ps_mask((__m512)f, 0x20) != 0, 0)) return integer(f);
    __m256i r;
    asm("vcvtneps2bf16 %1, %0" : "=v"(r) : "v"((__m512)f));
    typename L::H h;
    std::memcpy(&h, &r, sizeof h);
    return h;
  }
#endif
  return integer(f);
}

// The bits store_no_nan (kNoNan) or store_lanes writes for W floats as T,
// in a vector of T's width: floats as they are, 2-byte types as halves.
template <class T, int W>
using Stored = std::conditional_t<std::is_same_v<T, float>, typename Lanes<W>::F,
                                  typename Lanes<W>::H>;
template <class T, int W, bool kNoNan>
__attribute__((always_inline)) inline Stored<T, W> stored_bits(typename Lanes<W>::F f,
                                                               bool f16_flush, bool bf16_away) {
  using L = Lanes<W>;
  if constexpr (std::is_same_v<T, float>) {
    return f;
  } else if constexpr (std::is_same_v<T, float16>) {
    if constexpr (kHalfInstruction<W>)
      return kNoNan ? half_instr_bits<W>(f, f16_flush) : narrow_half_instr<W>(f, f16_flush);
    else
      return __builtin_convertvector(narrow_half_lanes<W>(f, f16_flush), typename L::H);
  } else if constexpr (kNoNan) {
    const typename L::U w = bits_of<W>(f);
    const typename L::U r = bf16_rounded<W>(w, bf16_away);
    return __builtin_convertvector(r, typename L::H);
  } else {
    return __builtin_convertvector(narrow_bf16_lanes<W>(f, bf16_away), typename L::H);
  }
}

// Elements of T in one cache line, and the vectors of W floats that fill it.
template <class T>
inline constexpr int kLineElems = 64 / int(sizeof(T));
template <class T, int W>
inline constexpr int kLineVecs = kLineElems<T> / W;

// The line at p (64-byte aligned) from kLineVecs<T, W> vectors of stored
// bits, past the caches: a streaming store does not first read the line it
// replaces, which an ordinary store does. Whole lines in one or two stores,
// back to back, leave the write-combining buffer at once; builds without
// 32-byte vectors store them plainly.
template <class T, int W>
__attribute__((always_inline)) inline void stream_line(T* p, const Stored<T, W>* v) {
  [[maybe_unused]] constexpr int kBytes = int(sizeof(Stored<T, W>));
  // (Vector casts keep the halves in registers: a line put together in
  // memory from two stores would be read back before they reach the cache.)
#if defined(__AVX512F__)
  if constexpr (kBytes == 64) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p), (__m512i)v[0]);
    return;
  } else if constexpr (kBytes == 32) {
    // (The masked insertion: the plain one trips GCC 12's uninitialised-value
    // warning on its undefined pass-through operand.)
    const __m512i lo = _mm512_castsi256_si512((__m256i)v[0]);
    _mm512_stream_si512(reinterpret_cast<__m512i*>(p),
                        _mm512_mask_inserti64x4(lo, __mmask8(0xFF), lo, (__m256i)v[1], 1));
    return;
  }
#endif
#if defined(__AVX__)
  if constexpr (kBytes == 32) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p), (__m256i)v[0]);
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p) + 1, (__m256i)v[1]);
    return;
  } else if constexpr (kBytes == 16) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_set_m128i((__m128i)v[1], (__m128i)v[0]));
    _mm256_stream_si256(reinterpret_cast<__m256i*>(p) + 1,
                        _mm256_set_m128i((__m128i)v[3], (__m128i)v[2]));
    return;
  }
#endif
  std::memcpy(p, v, 64);
}

// The line's vectors at p: streamed when `stream`, else by ordinary stores,
// one per vector.
template <class T, int W>
__attribute__((always_inline)) inline void put_line(T* p, const Stored<T, W>* v, bool stream) {
  if (stream) return stream_line<T, W>(p, v);
  for (int k = 0; k < kLineVecs<T, W>; ++k) std::memcpy(p + k * W, v + k, sizeof *v);
}

// Whether outputs at p can take streamed lines: the build has the vectors
// for them and p is line-aligned.
template <int W>
__attribute__((always_inline)) inline bool line_aligned(const void* p) {
  return W >= 8 && reinterpret_cast<uintptr_t>(p) % 64 == 0;
}

// Elements of T before the first line boundary at or after p (p aligned to
// T), at most `len`.
template <class T>
__attribute__((always_inline)) inline int64_t to_line(const T* p, int64_t len) {
  const int64_t bytes = int64_t((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64);
  return std::min<int64_t>(len, bytes / int64_t(sizeof(T)));
}

// The walk of the row loops over columns [0, len) that store W-lane results
// into out and z (either may be null): lanes(at, ov, zv) makes the stored
// bits of columns [at, at + W) (and whatever else the loop keeps), scalar(k)
// does column k alone. Results go out a line at a time; with `stream` the
// lines go past the caches, from the first line boundary of out (or of z
// without out) on, the columns before it by scalar; z streams too where its
// lines then begin at the same columns, else it takes ordinary stores. The
// last columns short of a line go by vectors, then by scalar. Each line's
// columns are all made before any of them is stored, so out and z may be
// the row's inputs.
template <class T, int W, class Scalar, class Vector>
__attribute__((always_inline)) inline void line_walk(T* out, T* z, int64_t len, bool stream,
                                                     Scalar&& scalar, Vector&& lanes) {
  constexpr int kVecs = kLineVecs<T, W>;
  T* first = out != nullptr ? out : z;
  int64_t j = 0;
  bool stream_out = false, stream_z = false;
  if (stream && first != nullptr && line_aligned<W>(first + to_line(first, len))) {
    for (const int64_t head = to_line(first, len); j < head; ++j) scalar(j);
    stream_out = out != nullptr;
    stream_z = z != nullptr && line_aligned<W>(z + j);
  }
  for (; j + kLineElems<T> <= len; j += kLineElems<T>) {
    Stored<T, W> ov[kVecs] = {}, zv[kVecs] = {};
    for (int k = 0; k < kVecs; ++k) lanes(j + k * W, ov[k], zv[k]);
    if (z != nullptr) put_line<T, W>(z + j, zv, stream_z);
    if (out != nullptr) put_line<T, W>(out + j, ov, stream_out);
  }
  for (; j + W <= len; j += W) {
    Stored<T, W> ov{}, zv{};
    lanes(j, ov, zv);
    if (z != nullptr) std::memcpy(z + j, &zv, sizeof zv);
    if (out != nullptr) std::memcpy(out + j, &ov, sizeof ov);
  }
  for (; j < len; ++j) scalar(j);
}

}  // namespace
}  // namespace ryx3
