// Cases of the RMS operators for the device-versus-host comparison and
// opcheck: every type pair at and across the row lengths that choose a
// kernel, with and without the optional inputs and outputs, the kernels that
// no call of the operators reaches started through their stubs, and the
// large sizes of --perf.
//
// The kernels sum each row in their own order and compute every other step
// as the host does: outputs agree within the bounds of reordered_sums.h, and
// bit for bit on rows of small integers, whose sums are exact in any order.
#include <functional>

#include "cases.h"
#include "framework/elem_types.h"
#include "infer_ops/rms_norm.h"
#include "kernels/rms_norm/rms_norm.h"
#include "ryx/runtime.h"
#include "src/wrapper/rms_norm/reordered_sums.h"

namespace {

using namespace opcheck;
using quarn::ryx::api::CPU;

const Tolerance kSameBits{.nan_payloads = true};

template <class T, class TW>
std::string pair_name() {
  return std::string(infer_ops::fw::type_name<T>()) + "," + infer_ops::fw::type_name<TW>();
}

// Rows 0, 4, 8, ... carry the awkward values (NaN, infinities, signed zeros,
// subnormals, extremes); the others are plain, so most rows stay finite.
// With `integers`, every row is made of small integers instead.
template <class T>
void fill_rows(std::span<T> x, int64_t m, int64_t n, std::mt19937_64& rng, bool integers = false) {
  if (integers) return fill_integers(x, rng);
  for (int64_t i = 0; i < m; ++i)
    fill_random(x.subspan(size_t(i * n), size_t(n)), rng, -4, 4, i % 4 == 0);
}

// Weights of both signs; an awkward weight spoils a whole column, so only
// the cases that ask for them get them.
template <class TW>
void fill_weights(std::span<TW> w, std::mt19937_64& rng, bool awkward, double lo, double hi) {
  fill_random(w, rng, lo, hi, awkward);
}

using Run = std::function<int(Context*, const Pointers&, const Pointers&)>;

// A run that calls the operator on the CPU and `kernel` on the device: the
// kernels no call of the operator reaches are compared with the host this way.
Run host_or_kernel(Run op, Run kernel) {
  return [op, kernel](Context* ctx, const Pointers& in, const Pointers& out) {
    return ctx->_dev.type_ == CPU ? op(ctx, in, out) : kernel(ctx, in, out);
  };
}

std::string shape_text(int64_t m, int64_t n) {
  return "m=" + std::to_string(m) + " n=" + std::to_string(n);
}

// ---------------------------------------------------------------------------
// rms_layer_norm

struct Norm {
  int64_t m, n;
  bool scale = true, bias = false;
  int stat = 0;  // 0: none, 1: mean squares, 2: rstd
  bool awkward_weights = false;
  bool perf = false;
  float eps = 1e-6f;
  bool integers = false;
};

// Inputs x, scale, bias (those given); outputs y, row_stat (when asked).
template <class T, class TW>
Case norm_case(const Norm& s, const std::string& via = "") {
  Case c{.op = "rms_layer_norm",
         .types = pair_name<T, TW>(),
         .size = shape_text(s.m, s.n) + (s.scale ? "" : " no_scale") + (s.bias ? " bias" : "") +
                 (s.stat == 1 ? " ms" : s.stat == 2 ? " rstd" : "") +
                 (s.awkward_weights ? " awkward_weights" : "") + (s.integers ? " integers" : "") +
                 via,
         .perf = s.perf};
  c.tol = kSameBits;
  if (!s.integers) c.out_tol = {reordered_sums<T>(s.n), reordered_stat(s.n)};
  const size_t m = size_t(s.m), n = size_t(s.n);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(m * n), s.m, s.n, rng, s.integers);
    if (s.scale) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -2, 2);
    if (s.bias) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -1, 1);
    d.add_out<T>(m * n);
    if (s.stat) d.add_out<float>(m);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const TW* scale = s.scale ? static_cast<const TW*>(in[1]) : nullptr;
    const TW* bias = s.bias ? static_cast<const TW*>(in[s.scale ? 2 : 1]) : nullptr;
    return infer_ops::rms_layer_norm<T, TW>(ctx, static_cast<const T*>(in[0]),
                                            static_cast<T*>(out[0]), s.m, s.n, s.eps, scale, bias,
                                            s.stat ? static_cast<float*>(out[1]) : nullptr,
                                            s.stat == 2);
  };
  return c;
}

// The _ns or _qtu kernel `stub` started directly on (clusters, cores).
template <class T, class TW>
void add_norm_kernel(const Norm& s, const std::string& name, bool qtu,
                     int (*stub)(float, long, long, const T*, T*, const TW*, bool)) {
  Case c = norm_case<T, TW>(s, " via " + name);
  c.run = host_or_kernel(c.run, [=](Context* ctx, const Pointers& in, const Pointers& out) {
    const int st = qtu ? ryx_launch_config(ctx->_nqtu, 8, ctx->ryx_stream)
                       : ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream);
    if (st != 0) return st;
    return stub(s.eps, s.m, s.n, static_cast<const T*>(in[0]), static_cast<T*>(out[0]),
                s.scale ? static_cast<const TW*>(in[1]) : nullptr, true);
  });
  add(std::move(c));
}

template <class T, class TW>
void add_norm_cases() {
  // Each _ns family at and across its bound, the general kernel beyond
  // 65536 columns, and every row length with a bias or statistics.
  for (int64_t n : {1, 7, 1000, 1024, 1025, 4096, 4097, 8192, 8193, 16384, 16385, 65536, 65537})
    add(norm_case<T, TW>({.m = n > 16384 ? 2 : 5, .n = n}));
  add(norm_case<T, TW>({.m = 300, .n = 256}));
  add(norm_case<T, TW>({.m = 1, .n = 3000, .scale = false}));
  add(norm_case<T, TW>({.m = 9, .n = 777, .bias = true}));
  add(norm_case<T, TW>({.m = 9, .n = 777, .stat = 1}));
  add(norm_case<T, TW>({.m = 9, .n = 2048, .bias = true, .stat = 2}));
  add(norm_case<T, TW>({.m = 2, .n = 70000, .scale = false, .bias = true, .stat = 2}));
  add(norm_case<T, TW>({.m = 40, .n = 100, .bias = true, .stat = 1, .awkward_weights = true}));
  add(norm_case<T, TW>({.m = 40, .n = 1024, .awkward_weights = true}));
  add(norm_case<T, TW>({.m = 6, .n = 64, .eps = 3.0f}));
  for (int64_t n : {1000, 4097})
    add(norm_case<T, TW>({.m = 9, .n = n, .bias = true, .stat = 1, .integers = true}));
  using namespace ryx3;
  // The switch's kernels, which the table's process (switch unset) never
  // chooses, and the float pair's _ns kernels, which no call chooses.
  if constexpr (std::is_same_v<T, TW> && !std::is_same_v<T, float>) {
    for (int64_t n : {1024, 8192})
      add_norm_kernel<T, TW>({.m = 13, .n = n}, "_qtu", true, __device_stub__infer_rms_layer_norm_qtu<T, T>);
  }
  if constexpr (!std::is_same_v<T, TW>) {
    add_norm_kernel<T, TW>({.m = 13, .n = 2048}, "_ns<64>", false,
                           __device_stub__infer_rms_layer_norm_ns<T, TW, 64>);
  }
  if constexpr (std::is_same_v<T, float>) {
    add_norm_kernel<T, TW>({.m = 5, .n = 1000}, "_ns<1>", false, __device_stub__infer_rms_layer_norm_ns<T, TW, 1>);
    add_norm_kernel<T, TW>({.m = 5, .n = 4096}, "_ns<4>", false, __device_stub__infer_rms_layer_norm_ns<T, TW, 4>);
    add_norm_kernel<T, TW>({.m = 5, .n = 8192}, "_ns<8>", false, __device_stub__infer_rms_layer_norm_ns<T, TW, 8>);
    add_norm_kernel<T, TW>({.m = 5, .n = 16384}, "_ns<16>", false, __device_stub__infer_rms_layer_norm_ns<T, TW, 16>);
    add_norm_kernel<T, TW>({.m = 3, .n = 65536}, "_ns<64>", false, __device_stub__infer_rms_layer_norm_ns<T, TW, 64>);
    // Beyond the family's own bound: the body serves any row.
    add_norm_kernel<T, TW>({.m = 3, .n = 5000}, "_ns<1>", false, __device_stub__infer_rms_layer_norm_ns<T, TW, 1>);
  }
}

// ---------------------------------------------------------------------------
// add_rms_layer_norm

struct AddNorm {
  int64_t m, n;
  bool z_add = true, force_qtu = false;
  bool scale = true, bias = false, var = false, maxptr = false;
  bool awkward_weights = false;
  bool perf = false;
  bool integers = false;
};

// Inputs x, y, scale, bias (those given); outputs z, var, z_add, maxptr
// (those asked for; maxptr is the context's _max_ptr_size floats, of which
// only the first is written).
template <class T, class TW>
void add_add_norm(const AddNorm& s) {
  Case c{.op = "add_rms_layer_norm",
         .types = pair_name<T, TW>() + (s.force_qtu ? ",qtu" : ""),
         .size = shape_text(s.m, s.n) + (s.z_add ? " z_add" : "") + (s.scale ? "" : " no_scale") +
                 (s.bias ? " bias" : "") + (s.var ? " var" : "") + (s.maxptr ? " maxptr" : "") +
                 (s.awkward_weights ? " awkward_weights" : "") + (s.integers ? " integers" : ""),
         .perf = s.perf};
  c.tol = kSameBits;
  if (!s.integers) {
    c.out_tol = {reordered_sums<T>(s.n)};
    if (s.var) c.out_tol.push_back(reordered_stat(s.n));
    if (s.z_add) c.out_tol.push_back(reordered_sums<T>(s.n));
    if (s.maxptr) c.out_tol.push_back(reordered_max<T>(s.n));
  }
  const size_t m = size_t(s.m), n = size_t(s.n);
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(m * n), s.m, s.n, rng, s.integers);
    fill_rows(d.add_in<T>(m * n), s.m, s.n, rng, s.integers);
    if (s.scale) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -2, 2);
    if (s.bias) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -1, 1);
    d.add_out<T>(m * n);
    if (s.var) d.add_out<float>(m);
    if (s.z_add) d.add_out<T>(m * n);
    if (s.maxptr) d.add_out<float>(64);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    size_t i = 2, o = 1;
    const TW* scale = s.scale ? static_cast<const TW*>(in[i++]) : nullptr;
    const TW* bias = s.bias ? static_cast<const TW*>(in[i++]) : nullptr;
    float* var = s.var ? static_cast<float*>(out[o++]) : nullptr;
    T* z_add = s.z_add ? static_cast<T*>(out[o++]) : nullptr;
    float* maxptr = s.maxptr ? static_cast<float*>(out[o++]) : nullptr;
    return infer_ops::add_rms_layer_norm<T, TW>(
        ctx, static_cast<const T*>(in[0]), static_cast<const T*>(in[1]), static_cast<T*>(out[0]),
        s.m, s.n, 1e-6f, scale, bias, var, z_add, maxptr, s.force_qtu);
  };
  add(std::move(c));
}

template <class T, class TW>
void add_add_norm_cases() {
  for (bool qtu : {false, true}) {
    for (bool z_add : {true, false}) {
      for (int64_t n : {1, 100, 1024, 4097, 16384})
        add_add_norm<T, TW>({.m = 7, .n = n, .z_add = z_add, .force_qtu = qtu});
    }
    add_add_norm<T, TW>({.m = 300, .n = 128, .force_qtu = qtu, .var = true, .maxptr = true});
    add_add_norm<T, TW>({.m = 9, .n = 999, .z_add = false, .force_qtu = qtu, .bias = true,
                         .var = true, .maxptr = true});
  }
  add_add_norm<T, TW>({.m = 1, .n = 3000, .scale = false, .maxptr = true});
  add_add_norm<T, TW>({.m = 40, .n = 100, .bias = true, .var = true, .awkward_weights = true});
  for (bool qtu : {false, true})
    add_add_norm<T, TW>({.m = 9, .n = 4097, .force_qtu = qtu, .bias = true, .var = true,
                         .maxptr = true, .integers = true});
}

// ---------------------------------------------------------------------------
// The int8 forms: quant_rms_norm, quant_fusedresidual_rmsnorm and
// fused_add_rms_layer_norm_quant2d.

enum class QuantOp { kRmsNorm, kResidual, kFused };

struct QuantNorm {
  int64_t m, n;
  bool scale = true, bias = false, smooth = false;
  bool z_add = true, before = false;  // fused_add_rms_layer_norm_quant2d only
  bool interweaved = false;
  bool awkward_weights = false;
  bool perf = false;
  float eps = 1e-6f;
  bool integers = false;
};

// Inputs x, (y), scale, bias, smooth (those given); outputs: the codes, the
// row scales and, for the fused form, z_add when asked.
template <class T, class TW>
Case quant_case(QuantOp op, const QuantNorm& s, const std::string& via = "") {
  const char* name = op == QuantOp::kRmsNorm    ? "quant_rms_norm"
                     : op == QuantOp::kResidual ? "quant_fusedresidual_rmsnorm"
                                                : "fused_add_rms_layer_norm_quant2d";
  const bool fused = op == QuantOp::kFused;
  Case c{.op = name,
         .types = pair_name<T, TW>() + (fused ? ",int8_t" : ""),
         .size = shape_text(s.m, s.n) + (s.scale ? "" : " no_scale") + (s.bias ? " bias" : "") +
                 (s.smooth ? " smooth" : "") +
                 (fused && s.z_add ? (s.before ? " z_add=sum" : " z_add=normed") : "") +
                 (s.interweaved ? " interweaved" : "") +
                 (s.awkward_weights ? " awkward_weights" : "") + (s.integers ? " integers" : "") +
                 via,
         .perf = s.perf};
  c.tol = kSameBits;
  if (!s.integers) {
    // The pairs other than (bfloat16, float) code the normalised rows
    // rounded to T, and the fused form rounds them again when it smooths
    // them; that pair codes its float values.
    const bool float_rows = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;
    const int roundings = float_rows ? 0 : fused && s.smooth ? 2 : 1;
    c.out_tol = {reordered_codes<T>(roundings), reordered_max<T>(s.n, roundings),
                 reordered_sums<T>(s.n)};
  }
  const size_t m = size_t(s.m), n = size_t(s.n);
  const bool residual = op != QuantOp::kRmsNorm;
  c.make = [=](std::mt19937_64& rng, CaseData& d) {
    fill_rows(d.add_in<T>(m * n), s.m, s.n, rng, s.integers);
    if (residual) fill_rows(d.add_in<T>(m * n), s.m, s.n, rng, s.integers);
    if (s.scale) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -2, 2);
    if (s.bias) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -1, 1);
    if (s.smooth) fill_weights(d.add_in<TW>(n), rng, s.awkward_weights, -3, 3);
    d.add_out<signed char>(m * n);
    d.add_out<float>(m);
    if (fused && s.z_add) d.add_out<T>(m * n);
  };
  c.run = [=](Context* ctx, const Pointers& in, const Pointers& out) {
    size_t i = residual ? 2 : 1;
    const T* x = static_cast<const T*>(in[0]);
    const T* y = residual ? static_cast<const T*>(in[1]) : nullptr;
    const TW* scale = s.scale ? static_cast<const TW*>(in[i++]) : nullptr;
    const TW* bias = s.bias ? static_cast<const TW*>(in[i++]) : nullptr;
    const TW* smooth = s.smooth ? static_cast<const TW*>(in[i++]) : nullptr;
    auto* codes = static_cast<signed char*>(out[0]);
    auto* row_scale = static_cast<float*>(out[1]);
    switch (op) {
      case QuantOp::kRmsNorm:
        return infer_ops::quant_rms_norm<T, TW>(ctx, x, codes, s.m, s.n, s.eps, scale, bias,
                                                row_scale, s.interweaved);
      case QuantOp::kResidual:
        return infer_ops::quant_fusedresidual_rmsnorm<T, TW>(ctx, x, y, codes, s.m, s.n, s.eps,
                                                             scale, bias, row_scale,
                                                             s.interweaved);
      case QuantOp::kFused:
        break;
    }
    T* z_add = s.z_add ? static_cast<T*>(out[2]) : nullptr;
    return infer_ops::fused_add_rms_layer_norm_quant2d<T, TW, signed char>(
        ctx, x, y, codes, s.m, s.n, s.eps, scale, bias, smooth, z_add, row_scale, s.interweaved,
        s.before);
  };
  return c;
}

// The fused form's kernels that no call starts, through their stubs.
template <class T, class TW>
void add_unlaunched_fused(const QuantNorm& s) {
  using namespace ryx3;
  const std::string name =
      s.smooth ? "quant_fused_add_rms_layernorm_smooth" : "quant_fused_add_rms_layernorm";
  Case c = quant_case<T, TW>(QuantOp::kFused, s, " via " + name);
  c.run = host_or_kernel(c.run, [=](Context* ctx, const Pointers& in, const Pointers& out) {
    if (const int st = ryx_launch_config(ctx->_ncluster, 64, ctx->ryx_stream)) return st;
    size_t i = 2;
    const T* x = static_cast<const T*>(in[0]);
    const T* y = static_cast<const T*>(in[1]);
    const TW* scale = s.scale ? static_cast<const TW*>(in[i++]) : nullptr;
    const TW* bias = s.bias ? static_cast<const TW*>(in[i++]) : nullptr;
    const TW* smooth = s.smooth ? static_cast<const TW*>(in[i++]) : nullptr;
    auto* codes = static_cast<signed char*>(out[0]);
    auto* row_scale = static_cast<float*>(out[1]);
    T* z_add = s.z_add ? static_cast<T*>(out[2]) : nullptr;
    const long m = s.m, n = s.n;
    if (s.smooth)
      return __device_stub__quant_fused_add_rms_layernorm_smooth<T, TW, signed char>(
          s.eps, m, n, x, y, codes, scale, bias, smooth, z_add, row_scale, true, s.before);
    return __device_stub__quant_fused_add_rms_layernorm<T, TW, signed char>(
        s.eps, m, n, x, y, codes, scale, bias, z_add, row_scale, true, s.before);
  });
  add(std::move(c));
}

template <class T, class TW>
void add_quant_cases() {
  for (QuantOp op : {QuantOp::kRmsNorm, QuantOp::kResidual, QuantOp::kFused}) {
    // Both kernels of each form at and across their bound (the fused form's
    // device path refuses rows beyond it, so only the CPU runs those there).
    const std::vector<int64_t> lengths =
        op == QuantOp::kFused ? std::vector<int64_t>{1, 7, 100, 1024, 4097, 16384}
                              : std::vector<int64_t>{1, 7, 100, 1024, 4097, 16384, 16385, 20000};
    for (int64_t n : lengths) add(quant_case<T, TW>(op, {.m = n > 4096 ? 3 : 9, .n = n}));
    add(quant_case<T, TW>(op, {.m = 300, .n = 256, .bias = true}));
    add(quant_case<T, TW>(op, {.m = 1, .n = 3000, .scale = false}));
    add(quant_case<T, TW>(op, {.m = 40, .n = 100, .bias = true, .awkward_weights = true}));
    add(quant_case<T, TW>(op, {.m = 17, .n = 512, .interweaved = true}));
    add(quant_case<T, TW>(op, {.m = 6, .n = 64, .eps = 3.0f}));
    add(quant_case<T, TW>(op, {.m = 9, .n = 4097, .bias = true, .smooth = op == QuantOp::kFused,
                               .integers = true}));
  }
  for (bool z_add : {true, false}) {
    for (bool before : {true, false}) {
      for (bool smooth : {true, false}) {
        add(quant_case<T, TW>(QuantOp::kFused, {.m = 9, .n = 1000, .bias = true,
                                                .smooth = smooth, .z_add = z_add,
                                                .before = before}));
        add_unlaunched_fused<T, TW>({.m = 5, .n = 777, .smooth = smooth, .z_add = z_add,
                                     .before = before});
      }
    }
  }
  add(quant_case<T, TW>(QuantOp::kFused, {.m = 40, .n = 100, .bias = true, .smooth = true,
                                          .awkward_weights = true}));
  add(quant_case<T, TW>(QuantOp::kFused, {.m = 3, .n = 16384, .smooth = true, .before = true}));
  // The unlaunched twins serve any row, also beyond the launched ones' bound.
  add_unlaunched_fused<T, TW>({.m = 2, .n = 20000, .smooth = true});
  add_unlaunched_fused<T, TW>({.m = 2, .n = 20000, .before = true});
}

// Launches whose outputs are large enough to be written past the caches in
// whole lines: rows whose length puts their starts off the line boundaries
// (8200 or 16400 bytes apart), and rows that start on them. The rows of
// small integers, whose statistics are exact, agree bit for bit. (The
// statistics of a thousand rows of 4100 others would not all keep within
// their bound: the host's own ascending sums round by about that much.)
template <class T, class TW>
void add_streamed_cases() {
  const int64_t odd = 4100, lines = 4096;
  const int64_t m = (int64_t(8) << 20) / (odd * int64_t(sizeof(T))) + 2;
  add(norm_case<T, TW>({.m = m, .n = odd, .bias = true, .stat = 1, .integers = true}));
  add(norm_case<T, TW>({.m = m, .n = odd, .bias = true}));
  add(norm_case<T, TW>({.m = m, .n = lines}));
  add_add_norm<T, TW>({.m = m, .n = odd, .var = true, .integers = true});
  add_add_norm<T, TW>({.m = m, .n = odd});
  add_add_norm<T, TW>({.m = m, .n = lines});
  // int8 codes: a byte per element.
  const int64_t mq = (int64_t(8) << 20) / odd + 2;
  add(quant_case<T, TW>(QuantOp::kRmsNorm, {.m = mq, .n = odd}));
  add(quant_case<T, TW>(QuantOp::kFused, {.m = mq, .n = odd, .smooth = true}));
  add(quant_case<T, TW>(QuantOp::kFused, {.m = mq, .n = lines, .before = true}));
}

}  // namespace

OPCHECK_CASES(rms_norm) {
  add_norm_cases<float16, float16>();
  add_norm_cases<float16, float>();
  add_norm_cases<bfloat16, bfloat16>();
  add_norm_cases<bfloat16, float>();
  add_norm_cases<float, float>();
  add_add_norm_cases<float, float>();
  add_add_norm_cases<float16, float16>();
  add_add_norm_cases<float16, float>();
  add_add_norm_cases<bfloat16, float>();
  add_add_norm_cases<bfloat16, bfloat16>();
  add_quant_cases<float, float>();
  add_quant_cases<float16, float>();
  add_quant_cases<float16, float16>();
  add_quant_cases<bfloat16, float>();
  add_quant_cases<bfloat16, bfloat16>();
  add_streamed_cases<float16, float16>();
  add_streamed_cases<bfloat16, float>();
  add_streamed_cases<float, float>();

  // The sizes of --perf, for the pairs the layers use most.
  auto perf = [](auto t, auto tw) {
    using T = decltype(t);
    using TW = decltype(tw);
    for (auto [m, n] : {std::pair<int64_t, int64_t>{4096, 4096}, {16384, 8192}}) {
      add(norm_case<T, TW>({.m = m, .n = n, .perf = true}));
      for (bool qtu : {false, true})
        add_add_norm<T, TW>({.m = m, .n = n, .force_qtu = qtu, .perf = true});
      add(quant_case<T, TW>(QuantOp::kRmsNorm, {.m = m, .n = n, .perf = true}));
      add(quant_case<T, TW>(QuantOp::kResidual, {.m = m, .n = n, .perf = true}));
      add(quant_case<T, TW>(QuantOp::kFused, {.m = m, .n = n, .smooth = true, .perf = true}));
    }
  };
  perf(float16{}, float16{});
  perf(bfloat16{}, bfloat16{});
  perf(bfloat16{}, float{});
}
