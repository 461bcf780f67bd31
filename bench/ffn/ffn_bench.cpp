// The dense feed-forward block against its two projections timed alone, in
// one run: for each form and row count the block (FC1, activation, FC2 and
// whatever the form adds between them) and the same two dmt_fc_block calls
// on the same operands, each enqueued and waited for. The two sides
// alternate within one benchmark and each keeps its best round, so that load
// from other processes on the machine hits both alike. The table at the end
// gives block / (FC1 + FC2).
//
//   ffn_bench [--benchmark_filter=...] [--rounds=N]
//   e.g. --benchmark_filter=/16$ --rounds=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/bench_support.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/ffn_block/ffn_block.h"
#include "ryx/runtime.h"

namespace {

using bench_support::device;
using bench_support::seconds_of;
using bench_support::wait_ok;

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;

constexpr int64_t kHidden = 4096, kInter = 28672;
int g_rounds = 3;

using bench_support::DeviceBuf;

template <class T>
constexpr DataType type_of = DataTypeToEnum<T>::value;

// One form's operands at m rows: input, both weights, output, the int8
// form's scales and smoothing factors, and seeded contents for FC2's input
// when it runs alone.
template <class TX, class TW, class TY>
struct Operands {
  static constexpr bool int8 = std::is_same_v<TX, int8_t>;
  explicit Operands(int64_t m)
      : xd(size_t(m * kHidden), 1),
        w1d(size_t(kInter * kHidden), 2),
        w2d(size_t(kHidden * kInter / 2), 3),
        gd(size_t(m * kInter / 2), 4),
        qd(size_t(m * kInter / 2), 5),
        yd(size_t(m * kHidden)),
        sx(size_t(m)),
        sw1(size_t(kInter)),
        sw2(size_t(kHidden)),
        sq(size_t(m)),
        smooth_d(size_t(kInter / 2), 6),
        x(xd.get(), nullptr, int8 ? sx.get() : nullptr, type_of<TX>, {m, kHidden}),
        w1(w1d.get(), nullptr, int8 ? sw1.get() : nullptr, type_of<TW>, {kInter, kHidden}),
        w2(w2d.get(), nullptr, int8 ? sw2.get() : nullptr, type_of<TW>, {kHidden, kInter / 2}),
        y(yd.get(), type_of<TY>, {m, kHidden}),
        smooth(smooth_d.get(), DT_FLOAT16, {kInter / 2}) {
    // Positive scales: int8 values of at most 1 / 2.
    for (DeviceBuf<float>* s : {&sx, &sw1, &sw2, &sq}) s->fill(1.0f);
  }

  DeviceBuf<TX> xd;
  DeviceBuf<TW> w1d, w2d;
  DeviceBuf<TY> gd;
  DeviceBuf<int8_t> qd;
  DeviceBuf<TY> yd;
  DeviceBuf<float> sx, sw1, sw2, sq;
  DeviceBuf<float16> smooth_d;
  Tensor x, w1, w2, y, smooth;
};

struct Result {
  double block = 0, alone = 0;
};
std::map<std::string, Result> g_results;

// fused: the bfloat16 forms' gate in FC1 (the block's fast_swish_glu).
template <class TX, class TW, class TY, class TGEMM>
void ffn(benchmark::State& st, const std::string& name, bool fused) {
  constexpr bool int8 = std::is_same_v<TX, int8_t>;
  const int64_t m = st.range(0);
  api::Context& ctx = device();
  Operands<TX, TW, TY> o(m);
  // The projections alone write and read intermediates placed as the block's
  // scratch is (on-chip memory first), made once in a guard below the one
  // the calls run in; FC2's input holds seeded values.
  DMTContext held(&ctx, nullptr);
  RuntimeGuard* hg = held.get_rt_guard();
  Tensor h(hg, type_of<TY>, {m, kInter}, true, false, L3, "");
  Tensor g(hg, type_of<TY>, {m, kInter / 2}, true, false, L3, "");
  Tensor q(hg, DT_INT8, {m, kInter / 2}, false, true, L3, "");
  if (ryx_memcpy(g.raw_data(), o.gd.get(), size_t(m * kInter / 2) * sizeof(TY),
                 RYX_DEVICE_TO_DEVICE) != 0 ||
      ryx_memcpy(q.raw_data(), o.qd.get(), size_t(m * kInter / 2), RYX_DEVICE_TO_DEVICE) != 0 ||
      ryx_memcpy(q.perchannel_scale(), o.sq.get(), size_t(m) * sizeof(float),
                 RYX_DEVICE_TO_DEVICE) != 0)
    std::abort();
  DMTContext dc(&ctx, nullptr);
  const api::Activation_t swiglu(api::SWISH_GLU, 0.0f), linear(api::LINEAR, 0.0f);
  const int modes = int8 ? 1 : 0;
  auto block = [&] {
    const int rc = dmt_ffn_block<TX, TW, TY, TGEMM>(
        &dc, &o.x, &o.w1, &o.w2, &o.y, int8 ? &o.smooth : nullptr, fused, nullptr, swiglu, false,
        true, nullptr, true, false, false);
    if (rc != 0) std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  // FC1 into the full-width (or, fused, the gated) intermediate, FC2 from the
  // gated one (int8 rows in the int8 form).
  auto alone = [&] {
    Tensor* fc1_out = fused ? &g : &h;
    Tensor* fc2_in = int8 ? &q : &g;
    if (dmt_fc_block<TX, TW, TY, TGEMM>(&dc, &o.x, &o.w1, fc1_out, nullptr, fused ? swiglu : linear,
                                        false, true, 1.0f, 0.0f, modes, modes, false, false) != 0 ||
        dmt_fc_block<TX, TW, TY, TGEMM>(&dc, fc2_in, &o.w2, &o.y, nullptr, linear, false, true,
                                        1.0f, 0.0f, modes, modes, false, false) != 0)
      std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  block();  // untimed: oneDNN primitives, scratch pages
  alone();
  Result best{1e30, 1e30};
  for (auto _ : st) {
    for (int r = 0; r < g_rounds; ++r) {
      best.block = std::min(best.block, seconds_of(block));
      best.alone = std::min(best.alone, seconds_of(alone));
    }
  }
  st.counters["block_ms"] = best.block * 1e3;
  st.counters["fc1+fc2_ms"] = best.alone * 1e3;
  st.counters["ratio"] = best.block / best.alone;
  g_results[name + "/" + std::to_string(m)] = best;
}

struct Case {
  const char* name;
  void (*run)(benchmark::State&);
};
const Case kCases[] = {
    {"float16",
     [](benchmark::State& s) { ffn<float16, float16, float16, float16>(s, "float16", false); }},
    {"bfloat16 fused",
     [](benchmark::State& s) {
       ffn<bfloat16, bfloat16, bfloat16, float>(s, "bfloat16 fused", true);
     }},
    {"bfloat16 plain",
     [](benchmark::State& s) {
       ffn<bfloat16, bfloat16, bfloat16, float>(s, "bfloat16 plain", false);
     }},
    {"int8", [](benchmark::State& s) { ffn<int8_t, int8_t, float16, int8_t>(s, "int8", false); }},
};

}  // namespace

int main(int argc, char** argv) {
  // The bfloat16 fused rows need the FC block's fused SwiGLU mode, read once.
  setenv("DMT_USE_FAST_SWIGLU", "1", 1);
  // At 4096 rows both sides' intermediates take about 800M of scratch.
  setenv("RYXAPI_GM_WORKSPACE_SIZE", "2G", 0);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  for (const Case& c : kCases)
    for (int64_t m : {16, 4096})
      benchmark::RegisterBenchmark((std::string("ffn/") + c.name).c_str(), c.run)
          ->Arg(m)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf(
      "\nblock time / (FC1 + FC2 alone), hidden %ld, intermediate %ld, best of %d rounds"
      " (kernel threads: %d)\n",
      long(kHidden), long(kInter), g_rounds, ryx_hw_threads());
  std::printf("%-16s %6s %11s %11s %7s\n", "form", "m", "block ms", "fc1+fc2 ms", "ratio");
  for (const auto& [name, r] : g_results) {
    const size_t slash = name.rfind('/');
    std::printf("%-16s %6s %11.2f %11.2f %7.3f\n", name.substr(0, slash).c_str(),
                name.substr(slash + 1).c_str(), r.block * 1e3, r.alone * 1e3, r.block / r.alone);
  }
  return 0;
}
