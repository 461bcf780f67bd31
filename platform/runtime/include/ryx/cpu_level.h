// What this processor runs, for the kernels compiled once per instruction
// set: the x86-64 levels v3 (AVX2, FMA, F16C, BMI1/2, LZCNT, MOVBE) and v4
// (v3 plus AVX-512 F, BW, CD, DQ, VL), F16C on its own, and on a v4 processor
// the AVX-512 instructions that narrow floats to bfloat16. Read from CPUID
// and the register state the operating system saves, so that every compiler
// answers alike (not all of them know these names in __builtin_cpu_supports).
//
// RYX_TARGET_BEGIN("arch=x86-64-v4") ... RYX_TARGET_END compiles the functions
// between them for that target, with GCC's or clang's own pragma.
#pragma once

#include <cpuid.h>

#include <cstdint>

#define RYX_TARGET_PRAGMA_(x) _Pragma(#x)
#if defined(__clang__)
#define RYX_TARGET_BEGIN(t) \
  RYX_TARGET_PRAGMA_(clang attribute push(__attribute__((target(t))), apply_to = function))
#define RYX_TARGET_END _Pragma("clang attribute pop")
#else
#define RYX_TARGET_BEGIN(t) _Pragma("GCC push_options") RYX_TARGET_PRAGMA_(GCC target(t))
#define RYX_TARGET_END _Pragma("GCC pop_options")
#endif

namespace ryx::cpu {

struct Levels {
  bool v3 = false;
  bool v4 = false;
  bool f16c = false;
  bool bf16 = false;  // v4 and AVX512_BF16
  bool vnni = false;  // v4 and AVX512_VNNI, or v3 and AVX_VNNI
};

inline Levels read_levels() {
  Levels l;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return l;
  const unsigned c1 = c;
  auto bit = [](unsigned word, int n) { return ((word >> n) & 1u) != 0; };
  // The vector registers count only when the operating system saves them.
  uint64_t xcr0 = 0;
  if (bit(c1, 27)) {
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (uint64_t(hi) << 32) | lo;
  }
  const bool ymm = (xcr0 & 0x6) == 0x6;
  const bool zmm = (xcr0 & 0xE6) == 0xE6;
  const bool v2 = bit(c1, 0) && bit(c1, 9) && bit(c1, 13) && bit(c1, 19) && bit(c1, 20) &&
                  bit(c1, 23);
  unsigned b7 = 0, c7 = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) b7 = b, c7 = c;
  unsigned cx = 0;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) cx = c;
  l.f16c = ymm && bit(c1, 28) && bit(c1, 29);
  l.v3 = v2 && bit(cx, 0) && l.f16c && bit(c1, 12) && bit(c1, 22) && bit(c1, 26) &&
         bit(b7, 3) && bit(b7, 5) && bit(b7, 8) && bit(cx, 5);
  l.v4 = l.v3 && zmm && bit(b7, 16) && bit(b7, 17) && bit(b7, 28) && bit(b7, 30) && bit(b7, 31);
  unsigned a71 = 0;
  if (__get_cpuid_count(7, 1, &a, &b, &c, &d)) a71 = a;
  l.bf16 = l.v4 && bit(a71, 5);
  l.vnni = (l.v4 && bit(c7, 11)) || (l.v3 && bit(a71, 4));
  return l;
}

inline const Levels& levels() {
  static const Levels l = read_levels();
  return l;
}

inline bool runs_v3() { return levels().v3; }
inline bool runs_v4() { return levels().v4; }
inline bool has_f16c() { return levels().f16c; }
inline bool has_bf16_convert() { return levels().bf16; }

}  // namespace ryx::cpu
