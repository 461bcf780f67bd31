// Cases of the operator-API conversions and quantisation for the
// device-versus-host comparison and opcheck.
#include <cstring>
#include <cmath>
#include <string>

#include "cases.h"
#include "framework/elem_types.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace opcheck;
namespace api = quarn::ryx::api;
using infer_ops::fw::type_name;

// Builds a conversion case from TX to TY over n elements. make fills the inputs and sizes the
// output, and run hands both to the operator. The lambdas hold n by value because the case is
// moved into add and can outlive this call's parameters.
template <class TX, class TY>
void cast_case(int64_t n, bool perf = false) {
  Case c{.op = "api::cast",
         .types = std::string(type_name<TX>()) + "->" + type_name<TY>(),
         .size = "n=" + std::to_string(n),
         .perf = perf};
  c.make = [n](std::mt19937_64& rng, CaseData& d) {
    // Past the float16 range, through its subnormals, and the awkward values.
    fill_random(d.add_in<TX>(size_t(n)), rng, -70000, 70000);
    // A quarter of the elements, rounded down, is redrawn from the narrow range: 194 of 777, but
    // none at n = 1, which therefore tests the wide range only.
    auto small = d.in[0].count / 4;
    // float16's smallest normal is about 6.1e-5, so a limit of 1e-4 lets results fall on both
    // sides of the subnormal border. This has to follow the wide fill, which would otherwise
    // overwrite it.
    fill_random(std::span<TX>(reinterpret_cast<TX*>(d.in[0].bytes.data()), small), rng, -1e-4,
                1e-4);
    d.add_out<TY>(size_t(n));
  };
  // in and out are indexed in the order of the add_in and add_out calls in make, so a change to
  // one needs the same change in the other.
  c.run = [n](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::cast<TX, TY>(ctx, static_cast<const TX*>(in[0]), static_cast<TY*>(out[0]), n);
  };
  add(std::move(c));
}

// The whole 64-float buffer is compared: only element 0 may change.
template <class T>
void findmax_case(int64_t n, bool awkward, bool perf = false) {
  Case c{.op = "api::findmax",
         .types = type_name<T>(),
         .size = "n=" + std::to_string(n) + (awkward ? "" : " finite"),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(n)), rng, -100, 100, awkward);
    d.add_out<float>(64);
  };
  c.run = [n](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::findmax<T>(ctx, static_cast<const T*>(in[0]), static_cast<float*>(out[0]), n);
  };
  add(std::move(c));
}

// max < 0: none given (computed); else the bound passed.
void quantization_case(int64_t n, float max, bool awkward, bool perf = false) {
  Case c{.op = "api::quantization",
         .types = "float16->int8_t",
         .size = "n=" + std::to_string(n) +
                 (max < 0 ? std::string() : " max=" + std::to_string(max)) +
                 (awkward ? "" : " finite"),
         .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<float16>(size_t(n)), rng, -300, 300, awkward);
    // The bound becomes an input only when one is given; 0 counts as given, since only negative
    // values mean none.
    if (max >= 0) d.add_in<float>(1)[0] = max;
    d.add_out<int8_t>(size_t(n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    // The test on max mirrors the one in make: without a bound there is no in[1] to read, and the
    // operator gets nullptr instead.
    return api::quantization<float16, int8_t>(ctx, static_cast<const float16*>(in[0]),
                                              static_cast<int8_t*>(out[0]), n,
                                              max < 0 ? nullptr : static_cast<const float*>(in[1]));
  };
  add(std::move(c));
}

// Every float16 pattern (NaN, infinities, subnormals, signed zeros
// included) against a given bound: bounds of 127 and 254 put many products
// exactly halfway between two codes, small ones push most beyond +-127.
void quantization_every_pattern(float max) {
  Case c{.op = "api::quantization",
         .types = "float16->int8_t",
         .size = "every bit pattern max=" + std::to_string(max)};
  c.make = [=](std::mt19937_64&, CaseData& d) {
    // One element for each of the 2^16 patterns, so an element's index is also its bit pattern:
    // index 0x3C00 holds 1.0 and 0x7C00 holds infinity.
    auto x = d.add_in<float16>(65536);
    for (size_t i = 0; i < x.size(); ++i) std::memcpy(&x[i], &i, sizeof(float16));  // little-endian
    d.add_in<float>(1)[0] = max;
    d.add_out<int8_t>(65536);
  };
  // Nothing is captured: the bound reaches the operator through in[1], which make always adds
  // here.
  c.run = [](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::quantization<float16, int8_t>(ctx, static_cast<const float16*>(in[0]),
                                              static_cast<int8_t*>(out[0]), 65536,
                                              static_cast<const float*>(in[1]));
  };
  c.untimed = true;
  add(std::move(c));
}

// Row scales drawn up to scale_top, with the awkward ones.
template <class TY>
void dequantization_case(int64_t rows, int64_t width, bool perf = false, double scale_top = 1e6) {
  Case c{.op = "api::dequantization",
         .types = std::string("int8_t->") + type_name<TY>(),
         .size = "rows=" + std::to_string(rows) + " width=" + std::to_string(width) +
                 (scale_top < 1 ? " small scales" : ""),
         .perf = perf};
  // The operator is passed the total n and the width, not the row count, so n has to stay a whole
  // multiple of width for the scales to match the rows.
  const int64_t n = rows * width;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<int8_t>(size_t(n)), rng, -128, 127);
    // One scale per row, none negative: 37 rows of 129 codes take 37 scales.
    fill_random(d.add_in<float>(size_t(rows)), rng, 0, scale_top);
    d.add_out<TY>(size_t(n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::dequantization<int8_t, TY>(ctx, static_cast<const int8_t*>(in[0]),
                                           static_cast<TY*>(out[0]), n,
                                           static_cast<const float*>(in[1]), width);
  };
  add(std::move(c));
}

// max < 0: the true maximum of x; else that value.
void cast_te_case(int64_t n, float max, bool perf = false) {
  Case c{
      .op = "api::cast_te",
      .types = "bfloat16->float16",
      .size = "n=" + std::to_string(n) + (max < 0 ? std::string() : " max=" + std::to_string(max)),
      .perf = perf};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto x = d.add_in<bfloat16>(size_t(n));
    // Values reach about 30 times float16's largest finite value, 65504. Timed runs leave the
    // awkward values out.
    fill_random(x, rng, -2e6, 2e6, !perf);
    float top = 0;
    // The maximum is one of magnitudes, so -1.5e6 outranks 1e6. Infinities are passed over, as a
    // single one would become the bound; with no finite value top stays 0. The loop needs x
    // already filled.
    for (bfloat16 v : x)
      if (std::isfinite(float(v))) top = std::max(top, std::fabs(float(v)));
    // Unlike in quantization_case, the bound is an input in both modes, so run can read in[1]
    // unconditionally.
    d.add_in<float>(1)[0] = max < 0 ? top : max;
    d.add_out<float16>(size_t(n));
    d.add_out<float>(1);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::cast_te(ctx, static_cast<const bfloat16*>(in[0]), static_cast<const float*>(in[1]),
                        static_cast<float16*>(out[0]), static_cast<float*>(out[1]), n);
  };
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(api_convert) {
  // The two larger counts are odd, so work done in groups of 16 leaves a remainder: 9 elements for
  // 777 and 1 for 70001.
  for (int64_t n : {1, 777, 70001}) {
    cast_case<float16, float>(n);
    cast_case<bfloat16, float>(n);
    cast_case<float, float16>(n);
    cast_case<float, bfloat16>(n);
    findmax_case<float>(n, true);
    findmax_case<float16>(n, false);
    findmax_case<bfloat16>(n, true);
    // With no bound given the result depends on the maximum found in the data, hence one run with
    // awkward values and one without.
    quantization_case(n, -1, true);
    quantization_case(n, -1, false);
    cast_te_case(n, -1);
  }
  // Empty input: there is no element to take a maximum of, yet the output buffer is still
  // compared.
  findmax_case<float>(0, true);
  // Codes of 8 MiB or more are written past the caches.
  quantization_case((int64_t(8) << 20) + 37, -1, true);
  // The bounds need not cover the data: cast_te_case draws up to 2e6, above each of them but
  // infinity. 1e-30 lies far below float16's smallest nonzero value, about 6e-8.
  for (float max : {0.0f, 1e-30f, 65504.0f, 1e6f, INFINITY}) {
    quantization_case(5000, max, true);
    cast_te_case(5000, max);
  }
  for (float max : {127.0f, 254.0f, 1.0f, 0.001f, 65504.0f, INFINITY}) quantization_every_pattern(max);
  dequantization_case<float>(1, 1);
  // Both extents are odd, and a width of 129 leaves one element over after any power-of-two group
  // up to 128.
  dequantization_case<float>(37, 129);
  dequantization_case<float16>(37, 129);
  // Many rows shorter than 8 elements, so the scale changes every 7 codes.
  dequantization_case<float16>(3000, 7);
  // Scales up to past the float16 range (above) and small enough that most
  // float16 results are subnormal.
  dequantization_case<float16>(64, 1000, false, 1e-4);
  // Outputs of 8 MiB or more are written past the caches; odd widths start
  // rows off a line.
  dequantization_case<float16>(2, (int64_t(4) << 20) + 37);
  dequantization_case<float>(3, (int64_t(1) << 20) + 5);
  // This many float16 results take 8 MiB and 74 bytes, just over the size named above, with an odd
  // count at the end.
  cast_te_case((int64_t(4) << 20) + 37, -1);
  cast_case<float, float16>((int64_t(4) << 20) + 37);

  // 2^26 and 2^25 elements, both within int where the products are formed. big two-byte values and
  // wide floats each fill 128 MiB, so the timed casts read equal amounts whatever their input
  // type.
  const int64_t big = 16384 * 4096, wide = 4096 * 8192;
  cast_case<float16, float>(big, true);
  cast_case<bfloat16, float>(big, true);
  cast_case<float, float16>(wide, true);
  cast_case<float, bfloat16>(wide, true);
  findmax_case<float>(wide, false, true);
  findmax_case<float16>(big, false, true);
  findmax_case<bfloat16>(big, false, true);
  quantization_case(big, -1, false, true);
  // Here the outputs are the equal side: 4096 x 8192 floats and 16384 x 4096 float16 values are
  // 128 MiB each.
  dequantization_case<float>(4096, 8192, true);
  dequantization_case<float16>(16384, 4096, true);
  cast_te_case(big, -1, true);
}
