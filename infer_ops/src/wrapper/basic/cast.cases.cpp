// Cases of cast for the device-versus-host comparison and opcheck: every pair
// that converts on the device (one kernel or two through float), and the
// same-type byte copies.
#include <cmath>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/cast.h"
#include "kernels/basic/cast.h"

namespace {

using namespace opcheck;

template <class T>
void fill_bits(std::span<T> v, std::mt19937_64& rng) {
  for (T& x : v) {
    const uint64_t r = rng();
    std::memcpy(&x, &r, sizeof(T));
  }
}

// Values at the edges of the conversions: the saturation and wrap-around
// bounds of the integer targets, the bool threshold of bfloat16, the float16
// range, and halves that tell truncation from rounding.
constexpr double kEdges[] = {0.5,   -0.5,   127.0, 127.5,  128.0,   -128.5, -129.0,
                             255.0, 255.5,  256.0, -1.5,   200.5,   300.5,  32767.5,
                             32768, -32769, 40000.5, 65504, 65519.99, 65520, 1e-6,
                             -1e-6, 1.01e-6, 0x1p31, -0x1p31, 0x1p31 - 128, 3e9, 0x1p63,
                             -0x1p63, 1e-50, 0x1p24 + 1, 1 + 0x1p-8};

// Inputs of T: a share of small values, one of wide values beyond every
// integer target, one of raw bit patterns (NaN payloads, subnormals) and the
// edge values, each with NaN, infinities, signed zeros and extremes mixed in.
template <class T>
void fill_source(std::span<T> v, std::mt19937_64& rng) {
  const size_t n = v.size(), q = n / 4;
  if constexpr (std::is_same_v<T, bool>) {
    fill_random(v, rng);
  } else if constexpr (std::is_same_v<T, long>) {
    fill_random(v.subspan(0, q), rng, -300, 300);
    fill_bits(v.subspan(q), rng);
    // Small low halves under arbitrary high halves: the device reads int64
    // through its low 32 bits.
    for (size_t i = q; i < n; i += 3) v[i] = long((uint64_t(v[i]) & ~0xFFFFFFFFull) | (rng() & 0x1FF));
  } else if constexpr (std::is_integral_v<T>) {
    fill_random(v.subspan(0, q), rng, -300, 300);
    fill_random(v.subspan(q), rng, -1e10, 1e10);
  } else {
    fill_random(v.subspan(0, q), rng);
    fill_random(v.subspan(q, q), rng, -5e9, 5e9);
    fill_bits(v.subspan(2 * q, q), rng);
    auto rest = v.subspan(3 * q);
    fill_random(rest, rng, -70000, 70000);
    for (size_t i = 0; i < rest.size(); i += 2) {
      const double e = kEdges[(i / 2) % std::size(kEdges)] * ((i / 2) & 1 ? -1 : 1);
      if constexpr (std::is_same_v<T, double>) rest[i] = e;
      else rest[i] = T(float(e));
    }
  }
}

// Finite normal values (and zeros) only, which a 2-byte float's constructor
// hands back unchanged: the host copies through it, the device by bytes.
template <class T>
void fill_normal(std::span<T> v, std::mt19937_64& rng) {
  fill_random(v, rng, -1000, 1000, false);
  for (T& x : v)
    if (std::fabs(float(x)) < 1e-4f) x = T(0.0f);
}

template <class Tin, class Tout>
void add_pair(size_t n, bool perf) {
  Case c{.op = "cast",
         .types = std::string(infer_ops::fw::type_name<Tin>()) + "->" +
                  infer_ops::fw::type_name<Tout>(),
         .size = "n=" + std::to_string(n),
         .perf = perf};
  c.make = [n](std::mt19937_64& rng, CaseData& d) {
    auto in = d.add_in<Tin>(n);
    constexpr bool two_byte_float = std::is_same_v<Tin, float16> || std::is_same_v<Tin, bfloat16>;
    if constexpr (std::is_same_v<Tin, Tout> && two_byte_float) fill_normal(in, rng);
    else fill_source(in, rng);
    d.add_out<Tout>(n);
  };
  c.run = [n](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::cast<Tin, Tout>(ctx, static_cast<const Tin*>(in[0]),
                                      static_cast<Tout*>(out[0]), int64_t(n));
  };
  add(std::move(c));
}

template <class Tin, class Tout>
constexpr bool refused() {
  constexpr auto is_i16_i32 = [](auto* p) {
    using T = std::remove_pointer_t<decltype(p)>;
    return std::is_same_v<T, short> || std::is_same_v<T, int>;
  };
  return (std::is_same_v<Tin, bfloat16> && is_i16_i32(static_cast<Tout*>(nullptr))) ||
         (std::is_same_v<Tout, bfloat16> && is_i16_i32(static_cast<Tin*>(nullptr)));
}

template <class Tin, class... Touts>
void add_from(size_t n) {
  // Refused pairs have no device result to compare; their tests check the refusal.
  (
      [&] {
        if constexpr (!refused<Tin, Touts>()) add_pair<Tin, Touts>(n, false);
      }(),
      ...);
}

template <class... Tins>
void add_all(size_t n) {
  (add_from<Tins, float, float16, bfloat16, bool, signed char, short, int, long, unsigned char,
            double>(n),
   ...);
}

}  // namespace

OPCHECK_CASES(cast) {
  // 1 element; one granule of a device slice and a bit; several slices with a ragged end.
  for (size_t n : {size_t(1), size_t(300), size_t(4099)})
    add_all<float, float16, bfloat16, bool, signed char, short, int, long, unsigned char, double>(n);
  // Outputs just past the size from which they are streamed, with a ragged end.
  add_pair<float, float16>((size_t(4) << 20) + 5, false);
  add_pair<float16, float>((size_t(2) << 20) + 3, false);
  add_pair<int, signed char>((size_t(8) << 20) + 1, false);
  const size_t big = size_t(64) << 20;
  add_pair<float, bfloat16>(big, true);
  add_pair<float, float16>(big, true);
  add_pair<bfloat16, float>(big, true);
  add_pair<float16, float>(big, true);
  add_pair<float, signed char>(big, true);
  add_pair<int, float>(big, true);
}
