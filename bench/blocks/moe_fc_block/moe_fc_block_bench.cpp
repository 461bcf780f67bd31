// The grouped expert GEMM blocks against the grouped GEMM call each makes, in
// one run: the block (its checks, conversions and the GEMM) and the same
// moe_fc_fusion call on operands converted beforehand, enqueued and waited
// for, in alternating rounds so that load from other processes hits both
// alike. Prints block / GEMM of the best rounds per form and shape.
//
// The shapes are the grouped GEMM benchmark's (moe_bench): E 8 experts, top 2
// of 4096 tokens, and E 64, top 8 of 512 tokens. As there, every expert's
// weights are one matrix (the weights of 64 experts of these sizes do not fit
// the machine), but here the block still sees an [E, N, K] tensor: each
// expert's slice maps the same memory.
//
//   moe_fc_block_bench [rounds]
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// E experts, the top `topk` of `tokens` tokens each, y [slots, N] = x [tokens, K] * w_e.
struct Shape {
  int64_t E, topk, tokens, N, K;
  int64_t slots() const { return tokens * topk; }
};

api::Context& device() {
  static auto* c = new api::Context(api::RYX3);
  return *c;
}

struct Routing {
  std::vector<int> lod, ids;
};
Routing route(const Shape& s) {
  std::mt19937 gen(7);
  std::vector<std::vector<int>> per(static_cast<size_t>(s.E));
  std::vector<int> ex(static_cast<size_t>(s.E));
  std::iota(ex.begin(), ex.end(), 0);
  for (int64_t t = 0; t < s.tokens; ++t) {
    std::shuffle(ex.begin(), ex.end(), gen);
    for (int64_t k = 0; k < s.topk; ++k) per[size_t(ex[size_t(k)])].push_back(int(t * s.topk + k));
  }
  Routing r;
  r.lod.push_back(0);
  for (auto& p : per) {
    r.ids.insert(r.ids.end(), p.begin(), p.end());
    r.lod.push_back(r.lod.back() + int(p.size()));
  }
  return r;
}

// E experts' weights at consecutive addresses, every expert's slice a mapping
// of the same `bytes` (a multiple of the page size) of memory.
class ExpertWeights {
 public:
  ExpertWeights(int64_t E, size_t bytes, const void* one) : size_(size_t(E) * bytes) {
    const int fd = memfd_create("expert_weights", 0);
    if (fd < 0 || bytes % size_t(sysconf(_SC_PAGESIZE)) != 0 || ftruncate(fd, off_t(bytes)) != 0) std::abort();
    void* base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(base);
    for (int64_t e = 0; e < E; ++e)
      if (mmap(base_ + size_t(e) * bytes, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED)
        std::abort();
    close(fd);
    std::memcpy(base_, one, bytes);
  }
  ~ExpertWeights() { munmap(base_, size_); }
  ExpertWeights(const ExpertWeights&) = delete;
  ExpertWeights& operator=(const ExpertWeights&) = delete;
  void* get() const { return base_; }

 private:
  char* base_ = nullptr;
  size_t size_;
};

double seconds(const std::function<int()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  if (f() != 0 || ryx_wait(device().get_stream()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void compare(const char* name, const Shape& s, DMTContext& dc, const std::function<int()>& block,
             const std::function<int()>& gemm) {
  seconds(block);
  dc.reset_rt_guard();
  seconds(gemm);
  double b = 1e30, g = 1e30;
  for (int r = 0; r < g_rounds; ++r) {
    b = std::min(b, seconds(block));
    dc.reset_rt_guard();
    g = std::min(g, seconds(gemm));
  }
  std::printf("%-30s %3ld %4ld %5ld %5ld %5ld  block %8.1f ms  gemm %8.1f ms  block / gemm %5.3f\n", name,
              long(s.E), long(s.topk), long(s.tokens), long(s.N), long(s.K), b * 1e3, g * 1e3, b / g);
  std::fflush(stdout);
}

// One expert's weights, [N, K] (int4: K / 2 bytes a row), mapped as E experts.
template <class T>
ExpertWeights weights(const Shape& s) {
  if constexpr (std::is_same_v<T, int4_t>) {
    std::vector<T> w(size_t(s.N * s.K / 2));
    std::minstd_rand gen(2);
    for (auto& b : w) b.x = int8_t(gen());
    return ExpertWeights(s.E, w.size(), w.data());
  } else {
    const std::vector<T> w = fill<T>(size_t(s.N * s.K), 2);
    return ExpertWeights(s.E, w.size() * sizeof(T), w.data());
  }
}

// The unsorted block's expert GEMM: x [tokens, K] gathered through the ids,
// routing weights, the block's scale modes; and the plain moe_fc_fusion on
// the same (or converted) operands.
template <class TX, class TW, class TY, class TGEMM, class GX, class GGEMM>
void plain(const char* name, const Shape& s, int mode_x, int mode_w) {
  using TWT = typename moe_fc_type_traits<TW, TY, GGEMM>::TWEIGHT;
  using TIR = std::conditional_t<std::is_same_v<GGEMM, float>, float, TWT>;
  const Routing r = route(s);
  const int64_t E = s.E, N = s.N, K = s.K, tokens = s.tokens, slots = s.slots();
  auto x = fill<TX>(size_t(tokens * K), 1);
  auto gx = fill<GX>(size_t(tokens * K), 1);  // the converted activations
  const ExpertWeights w = weights<TW>(s);
  const TW* wp = static_cast<const TW*>(w.get());
  std::vector<TY> y(size_t(slots * N));
  auto tw = fill<TWT>(size_t(slots), 3);
  std::vector<float> sx(size_t(tokens), 1.5f), sw(size_t(E * N), 0.5f), one(1, 0.01f);
  std::vector<int> lod = r.lod, ids = r.ids, topk_ids(size_t(slots), 0);
  Tensor tx(x.data(), nullptr, sx.data(), DataTypeToEnum<TX>::value, {tokens, K});
  Tensor tww(w.get(), nullptr, sw.data(), DataTypeToEnum<TW>::value, {E, N, K});
  Tensor ty(y.data(), DataTypeToEnum<TY>::value, {slots, 1, N});
  Tensor tl(lod.data(), DT_INT32, {E + 1}), ti(ids.data(), DT_INT32, {slots}), tk(topk_ids.data(), DT_INT32, {slots});
  Tensor tt(tw.data(), DataTypeToEnum<TWT>::value, {slots});
  DMTContext dc(&device(), nullptr);
  const api::Activation_t act(api::LINEAR, 0.0f);
  auto block = [&] {
    return dmt_moe_fc_block<TX, TW, TY, float, int, TGEMM>(&dc, &tx, &tww, &ty, nullptr, &tl, &ti, &tt, &tk, act,
                                                           false, true, 1.0f, 0.0f, nullptr, nullptr, int(s.topk),
                                                           mode_x, mode_w, 0, false, 0, 0);
  };
  constexpr bool converted = !std::is_same_v<TX, GX>;
  auto gemm = [&] {
    ryblas::FcFusionTensor<const GX> a{gx.data(), nullptr, tokens, K, K, false};
    ryblas::FcFusionBatchTensor<const TW, 0> b{wp, nullptr, E, N, K, N * K, K, true};
    ryblas::FcFusionBatchTensor<const TY, 0> c{};
    ryblas::FcFusionBatchTensor<TY, 0> d{y.data(), nullptr, slots, 1, N, N, N, false};
    ryblas::MoeDesc<GGEMM, float, TIR, TWT, int> desc;
    desc.tokens = tokens;
    desc.topk = s.topk;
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
  compare(name, s, dc, block, gemm);
}

// The expert-batched block's int8-per-token form (float16 rows quantised in
// the block) against the V3 call on int8 rows quantised beforehand.
// The block quantises its rows with the operator library, which takes only
// device memory on a device context: the rows, scales, routing and output
// live there (the weights, which only the grouped GEMM reads, are the shared
// mapping of the other forms).
void zq_int8_per_token(const Shape& s) {
  using bench_support::DeviceBuf;
  const Routing r = route(s);
  const int64_t E = s.E, N = s.N, K = s.K, slots = s.slots();
  DeviceBuf<f16> x(size_t(slots * K), 1);
  DeviceBuf<i8> q(size_t(slots * K), 1);
  const ExpertWeights w = weights<i8>(s);
  DeviceBuf<f16> y{size_t(slots * N)};
  DeviceBuf<float> sx{size_t(slots)}, sw{size_t(E * N)};
  sx.fill(1.5f);
  sw.fill(0.5f);
  DeviceBuf<int> lod{r.lod.size()};
  if (ryx_memcpy(lod.get(), r.lod.data(), r.lod.size() * sizeof(int), RYX_HOST_TO_DEVICE) != 0) std::abort();
  Tensor tx(x.get(), DT_FLOAT16, {slots, K});
  Tensor tw(w.get(), nullptr, sw.get(), DT_INT8, {E, N, K});
  Tensor ty(y.get(), DT_FLOAT16, {slots, N});
  Tensor tl(lod.get(), DT_INT32, {E + 1});
  DMTContext dc(&device(), nullptr);
  auto block = [&] {
    return dmt_moe_fc_block_zq<f16, i8, f16, float, int, i8>(&dc, &tx, &tw, &ty, nullptr, &tl, nullptr, int(E),
                                                             int(s.topk), DENSE);
  };
  auto gemm = [&] {
    MoeFcParams<int> p{};
    p.input_model = DENSE;
    p.x_shape = {slots, K};
    p.w_shape = {E, N, K};
    p.o_shape = {slots, N};
    p.moe_topk = int(s.topk);
    p.tokens = s.tokens;
    p.sorted_tokens_num_lod = lod.get();
    return moe_sort_fc_fusion_wrapper<i8, i8, f16, float, int, i8>(&device(), q.get(), static_cast<const i8*>(w.get()),
                                                                   y.get(), nullptr, sx.get(), sw.get(), p);
  };
  compare("zq float16 -> int8 per token", s, dc, block, gemm);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
  const Shape shapes[] = {{8, 2, 4096, 28672, 4096},
                          {8, 2, 4096, 4096, 14336},
                          {64, 8, 512, 4096, 7168},
                          {64, 8, 512, 7168, 2048}};
  std::printf("best of %d rounds (kernel threads %d)\n", g_rounds, ryx_hw_threads());
  std::printf("%-30s %3s %4s %5s %5s %5s\n", "form", "E", "topk", "tokens", "N", "K");
  for (const Shape& s : shapes) {
    plain<bf16, bf16, bf16, float, bf16, float>("bfloat16", s, 0, 0);
    plain<f16, f16, f16, f16, f16, f16>("float16", s, 0, 0);
    plain<i8, i8, f16, i8, i8, i8>("int8 x int8 -> float16", s, 1, 2);
    plain<i8, int4_t, bf16, int4_wo_int8, i8, int4_wo_int8>("int8 x int4 -> bfloat16", s, 1, 2);
    plain<bf16, i8, bf16, int8_wo_t, f16, int8_wo_t>("bfloat16 x int8 (converts x)", s, 0, 2);
    zq_int8_per_token(s);
  }
  return 0;
}
