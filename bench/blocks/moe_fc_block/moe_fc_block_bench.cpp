// The grouped expert GEMM blocks against the grouped GEMM call each makes, in
// one run: the block (its checks, conversions and the GEMM) and the same
// moe_fc_fusion call on operands converted beforehand, enqueued and waited
// for, in alternating rounds so that load from other processes hits both
// alike. Prints block / GEMM of the best rounds per form.
//
//   moe_fc_block_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "blocks/fc_block/moe_fc_block.h"
#include "blocks/fc_block/moe_fc_block_zq.h"
#include "common/bench_support.h"
#include "ryblas/ryblas.h"

namespace {

using namespace quarn::ryx;
using namespace quarn::ryx::dmtblock;
using bench_support::fill;
using f16 = float16;
using bf16 = bfloat16;
using i8 = int8_t;

int g_rounds = 3;
constexpr int64_t E = 64, kTopk = 8, kTokens = 512, N = 7168, K = 2048, kSlots = kTokens * kTopk;

api::Context& device() {
  static auto* c = new api::Context(api::RYX3);
  return *c;
}

struct Routing {
  std::vector<int> lod, ids;
};
Routing route() {
  std::mt19937 gen(7);
  std::vector<std::vector<int>> per(static_cast<size_t>(E));
  std::vector<int> ex(static_cast<size_t>(E));
  std::iota(ex.begin(), ex.end(), 0);
  for (int64_t t = 0; t < kTokens; ++t) {
    std::shuffle(ex.begin(), ex.end(), gen);
    for (int64_t k = 0; k < kTopk; ++k) per[size_t(ex[size_t(k)])].push_back(int(t * kTopk + k));
  }
  Routing r;
  r.lod.push_back(0);
  for (auto& p : per) {
    r.ids.insert(r.ids.end(), p.begin(), p.end());
    r.lod.push_back(r.lod.back() + int(p.size()));
  }
  return r;
}

double seconds(const std::function<int()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (f() != 0 || ryx_wait(device().get_stream()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void compare(const char* name, DMTContext& dc, const std::function<int()>& block, const std::function<int()>& gemm) {
  seconds(block);
  dc.reset_rt_guard();
  seconds(gemm);
  double b = 1e30, g = 1e30;
  for (int r = 0; r < g_rounds; ++r) {
    b = std::min(b, seconds(block));
    dc.reset_rt_guard();
    g = std::min(g, seconds(gemm));
  }
  std::printf("%-36s block %8.1f ms  gemm %8.1f ms  block / gemm %5.3f\n", name, b * 1e3, g * 1e3, b / g);
  std::fflush(stdout);
}

template <class T>
std::vector<T> weights(size_t n) {
  if constexpr (std::is_same_v<T, int4_t>) {
    std::vector<T> w(n / 2);
    std::minstd_rand gen(2);
    for (auto& b : w) b.x = int8_t(gen());
    return w;
  } else {
    return fill<T>(n, 2);
  }
}

// The unsorted block's expert GEMM: x [tokens, K] gathered through the ids,
// routing weights, the block's scale modes; and the plain moe_fc_fusion on
// the same (or converted) operands.
template <class TX, class TW, class TY, class TGEMM, class GX, class GGEMM>
void plain(const char* name, int mode_x, int mode_w) {
  using TWT = typename moe_fc_type_traits<TW, TY, GGEMM>::TWEIGHT;
  using TIR = std::conditional_t<std::is_same_v<GGEMM, float>, float, TWT>;
  const Routing r = route();
  auto x = fill<TX>(size_t(kTokens * K), 1);
  auto gx = fill<GX>(size_t(kTokens * K), 1);  // the converted activations
  auto w = weights<TW>(size_t(E * N * K));
  std::vector<TY> y(size_t(kSlots * N));
  auto tw = fill<TWT>(size_t(kSlots), 3);
  std::vector<float> sx(size_t(kTokens), 1.5f), sw(size_t(E * N), 0.5f), one(1, 0.01f);
  std::vector<int> lod = r.lod, ids = r.ids, topk_ids(size_t(kSlots), 0);
  Tensor tx(x.data(), nullptr, sx.data(), DataTypeToEnum<TX>::value, {kTokens, K});
  Tensor tww(w.data(), nullptr, sw.data(), DataTypeToEnum<TW>::value, {E, N, K});
  Tensor ty(y.data(), DataTypeToEnum<TY>::value, {kSlots, 1, N});
  Tensor tl(lod.data(), DT_INT32, {E + 1}), ti(ids.data(), DT_INT32, {kSlots}), tk(topk_ids.data(), DT_INT32, {kSlots});
  Tensor tt(tw.data(), DataTypeToEnum<TWT>::value, {kSlots});
  DMTContext dc(&device(), nullptr);
  const api::Activation_t act(api::LINEAR, 0.0f);
  auto block = [&] {
    return dmt_moe_fc_block<TX, TW, TY, float, int, TGEMM>(&dc, &tx, &tww, &ty, nullptr, &tl, &ti, &tt, &tk, act,
                                                           false, true, 1.0f, 0.0f, nullptr, nullptr, kTopk, mode_x,
                                                           mode_w, 0, false, 0, 0);
  };
  constexpr bool converted = !std::is_same_v<TX, GX>;
  auto gemm = [&] {
    ryblas::FcFusionTensor<const GX> a{gx.data(), nullptr, kTokens, K, K, false};
    ryblas::FcFusionBatchTensor<const TW, 0> b{w.data(), nullptr, E, N, K, N * K, K, true};
    ryblas::FcFusionBatchTensor<const TY, 0> c{};
    ryblas::FcFusionBatchTensor<TY, 0> d{y.data(), nullptr, kSlots, 1, N, N, N, false};
    ryblas::MoeDesc<GGEMM, float, TIR, TWT, int> desc;
    desc.tokens = kTokens;
    desc.topk = kTopk;
    desc.topk_weights = tw.data();
    desc.topk_ids = topk_ids.data();
    desc.sorted_tokens_num_lod = lod.data();
    desc.sorted_tokens_ids = ids.data();
    ryblas::MoeEpilogue<float, float> ep;
    ep.scale_a = converted ? one.data() : mode_x != 0 ? sx.data() : nullptr;
    ep.scale_b = mode_w != 0 ? sw.data() : nullptr;
    ep.scale_a_mode = converted ? 0 : mode_x;
    ep.scale_b_mode = mode_w;
    return ryblas::moe_fc_fusion<GX, TW, TY, TY, GGEMM, float, TIR, TWT, int, float, float>(&device(), a, b, c, d,
                                                                                          desc, ep);
  };
  compare(name, dc, block, gemm);
}

// The expert-batched block's int8-per-token form (float16 rows quantised in
// the block) against the V3 call on int8 rows quantised beforehand.
// The block quantises its rows with the operator library, which takes only
// device memory on a device context: every operand lives there.
void zq_int8_per_token() {
  using bench_support::DeviceBuf;
  const Routing r = route();
  DeviceBuf<f16> x(size_t(kSlots * K), 1);
  DeviceBuf<i8> q(size_t(kSlots * K), 1), w(size_t(E * N * K), 2);
  DeviceBuf<f16> y{size_t(kSlots * N)};
  DeviceBuf<float> sx{size_t(kSlots)}, sw{size_t(E * N)};
  sx.fill(1.5f);
  sw.fill(0.5f);
  DeviceBuf<int> lod{r.lod.size()};
  if (ryx_memcpy(lod.get(), r.lod.data(), r.lod.size() * sizeof(int), RYX_HOST_TO_DEVICE) != 0) std::abort();
  Tensor tx(x.get(), DT_FLOAT16, {kSlots, K});
  Tensor tw(w.get(), nullptr, sw.get(), DT_INT8, {E, N, K});
  Tensor ty(y.get(), DT_FLOAT16, {kSlots, N});
  Tensor tl(lod.get(), DT_INT32, {E + 1});
  DMTContext dc(&device(), nullptr);
  auto block = [&] {
    return dmt_moe_fc_block_zq<f16, i8, f16, float, int, i8>(&dc, &tx, &tw, &ty, nullptr, &tl, nullptr, E, kTopk,
                                                             DENSE);
  };
  auto gemm = [&] {
    MoeFcParams<int> p{};
    p.input_model = DENSE;
    p.x_shape = {kSlots, K};
    p.w_shape = {E, N, K};
    p.o_shape = {kSlots, N};
    p.moe_topk = kTopk;
    p.tokens = kTokens;
    p.sorted_tokens_num_lod = lod.get();
    return moe_sort_fc_fusion_wrapper<i8, i8, f16, float, int, i8>(&device(), q.get(), w.get(), y.get(), nullptr,
                                                                   sx.get(), sw.get(), p);
  };
  compare("zq float16 -> int8 per token", dc, block, gemm);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
  std::printf("E %ld, topk %ld, %ld tokens, N %ld, K %ld; best of %d rounds (kernel threads %d)\n", long(E),
              long(kTopk), long(kTokens), long(N), long(K), g_rounds, ryx_hw_threads());
  plain<bf16, bf16, bf16, float, bf16, float>("bfloat16", 0, 0);
  plain<f16, f16, f16, f16, f16, f16>("float16", 0, 0);
  plain<i8, i8, f16, i8, i8, i8>("int8 x int8 -> float16", 1, 2);
  plain<i8, int4_t, bf16, int4_wo_int8, i8, int4_wo_int8>("int8 x int4 -> bfloat16", 1, 2);
  plain<bf16, i8, bf16, int8_wo_t, f16, int8_wo_t>("bfloat16 x int8 (converts x)", 0, 2);
  zq_int8_per_token();
  return 0;
}
