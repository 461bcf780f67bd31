// The convolution library against plain oneDNN convolutions in one run. Each
// form runs through the library (a device context, enqueue and wait, NCHW
// buffers, bias) and as oneDNN's own convolution on the same NCHW buffers in
// the layouts it chooses, with the reorders in and out; forms oneDNN has no
// convolution for (float16, int16 filters) are compared with its float
// convolution on operands converted beforehand. The table at the end gives
// the library's speed as a share of oneDNN's.
//
//   conv_bench [--benchmark_filter=...] [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "common/best_times.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryx_onednn/onednn.h"
#include "ryxnn/ryxnn.h"

namespace {

using bench_support::fill;
using bench_support::device;

using namespace quarn::ryx;
using dnnl::memory;

// range(0): channels (in and out), range(1): height and width, range(2):
// kernel size (pad k / 2, stride 1). Two images.
constexpr int64_t kImages = 2;

template <class TX, class TW, class TY, class TGEMM>
void library(benchmark::State& st) {
  const int64_t c = st.range(0), hw = st.range(1), k = st.range(2);
  auto x = fill<TX>(size_t(kImages * c * hw * hw), 1);
  auto w = fill<TW>(size_t(c * c * k * k), 2);
  auto bias = fill<float>(size_t(c), 3);
  std::vector<TY> y(size_t(kImages * c * hw * hw));
  const float scale = 0.01f;
  const bool int_w = std::is_integral_v<TW>;
  api::Context& ctx = device();
  const std::vector<int64_t> ks{k, k}, strides{1, 1}, pads{k / 2, k / 2}, dil{1, 1};
  auto call = [&] {
    return ryxnn::conv2d_fusion<TX, TW, TY, TGEMM>(
               &ctx, x.data(), w.data(), y.data(), kImages, c, hw, hw, c, ks, strides, pads, dil,
               1, nullptr, nullptr, nullptr, true, bias.data(), nullptr, api::Activation_t(),
               nullptr, int_w ? &scale : nullptr, -1, 0) == 0 &&
           ryx_wait(ctx.get_stream()) == 0;
  };
  if (!call()) {  // untimed: builds the primitives, touches the scratch
    st.SkipWithError("the library failed");
    return;
  }
  for (auto _ : st) {
    if (!call()) {
      st.SkipWithError("the library failed");
      return;
    }
  }
  st.counters["GFLOP/s"] = benchmark::Counter(2.0 * kImages * c * c * k * k * hw * hw,
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// oneDNN's convolution of type dt with bias, in the layouts it chooses, from
// and to NCHW buffers of the same type.
void onednn_conv(benchmark::State& st, memory::data_type dt) {
  const int64_t c = st.range(0), hw = st.range(1), k = st.range(2);
  const size_t es = dt == memory::data_type::f32 ? 4 : 2;
  std::vector<char> x(size_t(kImages * c * hw * hw) * es), w(size_t(c * c * k * k) * es),
      y(size_t(kImages * c * hw * hw) * es);
  auto bias = fill<float>(size_t(c), 3);
  onednn::use_threads(onednn::default_threads());
  dnnl::engine& eng = onednn::engine();
  const memory::dims xd{kImages, c, hw, hw}, wd{c, c, k, k};
  const memory::desc x_user(xd, dt, memory::format_tag::nchw), w_user(wd, dt, memory::format_tag::oihw),
      y_user(xd, dt, memory::format_tag::nchw), b_md({c}, memory::data_type::f32, memory::format_tag::x);
  const dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                      dnnl::algorithm::convolution_direct,
                                      memory::desc(xd, dt, memory::format_tag::any),
                                      memory::desc(wd, dt, memory::format_tag::any), b_md,
                                      memory::desc(xd, dt, memory::format_tag::any), {1, 1},
                                      {k / 2, k / 2}, {k / 2, k / 2}),
      eng);
  dnnl::convolution_forward conv(pd);
  memory mx(x_user, eng, x.data()), mw(w_user, eng, w.data()), my(y_user, eng, y.data()),
      mb(b_md, eng, bias.data());
  memory cx(pd.src_desc(), eng), cw(pd.weights_desc(), eng), cy(pd.dst_desc(), eng);
  dnnl::reorder rx(mx, cx), rw(mw, cw), ry(cy, my);
  dnnl::stream& s = onednn::stream();
  auto run = [&] {
    rx.execute(s, mx, cx);
    rw.execute(s, mw, cw);
    conv.execute(s, {{DNNL_ARG_SRC, cx}, {DNNL_ARG_WEIGHTS, cw}, {DNNL_ARG_BIAS, mb}, {DNNL_ARG_DST, cy}});
    ry.execute(s, cy, my);
    s.wait();
  };
  run();  // untimed
  for (auto _ : st) run();
  st.counters["GFLOP/s"] = benchmark::Counter(2.0 * kImages * c * c * k * k * hw * hw,
                                              benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

constexpr auto F32 = memory::data_type::f32, BF16 = memory::data_type::bf16;

struct Form {
  const char* name;
  void (*lib)(benchmark::State&);
  void (*base)(benchmark::State&);
};
const Form kForms[] = {
    {"float", library<float, float, float, float>, [](benchmark::State& s) { onednn_conv(s, F32); }},
    {"bfloat16", library<bfloat16, bfloat16, bfloat16, tfloat32>,
     [](benchmark::State& s) { onednn_conv(s, BF16); }},
    {"float16 (vs float)", library<float16, float16, float16, float16>,
     [](benchmark::State& s) { onednn_conv(s, F32); }},
    {"float16 x int16 (vs float)", library<float16, int16_t, float16, int16_t>,
     [](benchmark::State& s) { onednn_conv(s, F32); }},
    {"float x int16 (vs float)", library<float, int16_t, float, int16_t>,
     [](benchmark::State& s) { onednn_conv(s, F32); }},
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t shapes[][2] = {{320, 64}, {640, 32}, {1280, 16}};
  for (const Form& f : kForms)
    for (const auto& s : shapes)
      for (int64_t k : {1, 3})
        for (int side = 0; side < 2; ++side)
          benchmark::RegisterBenchmark((std::string(side == 0 ? "library/" : "onednn/") + f.name).c_str(),
                                       side == 0 ? f.lib : f.base)
              ->Args({s[0], s[1], k})
              ->Unit(benchmark::kMillisecond)
              ->MinTime(0.3)
              ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  // One oneDNN reorder on this thread and one on the stream's worker, both
  // on oneDNN's threads, and one untimed library call first. Until oneDNN
  // has run on both threads, the OpenMP team of the one that has was seen to
  // run convolutions many times slower on this machine (twice as slow at
  // 320 channels 3x3 on six threads): without them the rows would compare
  // different states. In a model the GEMM library runs oneDNN on the
  // stream's worker; the library's convolutions here run it on the kernel
  // threads, one thread each, which leaves the worker's team unstarted.
  {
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
    if (::ryx::enqueue(ctx.get_stream(), reorder) != 0 || ryx_wait(ctx.get_stream()) != 0) return 1;
    if (ryxnn::conv2d_fusion<float, float, float, float>(
            &ctx, x.data(), w.data(), y.data(), 2, 16, 8, 8, 16, ks, one, one, one, 1, nullptr,
            nullptr, nullptr, true, nullptr, nullptr, api::Activation_t(), nullptr, nullptr, -1,
            0) != 0 ||
        ryx_wait(ctx.get_stream()) != 0)
      return 1;
  }
  bench_support::BestTimes rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf("\nlibrary speed as a share of oneDNN's (kernel threads: %d)\n", ryx_hw_threads());
  std::printf("%-28s %6s %6s %4s %7s\n", "form", "C", "HxW", "k", "share");
  for (const auto& [name, t] : rep.times) {
    if (name.rfind("library/", 0) != 0) continue;
    auto it = rep.times.find("onednn/" + name.substr(8));
    if (it == rep.times.end()) continue;
    const std::string rest = name.substr(8);
    const size_t slash = rest.find('/');
    int64_t c = 0, hw = 0, k = 0;
    std::sscanf(rest.c_str() + slash + 1, "%ld/%ld/%ld", &c, &hw, &k);
    std::printf("%-28s %6ld %3ldx%-3ld %3ld %6.0f%%\n", rest.substr(0, slash).c_str(), c, hw, hw, k,
                100.0 * it->second / t);
  }
  return 0;
}
