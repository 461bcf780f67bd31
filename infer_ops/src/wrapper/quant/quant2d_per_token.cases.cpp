// Cases of quant2d_per_token for the device-versus-host comparison and
// opcheck: both modes, int8 and packed int4 (odd row lengths included), the
// computed-scale ladder at and across its thresholds with two clusters,
// several launches with one cluster, and given scales with the awkward
// values (zero, negative, subnormal, infinite, NaN).
#include <cstring>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/quant.h"

namespace {

using namespace opcheck;

struct Shape {
  int64_t m, n;
  int nclusters = 12;
};

template <class TY>
constexpr bool kInt4 = std::is_same_v<TY, int4_t>;

template <class T, class TY>
void add_case(Shape s, bool given, bool perf = false) {
  const int64_t row_bytes = kInt4<TY> ? s.n / 2 + s.n % 2 : s.n;
  Case c{.op = "quant2d_per_token",
         .types = std::string(infer_ops::fw::type_name<T>()) + "," + (kInt4<TY> ? "int4" : "int8") +
                  (given ? ",given_scale" : ""),
         .size = "m=" + std::to_string(s.m) + " n=" + std::to_string(s.n) +
                 (s.nclusters != 12 ? " ncluster=" + std::to_string(s.nclusters) : ""),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto x = d.add_in<T>(size_t(s.m * s.n));
    for (int64_t i = 0; i < s.m; ++i)
      fill_random(x.subspan(size_t(i * s.n), size_t(s.n)), rng, -4, 4, i % 4 == 0);
    if (given) {
      // Mostly bounds near the rows' own maxima (codes across the range, some
      // clamped), with the awkward scales mixed in.
      auto scale = d.add_in<float>(size_t(s.m));
      fill_random(scale, rng, 0.5, 6, !perf);
    }
    d.add_out<unsigned char>(size_t(s.m * row_bytes));
    d.add_out<float>(size_t(s.m));  // scale_out: written only in computed-scale mode
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::quant2d_per_token<T, float, TY>(
        ctx, static_cast<const T*>(in[0]), given ? static_cast<const float*>(in[1]) : nullptr,
        static_cast<TY*>(out[0]), static_cast<float*>(out[1]), s.m, s.n);
  };
  c.configure = [s](Context* ctx) { ctx->_ncluster = s.nclusters; };
  if (given) c.bytes = double(s.m * s.n) * sizeof(T) + double(s.m * row_bytes) + double(s.m) * 4;
  add(std::move(c));
}

template <class T, class TY>
void add_pair() {
  for (bool given : {false, true})
    for (Shape s : {Shape{2, 3, 2}, Shape{1, 30001, 2}, Shape{100, 4096}, Shape{37, 1001}})
      add_case<T, TY>(s, given);
  // The computed-scale ladder and its chunks.
  for (Shape s : {Shape{3, 1536, 2}, Shape{1536, 41, 2}, Shape{1537, 40, 2}, Shape{3, 1537, 2},
                  Shape{3, 6144, 2}, Shape{3, 6145, 2}, Shape{3, 12289, 2}, Shape{3, 24576, 2},
                  Shape{3, 24577, 2}, Shape{16385, 7, 1}, Shape{2 * 16384 + 1, 4, 1}})
    add_case<T, TY>(s, false);
}

// Every 16-bit pattern in rows of 64, packed int4: with given bounds that
// make the factor 7 / bound 1 (each value's own rounding, 3.4998 and its
// kin included), a fraction, a large and a tiny one, and with each row's
// own maximum.
template <class T>
void add_every_pattern_int4(bool given) {
  constexpr int64_t m = 1024, n = 64;
  Case c{.op = "quant2d_per_token",
         .types = std::string(infer_ops::fw::type_name<T>()) + ",int4" + (given ? ",given_scale" : ""),
         .size = "every bit pattern n=64"};
  c.make = [given](std::mt19937_64&, CaseData& d) {
    auto x = d.add_in<T>(size_t(m * n));
    for (size_t i = 0; i < x.size(); ++i) std::memcpy(&x[i], &i, sizeof(T));  // little-endian
    if (given) {
      constexpr float bounds[] = {7.0f, 3.0f, 0.875f, 1e4f, 1e-3f, 7.0f / 3.0f};
      auto scale = d.add_in<float>(size_t(m));
      for (int64_t r = 0; r < m; ++r) scale[size_t(r)] = bounds[r % 6];
    }
    d.add_out<unsigned char>(size_t(m * n / 2));
    d.add_out<float>(size_t(m));
  };
  c.run = [given](Context* ctx, const Pointers& in, const Pointers& out) {
    return infer_ops::quant2d_per_token<T, float, int4_t>(
        ctx, static_cast<const T*>(in[0]), given ? static_cast<const float*>(in[1]) : nullptr,
        static_cast<int4_t*>(out[0]), static_cast<float*>(out[1]), m, n);
  };
  c.untimed = true;
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(quant2d_per_token) {
  for (bool given : {false, true}) {
    add_every_pattern_int4<float16>(given);
    add_every_pattern_int4<bfloat16>(given);
  }
  add_pair<float16, signed char>();
  add_pair<float, signed char>();
  add_pair<bfloat16, signed char>();
  add_pair<float16, int4_t>();
  add_pair<float, int4_t>();
  add_pair<bfloat16, int4_t>();
  // Outputs large enough to bypass the caches, their rows off the line
  // boundaries.
  for (bool given : {false, true}) {
    add_case<float16, signed char>(Shape{2053, 4099}, given);
    add_case<bfloat16, int4_t>(Shape{4099, 4097}, given);
  }
  for (bool given : {false, true}) {
    for (Shape s : {Shape{4096, 4096}, Shape{16384, 8192}}) {
      add_case<float16, signed char>(s, given, true);
      add_case<bfloat16, signed char>(s, given, true);
      add_case<float16, int4_t>(s, given, true);
      add_case<bfloat16, int4_t>(s, given, true);
    }
  }
}
