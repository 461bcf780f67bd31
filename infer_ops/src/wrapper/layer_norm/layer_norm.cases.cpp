// Cases of the layer-norm operators for the device-versus-host comparison
// and opcheck: every instantiation at and across the row lengths and row
// counts that choose a kernel or its tuning value, with and without the
// optional inputs and outputs, the kernels that no call reaches started
// through their stubs, rows whose variance cancels, and the large sizes of
// --perf.
//
// The kernels sum each row in their own order and compute every other step
// as the host does: outputs agree within the bounds of reordered_sums.h, and
// bit for bit on rows of small integers, whose sums are exact in any order.
#include <functional>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/layer_norm.h"
#include "kernels/layer_norm/layer_norm.h"
#include "ryx/runtime.h"
#include "src/wrapper/rms_norm/reordered_sums.h"

namespace {

using namespace opcheck;
using quarn::ryx::api::CPU;

const Tolerance kSameBits{.nan_payloads = true};

template <class... Ts>
std::string types_name() {
  std::string s;
  ((s += (s.empty() ? "" : ",") + std::string(infer_ops::fw::type_name<Ts>())), ...);
  return s;
}

std::string shape_text(int64_t m, int64_t n) {
  return "m=" + std::to_string(m) + " n=" + std::to_string(n);
}

// Rows 0, 4, 8, ... carry the awkward values (NaN, infinities, signed zeros,
// subnormals, extremes); row 2 of every 8 is a constant row of large values,
// whose variance s2 / n - mean^2 cancels (exactly: the sums of 1024 and of its
// square are exact in any order, where a tiny spread beside the mean would
// leave the variance to the rounding of each order); the others are plain.
// With `integers`, every row is made of small integers instead.
template <class T>
void fill_rows(std::span<T> x, int64_t m, int64_t n, std::mt19937_64& rng, bool integers = false) {
  if (integers) return fill_integers(x, rng);
  for (int64_t i = 0; i < m; ++i) {
    std::span<T> row = x.subspan(size_t(i * n), size_t(n));
    if (i % 8 == 2) {
      for (T& v : row) v = T(1024.0f);
    } else {
      fill_random(row, rng, -4, 4, i % 4 == 0);
    }
  }
}

using Run = std::function<int(Context*, const Pointers&, const Pointers&)>;

// A run that calls the operator on the CPU and `kernel` on the device.
Run host_or_kernel(Run op, Run kernel) {
  return [op, kernel](Context* ctx, const Pointers& in, const Pointers& out) {
    return ctx->_dev.type_ == CPU ? op(ctx, in, out) : kernel(ctx, in, out);
  };
}

int configure(Context* ctx) { return ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream); }

// The optional weights: inputs after the data, in the order scale, bias.
struct Weights {
  bool scale = true, bias = true;
  template <class TW>
  void make(std::mt19937_64& rng, CaseData& d, int64_t n) const {
    if (scale) fill_random(d.add_in<TW>(size_t(n)), rng, -2, 2, false);
    if (bias) fill_random(d.add_in<TW>(size_t(n)), rng, -1, 1, false);
  }
  template <class TW>
  std::pair<const TW*, const TW*> at(const Pointers& in, size_t first) const {
    const TW* s = scale ? static_cast<const TW*>(in[first]) : nullptr;
    const TW* b = bias ? static_cast<const TW*>(in[first + (scale ? 1 : 0)]) : nullptr;
    return {s, b};
  }
  std::string text() const { return std::string(scale ? "" : " no_scale") + (bias ? "" : " no_bias"); }
};

// ---------------------------------------------------------------------------
// layer_norm

struct Norm {
  int64_t m, n;
  Weights w{};
  bool interweaved = false, ada = false;
  float eps = 1e-5f;
  bool perf = false;
  bool integers = false;
};

// Inputs x, scale, bias (those given); output y.
template <class T, class TW>
Case norm_case(const Norm& s, const std::string& via = "") {
  Case c{.op = "layer_norm",
         .types = types_name<T, TW>(),
         .size = shape_text(s.m, s.n) + s.w.text() + (s.interweaved ? " interweaved" : "") +
                 (s.ada ? " ada" : "") + (s.eps != 1e-5f ? " eps=" + std::to_string(s.eps) : "") +
                 (s.integers ? " integers" : "") + via,
         .perf = s.perf};
  c.tol = s.integers ? kSameBits : reordered_sums<T>(s.n);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(size_t(s.m * s.n)), s.m, s.n, rng, s.integers);
    s.w.make<TW>(rng, d, s.n);
    d.add_out<T>(size_t(s.m * s.n));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const auto [scale, bias] = s.w.at<TW>(in, 1);
    return infer_ops::layer_norm<T, TW>(ctx, static_cast<const T*>(in[0]),
                                        static_cast<T*>(out[0]), s.m, s.n, s.eps, scale, bias,
                                        s.interweaved, s.ada);
  };
  return c;
}

template <class T, class TW>
void add_norm_cases() {
  constexpr bool kOpt = std::is_same_v<T, TW> && !std::is_same_v<T, float16>;
  for (int64_t n : {1, 7, 512, 513, 1024, 1025, 2048, 4096, 4097, 8192, 8193, 16384, 16385})
    add(norm_case<T, TW>({.m = n > 8192 ? 3 : 9, .n = n}));
  add(norm_case<T, TW>({.m = 2, .n = 24576}));
  add(norm_case<T, TW>({.m = 2, .n = 24577}));
  for (bool ada : {false, true}) {
    add(norm_case<T, TW>({.m = 9, .n = 777, .ada = ada}));
    add(norm_case<T, TW>({.m = 9, .n = 777, .w = {.scale = false}, .ada = ada}));
  }
  add(norm_case<T, TW>({.m = 9, .n = 300, .w = {.bias = false}, .ada = true}));
  add(norm_case<T, TW>({.m = 5, .n = 64, .w = {.scale = false, .bias = false}}));
  for (int64_t n : {48, 64, 4096}) add(norm_case<T, TW>({.m = 5, .n = n, .interweaved = true}));
  add(norm_case<T, TW>({.m = 6, .n = 100, .eps = 3.0f}));
  for (int64_t n : {1000, 4097}) add(norm_case<T, TW>({.m = 9, .n = n, .integers = true}));
  if constexpr (kOpt) {
    // The tuning table's row bounds.
    for (int64_t m : {191, 192, 767, 768}) {
      add(norm_case<T, TW>({.m = m, .n = 512}));
      add(norm_case<T, TW>({.m = m, .n = 16384}));
    }
    // The kernel for plain rows reached through its stub with statistics
    // slots filled.
    Case c = norm_case<T, TW>({.m = 9, .n = 1000}, " via opt with stat slots");
    c.run = host_or_kernel(c.run, [](Context* ctx, const Pointers& in, const Pointers& out) {
      if (const int st = configure(ctx)) return st;
      return ryx3::__device_stub__infer_layer_norm_opt_no_ada_no_interweaved<T, TW>(
          1e-5f, 9L, 1000L, static_cast<const T*>(in[0]), static_cast<T*>(out[0]),
          static_cast<const TW*>(in[1]), static_cast<const TW*>(in[2]), nullptr, nullptr, false,
          7);
    });
    add(std::move(c));
  }
}

// ---------------------------------------------------------------------------
// nn_layer_norm

struct Stats {
  int64_t m, n;
  Weights w{};
  int stat = 0;  // 0: none, 1: variance, 2: rstd
  float eps = 1e-5f;
  bool perf = false;
  bool integers = false;
};

// Inputs x, scale, bias; outputs y, mean, var (when asked).
template <class T, class TW>
void add_stats(const Stats& s) {
  Case c{.op = "nn_layer_norm",
         .types = types_name<T, TW>(),
         .size = shape_text(s.m, s.n) + s.w.text() +
                 (s.stat == 1 ? " var" : s.stat == 2 ? " rstd" : "") +
                 (s.eps != 1e-5f ? " eps=" + std::to_string(s.eps) : "") +
                 (s.integers ? " integers" : ""),
         .perf = s.perf};
  c.tol = kSameBits;
  if (!s.integers)
    c.out_tol = {reordered_sums<T>(s.n), reordered_stat(s.n), reordered_stat(s.n)};
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(size_t(s.m * s.n)), s.m, s.n, rng, s.integers);
    s.w.make<TW>(rng, d, s.n);
    d.add_out<T>(size_t(s.m * s.n));
    if (s.stat) {
      d.add_out<float>(size_t(s.m));
      d.add_out<float>(size_t(s.m));
    }
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const auto [scale, bias] = s.w.at<TW>(in, 1);
    float* mean = s.stat ? static_cast<float*>(out[1]) : nullptr;
    float* var = s.stat ? static_cast<float*>(out[2]) : nullptr;
    return infer_ops::nn_layer_norm<T, TW>(ctx, static_cast<const T*>(in[0]),
                                           static_cast<T*>(out[0]), s.m, s.n, s.eps, scale, bias,
                                           mean, var, s.stat == 2);
  };
  add(std::move(c));
}

template <class T, class TW>
void add_stats_cases() {
  for (int stat : {0, 1, 2}) {
    for (int64_t n : {1, 100, 4096, 20000}) add_stats<T, TW>({.m = n > 4096 ? 3 : 9, .n = n, .stat = stat});
    add_stats<T, TW>({.m = 9, .n = 256, .stat = stat, .eps = 0.0f});
  }
  add_stats<T, TW>({.m = 40, .n = 64, .w = {.scale = false, .bias = false}, .stat = 1});
  add_stats<T, TW>({.m = 9, .n = 4097, .stat = 1, .integers = true});
}

// ---------------------------------------------------------------------------
// fused_add_layer_norm, both output forms

struct AddNorm {
  int64_t m, n;
  Weights w{};
  bool z_add = true;
  float eps = 1e-5f;
  bool perf = false;
  bool integers = false;
};

// Inputs x, y, scale, bias; outputs z, z_add (when asked), quant_scale (int8).
template <class T, class TW, class TY>
Case add_norm_case(const AddNorm& s, const std::string& via = "") {
  constexpr bool kInt8 = std::is_same_v<TY, signed char>;
  Case c{.op = "fused_add_layer_norm",
         .types = types_name<T, TW, TY>(),
         .size = shape_text(s.m, s.n) + s.w.text() + (s.z_add ? " z_add" : "") +
                 (s.eps != 1e-5f ? " eps=" + std::to_string(s.eps) : "") +
                 (s.integers ? " integers" : "") + via,
         .perf = s.perf};
  c.tol = kSameBits;
  if (!s.integers) {
    // The int8 form codes the normalised rows rounded to T, but for
    // (bfloat16, float), which codes them in float.
    const int roundings = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float> ? 0 : 1;
    if constexpr (kInt8) c.out_tol = {reordered_codes<T>(roundings)};
    else c.out_tol = {reordered_sums<TY>(s.n)};
    if (s.z_add) c.out_tol.push_back(reordered_sums<T>(s.n));
    if (kInt8) c.out_tol.push_back(reordered_max<T>(s.n, roundings));
  }
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(size_t(s.m * s.n)), s.m, s.n, rng, s.integers);
    fill_rows(d.add_in<T>(size_t(s.m * s.n)), s.m, s.n, rng, s.integers);
    s.w.make<TW>(rng, d, s.n);
    d.add_out<TY>(size_t(s.m * s.n));
    if (s.z_add) d.add_out<T>(size_t(s.m * s.n));
    if (kInt8) d.add_out<float>(size_t(s.m));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const auto [scale, bias] = s.w.at<TW>(in, 2);
    T* z_add = s.z_add ? static_cast<T*>(out[1]) : nullptr;
    float* qs = kInt8 ? static_cast<float*>(out[s.z_add ? 2 : 1]) : nullptr;
    return infer_ops::fused_add_layer_norm<T, TW, TY>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]),
        static_cast<TY*>(out[0]), s.m, s.n, s.eps, scale, bias, z_add, qs, false);
  };
  return c;
}

template <class T, class TW, class TY>
void add_add_norm_cases() {
  constexpr bool kInt8 = std::is_same_v<TY, signed char>;
  for (bool z_add : {true, false})
    for (int64_t n : {1, 100, 1024, 4097, 16384})
      add(add_norm_case<T, TW, TY>({.m = n > 4096 ? 3 : 9, .n = n, .z_add = z_add}));
  add(add_norm_case<T, TW, TY>({.m = 40, .n = 64, .w = {.scale = false, .bias = false}}));
  add(add_norm_case<T, TW, TY>({.m = 9, .n = 300, .w = {.bias = false}}));
  // eps = 0: the own bfloat16 path computes it as the kernel does; the
  // composed paths refuse it through their nested layer norm.
  if constexpr (std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>)
    add(add_norm_case<T, TW, TY>({.m = 9, .n = 256, .eps = 0.0f}));
  // The twin that no call launches, through its stub.
  for (int64_t n : {1000, 20000}) {
    const AddNorm s{.m = 5, .n = n};
    Case c = add_norm_case<T, TW, TY>(s, kInt8 ? " via quant_fused_add_layernorm"
                                               : " via fused_add_layer_norm");
    c.run = host_or_kernel(c.run, [s](Context* ctx, const Pointers& in, const Pointers& out) {
      if (const int st = configure(ctx)) return st;
      const auto [scale, bias] = s.w.at<TW>(in, 2);
      const T* x = static_cast<const T*>(in[0]);
      const T* y = static_cast<const T*>(in[1]);
      T* z_add = static_cast<T*>(out[1]);
      if constexpr (kInt8)
        return ryx3::__device_stub__quant_fused_add_layernorm<T, TW, signed char>(
            s.eps, s.m, s.n, x, y, static_cast<signed char*>(out[0]), scale, bias, z_add,
            static_cast<float*>(out[2]), true);
      else
        return ryx3::__device_stub__fused_add_layer_norm<T, TW>(
            s.eps, s.m, s.n, x, y, static_cast<T*>(out[0]), scale, bias, z_add, true);
    });
    // The host path has no row limit; the kernel serves any row.
    add(std::move(c));
  }
}

// ---------------------------------------------------------------------------
// quant_layer_norm

struct QuantNorm {
  int64_t m, n;
  Weights w{};
  bool interweaved = false;
  bool perf = false;
  bool integers = false;
};

// Inputs x, scale, bias; outputs y, quant_max.
template <class T, class TW>
Case quant_norm_case(const QuantNorm& s, const std::string& via = "") {
  Case c{.op = "quant_layer_norm",
         .types = types_name<T, TW>(),
         .size = shape_text(s.m, s.n) + s.w.text() + (s.interweaved ? " interweaved" : "") +
                 (s.integers ? " integers" : "") + via,
         .perf = s.perf};
  c.tol = kSameBits;
  if (!s.integers) {
    // Coded from the normalised rows rounded to T, but for (bfloat16, float),
    // coded from float.
    const int roundings = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float> ? 0 : 1;
    c.out_tol = {reordered_codes<T>(roundings), reordered_max<T>(s.n, roundings)};
  }
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(size_t(s.m * s.n)), s.m, s.n, rng, s.integers);
    s.w.make<TW>(rng, d, s.n);
    d.add_out<signed char>(size_t(s.m * s.n));
    d.add_out<float>(size_t(s.m));
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const auto [scale, bias] = s.w.at<TW>(in, 1);
    return infer_ops::quant_layer_norm<T, TW>(
        ctx, static_cast<const T*>(in[0]), static_cast<signed char*>(out[0]), s.m, s.n, 1e-5f,
        scale, bias, static_cast<float*>(out[1]), s.interweaved);
  };
  return c;
}

template <class T, class TW>
void add_quant_norm_cases() {
  for (int64_t n : {1, 100, 1024, 16384, 16385, 20000})
    add(quant_norm_case<T, TW>({.m = n > 4096 ? 3 : 9, .n = n}));
  add(quant_norm_case<T, TW>({.m = 9, .n = 64, .interweaved = true}));
  add(quant_norm_case<T, TW>({.m = 40, .n = 64, .w = {.scale = false, .bias = false}}));
  add(quant_norm_case<T, TW>({.m = 9, .n = 300, .w = {.bias = false}}));
  // Each kernel on the other side of its row bound, through its stub.
  for (int64_t n : {1000, 20000}) {
    const QuantNorm s{.m = 5, .n = n};
    Case c = quant_norm_case<T, TW>(s, n > 16384 ? " via _no_repeat_load" : " via general");
    c.run = host_or_kernel(c.run, [s](Context* ctx, const Pointers& in, const Pointers& out) {
      if (const int st = configure(ctx)) return st;
      const auto [scale, bias] = s.w.at<TW>(in, 1);
      const T* x = static_cast<const T*>(in[0]);
      auto* y = static_cast<signed char*>(out[0]);
      auto* q = static_cast<float*>(out[1]);
      if (s.n > 16384)
        return ryx3::__device_stub__infer_quant_layer_norm_no_repeat_load<T, TW>(
            1e-5f, s.m, s.n, x, y, scale, bias, q, false);
      return ryx3::__device_stub__infer_quant_layer_norm<T, TW>(1e-5f, s.m, s.n, x, y, scale,
                                                                bias, q, false);
    });
    add(std::move(c));
  }
}

template <class T, class TW>
void add_family_cases() {
  add_norm_cases<T, TW>();
  add_add_norm_cases<T, TW, T>();
  add_add_norm_cases<T, TW, signed char>();
  add_quant_norm_cases<T, TW>();
  add(add_norm_case<T, TW, T>({.m = 9, .n = 4097, .integers = true}));
  add(add_norm_case<T, TW, signed char>({.m = 9, .n = 4097, .integers = true}));
  add(quant_norm_case<T, TW>({.m = 9, .n = 4097, .integers = true}));
}

// Launches whose outputs are large enough to be written past the caches in
// whole lines: rows whose length puts their starts off the line boundaries
// (8200 or 16400 bytes apart), and rows that start on them. The rows of
// small integers, whose statistics are exact, agree bit for bit.
template <class T, class TW>
void add_streamed_cases() {
  const int64_t odd = 4100, lines = 4096;
  const int64_t m = (int64_t(8) << 20) / (odd * int64_t(sizeof(T))) + 2;
  add(norm_case<T, TW>({.m = m, .n = odd}));
  add(norm_case<T, TW>({.m = m, .n = lines, .integers = true}));
  if constexpr (!std::is_same_v<T, bfloat16>)
    add_stats<T, TW>({.m = m, .n = odd, .stat = 1, .integers = true});
  add(add_norm_case<T, TW, T>({.m = m, .n = odd}));
  add(add_norm_case<T, TW, T>({.m = m, .n = lines, .integers = true}));
  // int8 codes: a byte per element.
  const int64_t mq = (int64_t(8) << 20) / odd + 2;
  add(add_norm_case<T, TW, signed char>({.m = mq, .n = odd}));
  add(quant_norm_case<T, TW>({.m = mq, .n = odd}));
}

}  // namespace

OPCHECK_CASES(layer_norm) {
  add_family_cases<float16, float16>();
  add_family_cases<float16, float>();
  add_family_cases<bfloat16, bfloat16>();
  add_family_cases<bfloat16, float>();
  add_family_cases<float, float>();
  add_stats_cases<float, float>();
  add_stats_cases<float16, float>();
  add_stats_cases<float16, float16>();
  add_streamed_cases<float16, float16>();
  add_streamed_cases<bfloat16, float>();
  add_streamed_cases<float, float>();

  // The sizes of --perf: every operator for the pairs the layers use, the
  // general and the plain-row kernels of layer_norm both.
  auto perf = [](auto t, auto tw) {
    using T = decltype(t);
    using TW = decltype(tw);
    for (auto [m, n] : {std::pair<int64_t, int64_t>{4096, 4096}, {16384, 8192}}) {
      add(norm_case<T, TW>({.m = m, .n = n, .perf = true}));
      if constexpr (std::is_same_v<T, TW> && !std::is_same_v<T, float16>)
        add(norm_case<T, TW>({.m = m, .n = n, .interweaved = true, .perf = true}));
      if constexpr (std::is_same_v<T, float16> && std::is_same_v<TW, float16>)
        add_stats<T, TW>({.m = m, .n = n, .stat = 1, .perf = true});
      add(add_norm_case<T, TW, T>({.m = m, .n = n, .perf = true}));
      add(add_norm_case<T, TW, signed char>({.m = m, .n = n, .perf = true}));
      add(quant_norm_case<T, TW>({.m = m, .n = n, .perf = true}));
    }
  };
  perf(float16{}, float16{});
  perf(bfloat16{}, bfloat16{});
  perf(bfloat16{}, float{});
}
