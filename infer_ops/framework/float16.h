// The two 2-byte floating-point element types, their conversions to and from
// float, the process-wide conversion modes and the element-type name table.
// Device kernels move these types as plain 16-bit patterns; host code computes
// in float and converts on the way in and out.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "ryxapi/types.h"

namespace infer_ops::fp {

inline uint32_t bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}
inline float from_bits(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// IEEE float to half, round to nearest even, in single-precision arithmetic
// without branches: the addition in the middle does the rounding. NaN becomes
// 0x7E00 with the sign kept. With keep_subnormal false a zero or subnormal
// result is stored as the zero of its sign.
inline uint16_t f32_to_f16(float f, bool keep_subnormal) {
  const float scale_to_inf = 0x1.0p+112f;
  const float scale_to_zero = 0x1.0p-110f;
  const uint32_t w = bits(f);
  float base = (from_bits(w & 0x7FFFFFFFu) * scale_to_inf) * scale_to_zero;
  const uint32_t shl1_w = w + w;
  const uint32_t sign = w & 0x80000000u;
  uint32_t bias = shl1_w & 0xFF000000u;
  if (bias < 0x71000000u) bias = 0x71000000u;
  base = from_bits((bias >> 1) + 0x07800000u) + base;
  const uint32_t p = bits(base);
  const uint32_t magnitude = ((p >> 13) & 0x00007C00u) + (p & 0x00000FFFu);
  uint16_t h = uint16_t((sign >> 16) | (shl1_w > 0xFF000000u ? 0x7E00u : magnitude));
  if (!keep_subnormal && (h & 0x7C00u) == 0) h &= 0x8000u;
  return h;
}

// Half to float, exact (subnormals, infinities and NaN payloads kept).
inline float f16_to_f32(uint16_t h) {
  const uint32_t w = uint32_t(h) << 16;
  const uint32_t sign = w & 0x80000000u;
  const uint32_t two_w = w + w;
  const float normal = from_bits((two_w >> 4) + 0x70000000u) * 0x1.0p-112f;
  const float denormal = from_bits((two_w >> 17) | 0x3F000000u) - 0.5f;
  const uint32_t r = sign | (two_w < 0x08000000u ? bits(denormal) : bits(normal));
  return from_bits(r);
}

// Float to bfloat16: NaN gives 0x7FC0; ties away from zero when asked, else
// ties to even. Subnormal floats are rounded like any other value.
inline uint16_t f32_to_bf16(float f, bool ties_away) {
  const uint32_t w = bits(f);
  if ((w & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FC0;
  const uint32_t round = ties_away ? 0x8000u : 0x7FFFu + ((w >> 16) & 1u);
  return uint16_t((w + round) >> 16);
}

inline float bf16_to_f32(uint16_t b) { return from_bits(uint32_t(b) << 16); }

}  // namespace infer_ops::fp

namespace infer_ops::fp {

// A set variable wins even when empty; its value is stored lower-cased.
inline std::string read_mode(const char* first, const char* second, const char* fallback) {
  const char* v = std::getenv(first);
  if (v == nullptr && second != nullptr) v = std::getenv(second);
  if (v == nullptr) return fallback;
  std::string s(v);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace infer_ops::fp

// The process-wide conversion modes, read once from the environment on first
// use and never changed afterwards. Default visibility makes the dynamic
// linker merge the copies of every library into one per process.
__attribute__((visibility("default"))) inline std::string get_env_fp16_round_mode() {
  static const std::string mode =
      infer_ops::fp::read_mode("RYXAPI_BF16_FP16_MODE", "RYXAPI_FP16_MODE", "ryx2");
  return mode;
}
__attribute__((visibility("default"))) inline std::string get_env_bf16_round_mode() {
  static const std::string mode = infer_ops::fp::read_mode("RYXAPI_BF16_ROUND_MODE", nullptr, "rne");
  return mode;
}

namespace infer_ops::fp {

// The outcome of each mode, fixed at first use.
inline bool fp16_keeps_subnormals() {
  static const bool keep = get_env_fp16_round_mode() == "ryx3";
  return keep;
}
inline bool bf16_ties_away() {
  static const bool away = get_env_bf16_round_mode() == "rn";
  return away;
}

}  // namespace infer_ops::fp

// Both types are seen from every library and from callers, and the libraries
// hide what they do not export: the types say they are shared, or a compiler
// that gives a template instance the visibility of its arguments hides the
// libraries' instances over them (the block library's lazy tensors) from
// callers.
struct RYXAPI_EXPORT float16 {
  struct from_bits_t {};
  static constexpr from_bits_t from_bits() { return {}; }

  uint16_t x;

  float16() = default;
  constexpr float16(uint16_t bits, from_bits_t) : x(bits) {}
  float16(float f) : x(infer_ops::fp::f32_to_f16(f, infer_ops::fp::fp16_keeps_subnormals())) {}
  operator float() const { return infer_ops::fp::f16_to_f32(x); }
};

struct RYXAPI_EXPORT bfloat16 {
  struct from_bits_t {};
  static constexpr from_bits_t from_bits() { return {}; }

  uint16_t x;

  bfloat16() = default;
  constexpr bfloat16(uint16_t bits, from_bits_t) : x(bits) {}
  // round_half_up forces ties away from zero whatever the process-wide mode.
  bfloat16(float f, bool round_half_up = false) {
    const bool away = infer_ops::fp::bf16_ties_away();
    x = infer_ops::fp::f32_to_bf16(f, round_half_up || away);
  }
  operator float() const { return infer_ops::fp::bf16_to_f32(x); }
};

static_assert(sizeof(float16) == 2 && sizeof(bfloat16) == 2);

namespace quarn::ryx::api {

// Names of the element-type enumeration. Every source file that includes this
// header has its own copy, built at load time.
static const std::map<std::string, Dtype> data_type_map = {
    {"FLOAT32", FLOAT32},     {"FLOAT16", FLOAT16},   {"INT32", INT32},
    {"INT16", INT16},         {"INT8", INT8},         {"INT64", INT64},
    {"BOOL", BOOL},           {"UINT8", UINT8},       {"BFLOAT16", BFLOAT16},
    {"UINT32", UINT32},       {"DOUBLE", DOUBLE},     {"INT_WITH_LL", INT_WITH_LL},
    {"INT4", INT4},           {"INT4_WO_INT8", INT4_WO_INT8},
    {"INT4_WO_INT15", INT4_WO_INT15},                 {"UINT4", UINT4},
    {"RYBFLOAT16", RYBFLOAT16}};

}  // namespace quarn::ryx::api
