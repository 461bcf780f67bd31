// Cases of the operator-API activations for the device-versus-host comparison
// and opcheck.
#include <string>
#include <vector>

#include "cases.h"
#include "framework/elem_types.h"
#include "ops_cases.h"
#include "ryxapi/tensor_ops.h"

namespace {

using namespace opcheck;
namespace api = quarn::ryx::api;
using ops_cases::Dims;
using ops_cases::numel;
using ops_cases::text;

enum class Act { kSigmoid, kSilu, kGelu };

template <class T>
int act_call(Act a, Context* ctx, const T* x, T* y, int64_t n, float* y_max) {
  if constexpr (std::is_same_v<T, float>) {
    return api::sigmoid<T>(ctx, x, y, n, nullptr, y_max);
  } else if constexpr (std::is_same_v<T, float16>) {
    if (a == Act::kGelu) return api::gelu<T>(ctx, x, y, n, nullptr, y_max);
    return api::silu<T>(ctx, x, y, n, nullptr, y_max);
  } else {
    return api::silu<T>(ctx, x, y, n, nullptr, y_max);
  }
}

// The activations see a wide range, so both tails and the overflow of e^-x
// are reached; with_max adds the y_max output, in_place writes over x.
template <class T>
void act_case(Act a, int64_t n, bool with_max, bool in_place, bool perf = false) {
  const char* name = a == Act::kSigmoid ? "api::sigmoid"
                     : a == Act::kSilu  ? "api::silu"
                                        : "api::gelu";
  Case c{.op = name,
         .types = infer_ops::fw::type_name<T>(),
         .size = "n=" + std::to_string(n) + (with_max ? " y_max" : "") + (in_place ? " y=x" : ""),
         .perf = perf};
  // The quick sizes reach the tails, where results run into the subnormals;
  // the large ones have activations' usual range.
  const double r = perf ? 8 : 120;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    if (in_place)
      fill_random(d.add_out<T>(size_t(n)), rng, -r, r, !perf);
    else
      fill_random(d.add_in<T>(size_t(n)), rng, -r, r, !perf), d.add_out<T>(size_t(n));
    if (with_max) d.add_out<float>(1);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const T* x = static_cast<const T*>(in_place ? out[0] : in[0]);
    return act_call<T>(a, ctx, x, static_cast<T*>(out[0]), n,
                       with_max ? static_cast<float*>(out[1]) : nullptr);
  };
  // In place, the one buffer is read and written.
  if (in_place) c.bytes = 2.0 * double(n) * sizeof(T);
  add(std::move(c));
}

// bias: a float per element of the axis; gate_first false takes the gate
// from the second half.
template <class T>
void glu_case(const Dims& xs, int64_t axis, bool gate_first, bool bias, bool fast,
              bool with_max = false, bool perf = false) {
  Case c{.op = fast ? "api::fast_swiglu" : "api::swiglu",
         .types = infer_ops::fw::type_name<T>(),
         .size = "x=" + text(xs) + " axis=" + std::to_string(axis) +
                 (gate_first ? "" : " gate_second") + (bias ? " bias" : "") +
                 (with_max ? " y_max" : ""),
         .perf = perf};
  const int ax = int(axis < 0 ? axis + int64_t(xs.size()) : axis);
  const int64_t n = numel(xs), extent = xs[size_t(ax)];
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_random(d.add_in<T>(size_t(n)), rng, -12, 12, !perf);
    if (bias) fill_random(d.add_in<float>(size_t(extent)), rng, -1, 1, false);
    d.add_out<T>(size_t(n / 2));
    if (with_max) d.add_out<float>(1);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const T* x = static_cast<const T*>(in[0]);
    T* y = static_cast<T*>(out[0]);
    float* y_max = with_max ? static_cast<float*>(out[1]) : nullptr;
    if (fast) return api::fast_swiglu<T>(ctx, x, y, xs, axis, gate_first, nullptr, y_max);
    return api::swiglu<T>(ctx, x, y, xs, axis, gate_first, nullptr, y_max,
                          bias ? static_cast<const float*>(in[1]) : nullptr);
  };
  add(std::move(c));
}

template <class T>
void glu_table() {
  for (bool fast : {false, true})
    for (bool gate_first : {true, false}) {
      glu_case<T>({7, 258}, 1, gate_first, !fast, fast);
      glu_case<T>({3, 5, 64}, -1, gate_first, false, fast, true);
      glu_case<T>({3, 6, 33}, 1, gate_first, !fast, fast);
      glu_case<T>({4, 2, 3}, 0, gate_first, !fast, fast);
    }
  glu_case<T>({1, 2}, -1, true, true, false, true);
  // An output of 8 MiB or more, written past the caches; rows of 4099 start
  // off a line.
  glu_case<T>({1024, 2 * 4099}, 1, false, false, true, true);
}

// Rows of -infinity, of NaN and of +infinity are among the awkward values the
// filler mixes in; rows 1 and 3 are made all -infinity.
void softmax_case(const Dims& s, int64_t axis, bool in_place, bool perf = false) {
  Case c{.op = "api::softmax",
         .types = "float",
         .size = "x=" + text(s) + " axis=" + std::to_string(axis) + (in_place ? " y=x" : ""),
         .perf = perf,
         .tol = {.atol = 1e-6, .rtol = 1e-5}};
  const int64_t n = numel(s);
  const int ax = int(axis < 0 ? axis + int64_t(s.size()) : axis);
  int64_t inner = 1;
  for (size_t d = size_t(ax) + 1; d < s.size(); ++d) inner *= s[d];
  const int64_t ext = s[size_t(ax)];
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    auto v = in_place ? d.add_out<float>(size_t(n)) : d.add_in<float>(size_t(n));
    fill_random(v, rng, -30, 30, !perf);
    // Rows 1 and 3 (of the first outer index) hold only -infinity.
    for (int64_t r : {1, 3})
      if (r < inner || (inner == 1 && r * ext < n))
        for (int64_t k = 0; k < ext; ++k)
          v[size_t(inner == 1 ? r * ext + k : k * inner + r)] = -INFINITY;
    if (!in_place) d.add_out<float>(size_t(n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const float* x = static_cast<const float*>(in_place ? out[0] : in[0]);
    return api::softmax<float>(ctx, x, static_cast<float*>(out[0]), s, axis);
  };
  add(std::move(c));
}

}  // namespace

OPCHECK_CASES(api_activation) {
  // 1003 leaves a remainder after whole steps of the table lookups.
  for (int64_t n : {1, 1000, 1003, 40000}) {
    act_case<float>(Act::kSigmoid, n, n > 1, false);
    act_case<float16>(Act::kSilu, n, n > 1, false);
    act_case<bfloat16>(Act::kSilu, n, n > 1, false);
    act_case<float16>(Act::kGelu, n, n > 1, false);
  }
  act_case<float>(Act::kSigmoid, 5000, false, true);
  act_case<float16>(Act::kSilu, 5000, true, true);
  act_case<float16>(Act::kGelu, 5000, false, true);
  act_case<float>(Act::kSigmoid, 0, true, false);
  glu_table<float>();
  glu_table<float16>();
  glu_table<bfloat16>();
  softmax_case({9, 37}, 1, false);
  softmax_case({9, 37}, -1, true);
  softmax_case({4, 300}, 1, false);
  softmax_case({3, 17, 6}, 1, false);
  softmax_case({2, 5, 33}, -2, true);
  softmax_case({6, 1}, 0, false);
  // Outputs large enough to be streamed, rows starting off a line, in place
  // too; rows longer than the exponentials' tile.
  softmax_case({8200, 257}, 1, false);
  softmax_case({8200, 257}, -1, true);
  softmax_case({3, 2100}, 1, false);

  act_case<float>(Act::kSigmoid, 4096 * 8192, false, true, true);
  act_case<float16>(Act::kSilu, 16384 * 4096, false, true, true);
  act_case<bfloat16>(Act::kSilu, 16384 * 4096, false, true, true);
  act_case<float16>(Act::kGelu, 16384 * 4096, false, true, true);
  for (bool fast : {false, true}) {
    glu_case<float>({4096, 8192}, 1, true, false, fast, false, true);
    glu_case<float16>({16384, 4096}, 1, true, false, fast, false, true);
    glu_case<bfloat16>({16384, 4096}, 1, true, false, fast, false, true);
  }
  softmax_case({16384, 256}, 1, false, true);
}
