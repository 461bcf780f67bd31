#include "kernels/basic/cast.h"

#include <bit>
#include <climits>
#include <cstring>

#include "kernels/common/half.h"
#include "kernels/common/stream_out.h"

namespace ryx3 {
namespace {

// The element rules of the device. Every rule is written without branches
// (selects, min and max) so that the block loops below vectorise; a float
// reaches an integer conversion only after its range has been tested.

// bool elements are read as their byte.
template <class T>
using load_t = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;
template <class T>
using store_t = std::conditional_t<std::is_same_v<T, bool>, unsigned char, T>;

template <class T>
constexpr bool is_floating =
    std::is_same_v<T, float> || std::is_same_v<T, float16> || std::is_same_v<T, bfloat16> ||
    std::is_same_v<T, double>;

// a where c holds, else b, by masks: a select the vectoriser keeps, also
// where one side was computed in floating point.
inline uint32_t pick(bool c, uint32_t a, uint32_t b) {
  const uint32_t m = 0u - uint32_t(c);
  return (a & m) | (b & ~m);
}

// Half to float, exact: subnormals become normal floats, a NaN keeps its
// payload (shifted into place) and is quieted.
inline float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t mag = h & 0x7FFFu;
  uint32_t r = (mag << 13) + 0x38000000u;      // exponent rebiased by 112
  r += pick(mag >= 0x7C00u, 0x38000000u, 0u);  // infinities and NaN: all ones
  r |= pick(mag > 0x7C00u, 0x00400000u, 0u);   // quiet bit
  // mag * 2^-24, exact: 0.5 + mag * 2^-24 is exact, so is the difference.
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(0x3F000000u | mag) - 0.5f);
  return std::bit_cast<float>(sign | pick(mag < 0x0400u, sub, r));
}

// The source as a float: exact for the 2-byte floats and the small integers,
// nearest for int32 and double, the low 32 bits for int64.
template <class T>
inline float as_float(load_t<T> v) {
  if constexpr (std::is_same_v<T, float16>) return half_to_float(v.x);
  else if constexpr (std::is_same_v<T, bfloat16>) return std::bit_cast<float>(uint32_t(v.x) << 16);
  else if constexpr (std::is_same_v<T, long>) return float(int32_t(v));
  else return float(v);
}

// Truncation toward zero to int32; NaN and everything outside [-2^31, 2^31)
// give INT32_MIN.
inline int32_t trunc32(float v) {
  const bool in = (v >= -0x1p31f) & (v < 0x1p31f);
  const int32_t t = int32_t(in ? v : 0.0f);
  return in ? t : INT32_MIN;
}
inline int64_t trunc64(double v) {
  const bool in = (v >= -0x1p63) & (v < 0x1p63);
  const int64_t t = int64_t(in ? v : 0.0);
  return in ? t : INT64_MIN;
}

inline int32_t clamp32(int32_t v, int32_t lo, int32_t hi) {
  v = v < lo ? lo : v;
  return v > hi ? hi : v;
}

// Float to bfloat16, ties away from zero; a NaN gives 0x7FC0.
inline uint16_t bf16_away(float f) {
  const uint32_t w = std::bit_cast<uint32_t>(f);
  return uint16_t(pick((w & 0x7FFFFFFFu) > 0x7F800000u, 0x7FC0u, (w + 0x8000u) >> 16));
}

template <class Tin, class Tout>
inline store_t<Tout> convert(load_t<Tin> v, bool keep_subnormal) {
  if constexpr (std::is_same_v<Tout, float>) {
    return as_float<Tin>(v);
  } else if constexpr (std::is_same_v<Tout, double>) {
    if constexpr (std::is_same_v<Tin, long>) return double(v);
    else return double(as_float<Tin>(v));  // int32 too: through float
  } else if constexpr (std::is_same_v<Tout, float16>) {
    return float16(kernel_detail::narrow_half(as_float<Tin>(v), !keep_subnormal),
                   float16::from_bits());
  } else if constexpr (std::is_same_v<Tout, bfloat16>) {
    return bfloat16(bf16_away(as_float<Tin>(v)), bfloat16::from_bits());
  } else if constexpr (std::is_same_v<Tout, bool>) {
    if constexpr (std::is_same_v<Tin, bfloat16>) {
      const float f = as_float<Tin>(v);
      return (f > 1e-6f) | (f < -1e-6f);
    } else if constexpr (is_floating<Tin>) {
      return as_float<Tin>(v) != 0.0f;
    } else if constexpr (std::is_same_v<Tin, long>) {
      return uint32_t(v) != 0;
    } else {
      return v != 0;
    }
  } else if constexpr (std::is_same_v<Tout, signed char>) {
    if constexpr (is_floating<Tin>) {
      float f = as_float<Tin>(v);
      f = f == f ? f : 0.0f;
      f = f < -128.0f ? -128.0f : f;
      f = f > 127.0f ? 127.0f : f;
      return static_cast<signed char>(int32_t(f));
    } else if constexpr (std::is_same_v<Tin, bool>) {
      return static_cast<signed char>(v);
    } else if constexpr (std::is_same_v<Tin, unsigned char>) {
      return static_cast<signed char>(v > 127 ? 127 : v);
    } else {
      return static_cast<signed char>(clamp32(int32_t(v), -128, 127));
    }
  } else if constexpr (std::is_same_v<Tout, unsigned char>) {
    if constexpr (is_floating<Tin>) {
      return static_cast<unsigned char>(clamp32(trunc32(as_float<Tin>(v)), 0, 255));
    } else if constexpr (std::is_same_v<Tin, bool>) {
      return v;
    } else if constexpr (std::is_same_v<Tin, signed char>) {
      return static_cast<unsigned char>(v < 0 ? 0 : v);
    } else {
      return static_cast<unsigned char>(clamp32(int32_t(v), 0, 255));
    }
  } else if constexpr (std::is_same_v<Tout, short>) {
    if constexpr (is_floating<Tin>) return static_cast<short>(trunc32(as_float<Tin>(v)));
    else return static_cast<short>(v);
  } else if constexpr (std::is_same_v<Tout, int>) {
    if constexpr (is_floating<Tin>) return trunc32(as_float<Tin>(v));
    else return static_cast<int>(v);
  } else {
    static_assert(std::is_same_v<Tout, long>);
    if constexpr (std::is_same_v<Tin, double>) return trunc64(v);
    else if constexpr (is_floating<Tin>) return long(trunc32(as_float<Tin>(v)));
    else return long(v);
  }
}

template <class Tin, class Tout>
INFER_OPS_MULTIVERSION void convert_block(const load_t<Tin>* x, store_t<Tout>* y, int64_t n,
                                          bool keep_subnormal) {
  for (int64_t i = 0; i < n; ++i) y[i] = convert<Tin, Tout>(x[i], keep_subnormal);
}

template <class T>
using canonical_t = std::conditional_t<std::is_same_v<T, long long>, long, T>;

}  // namespace

template <class Tin, class Tout>
void infer_cluster_cast_tv3<Tin, Tout>::run(const Tin* x, Tout* y, long len) {
  // 256 elements keep every slice a whole number of cache lines on both sides.
  const auto s = ryx::worker_slice(len, 256);
  if (s.begin >= s.end) {
    ryx::idle_from_here();  // as are all later invocations: a small cast costs its few
    return;
  }
  const bool keep_subnormal = std::is_same_v<Tout, float16> && infer_ops::fp::fp16_keeps_subnormals();
  const bool stream = int64_t(len) >= kernel_detail::kStreamOutBytes / int64_t(sizeof(Tout));
  const Tin* xs = x + s.begin;
  kernel_detail::write_out(y + s.begin, s.end - s.begin, stream, [&](Tout* out, int64_t at, int64_t n) {
    if constexpr (std::is_same_v<Tin, float> && std::is_same_v<Tout, float16>) {
      kernel_detail::narrow_half_row(xs + at, n, out, !keep_subnormal);
    } else if constexpr (std::is_same_v<Tin, float16> && std::is_same_v<Tout, float>) {
      // The conversion instruction gives half_to_float's bits (exact, a NaN
      // quieted with its payload) at a fraction of the integer steps' cost;
      // the row's vector part takes it, the rest of 8 the rule itself (the
      // widening's own tail keeps a signalling NaN signalling).
      const int64_t whole = kernel_detail::has_f16c() ? n / 8 * 8 : 0;
      kernel_detail::widen_half_row(xs + at, whole, out);
      convert_block<Tin, Tout>(reinterpret_cast<const load_t<Tin>*>(xs) + at + whole,
                               reinterpret_cast<store_t<Tout>*>(out) + whole, n - whole,
                               keep_subnormal);
    } else {
      convert_block<Tin, Tout>(reinterpret_cast<const load_t<Tin>*>(xs) + at,
                               reinterpret_cast<store_t<Tout>*>(out), n, keep_subnormal);
    }
  });
}

template <class Tin, class Tout>
int __device_stub__infer_cluster_cast_tv3(const Tin* x, Tout* y, long len) {
  return infer_ops::fw::kernel_stub<infer_cluster_cast_tv3<Tin, Tout>>(x, y, len);
}
template <class Tin, class Tout>
int __device_stub__infer_cluster_cast_tv3(const Tin* x, Tout* y, long long len) {
  using In = canonical_t<Tin>;
  using Out = canonical_t<Tout>;
  return infer_ops::fw::kernel_stub<infer_cluster_cast_tv3<In, Out>>(
      reinterpret_cast<const In*>(x), reinterpret_cast<Out*>(y), long(len));
}

// The argument block: x at 0, y at 8, len at 16, 24 bytes.
using probe_params = ryx::kernel::params_of<infer_cluster_cast_tv3<float, int>>;
static_assert(ryx::kernel::layout<probe_params>::offsets[0] == 0);
static_assert(ryx::kernel::layout<probe_params>::offsets[1] == 8);
static_assert(ryx::kernel::layout<probe_params>::offsets[2] == 16);
static_assert(ryx::kernel::layout<probe_params>::size == 24);

template <class T>
using ll_t = std::conditional_t<std::is_same_v<T, long>, long long, T>;

}  // namespace ryx3

#define INFER_CAST_KERNEL(A, B)                                                                    \
  static_assert(ryx3::cast_has_kernel<A, B>());                                                    \
  RYX_KERNEL(0, ryx3::infer_cluster_cast_tv3<A, B>)                                                \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_cluster_cast_tv3<A, B>(const A*, B*,    \
                                                                                  long);           \
  template INFER_OPS_EXPORT int                                                                    \
  ryx3::__device_stub__infer_cluster_cast_tv3<ryx3::ll_t<A>, ryx3::ll_t<B>>(                       \
      const ryx3::ll_t<A>*, ryx3::ll_t<B>*, long long);

// From float.
INFER_CAST_KERNEL(float, float16)
INFER_CAST_KERNEL(float, bfloat16)
INFER_CAST_KERNEL(float, bool)
INFER_CAST_KERNEL(float, signed char)
INFER_CAST_KERNEL(float, short)
INFER_CAST_KERNEL(float, int)
INFER_CAST_KERNEL(float, long)
INFER_CAST_KERNEL(float, unsigned char)
INFER_CAST_KERNEL(float, double)
// From float16.
INFER_CAST_KERNEL(float16, float)
INFER_CAST_KERNEL(float16, bfloat16)
INFER_CAST_KERNEL(float16, signed char)
INFER_CAST_KERNEL(float16, int)
INFER_CAST_KERNEL(float16, unsigned char)
INFER_CAST_KERNEL(float16, double)
// From bfloat16.
INFER_CAST_KERNEL(bfloat16, float)
INFER_CAST_KERNEL(bfloat16, float16)
INFER_CAST_KERNEL(bfloat16, bool)
INFER_CAST_KERNEL(bfloat16, signed char)
INFER_CAST_KERNEL(bfloat16, long)
INFER_CAST_KERNEL(bfloat16, unsigned char)
INFER_CAST_KERNEL(bfloat16, double)
// From bool.
INFER_CAST_KERNEL(bool, float)
INFER_CAST_KERNEL(bool, bfloat16)
INFER_CAST_KERNEL(bool, signed char)
INFER_CAST_KERNEL(bool, short)
INFER_CAST_KERNEL(bool, int)
INFER_CAST_KERNEL(bool, long)
INFER_CAST_KERNEL(bool, unsigned char)
INFER_CAST_KERNEL(bool, double)
// From int8.
INFER_CAST_KERNEL(signed char, float)
INFER_CAST_KERNEL(signed char, float16)
INFER_CAST_KERNEL(signed char, bfloat16)
INFER_CAST_KERNEL(signed char, bool)
INFER_CAST_KERNEL(signed char, short)
INFER_CAST_KERNEL(signed char, int)
INFER_CAST_KERNEL(signed char, long)
INFER_CAST_KERNEL(signed char, unsigned char)
INFER_CAST_KERNEL(signed char, double)
// From int16.
INFER_CAST_KERNEL(short, float)
INFER_CAST_KERNEL(short, bool)
INFER_CAST_KERNEL(short, signed char)
INFER_CAST_KERNEL(short, int)
INFER_CAST_KERNEL(short, long)
INFER_CAST_KERNEL(short, unsigned char)
INFER_CAST_KERNEL(short, double)
// From int32.
INFER_CAST_KERNEL(int, float)
INFER_CAST_KERNEL(int, float16)
INFER_CAST_KERNEL(int, bool)
INFER_CAST_KERNEL(int, signed char)
INFER_CAST_KERNEL(int, short)
INFER_CAST_KERNEL(int, long)
INFER_CAST_KERNEL(int, unsigned char)
INFER_CAST_KERNEL(int, double)
// From int64.
INFER_CAST_KERNEL(long, float)
INFER_CAST_KERNEL(long, bfloat16)
INFER_CAST_KERNEL(long, bool)
INFER_CAST_KERNEL(long, signed char)
INFER_CAST_KERNEL(long, short)
INFER_CAST_KERNEL(long, int)
INFER_CAST_KERNEL(long, unsigned char)
INFER_CAST_KERNEL(long, double)
// From uint8.
INFER_CAST_KERNEL(unsigned char, float)
INFER_CAST_KERNEL(unsigned char, float16)
INFER_CAST_KERNEL(unsigned char, bfloat16)
INFER_CAST_KERNEL(unsigned char, bool)
INFER_CAST_KERNEL(unsigned char, signed char)
INFER_CAST_KERNEL(unsigned char, short)
INFER_CAST_KERNEL(unsigned char, int)
INFER_CAST_KERNEL(unsigned char, long)
INFER_CAST_KERNEL(unsigned char, double)
// From double.
INFER_CAST_KERNEL(double, float)
INFER_CAST_KERNEL(double, float16)
INFER_CAST_KERNEL(double, bfloat16)
INFER_CAST_KERNEL(double, bool)
INFER_CAST_KERNEL(double, signed char)
INFER_CAST_KERNEL(double, short)
INFER_CAST_KERNEL(double, int)
INFER_CAST_KERNEL(double, long)
INFER_CAST_KERNEL(double, unsigned char)
