// The FC blocks against the GEMM call each makes, in one run: for each form
// and shape the block (its conversions, its checks and the GEMM) and the same
// GEMM of the library on operands converted beforehand, each enqueued and
// waited for. The two sides alternate within one benchmark, so that load from
// other processes on the machine hits both alike; the table at the end gives
// block / GEMM of the best rounds and the median ratio of the rounds. The
// tensor-parallel block has a program of its own (fc_parallel_bench, under
// mpirun); run.sh runs both.
//
//   fc_block_bench [--benchmark_filter=...] [--rounds=N]
//   e.g. --benchmark_filter=/16/ --rounds=5
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/smooth_quant_gemm.h"
#include "fc_bench_common.h"

namespace {

using namespace fc_bench;
using f16 = float16;
using bf16 = bfloat16;

int g_rounds = 5;

api::Context& device() {
  static api::Context* c = new api::Context(api::RYX3);
  return *c;
}

const api::Activation_t kLinear(api::LINEAR, 0.0f);

struct Result {
  double block = 0, gemm = 0, median = 0;  // best times; median round ratio
};
// Keyed by (form, m, n, k).
std::map<std::tuple<std::string, int64_t, int64_t, int64_t>, Result> g_results;

// Times the block and its GEMM in alternating rounds after one untimed call
// of each (oneDNN primitives, scratch pages): at least g_rounds rounds, and
// short calls until each side has run for a second. Each side keeps its best
// round; the median of the rounds' own block / GEMM ratios is kept beside it,
// which slow changes of the machine's load hit least. The block's scratch
// guard is reset after every call, as the engine does between blocks.
void measure(benchmark::State& st, const std::string& name, DMTContext& dc,
             const std::function<int()>& block, const std::function<int()>& gemm) {
  api::Context& ctx = *dc.get_context();
  auto run_block = [&] {
    if (block() != 0) std::abort();
    wait_ok(ctx);
    dc.reset_rt_guard();
  };
  auto run_gemm = [&] {
    if (gemm() != 0) std::abort();
    wait_ok(ctx);
  };
  run_block();
  run_gemm();
  Result best{1e30, 1e30, 0};
  std::vector<double> ratios;
  double spent = 0;
  for (auto _ : st) {
    for (int r = 0; r < g_rounds || (spent < 1.0 && r < 2000); ++r) {
      const double b = seconds_of(run_block), g = seconds_of(run_gemm);
      best.block = std::min(best.block, b);
      best.gemm = std::min(best.gemm, g);
      ratios.push_back(b / g);
      spent += std::min(b, g);
    }
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  best.median = ratios[ratios.size() / 2];
  st.counters["block_ms"] = best.block * 1e3;
  st.counters["gemm_ms"] = best.gemm * 1e3;
  st.counters["ratio"] = best.block / best.gemm;
  st.counters["median"] = best.median;
  g_results[{name, st.range(0), st.range(1), st.range(2)}] = best;
}

template <class TY>
using gemm_out_t = std::conditional_t<std::is_same_v<TY, bf16>, float, TY>;

// A form that calls the GEMM library itself: the GEMM on the same operands.
template <class TX, class TW, class TY, class TGEMM>
void direct(benchmark::State& st, const std::string& name, int mode) {
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2);
  DeviceBuf<TX> xd(size_t(m * k), 1);
  DeviceBuf<TW> wd(size_t(n * k), 2);
  DeviceBuf<TY> od(size_t(m * n));
  auto sx = scales(size_t(m)), sw = scales(size_t(n));
  Tensor x(xd.get(), nullptr, sx->get(), type_of<TX>, {m, k});
  Tensor w(wd.get(), nullptr, sw->get(), type_of<TW>, {n, k});
  Tensor o(od.get(), type_of<TY>, {m, n});
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  measure(
      st, name, dc,
      [&] {
        return dmt_fc_block<TX, TW, TY, TGEMM>(&dc, &x, &w, &o, nullptr, kLinear, false, true, 1.0f,
                                               0.0f, mode, mode, false, false);
      },
      [&] {
        return gemm<TX, TW, TY, TGEMM, gemm_out_t<TY>>(&ctx, xd.get(), wd.get(), od.get(), m, n, k,
                                                       {sx->get(), mode}, {sw->get(), mode});
      });
}

// A bfloat16 activation converted by the block (to float16 with one scale,
// or, with an int8 compute type, to int8 per row; with a bfloat16 weight the
// weight too): the GEMM on operands converted beforehand, as the block hands
// them (x mode 2 or per row, w mode 2 or per channel).
template <class TW, class TGEMM>
void converting(benchmark::State& st, const std::string& name) {
  constexpr bool quant_x = std::is_same_v<TGEMM, int8_t>;
  constexpr bool convert_w = std::is_same_v<TW, bf16>;
  constexpr bool int8_w = std::is_same_v<TW, int8_t>;
  using TXC = std::conditional_t<quant_x, int8_t, f16>;       // x as converted
  using TWC = std::conditional_t<convert_w, f16, TW>;         // w as converted
  using TGC = std::conditional_t<quant_x, int8_t, f16>;       // the inner GEMM's compute type
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2);
  const int w_mode = int8_w ? 1 : 2;
  DeviceBuf<bf16> xd(size_t(m * k), 1);
  DeviceBuf<TW> wd(size_t(n * k), 2);
  DeviceBuf<TXC> xc(size_t(m * k), 3);
  DeviceBuf<TWC> wc(size_t(convert_w ? n * k : 0), 4);
  DeviceBuf<bf16> od(size_t(m * n));
  auto sx = scales(size_t(m), quant_x ? 1.0f : 0.25f), sw = scales(size_t(n));
  Tensor x(xd.get(), DT_BFLOAT16, {m, k});
  Tensor w(wd.get(), nullptr, sw->get(), type_of<TW>, {n, k});
  Tensor o(od.get(), DT_BFLOAT16, {m, n});
  const TWC* w_conv;
  if constexpr (convert_w) w_conv = wc.get();
  else w_conv = wd.get();
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  measure(
      st, name, dc,
      [&] {
        return dmt_fc_block<bf16, TW, bf16, TGEMM>(&dc, &x, &w, &o, nullptr, kLinear, false, true,
                                                   1.0f, 0.0f, quant_x ? 1 : 2, w_mode, false,
                                                   false);
      },
      [&] {
        return gemm<TXC, TWC, bf16, TGC, float>(&ctx, xc.get(), w_conv, od.get(), m, n, k,
                                                {sx->get(), quant_x ? 1 : 2}, {sw->get(), w_mode});
      });
}

// bfloat16 rows converted to float16 with a scale each, then the float16 x
// int8 GEMM with row and channel scales.
void cast_te_per_token(benchmark::State& st, const std::string& name) {
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2);
  DeviceBuf<bf16> xd(size_t(m * k), 1);
  DeviceBuf<int8_t> wd(size_t(n * k), 2);
  DeviceBuf<f16> xc(size_t(m * k), 3);
  DeviceBuf<bf16> od(size_t(m * n));
  auto sx = scales(size_t(m), 0.25f), sw = scales(size_t(n));
  Tensor x(xd.get(), DT_BFLOAT16, {m, k});
  Tensor w(wd.get(), nullptr, sw->get(), DT_INT8, {n, k});
  Tensor o(od.get(), DT_BFLOAT16, {m, n});
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  measure(
      st, name, dc,
      [&] {
        return dmt_fc_block_cast_te_per_token<bf16, int8_t, bf16, f16>(
            &dc, &x, &w, &o, nullptr, kLinear, false, true, 1.0f, 0.0f, 1, 1, false, false);
      },
      [&] {
        return gemm<f16, int8_t, bf16, f16, float>(&ctx, xc.get(), wd.get(), od.get(), m, n, k,
                                                   {sx->get(), 1}, {sw->get(), 1});
      });
}

// A float16 input smoothed and quantised per row or per tensor, then the
// int8 GEMM with per-channel weight scales.
void smooth_quant(benchmark::State& st, const std::string& name, bool per_token) {
  const int64_t m = st.range(0), n = st.range(1), k = st.range(2);
  DeviceBuf<f16> xd(size_t(m * k), 1);
  DeviceBuf<int8_t> wd(size_t(n * k), 2);
  DeviceBuf<f16> smooth_d(size_t(k), 3);
  DeviceBuf<int8_t> xq(size_t(m * k), 4);
  DeviceBuf<f16> od(size_t(m * n));
  auto sx = scales(size_t(per_token ? m : 1)), sw = scales(size_t(n));
  Tensor x(xd.get(), DT_FLOAT16, {m, k});
  Tensor w(wd.get(), nullptr, sw->get(), DT_INT8, {n, k});
  Tensor smoother(smooth_d.get(), DT_FLOAT16, {k});
  Tensor o(od.get(), DT_FLOAT16, {m, n});
  api::Context& ctx = device();
  DMTContext dc(&ctx, nullptr);
  measure(
      st, name, dc,
      [&] { return smooth_quant_gemm<f16, f16>(&dc, &x, &w, &smoother, per_token, true, &o); },
      [&] {
        return gemm<int8_t, int8_t, f16, int8_t, f16>(&ctx, xq.get(), wd.get(), od.get(), m, n, k,
                                                      {sx->get(), per_token ? 1 : 2},
                                                      {sw->get(), 1});
      });
}

struct Case {
  const char* name;
  void (*run)(benchmark::State&, const std::string&);
  bool large_m_only;  // a weight converted on every call pays off only over many rows
};
const Case kCases[] = {
    {"f16 f16 f16 f16",
     [](benchmark::State& s, const std::string& n) { direct<f16, f16, f16, f16>(s, n, 0); }, false},
    {"bf16 bf16 bf16 float",
     [](benchmark::State& s, const std::string& n) { direct<bf16, bf16, bf16, float>(s, n, 0); },
     false},
    {"i8 i8 f16 i8",
     [](benchmark::State& s, const std::string& n) { direct<int8_t, int8_t, f16, int8_t>(s, n, 1); },
     false},
    {"bf16 f16 bf16 float",
     [](benchmark::State& s, const std::string& n) { converting<f16, float>(s, n); }, false},
    {"bf16 f16 bf16 f16",
     [](benchmark::State& s, const std::string& n) { converting<f16, f16>(s, n); }, false},
    {"bf16 f16 bf16 bf16",
     [](benchmark::State& s, const std::string& n) { converting<f16, bf16>(s, n); }, false},
    {"bf16 bf16 bf16 f16",
     [](benchmark::State& s, const std::string& n) { converting<bf16, f16>(s, n); }, true},
    {"bf16 i8 bf16 i8",
     [](benchmark::State& s, const std::string& n) { converting<int8_t, int8_t>(s, n); }, false},
    {"bf16 i8 bf16 f16",
     [](benchmark::State& s, const std::string& n) { converting<int8_t, f16>(s, n); }, false},
    {"bf16 i8 bf16 i8wo",
     [](benchmark::State& s, const std::string& n) { converting<int8_t, int8_wo_t>(s, n); }, false},
    {"cast_te_per_token", cast_te_per_token, false},
    {"smooth_quant per token",
     [](benchmark::State& s, const std::string& n) { smooth_quant(s, n, true); }, false},
    {"smooth_quant per tensor",
     [](benchmark::State& s, const std::string& n) { smooth_quant(s, n, false); }, false},
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  const int64_t shapes[][2] = {{4096, 4096}, {14336, 4096}};
  for (const Case& c : kCases)
    for (int64_t m : {16, 4096})
      for (const auto& s : shapes) {
        if (c.large_m_only && m < 4096) continue;
        const std::string name = c.name;
        auto* run = c.run;
        benchmark::RegisterBenchmark(("fc/" + name).c_str(),
                                     [name, run](benchmark::State& st) { run(st, name); })
            ->Args({m, s[0], s[1]})
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nblock time / time of the GEMM it makes: best of each side over at least %d rounds, and"
              " the median of the rounds' ratios (kernel threads: %d)\n",
              g_rounds, ryx_hw_threads());
  std::printf("%-24s %6s %6s %6s %10s %10s %7s %7s\n", "form (x w y compute)", "M", "N", "K",
              "block ms", "gemm ms", "ratio", "median");
  for (const Case& c : kCases)
    for (const auto& [key, r] : g_results) {
      const auto& [name, m, n, k] = key;
      if (name != c.name) continue;
      std::printf("%-24s %6ld %6ld %6ld %10.3f %10.3f %7.3f %7.3f\n", name.c_str(), long(m),
                  long(n), long(k), r.block * 1e3, r.gemm * 1e3, r.block / r.gemm, r.median);
    }
  return 0;
}
