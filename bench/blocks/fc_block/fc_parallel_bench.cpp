// The tensor-parallel FC block against a GEMM and an all-reduce, across the
// ranks of mpirun (run.sh starts it on 2). Each rank holds its share k / size
// of the inner dimension; o on every rank ends as the sum over all ranks.
// The block runs both ways it can sum: after the GEMM through the process's
// Distribution, and fused into the GEMM (DMT_USE_FC_ALL_REDUCE=1, 1024 rows
// or more), each against the library calls it makes on operands converted
// beforehand: the GEMM (bias on rank 0) and an in-place all-reduce of o on the
// context's stream, or the GEMM with the fused all-reduce.
//
//   mpirun -np 2 --bind-to none build/bin/fc_parallel_bench [--rounds=N]
//
// The fused form prints its "use fc all reduce kernel" line on every call;
// run.sh filters those out.
//
// Every rank makes the same calls (the collectives need all ranks), so this
// is a plain program rather than a Google Benchmark one. A timed call starts
// after a barrier and counts as long as the slowest rank took, which every
// rank learns, so all of them make the same number of rounds. Block and
// library calls alternate: at least --rounds rounds, and short calls until
// each side has run for a second. Each side keeps its best round, and the
// median of the rounds' own block / library ratios is kept beside them, which
// the load of other processes on the machine hits least.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks/fc_block/fc_parallel_block.h"
#include "core/dist/distribution.h"
#include "fc_bench_common.h"
#include "ryxcl/ryxcl.h"

namespace {

using namespace fc_bench;
using f16 = float16;
using bf16 = bfloat16;

RYXCLContext_t g_world = nullptr;
int g_rank = 0, g_size = 1, g_rounds = 5;
api::Context* g_ctx = nullptr;

// The slowest rank's time for f, started together after a barrier.
double timed(const std::function<void()>& f) {
  RYXStream s = g_ctx->get_stream();
  if (ryxcl_barrier(g_world) != RYXCL_SUCCESS) std::abort();
  double t = seconds_of(f);
  if (ryxcl_all_reduce(g_world, &t, &t, 1, RYXCL_FLOAT64, RYXCL_MAX, s) != RYXCL_SUCCESS ||
      ryx_wait(s) != 0)
    std::abort();
  return t;
}

struct Row {
  std::string form, sum;
  int64_t m, n, k;
  double block, lib, median;
};
std::vector<Row> g_rows;

void set_fused(bool fused) {
  if (fused) setenv("DMT_USE_FC_ALL_REDUCE", "1", 1);
  else unsetenv("DMT_USE_FC_ALL_REDUCE");
}

// One form: TX the block's activation (bfloat16 is converted by the block to
// float16 with one scale), float16 weights and TY output; k the full inner
// dimension, split over the ranks.
template <class TX, class TY, class TGEMM>
void parallel(const char* form, int64_t m, int64_t n, int64_t k, bool fused) {
  constexpr bool convert_x = std::is_same_v<TX, bf16>;
  using TXC = std::conditional_t<convert_x, f16, TX>;
  const int64_t kr = k / g_size;
  DeviceBuf<TX> xd(size_t(m * kr), 1 + g_rank);
  DeviceBuf<f16> wd(size_t(n * kr), 11 + g_rank);
  DeviceBuf<TXC> xc(size_t(m * kr), 21 + g_rank);
  DeviceBuf<TY> od(size_t(m * n));
  DeviceBuf<float> bias(size_t(n), 31);
  auto sx = scales(1, 0.5f);
  Tensor x(xd.get(), type_of<TX>, {m, kr});
  Tensor w(wd.get(), DT_FLOAT16, {n, kr});
  Tensor o(od.get(), type_of<TY>, {m, n});
  Tensor b(bias.get(), DT_FLOAT, {n});
  DMTContext dc(g_ctx, g_world);
  const api::Activation_t linear(api::LINEAR, 0.0f);
  const int x_mode = convert_x ? 2 : 0;
  set_fused(fused);
  auto block = [&] {
    if (dmt_fc_parallel_block<TX, f16, TY, TGEMM>(&dc, &x, &w, &o, &b, linear, false, true, 1.0f,
                                                  0.0f, nullptr, nullptr, x_mode, 0) != 0)
      std::abort();
    wait_ok(*g_ctx);
    dc.reset_rt_guard();
  };
  ryblas::FcFusionMultiStreamDesc ms;
  if (fused) {
    ms.type = ryblas::MULTISTREAM_T_ALL_REDUCE;
    ms.ryxcl = g_world;
  }
  const RYXCLDataType type = std::is_same_v<TY, bf16> ? RYXCL_BFLOAT16 : RYXCL_FLOAT16;
  auto lib = [&] {
    // The block's GEMM names its own output type as the GEMM's.
    const float* bias_here = fused || g_rank == 0 ? bias.get() : nullptr;
    if (gemm<TXC, f16, TY, f16, TY>(g_ctx, xc.get(), wd.get(), od.get(), m, n, kr,
                                    {convert_x ? sx->get() : nullptr, x_mode}, {}, ms, 0.0f,
                                    bias_here) != 0)
      std::abort();
    if (!fused && ryxcl_all_reduce(g_world, od.get(), od.get(), size_t(m * n), type, RYXCL_ADD,
                                   g_ctx->get_stream()) != RYXCL_SUCCESS)
      std::abort();
    wait_ok(*g_ctx);
  };
  timed(block);  // untimed: oneDNN primitives, scratch pages
  timed(lib);
  double best_block = 1e30, best_lib = 1e30, spent = 0;
  std::vector<double> ratios;
  for (int r = 0; r < g_rounds || (spent < 1.0 && r < 2000); ++r) {
    const double b = timed(block), l = timed(lib);
    best_block = std::min(best_block, b);
    best_lib = std::min(best_lib, l);
    ratios.push_back(b / l);
    spent += std::min(b, l);
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  set_fused(false);
  g_rows.push_back({form, fused ? "fused" : "after", m, n, k, best_block, best_lib,
                    ratios[ratios.size() / 2]});
  if (g_rank == 0) std::fprintf(stderr, "%s %s %ld/%ld/%ld done\n", form, fused ? "fused" : "after",
                                long(m), long(n), long(k));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) g_rounds = std::max(1, std::atoi(argv[i] + 9));
  if (ryxcl_comm_init_world(&g_world) != RYXCL_SUCCESS) {
    std::fprintf(stderr, "no communicator\n");
    return 1;
  }
  ryxcl_comm_rank(g_world, &g_rank);
  ryxcl_comm_size(g_world, &g_size);
  g_ctx = new api::Context(api::RYX3);
  const int64_t shapes[][2] = {{4096, 4096}, {14336, 4096}};
  for (int64_t m : {16, 4096})
    for (const auto& s : shapes) {
      parallel<f16, f16, f16>("f16 f16 f16 f16", m, s[0], s[1], false);
      parallel<bf16, bf16, bf16>("bf16 f16 bf16 bf16", m, s[0], s[1], false);
      if (m >= 1024) {
        parallel<f16, f16, f16>("f16 f16 f16 f16", m, s[0], s[1], true);
        parallel<bf16, bf16, bf16>("bf16 f16 bf16 bf16", m, s[0], s[1], true);
      }
    }
  if (g_rank == 0) {
    std::printf(
        "\ntensor-parallel block time / time of the GEMM and all-reduce it makes, %d ranks, each"
        " k / %d: best of each side over at least %d rounds, and the median of the rounds' ratios"
        " (kernel threads per rank: %d)\n",
        g_size, g_size, g_rounds, ryx_hw_threads());
    std::printf("%-20s %-6s %6s %6s %6s %10s %10s %7s %7s\n", "form (x w y compute)", "sum", "M",
                "N", "K", "block ms", "lib ms", "ratio", "median");
    for (const Row& r : g_rows)
      std::printf("%-20s %-6s %6ld %6ld %6ld %10.3f %10.3f %7.3f %7.3f\n", r.form.c_str(),
                  r.sum.c_str(), long(r.m), long(r.n), long(r.k), r.block * 1e3, r.lib * 1e3,
                  r.block / r.lib, r.median);
  }
  delete g_ctx;
  ryxcl_finalize();
  return 0;
}
