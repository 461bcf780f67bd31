// The convolution library against plain oneDNN convolutions in one run. Each
// row runs through the library (a device context, enqueue and wait, NCHW
// buffers, bias) and as oneDNN's own convolution on the same NCHW operands
// in the layouts it chooses, with the reorders in and out; forms oneDNN has
// no convolution for (float16, int16 filters) are compared with its float
// convolution on the same operands converted to float beforehand.
//
// The two sides of a row alternate in rounds on the same operands, the side
// that goes first changing from round to round, so that load from other
// processes on a shared machine hits both alike; each round gives one ratio,
// and the table gives the median ratio and the median time of each side.
//
//   conv_bench [--filter=TEXT] [--rounds=N] [--block-ms=T] [--only=library|onednn]
//   e.g. --filter="float 320" (rows whose name contains the text); --only runs
//   one side alone (for a profile), its time in both columns
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/bench_support.h"
#include "framework/float16.h"
#include "common/interleaved.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryx_onednn/onednn.h"
#include "ryxnn/ryxnn.h"

namespace {

using bench_support::device;
using bench_support::fill;

using namespace quarn::ryx;
using dnnl::memory;

// Two images; channels in and out alike; stride 1, pad k / 2.
constexpr int64_t kImages = 2;

struct Shape {
  int64_t c, hw, k;
};

// A row: the library's call and oneDNN's, both ready to run.
struct Row {
  std::function<bool()> lib, base;
};

// oneDNN's convolution of type dt with bias, in the layouts it chooses, from
// and to NCHW buffers of that type (x and w given, y its own).
std::function<bool()> onednn_conv(const Shape& s, memory::data_type dt, const void* x,
                                  const void* w, const float* bias) {
  const int64_t c = s.c, hw = s.hw, k = s.k;
  const size_t es = dt == memory::data_type::f32 ? 4 : 2;
  onednn::use_threads(onednn::default_threads());
  dnnl::engine& eng = onednn::engine();
  const memory::dims xd{kImages, c, hw, hw}, wd{c, c, k, k};
  const memory::desc x_user(xd, dt, memory::format_tag::nchw),
      w_user(wd, dt, memory::format_tag::oihw), y_user(xd, dt, memory::format_tag::nchw),
      b_md({c}, memory::data_type::f32, memory::format_tag::x);
  const dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                      dnnl::algorithm::convolution_direct,
                                      memory::desc(xd, dt, memory::format_tag::any),
                                      memory::desc(wd, dt, memory::format_tag::any), b_md,
                                      memory::desc(xd, dt, memory::format_tag::any), {1, 1},
                                      {k / 2, k / 2}, {k / 2, k / 2}),
      eng);
  struct State {
    std::vector<char> y;
    dnnl::convolution_forward conv;
    memory mx, mw, my, mb, cx, cw, cy;
    dnnl::reorder rx, rw, ry;
  };
  auto st = std::make_shared<State>();
  st->y.resize(size_t(kImages * c * hw * hw) * es);
  st->conv = dnnl::convolution_forward(pd);
  st->mx = memory(x_user, eng, const_cast<void*>(x));
  st->mw = memory(w_user, eng, const_cast<void*>(w));
  st->my = memory(y_user, eng, st->y.data());
  st->mb = memory(b_md, eng, const_cast<float*>(bias));
  st->cx = memory(pd.src_desc(), eng);
  st->cw = memory(pd.weights_desc(), eng);
  st->cy = memory(pd.dst_desc(), eng);
  st->rx = dnnl::reorder(st->mx, st->cx);
  st->rw = dnnl::reorder(st->mw, st->cw);
  st->ry = dnnl::reorder(st->cy, st->my);
  return [st] {
    onednn::use_threads(onednn::default_threads());
    dnnl::stream& q = onednn::stream();
    st->rx.execute(q, st->mx, st->cx);
    st->rw.execute(q, st->mw, st->cw);
    st->conv.execute(q, {{DNNL_ARG_SRC, st->cx}, {DNNL_ARG_WEIGHTS, st->cw},
                         {DNNL_ARG_BIAS, st->mb}, {DNNL_ARG_DST, st->cy}});
    st->ry.execute(q, st->cy, st->my);
    q.wait();
    return true;
  };
}

// The library's form and its baseline on the same operands: oneDNN's
// convolution in the form's own type, or in float on float copies of them.
template <class TX, class TW, class TY, class TGEMM>
Row make_row(const Shape& s) {
  const int64_t c = s.c, hw = s.hw, k = s.k;
  struct Ops {
    std::vector<TX> x;
    std::vector<TW> w;
    std::vector<float> bias, xf, wf;
    std::vector<TY> y;
    float scale = 0.01f;
  };
  auto o = std::make_shared<Ops>();
  o->x = fill<TX>(size_t(kImages * c * hw * hw), 1);
  o->w = fill<TW>(size_t(c * c * k * k), 2);
  o->bias = fill<float>(size_t(c), 3);
  o->y.resize(size_t(kImages * c * hw * hw));
  constexpr bool int_w = std::is_integral_v<TW>;
  const std::vector<int64_t> ks{k, k}, strides{1, 1}, pads{k / 2, k / 2}, dil{1, 1};
  Row r;
  r.lib = [o, c, hw, ks, strides, pads, dil] {
    api::Context& ctx = device();
    return ryxnn::conv2d_fusion<TX, TW, TY, TGEMM>(
               &ctx, o->x.data(), o->w.data(), o->y.data(), kImages, c, hw, hw, c, ks, strides,
               pads, dil, 1, nullptr, nullptr, nullptr, true, o->bias.data(), nullptr,
               api::Activation_t(), nullptr, int_w ? &o->scale : nullptr, -1, 0) == 0 &&
           ryx_wait(ctx.get_stream()) == 0;
  };
  std::function<bool()> base;
  if constexpr (std::is_same_v<TX, TW> && !std::is_same_v<TX, float16>) {
    const auto dt = std::is_same_v<TX, float> ? memory::data_type::f32 : memory::data_type::bf16;
    base = onednn_conv(s, dt, o->x.data(), o->w.data(), o->bias.data());
  } else {
    o->xf.resize(o->x.size());
    o->wf.resize(o->w.size());
    for (size_t i = 0; i < o->x.size(); ++i) o->xf[i] = float(o->x[i]);
    for (size_t i = 0; i < o->w.size(); ++i) o->wf[i] = float(o->w[i]);
    base = onednn_conv(s, memory::data_type::f32, o->xf.data(), o->wf.data(), o->bias.data());
  }
  r.base = [o, base] { return base(); };  // keeps the operands alive
  return r;
}

struct Form {
  const char* name;
  Row (*make)(const Shape&);
};
const Form kForms[] = {
    {"float", make_row<float, float, float, float>},
    {"bfloat16", make_row<bfloat16, bfloat16, bfloat16, tfloat32>},
    {"float16 (vs float)", make_row<float16, float16, float16, float16>},
    {"float16 x int16 (vs float)", make_row<float16, int16_t, float16, int16_t>},
    {"float x int16 (vs float)", make_row<float, int16_t, float, int16_t>},
};

// One oneDNN reorder on this thread and one on the stream's worker, both on
// oneDNN's threads, and one untimed library call first. Until oneDNN has run
// on both threads, the OpenMP team of the one that has was seen to run
// convolutions many times slower on this machine (twice as slow at 320
// channels 3x3 on six threads): without them the rows would compare
// different states. In a model the GEMM library runs oneDNN on the stream's
// worker; the library's 1x1 convolutions run it on the kernel threads, one
// thread each, which leaves the worker's team unstarted.
bool warm_up() {
  auto reorder = [] {
    onednn::use_threads(onednn::default_threads());
    std::vector<float> a(4096, 1.0f), b(4096);
    const memory::desc from({64, 64}, memory::data_type::f32, memory::format_tag::ab),
        to({64, 64}, memory::data_type::f32, memory::format_tag::ba);
    memory ma(from, onednn::engine(), a.data()), mb(to, onednn::engine(), b.data());
    dnnl::reorder(ma, mb).execute(onednn::stream(), ma, mb);
    onednn::stream().wait();
    return 0;
  };
  reorder();
  std::vector<float> x(2 * 16 * 8 * 8, 0.5f), w(16 * 16 * 9, 0.25f), y(x.size());
  const std::vector<int64_t> ks{3, 3}, one{1, 1};
  api::Context& ctx = device();
  if (::ryx::enqueue(ctx.get_stream(), reorder) != 0 || ryx_wait(ctx.get_stream()) != 0)
    return false;
  return ryxnn::conv2d_fusion<float, float, float, float>(
             &ctx, x.data(), w.data(), y.data(), 2, 16, 8, 8, 16, ks, one, one, one, 1, nullptr,
             nullptr, nullptr, true, nullptr, nullptr, api::Activation_t(), nullptr, nullptr, -1,
             0) == 0 &&
         ryx_wait(ctx.get_stream()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace rounds = bench_rounds;
  rounds::parse_round_flags(argc, argv);  // --rounds=, --block-ms=
  std::string filter, only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--filter=", 0) == 0) filter = a.substr(9);
    else if (a == "--only=library" || a == "--only=onednn") only = a.substr(7);
    else {
      std::fprintf(stderr,
                   "usage: conv_bench [--filter=TEXT] [--rounds=N] [--block-ms=T] "
                   "[--only=library|onednn]\n");
      return 2;
    }
  }
  if (!warm_up()) return 1;
  const Shape shapes[] = {{320, 64, 1}, {320, 64, 3}, {640, 32, 1},
                          {640, 32, 3}, {1280, 16, 1}, {1280, 16, 3}};
  std::printf("library against oneDNN, %d interleaved rounds (kernel threads: %d, oneDNN threads: %d)\n",
              rounds::g_rounds, ryx_hw_threads(), onednn::default_threads());
  std::printf("%-28s %5s %6s %2s %10s %10s %8s %7s %7s\n", "form", "C", "HxW", "k", "library ms",
              "oneDNN ms", "GFLOP/s", "share", "range");
  for (const Form& f : kForms)
    for (const Shape& s : shapes) {
      char name[96];
      std::snprintf(name, sizeof name, "%s %ld %ldx%ld %ld", f.name, long(s.c), long(s.hw),
                    long(s.hw), long(s.k));
      if (!filter.empty() && std::string(name).find(filter) == std::string::npos) continue;
      Row r = f.make(s);
      if (only == "library") r.base = r.lib;
      if (only == "onednn") r.lib = r.base;
      rounds::PairTimes t;
      if (!rounds::interleave(r.lib, r.base, t)) {
        std::fprintf(stderr, "conv_bench: %s failed\n", name);
        return 1;
      }
      std::vector<double> ratio;
      for (size_t q = 0; q < t.a.size(); ++q) ratio.push_back(t.b[q] / t.a[q]);
      const double flop = 2.0 * kImages * s.c * s.c * s.k * s.k * s.hw * s.hw;
      const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
      std::printf("%-28s %5ld %3ldx%-3ld %1ld %10.2f %10.2f %8.0f %6.0f%% %3.0f-%.0f%%\n", f.name,
                  long(s.c), long(s.hw), long(s.hw), long(s.k), 1e3 * rounds::median(t.a),
                  1e3 * rounds::median(t.b), flop / rounds::median(t.a) * 1e-9,
                  100.0 * rounds::median(ratio), 100.0 * *lo, 100.0 * *hi);
      std::fflush(stdout);
    }
  return 0;
}
