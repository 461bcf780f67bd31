// Cases of the operator-API reductions and norms for the device-versus-host
// comparison and opcheck.
#include <cmath>
#include <string>
#include <vector>

#include "cases.h"
#include "framework/elem_types.h"
#include "ops_cases.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace opcheck;
namespace api = quarn::ryx::api;
using infer_ops::fw::type_name;
using ops_cases::Dims;
using ops_cases::numel;
using ops_cases::text;

// The awkward values but the huge finite ones: a sum that cancels 1e30
// against -1e30 keeps only rounding noise, which no tolerance can bound.
template <class T>
void fill_sums(std::span<T> v, std::mt19937_64& rng, bool awkward) {
  fill_random(v, rng, -4, 4, awkward);
  if constexpr (!std::is_integral_v<T>)
    for (T& e : v)
      if (std::isfinite(float(e)) && std::fabs(float(e)) > 1e20f) e = T(3.0f);
}

// Norm outputs: float within 1e-5 (1e-6 near 0), 2-byte ones within an ulp
// or, near 0, within the same 1e-6: where scale times the normalised value
// and the bias cancel, the float rounding of terms near 1 is many ulps of
// the tiny 2-byte result whatever the summation order. The statistics are
// float.
template <class T>
std::vector<Tolerance> norm_tolerance() {
  const Tolerance f{.atol = 1e-6, .rtol = 1e-5};
  if constexpr (std::is_same_v<T, float>)
    return {f, f, f};
  else
    return {Tolerance{.atol = 1e-6, .ulps = 1}, f, f};
}

template <class T>
void reduce_case(const Dims& xs, const Dims& rdims, bool perf = false) {
  Case c{.op = "api::reduce_sum",
         .types = type_name<T>(),
         .size = "x=" + text(xs) + " rdims=" + text(rdims),
         .perf = perf};
  int64_t ny = 1;
  for (size_t d = 0; d < xs.size(); ++d) {
    bool red = false;
    for (int64_t r : rdims) red = red || size_t(r < 0 ? r + int64_t(xs.size()) : r) == d;
    if (!red) ny *= xs[d];
  }
  const int64_t nx = numel(xs);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_sums(d.add_in<T>(size_t(nx)), rng, !perf);
    d.add_out<T>(size_t(ny));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::reduce_sum<T>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), xs,
                              rdims);
  };
  add(std::move(c));
}

template <class T>
void reduce_table() {
  reduce_case<T>({37, 129}, {1});
  reduce_case<T>({37, 129}, {0});
  reduce_case<T>({5, 6, 70}, {1});
  reduce_case<T>({5, 6, 70}, {-1, 0});
  reduce_case<T>({4, 3, 5, 7}, {0, 2});
  reduce_case<T>({4, 3, 5, 7}, {3, 1});
  reduce_case<T>({2, 300}, {0, 1});
  reduce_case<T>({6, 7}, {});
  reduce_case<T>({3, 0, 4}, {1});
}

// Optional parts: scale, bias, the statistics outputs; in place.
template <class T>
void layer_norm_case(int64_t m, int64_t n, bool affine, bool stats, bool in_place,
                     bool perf = false) {
  Case c{.op = "api::layer_norm",
         .types = std::string(type_name<T>()) + ",float",
         .size = "m=" + std::to_string(m) + " n=" + std::to_string(n) + (affine ? " affine" : "") +
                 (stats ? " stats" : "") + (in_place ? " y=x" : ""),
         .perf = perf,
         .out_tol = norm_tolerance<T>()};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    if (in_place)
      fill_sums(d.add_out<T>(size_t(m * n)), rng, !perf);
    else
      fill_sums(d.add_in<T>(size_t(m * n)), rng, !perf), d.add_out<T>(size_t(m * n));
    if (affine) {
      fill_random(d.add_in<float>(size_t(n)), rng, -2, 2, false);
      fill_random(d.add_in<float>(size_t(n)), rng, -1, 1, false);
    }
    if (stats) d.add_out<float>(size_t(m)), d.add_out<float>(size_t(m));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const size_t a = in_place ? 0 : 1;
    const T* x = static_cast<const T*>(in_place ? out[0] : in[0]);
    const float* scale = affine ? static_cast<const float*>(in[a]) : nullptr;
    const float* bias = affine ? static_cast<const float*>(in[a + 1]) : nullptr;
    float* mean = stats ? static_cast<float*>(out[1]) : nullptr;
    float* rstd = stats ? static_cast<float*>(out[2]) : nullptr;
    return api::layer_norm<T, float>(ctx, x, static_cast<T*>(out[0]), m, n, 1e-5f, scale, bias,
                                     mean, rstd, false);
  };
  add(std::move(c));
}

template <class T>
void group_norm_case(int64_t N, int64_t C, int64_t H, int64_t W, int64_t groups, bool channel_first,
                     bool stats, bool perf = false, bool awkward = true) {
  Case c{.op = "api::group_norm",
         .types = std::string(type_name<T>()) + ",float",
         .size = "N=" + std::to_string(N) + " C=" + std::to_string(C) + " H=" + std::to_string(H) +
                 " W=" + std::to_string(W) + " groups=" + std::to_string(groups) +
                 (channel_first ? "" : " nhwc") + (stats ? " stats" : "") +
                 (!perf && !awkward ? " finite" : ""),
         .perf = perf,
         .out_tol = norm_tolerance<T>()};
  const int64_t n = N * C * H * W;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_sums(d.add_in<T>(size_t(n)), rng, !perf && awkward);
    fill_random(d.add_in<float>(size_t(C)), rng, -2, 2, false);
    fill_random(d.add_in<float>(size_t(C)), rng, -1, 1, false);
    d.add_out<T>(size_t(n));
    if (stats) d.add_out<float>(size_t(N * groups)), d.add_out<float>(size_t(N * groups));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    return api::group_norm<T, float>(ctx, static_cast<const T*>(in[0]), static_cast<T*>(out[0]), N,
                                     C, H, W, groups, 1e-6f, static_cast<const float*>(in[1]),
                                     static_cast<const float*>(in[2]),
                                     stats ? static_cast<float*>(out[1]) : nullptr,
                                     stats ? static_cast<float*>(out[2]) : nullptr, channel_first);
  };
  add(std::move(c));
}

template <class T>
void norm_table() {
  layer_norm_case<T>(1, 1, true, true, false);
  layer_norm_case<T>(37, 129, true, true, false);
  layer_norm_case<T>(37, 129, false, false, true);
  layer_norm_case<T>(5, 5000, true, false, false);
  group_norm_case<T>(2, 12, 5, 7, 4, true, true);
  group_norm_case<T>(2, 12, 5, 7, 4, false, true);
  group_norm_case<T>(1, 32, 9, 9, 32, true, false);
  group_norm_case<T>(3, 6, 4, 3, 1, false, false);
  // Channels-last images of several pixel blocks, the last one short (with
  // the awkward values nearly every group is NaN: also finite ones).
  group_norm_case<T>(2, 40, 11, 13, 8, false, true);
  group_norm_case<T>(2, 40, 11, 13, 8, false, true, false, false);
  // Images of several runs of blocks, their last run and block short (23
  // blocks of 102 pixels, the last of 60).
  group_norm_case<T>(2, 40, 48, 48, 8, false, true, false, false);
}

}  // namespace

OPCHECK_CASES(api_reduce) {
  reduce_table<float>();
  reduce_table<float16>();
  reduce_table<bfloat16>();
  reduce_table<int8_t>();
  norm_table<float>();
  norm_table<float16>();
  norm_table<bfloat16>();
  // Outputs just past the size from which rows are streamed, with a short
  // last tile per row (2050 = 4 x 512 + 2).
  layer_norm_case<float>(1030, 2050, true, true, false);
  layer_norm_case<float16>(2060, 2050, true, false, false);
  layer_norm_case<bfloat16>(2060, 2050, false, true, false);

  reduce_case<float>({4096, 8192}, {1}, true);
  reduce_case<float16>({16384, 4096}, {1}, true);
  reduce_case<bfloat16>({16384, 4096}, {0}, true);
  reduce_case<int8_t>({16384, 4096}, {1}, true);
  reduce_case<float>({4096, 8, 1024}, {1}, true);
  layer_norm_case<float>(4096, 8192, true, false, false, true);
  layer_norm_case<float16>(16384, 4096, true, false, false, true);
  layer_norm_case<bfloat16>(16384, 4096, true, false, false, true);
  group_norm_case<float>(2, 320, 64, 64, 32, true, false, true);
  group_norm_case<float16>(2, 320, 64, 64, 32, true, false, true);
  group_norm_case<bfloat16>(2, 320, 64, 64, 32, true, false, true);
  group_norm_case<float16>(2, 320, 64, 64, 32, false, false, true);
}
