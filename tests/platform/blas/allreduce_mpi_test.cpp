// The fused all-reduce under mpirun: each rank multiplies its slice of k, the
// library sums the products over the ranks, and bias, activation and residual
// count once; the result equals one rank's GEMM over the full k.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gemm_ref.h"
#include "rank_main.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"

namespace {

using namespace quarn::ryx;
using ryblas::FcFusionTensor;

RYXCLContext_t g_world = nullptr;
int g_rank = 0, g_size = 1;

template <class TX, class TW, class TY, class TGEMM, class TOUT>
void sliced_equals_full(api::Context* ctx, api::act_enum act, bool cpu_twin) {
  const int64_t m = 37, n = 24, kp = 40, k = kp * g_size;
  const int64_t width = act == api::SWISH_GLU ? 2 * n : n;
  // Every rank builds the same full operands.
  auto x = blas_test::random_values<TX>(size_t(m * k), 31);
  auto w = blas_test::random_values<TW>(size_t(width * k), 32);
  auto r = blas_test::random_values<TY>(size_t(m * n), 33);
  auto bias = blas_test::random_floats(size_t(width), 34, -1, 1);
  auto sx = blas_test::random_floats(size_t(m), 35, 0.5f, 2);
  auto sw = blas_test::random_floats(size_t(width), 36, 0.5f, 2);
  ryblas::FcFusionDesc<TGEMM, float, TOUT> desc{0.5f, act == api::SWISH_GLU ? 0.0f : 1.0f, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.act = api::Activation_t(act, 0);
  ep.bias = bias.data();
  ep.scale_a = sx.data();
  ep.scale_b = sw.data();
  ep.scale_a_mode = ep.scale_b_mode = 1;
  auto run = [&](int64_t k0, int64_t kn, RYXCLContext_t comm, std::vector<TY>& y) {
    y.assign(size_t(m * n), TY(0.0f));
    FcFusionTensor<const TX> tx{x.data() + k0, nullptr, m, kn, k, false};
    FcFusionTensor<const TW> tw{w.data() + k0, nullptr, width, kn, k, true};
    FcFusionTensor<const TY> tr{r.data(), nullptr, m, n, n, false};
    FcFusionTensor<TY> ty{y.data(), nullptr, m, n, n, false};
    ryblas::FcFusionMultiStreamDesc ms;
    if (comm != nullptr) {
      ms.type = ryblas::MULTISTREAM_T_ALL_REDUCE;
      ms.ryxcl = comm;
    }
    api::Context* c = ctx;
    ASSERT_EQ((ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(c, tx, tw, tr, ty,
                                                                               desc, ep, ms)),
              0);
    ASSERT_EQ(ryx_wait(c->get_stream()), 0);
  };
  std::vector<TY> sliced, full;
  run(g_rank * kp, kp, g_world, sliced);
  {
    api::Context twin(cpu_twin ? api::CPU : api::RYX3);
    api::Context* keep = ctx;
    ctx = &twin;
    run(0, k, nullptr, full);
    ctx = keep;
  }
  for (int64_t i = 0; i < m * n; ++i) {
    const double a = blas_test::value_of(sliced[i]), b = blas_test::value_of(full[i]);
    ASSERT_NEAR(a, b, 1e-4 * (1 + std::fabs(b)) + 2 * blas_test::out_eps<TY>() * std::fabs(b))
        << "rank " << g_rank << " at " << i;
  }
}

TEST(FusedAllReduce, SlicedKEqualsFullK) {
  api::Context dev(api::RYX3), cpu(api::CPU);
  sliced_equals_full<float, float, float, float, float>(&dev, api::GELU, false);
  sliced_equals_full<float16, float16, float16, float16, float16>(&dev, api::LINEAR, true);
  sliced_equals_full<int8_t, int8_t, bfloat16, int8_t, float>(&cpu, api::LINEAR, false);
  sliced_equals_full<float16, int8_t, bfloat16, float16, float>(&dev, api::SWISH_GLU, false);
}

}  // namespace

int main(int argc, char** argv) { return rank_main::run_tests(argc, argv, g_world, g_rank, g_size); }
