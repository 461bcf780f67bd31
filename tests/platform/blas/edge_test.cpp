// Edge cases and refusals of the dense entries, the batched GEMM, and stream
// order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "gemm_ref.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"
#include "ryx/stream.h"
#include "ryxapi/report.h"

namespace edge_test {

using namespace quarn::ryx;
using api::Activation_t;
using api::Context;
using ryblas::FcFusionTensor;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Blas : ::testing::Test {
  Context ctx{api::RYX3};
  void TearDown() override { EXPECT_EQ(ryx_wait(ctx.get_stream()), 0); }
  api::diag::Report last() {
    auto r = api::diag::reports(&ctx);
    return r.empty() ? api::diag::Report{} : r.back();
  }
};

// A float GEMM through the records: x [m, k], w [n, k] transposed, y [m, n].
struct Records {
  int64_t m, n, k;
  std::vector<float> x, w, r, y;
  FcFusionTensor<const float> tx, tw, tr;
  FcFusionTensor<float> ty;
  ryblas::FcFusionDesc<float, float, float> desc;
  ryblas::FcFusionEpilogue<float, float> ep;
  ryblas::FcFusionMultiStreamDesc ms;
  explicit Records(int64_t rows = 3, int64_t cols = 4, int64_t depth = 5) : m(rows), n(cols), k(depth) {
    x = blas_test::random_values<float>(size_t(m * k), 1);
    w = blas_test::random_values<float>(size_t(2 * n * k), 2);
    r = blas_test::random_values<float>(size_t(m * 2 * n), 3);
    y.assign(size_t(m * n), kNaN);
    tx = {x.data(), nullptr, m, k, k, false};
    tw = {w.data(), nullptr, n, k, k, true};
    tr = {r.data(), nullptr, m, n, n, false};
    ty = {y.data(), nullptr, m, n, n, false};
  }
  int call(Context* ctx) {
    return ryblas::fc_fusion<float, float, float, float, float, float, float, float, float>(
        ctx, tx, tw, tr, ty, desc, ep, ms);
  }
};

TEST_F(Blas, RefusesRecordsThatDoNotFit) {
  struct Bad {
    const char* what;
    std::function<void(Records&)> spoil;
    int status;
  };
  const Bad bad[] = {
      {"k of x and w differ", [](Records& q) { q.tx.cols = 4; }, 1},
      {"ld below the row width", [](Records& q) { q.tx.ld = 4; }, 1},
      {"negative rows", [](Records& q) { q.tw.rows = -1; }, 1},
      {"negative cols", [](Records& q) { q.ty.cols = -4; }, 1},
      {"byte extent overflows", [](Records& q) { q.tx.ld = INT64_MAX / 2; }, 1},
      {"null data", [](Records& q) { q.tw.ptr = nullptr; }, 1},
      {"null output", [](Records& q) { q.ty.ptr = nullptr; }, 1},
      {"y rows are not x's m", [](Records& q) { q.ty.rows = 2; }, 1},
      {"y cols are not w's n", [](Records& q) { q.ty.cols = 3; q.ty.ld = 3; }, 1},
      {"transposed output", [](Records& q) { q.ty.trans = true; }, 1},
      {"residual of another shape, beta 1", [](Records& q) { q.desc.beta = 1; q.tr.rows = 2; }, 1},
      {"null residual, beta 1", [](Records& q) { q.desc.beta = 1; q.tr.ptr = nullptr; }, 1},
      {"all-reduce without communicator",
       [](Records& q) { q.ms.type = ryblas::MULTISTREAM_T_ALL_REDUCE; }, 1},
      {"unknown multi-stream type", [](Records& q) { q.ms.type = ryblas::MULTISTREAM_T(7); }, 1},
      // The gated form needs a product twice y's width.
      {"SWISH_GLU over y's own width", [](Records& q) { q.ep.act = Activation_t(api::SWISH_GLU, 0); }, 1},
      // The fused SwiGLU mode of the FC block: residual 2n over an n-wide output.
      {"SWISH_GLU with a 2n residual and beta",
       [](Records& q) {
         q.tw.rows = 2 * q.n;
         q.ep.act = Activation_t(api::SWISH_GLU, 0);
         q.desc.beta = 1;
         q.tr.cols = q.tr.ld = 2 * q.n;
       },
       1},
      {"activation without an implementation", [](Records& q) { q.ep.act = Activation_t(api::ELU, 1); }, 4},
  };
  for (const Bad& b : bad) {
    Records q;
    b.spoil(q);
    api::diag::clear(&ctx);
    EXPECT_EQ(q.call(&ctx), b.status) << b.what;
    const auto rep = last();
    EXPECT_EQ(rep.kind, b.status == 4 ? "unimplement" : "compare_fail") << b.what;
    EXPECT_EQ(rep.file, "blas/check.cpp") << b.what;
    ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
    for (float v : q.y) EXPECT_TRUE(std::isnan(v)) << b.what << ": y was written";
  }
  Records q;
  EXPECT_EQ(q.call(nullptr), 1);
}

TEST_F(Blas, EmptyOutputsReturnAtOnceAndEmptySumsRunTheEpilogue) {
  Records q;
  q.ty.rows = q.tx.rows = 0;
  EXPECT_EQ(q.call(&ctx), 0);
  // k = 0: y = act(bias) + beta * r, null operands allowed.
  Records z;
  z.tx = {nullptr, nullptr, z.m, 0, 0, false};
  z.tw = {nullptr, nullptr, z.n, 0, 0, true};
  const std::vector<float> bias = {-1.0f, 0.5f, 2.0f, -0.25f};
  z.ep.bias = bias.data();
  z.ep.act = Activation_t(api::RELU, 0);
  z.desc.beta = 2.0f;
  float mx = -1;
  z.ty.maxptr = &mx;
  ASSERT_EQ(z.call(&ctx), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  float want_max = 0;
  for (int64_t i = 0; i < z.m; ++i)
    for (int64_t j = 0; j < z.n; ++j) {
      const float want = std::max(bias[j], 0.0f) + 2.0f * z.r[i * z.n + j];
      EXPECT_FLOAT_EQ(z.y[i * z.n + j], want);
      want_max = std::max(want_max, std::fabs(want));
    }
  EXPECT_FLOAT_EQ(mx, want_max);
}

TEST_F(Blas, AGemmQueuedBehindWorkSeesItsWrites) {
  Records q;
  std::vector<float> later(q.x.size(), 0.5f);
  // A slow writer on the stream; the GEMM enqueued behind it must read its x.
  ASSERT_EQ(::ryx::enqueue(ctx.get_stream(),
                           [&] {
                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                             q.x = later;
                             return 0;
                           }),
            0);
  ASSERT_EQ(q.call(&ctx), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  for (int64_t i = 0; i < q.m; ++i)
    for (int64_t j = 0; j < q.n; ++j) {
      double s = 0;
      for (int64_t kk = 0; kk < q.k; ++kk) s += 0.5 * q.w[j * q.k + kk];
      EXPECT_NEAR(q.y[i * q.n + j], s, 1e-5);
    }
}

// The processor time (ns) each thread of this process has used so far.
std::map<int, long> thread_times() {
  std::map<int, long> times;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "schedstat");
    long ns = 0;
    if (f >> ns) times[std::stoi(e.path().filename().string())] = ns;
  }
  return times;
}

// The GEMM's OpenMP team must not spin on its processors once its work is
// done: the runtime's kernels that follow a GEMM need them. Left to its
// defaults the OpenMP runtime spins for milliseconds per thread, after every
// product. Only the threads the GEMM started are watched (the runtime's own
// threads yield a few times before they sleep, which on a busy machine takes
// a while), and the quietest of three pauses is judged: on a busy machine a
// single pause can take in a late start of the team.
TEST_F(Blas, TheGemmTeamSleepsSoonAfterItsWork) {
  // The stream's worker and the runtime's threads exist before the GEMM.
  ASSERT_EQ(::ryx::enqueue(ctx.get_stream(), [] { return 0; }), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  ::ryx::parallel_for(256, [](int64_t) {});
  const std::map<int, long> before = thread_times();
  Records q(256, 256, 256);  // more than 16 float rows: oneDNN's threaded matmul
  double quietest = 1e9;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(q.call(&ctx), 0);
    ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
    std::map<int, long> started = thread_times();
    for (const auto& [tid, ns] : before) started.erase(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::map<int, long> after = thread_times();
    double idle_ms = 0;
    for (const auto& [tid, ns] : started)
      if (after.count(tid)) idle_ms += double(after.at(tid) - ns) * 1e-6;
    quietest = std::min(quietest, idle_ms);
  }
  EXPECT_LT(quietest, 1.0);
}

// The OpenMP runtime's calls the test makes (declared here: the test is not
// built as OpenMP code).
extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int);

// A thread that waits for the stream may run the GEMM itself; the product's
// oneDNN calls must leave that thread's OpenMP thread count as they found it
// (few rows on the library's kernel, column tiles on one thread each, and
// oneDNN's own team).
TEST_F(Blas, TheWaitingThreadKeepsItsOpenMPThreadCount) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(3);
  for (int round = 0; round < 3; ++round)
    for (int64_t m : {5, 100, 300}) {
      Records q(m, 64, 64);
      ASSERT_EQ(q.call(&ctx), 0);
      ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
      EXPECT_EQ(omp_get_max_threads(), 3) << "m " << m;
    }
  omp_set_num_threads(before);
}

TEST_F(Blas, RecordsAreCopiedAtTheCall) {
  auto q = std::make_unique<Records>();
  std::vector<float> y_keep;
  {
    // Records and activation go out of scope before the work runs.
    ASSERT_EQ(::ryx::enqueue(ctx.get_stream(),
                             [] {
                               std::this_thread::sleep_for(std::chrono::milliseconds(30));
                               return 0;
                             }),
              0);
    Records copy = *q;
    copy.tx.ptr = q->x.data();
    copy.tw.ptr = q->w.data();
    copy.ty.ptr = q->y.data();
    copy.ep.act = Activation_t(api::TANH, 0);
    ASSERT_EQ(copy.call(&ctx), 0);
    copy.ep.act = Activation_t(api::RELU, 0);
    copy.tx.rows = -5;
  }
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  for (int64_t i = 0; i < q->m; ++i)
    for (int64_t j = 0; j < q->n; ++j) {
      double s = 0;
      for (int64_t kk = 0; kk < q->k; ++kk) s += double(q->x[i * q->k + kk]) * q->w[j * q->k + kk];
      EXPECT_NEAR(q->y[i * q->n + j], std::tanh(s), 1e-5);
    }
}

// Two contexts' streams run oneDNN products at the same time; each keeps
// its own scratch.
TEST(BlasStreams, TwoStreamsAtOnce) {
  const int64_t m = 300, n = 96, k = 160;
  auto x = blas_test::random_values<float>(size_t(m * k), 41);
  auto w = blas_test::random_values<float>(size_t(n * k), 42);
  std::vector<double> want(size_t(m * n));
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j)
      for (int64_t kk = 0; kk < k; ++kk) want[i * n + j] += double(x[i * k + kk]) * w[j * k + kk];
  Context a(api::RYX3), b(api::RYX3);
  std::vector<std::vector<float>> ys(16, std::vector<float>(size_t(m * n), kNaN));
  const ryblas::FcFusionTensor<const float> tx{x.data(), nullptr, m, k, k, false};
  const ryblas::FcFusionTensor<const float> tw{w.data(), nullptr, n, k, k, true};
  for (size_t r = 0; r < ys.size(); ++r) {
    const ryblas::FcFusionTensor<const float> tr{ys[r].data(), nullptr, m, n, n, false};
    const ryblas::FcFusionTensor<float> ty{ys[r].data(), nullptr, m, n, n, false};
    ASSERT_EQ((ryblas::fc_fusion<float, float, float, float, float, float, float, float, float>(
                  r % 2 ? &a : &b, tx, tw, tr, ty, {}, {}, {})),
              0);
  }
  ASSERT_EQ(ryx_wait(a.get_stream()), 0);
  ASSERT_EQ(ryx_wait(b.get_stream()), 0);
  for (const auto& y : ys)
    for (int64_t i = 0; i < m * n; ++i) ASSERT_NEAR(y[i], want[i], 1e-4);
}

// fc_batched against the reference, both storage orders of w, beta 0 and 1.
template <class T, class TGEMM>
void batched_case(Context* ctx, bool w_trans, float beta, int64_t m, int64_t n) {
  const int batch = 3;
  const int64_t k = 23;
  const int64_t sx = m * k + 7, sw = k * n + 5, sy = m * n + 3;
  auto x = blas_test::random_values<T>(size_t(batch * sx), 11);
  auto w = blas_test::random_values<T>(size_t(batch * sw), 12);
  auto y0 = blas_test::random_values<T>(size_t(batch * sy), 13);
  std::vector<T> y = y0;
  if (beta == 0)
    for (auto& v : y) v = T(kNaN);
  ASSERT_EQ((ryblas::fc_batched<T, T, T, TGEMM, float, 0>(ctx, batch, false, w_trans, m, n, k, 1.5f,
                                                         x.data(), sx, w.data(), sw, beta, y.data(),
                                                         sy, nullptr, nullptr)),
            0);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  for (int b = 0; b < batch; ++b) {
    blas_test::RefProblem p;
    p.m = m;
    p.n = n;
    p.k = k;
    p.alpha = 1.5;
    p.beta = beta;
    p.x = [&](int64_t i, int64_t kk) { return blas_test::value_of(x[b * sx + i * k + kk]); };
    p.w = [&](int64_t kk, int64_t j) {
      return blas_test::value_of(w[b * sw + (w_trans ? j * k + kk : kk * n + j)]);
    };
    p.r = [&](int64_t i, int64_t j) { return blas_test::value_of(y0[b * sy + i * n + j]); };
    p.out_eps = blas_test::out_eps<T>();
    p.out_floor = blas_test::out_floor<T>();
    const auto e = blas_test::reference(p);
    for (int64_t i = 0; i < m * n; ++i)
      ASSERT_NEAR(blas_test::value_of(y[b * sy + i]), e.y[i], e.tol[i]) << "batch " << b << " at " << i;
    // Past each matrix the gap stays as it was.
    if (beta != 0) {
      for (int64_t i = m * n; i < sy; ++i)
        ASSERT_EQ(blas_test::value_of(y[b * sy + i]), blas_test::value_of(y0[b * sy + i]));
    }
  }
}

// Entries of a few rows (the library's kernels, every entry at once) and of
// more rows (oneDNN), of one column block and of several.
TEST_F(Blas, BatchedMatchesTheReference) {
  for (auto [m, n] : {std::pair<int64_t, int64_t>{1, 19}, {40, 19}, {70, 150}, {300, 150}})
    for (bool wt : {false, true})
      for (float beta : {0.0f, 1.0f}) {
        batched_case<float16, float16>(&ctx, wt, beta, m, n);
        batched_case<float16, float>(&ctx, wt, beta, m, n);
        batched_case<bfloat16, float>(&ctx, wt, beta, m, n);
        batched_case<float, float>(&ctx, wt, beta, m, n);
      }
}

TEST_F(Blas, BatchedRefusals) {
  std::vector<float> x(64), w(64), y(64, kNaN);
  auto call = [&](int batch, bool xt, int64_t m, int64_t sy, const float* xp) {
    return ryblas::fc_batched<float, float, float, float, float, 0>(
        &ctx, batch, xt, false, m, 2, 2, 1.0f, xp, 4, w.data(), 4, 0.0f, y.data(), sy, nullptr,
        nullptr);
  };
  EXPECT_EQ(call(2, true, 2, 4, x.data()), 4);
  EXPECT_EQ(last().kind, "unimplement");
  EXPECT_EQ(call(-1, false, 2, 4, x.data()), 1);
  EXPECT_EQ(call(2, false, -2, 4, x.data()), 1);
  EXPECT_EQ(call(2, false, 2, 3, x.data()), 1);  // outputs would overlap
  EXPECT_EQ(call(2, false, 2, 4, nullptr), 1);
  EXPECT_EQ(call(0, false, 2, 4, x.data()), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  for (float v : y) EXPECT_TRUE(std::isnan(v));
}

// The flat and stable forms run SWISH_GLU only over a product twice y's
// width, which their single n cannot give.
TEST_F(Blas, FlatFormsRefuseAHalfGate) {
  std::vector<float> x(16, 1), w(16, 1), y(16, kNaN);
  const Activation_t glu(api::SWISH_GLU, 0);
  EXPECT_EQ((ryblas::fc_fusion<float, float, float, float, float, float>(
                &ctx, x.data(), w.data(), y.data(), 2, 2, 2, false, true, nullptr, nullptr, nullptr,
                2, 2, 2, 1, 0, nullptr, glu, nullptr, nullptr, 0, 0)),
            1);
  EXPECT_EQ((ryblas::fc_fusion_stable<float, float, float, float, float>(
                &ctx, x.data(), w.data(), y.data(), 2, 2, 2, false, true, nullptr, nullptr, nullptr,
                2, 2, 2, 1, 0, nullptr, glu, nullptr, nullptr, 0, 0, -1)),
            1);
}

}  // namespace edge_test
