// The host's element conversions: the library's reference numerics. With
// `ryx3` set a rule reproduces the RYX3 device (saturating int8 and uint8
// targets, bfloat16 rounded half away from zero); every other pair ignores it.
// Written element by element and with explicit range tests, apart from the
// device kernels on purpose: the two are compared with each other.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "framework/float16.h"

namespace infer_ops::cast_rules {

// A bool source is read as its byte, so any stored byte has a defined result.
template <class T>
using source_t = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;

template <class T>
inline constexpr bool floating_v = std::is_same_v<T, float> || std::is_same_v<T, float16> ||
                                   std::is_same_v<T, bfloat16> || std::is_same_v<T, double>;

// The low 32 bits of an int64, as a signed 32-bit integer.
inline int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Double to float, nearest, ties to even; magnitudes that round past the
// largest float become the infinity of their sign, a NaN stays a NaN of its
// sign (quieted, the high bits of its payload kept).
inline float narrow(double d) {
  if (std::fabs(d) >= 0x1.ffffffp+127) return std::signbit(d) ? -INFINITY : INFINITY;
  return static_cast<float>(d);
}

// The source element as a float.
template <class T>
float to_float(source_t<T> x) {
  if constexpr (std::is_same_v<T, float>) return x;
  else if constexpr (std::is_same_v<T, float16> || std::is_same_v<T, bfloat16>) return float(x);
  else if constexpr (std::is_same_v<T, double>) return narrow(x);
  else if constexpr (std::is_same_v<T, long>) return static_cast<float>(low32(x));
  else return static_cast<float>(x);  // bool byte, int8, uint8, int16 exact; int32 nearest
}

// Toward zero to int32; NaN, infinities and values outside [-2^31, 2^31) give
// -2^31.
inline int32_t trunc32(float v) {
  if (std::isnan(v) || v < -2147483648.0f || v >= 2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Toward zero to int64; NaN, infinities and values outside [-2^63, 2^63) give
// -2^63.
inline int64_t trunc64(double v) {
  if (std::isnan(v) || v < -9223372036854775808.0 || v >= 9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

inline int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The value stored into y for the source element x.
template <class Tin, class Tout>
Tout convert(source_t<Tin> x, bool ryx3) {
  if constexpr (std::is_same_v<Tout, float>) {
    return to_float<Tin>(x);
  } else if constexpr (std::is_same_v<Tout, double>) {
    if constexpr (std::is_same_v<Tin, double>) return x;
    else if constexpr (std::is_same_v<Tin, long>) return static_cast<double>(x);
    else return static_cast<double>(to_float<Tin>(x));
  } else if constexpr (std::is_same_v<Tout, float16>) {
    return float16(to_float<Tin>(x));
  } else if constexpr (std::is_same_v<Tout, bfloat16>) {
    return bfloat16(to_float<Tin>(x), ryx3);
  } else if constexpr (std::is_same_v<Tout, bool>) {
    if constexpr (std::is_same_v<Tin, bfloat16>) return std::fabs(to_float<Tin>(x)) > 1e-6f;
    else if constexpr (floating_v<Tin>) return to_float<Tin>(x) != 0.0f;
    else if constexpr (std::is_same_v<Tin, long>) return low32(x) != 0;
    else return x != 0;
  } else if constexpr (std::is_same_v<Tout, signed char>) {
    if constexpr (floating_v<Tin>) {
      const float f = to_float<Tin>(x);
      if (!ryx3) return static_cast<signed char>(trunc32(f));
      if (std::isnan(f)) return 0;  // the device leaves NaN open; 0 is ours
      if (f <= -128.0f) return -128;
      if (f >= 127.0f) return 127;
      return static_cast<signed char>(static_cast<int32_t>(f));
    } else if constexpr (std::is_same_v<Tin, bool>) {
      return static_cast<signed char>(x);
    } else if constexpr (std::is_same_v<Tin, long>) {
      return static_cast<signed char>(ryx3 ? clamp(low32(x), -128, 127) : x);
    } else if constexpr (std::is_same_v<Tin, signed char>) {
      return x;
    } else {
      return static_cast<signed char>(ryx3 ? clamp(x, -128, 127) : x);
    }
  } else if constexpr (std::is_same_v<Tout, unsigned char>) {
    if constexpr (floating_v<Tin>) {
      const int32_t t = trunc32(to_float<Tin>(x));
      return static_cast<unsigned char>(ryx3 ? clamp(t, 0, 255) : t);
    } else if constexpr (std::is_same_v<Tin, bool>) {
      return x;
    } else if constexpr (std::is_same_v<Tin, long>) {
      return static_cast<unsigned char>(ryx3 ? clamp(low32(x), 0, 255) : x);
    } else if constexpr (std::is_same_v<Tin, unsigned char>) {
      return x;
    } else {
      return static_cast<unsigned char>(ryx3 ? clamp(x, 0, 255) : x);
    }
  } else if constexpr (std::is_same_v<Tout, short>) {
    if constexpr (floating_v<Tin>) return static_cast<short>(trunc32(to_float<Tin>(x)));
    else return static_cast<short>(x);  // wrap-around, or sign or zero extension
  } else if constexpr (std::is_same_v<Tout, int>) {
    if constexpr (floating_v<Tin>) return trunc32(to_float<Tin>(x));
    else return static_cast<int>(x);
  } else {
    static_assert(std::is_same_v<Tout, long>, "cast targets are the ten element types");
    if constexpr (std::is_same_v<Tin, double>) return trunc64(x);
    else if constexpr (floating_v<Tin>) return trunc32(to_float<Tin>(x));
    else return static_cast<long>(x);
  }
}

}  // namespace infer_ops::cast_rules
