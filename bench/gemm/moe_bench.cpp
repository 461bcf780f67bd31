// The grouped expert GEMM against oneDNN's plain matmul in one run. The
// library runs as the unsorted MoE block calls it: token rows gathered through
// the sorted ids, routing weights and scales in the epilogue, a device context
// with enqueue and wait. The baseline is oneDNN's matmul of each expert's rows
// on operands gathered (and converted, where oneDNN has no such types)
// beforehand, so gather, conversion and epilogue count on the library's side.
// Every expert shares one weight matrix on both sides (the weights of 64
// experts of these sizes do not fit the machine); the rows per expert are
// those of a random top-k routing. The two sides of a row take turns on the
// same values (common/interleaved.h), and the table at the end gives the
// library's speed as a share of oneDNN's.
//
//   moe_bench [--baseline-on-stream] [--rounds=N] [--block-ms=T] [--benchmark_filter=...]
// --baseline-on-stream: see baseline.h; --rounds, --block-ms: common/interleaved.h.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "common/bench_support.h"
#include "common/interleaved.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"
#include "ryx_onednn/onednn.h"
#include "baseline.h"

namespace {

using bench_support::device;
using bench_support::fill;
using namespace quarn::ryx;
using dnnl::memory;

// A routing of `tokens` tokens to `topk` distinct experts each.
struct Routing {
  std::vector<int> lod, ids;
  std::vector<int64_t> rows;  // per expert
};
Routing route(int64_t E, int64_t tokens, int64_t topk) {
  std::mt19937 gen(7);
  std::vector<std::vector<int>> per(static_cast<size_t>(E));
  std::vector<int> experts(static_cast<size_t>(E));
  std::iota(experts.begin(), experts.end(), 0);
  for (int64_t t = 0; t < tokens; ++t) {
    std::shuffle(experts.begin(), experts.end(), gen);
    for (int64_t k = 0; k < topk; ++k) per[size_t(experts[size_t(k)])].push_back(int(t * topk + k));
  }
  Routing r;
  r.lod.push_back(0);
  for (auto& p : per) {
    r.ids.insert(r.ids.end(), p.begin(), p.end());
    r.lod.push_back(r.lod.back() + int(p.size()));
    r.rows.push_back(int64_t(p.size()));
  }
  return r;
}

// Args: E, topk, tokens, N, K.
struct Shape {
  int64_t E, topk, tokens, n, k;
  explicit Shape(const benchmark::State& st)
      : E(st.range(0)), topk(st.range(1)), tokens(st.range(2)), n(st.range(3)), k(st.range(4)) {}
  double flops() const { return 2.0 * double(tokens * topk) * double(n) * double(k); }
};

// Each row's rounds in the order the rows ran.
struct RowResult {
  std::string form;
  int64_t E, topk, tokens, n, k;
  bench_rounds::PairTimes t;
};
std::vector<RowResult>& results() {
  static std::vector<RowResult> r;
  return r;
}

template <class TW>
std::vector<TW> weights(int64_t n, int64_t k) {
  if constexpr (std::is_same_v<TW, int4_t>) {
    std::vector<TW> w(size_t(n * ((k + 1) / 2)));
    std::minstd_rand gen(2);
    for (auto& b : w) b.x = int8_t(gen());
    return w;
  } else {
    return fill<TW>(size_t(n * k), 2);
  }
}

// int4 codes (two per byte, the low nibble first) as int8 values, for oneDNN.
std::vector<int8_t> unpacked(const std::vector<int4_t>& w, int64_t n, int64_t k) {
  const int64_t row_bytes = (k + 1) / 2;
  std::vector<int8_t> out(size_t(n * k));
  for (int64_t r = 0; r < n; ++r)
    for (int64_t c = 0; c < k; ++c) {
      const uint8_t b = uint8_t(w[size_t(r * row_bytes + c / 2)].x);
      out[size_t(r * k + c)] = int8_t(int8_t(uint8_t(c % 2 == 0 ? b << 4 : b & 0xF0)) >> 4);
    }
  return out;
}

// The weight oneDNN reads: the library's own where the types agree, else its
// values in BW.
template <class BW, class TW>
const BW* baseline_weight(const std::vector<TW>& w, int64_t n, int64_t k, std::vector<BW>& store) {
  if constexpr (std::is_same_v<BW, TW>) {
    return w.data();
  } else if constexpr (std::is_same_v<TW, int4_t>) {
    store = unpacked(w, n, k);
    return store.data();
  } else {
    store.assign(w.begin(), w.end());
    return store.data();
  }
}

// One row: the library's grouped GEMM (x rows of type TX gathered through the
// routing, weight TW, output TY) against oneDNN's matmul per expert of the
// same x rows gathered beforehand and the same weight values (types BX, BW
// into BY), in interleaved rounds.
template <class TX, class TW, class TY, class TGEMM, class TIR, class TWT, class BX, class BW, class BY>
void pair(benchmark::State& st, const std::string& form, memory::data_type a, memory::data_type b,
          memory::data_type c) {
  const Shape s(st);
  const Routing r = route(s.E, s.tokens, s.topk);
  const int64_t slots = s.tokens * s.topk;
  auto x = fill<TX>(size_t(s.tokens * s.k), 1);
  auto w = weights<TW>(s.n, s.k);
  std::vector<TY> y(size_t(slots * s.n));
  auto tw = fill<TWT>(size_t(slots), 3);
  std::vector<float> sx(size_t(s.tokens), 1.5f), sw(size_t(s.E * s.n), 0.5f);
  constexpr bool int_x = std::is_same_v<TX, int8_t>, int_w = !std::is_same_v<TW, TX> || int_x;
  ryblas::FcFusionTensor<const TX> tx{x.data(), nullptr, s.tokens, s.k, s.k, false};
  ryblas::FcFusionBatchTensor<const TW, 0> tb{w.data(), nullptr, s.E, s.n, s.k, 0, s.k, true};
  ryblas::FcFusionBatchTensor<const TY, 0> tc;
  ryblas::FcFusionBatchTensor<TY, 0> ty{y.data(), nullptr, slots, 1, s.n, s.n, s.n, false};
  ryblas::MoeDesc<TGEMM, float, TIR, TWT, int> desc;
  desc.tokens = s.tokens;
  desc.topk = s.topk;
  desc.topk_weights = tw.data();
  desc.sorted_tokens_num_lod = r.lod.data();
  desc.sorted_tokens_ids = r.ids.data();
  ryblas::MoeEpilogue<float, float> ep;
  if (int_x) {
    ep.scale_a = sx.data();
    ep.scale_a_mode = 1;
  }
  if (int_w) {
    ep.scale_b = sw.data();
    ep.scale_b_mode = 2;
  }
  api::Context& ctx = device();
  auto library = [&] {
    return ryblas::moe_fc_fusion<TX, TW, TY, TY, TGEMM, float, TIR, TWT, int, float, float>(
               &ctx, tx, tb, tc, ty, desc, ep) == 0 &&
           ryx_wait(ctx.get_stream()) == 0;
  };

  // The baseline's x: the library's rows in the routing's sorted order.
  std::vector<BX> bx(size_t(slots * s.k));
  for (int64_t g = 0; g < slots; ++g) {
    const TX* src = x.data() + int64_t(r.ids[size_t(g)] / s.topk) * s.k;
    std::copy(src, src + s.k, bx.begin() + g * s.k);
  }
  std::vector<BW> bw_store;
  const BW* bw = baseline_weight(w, s.n, s.k, bw_store);
  std::vector<BY> by(size_t(slots * s.n));
  onednn::use_threads(onednn::default_threads());
  std::map<int64_t, dnnl::matmul> mms;
  const memory::desc wd({s.k, s.n}, b, {1, s.k});
  for (int64_t m : r.rows)
    if (m > 0 && mms.count(m) == 0) {
      const memory::desc xd({m, s.k}, a, {s.k, 1}), yd({m, s.n}, c, {s.n, 1});
      mms.emplace(m, dnnl::matmul(dnnl::matmul::primitive_desc(dnnl::matmul::desc(xd, wd, yd), onednn::engine())));
    }
  auto plain = [&] {
    onednn::use_threads(onednn::default_threads());
    dnnl::stream& str = onednn::stream();
    for (int64_t e = 0; e < s.E; ++e) {
      const int64_t m = r.rows[size_t(e)], r0 = r.lod[size_t(e)];
      if (m == 0) continue;
      const memory::desc xd({m, s.k}, a, {s.k, 1}), yd({m, s.n}, c, {s.n, 1});
      mms.at(m).execute(str, {{DNNL_ARG_SRC, onednn::wrap(xd, bx.data() + r0 * s.k)},
                              {DNNL_ARG_WEIGHTS, onednn::wrap(wd, bw)},
                              {DNNL_ARG_DST, onednn::wrap(yd, by.data() + r0 * s.n)}});
    }
    str.wait();
  };
  bench_rounds::PairTimes t;
  if (!gemm_bench_support::time_pair(st, library, plain, s.flops(), t)) return;
  results().push_back({form, s.E, s.topk, s.tokens, s.n, s.k, t});
}

using f16 = float16;
using bf16 = bfloat16;
using i8 = int8_t;
constexpr auto F32 = memory::data_type::f32, BF16 = memory::data_type::bf16, S8 = memory::data_type::s8,
               S32 = memory::data_type::s32;

struct Form {
  const char* name;
  void (*run)(benchmark::State&, const std::string&);
};
const Form kForms[] = {
    {"bfloat16",
     [](benchmark::State& s, const std::string& f) {
       pair<bf16, bf16, bf16, float, float, bf16, bf16, bf16, bf16>(s, f, BF16, BF16, BF16);
     }},
    {"float16 (vs float)",
     [](benchmark::State& s, const std::string& f) {
       pair<f16, f16, f16, f16, f16, f16, float, float, float>(s, f, F32, F32, F32);
     }},
    {"int8 to float16",
     [](benchmark::State& s, const std::string& f) {
       pair<i8, i8, f16, i8, f16, f16, i8, i8, int32_t>(s, f, S8, S8, S32);
     }},
    {"int8 x int4 (vs int8)",
     [](benchmark::State& s, const std::string& f) {
       pair<i8, int4_t, bf16, int4_wo_int8, bf16, bf16, i8, i8, int32_t>(s, f, S8, S8, S32);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t shapes[][5] = {{8, 2, 4096, 28672, 4096},
                               {8, 2, 4096, 4096, 14336},
                               {64, 8, 512, 4096, 7168},
                               {64, 8, 512, 7168, 2048}};
  for (const Form& f : kForms)
    for (const auto& s : shapes)
      benchmark::RegisterBenchmark((std::string("moe/") + f.name).c_str(),
                                   [f](benchmark::State& st) { f.run(st, f.name); })
          ->Args({s[0], s[1], s[2], s[3], s[4]})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->UseManualTime();
  gemm_bench_support::run_rows(argc, argv);
  std::printf("%-24s %4s %4s %6s %6s %6s %10s %10s %7s %13s\n", "form", "E", "topk", "tokens", "N", "K",
              "library ms", "oneDNN ms", "share", "rounds");
  for (const RowResult& r : results()) {
    const double lib = bench_rounds::median(r.t.a), base = bench_rounds::median(r.t.b);
    const bench_rounds::ShareRange sr = bench_rounds::round_shares(r.t);
    std::printf("%-24s %4ld %4ld %6ld %6ld %6ld %10.3f %10.3f %6.0f%% %5.0f-%5.0f%%\n", r.form.c_str(), r.E,
                r.topk, r.tokens, r.n, r.k, lib * 1e3, base * 1e3, 100.0 * base / lib, 100.0 * sr.lo,
                100.0 * sr.hi);
  }
  return 0;
}
