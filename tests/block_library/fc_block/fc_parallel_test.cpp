// dmt_fc_parallel_block in one process (a world of one): the choice of the
// fused or separate sum by DMT_USE_FC_ALL_REDUCE and the row count, the scale
// rules, the bfloat16 form and the refusals. Holds the main of the tensor-
// parallel tests, which also run across ranks (fc_mpi_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>

#include "blocks/fc_block/fc_parallel_block.h"
#include "fc_test.h"
#include "rank_main.h"
#include "world.h"

namespace fc_test {

// The tests dereference g_ctx and hand g_world to DMTContext, so both have to be set before a test
// body runs; main passes them to rank_main::run_tests.
RYXCLContext_t g_world = nullptr;
int g_rank = 0, g_size = 1;
quarn::ryx::api::Context* g_ctx = nullptr;

}  // namespace fc_test

namespace fc_parallel_test {

using namespace fc_test;

constexpr int64_t kN = 8, kK = 16;

// A float16 product with bias and residual, and its reference.
struct Problem {
  // Members initialise in declaration order, so m has to stay declared first: x and r take their
  // sizes from it. The fixed seeds make two Problems of the same m hold identical data.
  explicit Problem(int64_t m_)
      : m(m_),
        x(operand<float16>(size_t(m * kK), 1)),
        w(operand<float16>(size_t(kN * kK), 2)),
        sx(blas_test::random_floats(size_t(m), 3, 0.5f, 2)),
        sw(blas_test::random_floats(size_t(kN), 4, 0.5f, 2)),
        bias(blas_test::random_floats(size_t(kN), 5, -1, 1)),
        r(operand<float16>(size_t(m * kN), 6)) {}

  // x and w scaled by the given factors (per row / channel).
  blas_test::Expected expected(api::act_enum act, const std::function<double(int64_t)>& fx,
                               const std::function<double(int64_t)>& fw) const {
    blas_test::RefProblem p;
    p.m = m;
    p.n = kN;
    p.k = kK;
    // Has to equal the beta of the calls whose output is compared with this reference.
    p.beta = 0.5;
    p.act = act;
    p.bias = bias.data();
    p.x = [&](int64_t i, int64_t kk) { return double(float(x[size_t(i * kK + kk)])) * fx(i); };
    // w is stored [n, k], which matches the transposed-w flag of the calls: input 3 of channel 2
    // sits at 2 * 16 + 3 = 35.
    p.w = [&](int64_t kk, int64_t j) { return double(float(w[size_t(j * kK + kk)])) * fw(j); };
    p.r = [&](int64_t i, int64_t j) { return double(float(r[size_t(i * kN + j)])); };
    p.out_eps = blas_test::out_eps<float16>();
    p.out_floor = blas_test::out_floor<float16>();
    return blas_test::reference(p);
  }

  int64_t m;
  std::vector<float16> x, w;
  std::vector<float> sx, sw, bias;
  std::vector<float16> r;
};

const auto kOne = [](int64_t) { return 1.0; };

// A null value means unset. The destructor removes the variable, so the setting ends with the
// scope and does not reach the next case.
class Switch {
 public:
  explicit Switch(const char* v) {
    if (v) setenv("DMT_USE_FC_ALL_REDUCE", v, 1);
    else unsetenv("DMT_USE_FC_ALL_REDUCE");
  }
  ~Switch() { unsetenv("DMT_USE_FC_ALL_REDUCE"); }
};

// Values atoi reads as 1 choose the fused sum from 1024 rows on; it is
// announced on standard output once per call.
TEST(FcParallelSingle, TheSwitchAndTheRowCountChooseTheFusedSum) {
  DMTContext dc(g_ctx, g_world);
  // atoi skips leading blanks and stops at the first non-digit, so "01", " 1" and "1abc" all give
  // 1, while "2" gives 2 and "abc" gives 0.
  const char* values[] = {nullptr, "0", "2", "abc", "1", "01", " 1", "1abc"};
  // One size on either side of the row threshold: 1023 rows must keep the separate sum even when
  // the switch reads 1.
  for (int64_t m : {1023, 1024}) {
    Problem p(m);
    const auto want = p.expected(api::LINEAR, kOne, kOne);
    Held<float16> hx(*g_ctx, {m, kK}, p.x), hw(*g_ctx, {kN, kK}, p.w);
    Held<float> hb(*g_ctx, {kN}, p.bias);
    for (const char* v : values) {
      SCOPED_TRACE(::testing::Message() << "m " << m << " switch " << (v ? v : "unset"));
      const Switch sw(v);
      const bool fused = v != nullptr && std::atoi(v) == 1 && m >= 1024;
      // The first call accumulates into o with beta 0.5, so each switch value needs a fresh output
      // that still holds r.
      Held<float16> ho(*g_ctx, {m, kN}, p.r);
      // The second call, with beta 0, checks that the announcement is repeated. Its result is not
      // compared, because want was computed with beta 0.5.
      for (int call = 0; call < 2; ++call) {
        ::testing::internal::CaptureStdout();
        EXPECT_EQ((dmt_fc_parallel_block<float16, float16, float16, float16>(
                      &dc, hx.get(), hw.get(), ho.get(), hb.get(), api::Activation_t(api::LINEAR, 0), false, true,
                      1.0f, call == 0 ? 0.5f : 0.0f, nullptr, nullptr, 0, 0)),
                  0);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, fused ? "use fc all reduce kernel\n" : "");
        ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
        if (call == 0) expect_near_reference(ho.read(), want);
      }
    }
  }
}

// Without the fused sum the activation could only follow the sum: 4 before
// any work. The fused sum applies it once.
TEST(FcParallelSingle, AnActivationNeedsTheFusedSum) {
  DMTContext dc(g_ctx, g_world);
  Problem p(1024);
  Held<float16> hx(*g_ctx, {p.m, kK}, p.x), hw(*g_ctx, {kN, kK}, p.w);
  Held<float> hb(*g_ctx, {kN}, p.bias);
  Held<float16> ho(*g_ctx, {p.m, kN}, p.r);
  auto call = [&] {
    return dmt_fc_parallel_block<float16, float16, float16, float16>(
        &dc, hx.get(), hw.get(), ho.get(), hb.get(), api::Activation_t(api::GELU, 0), false, true, 1.0f, 0.5f,
        nullptr, nullptr, 0, 0);
  };
  // 1024 rows meet the row count, so the unset switch alone causes this refusal.
  EXPECT_EQ(call(), 4);
  // Waiting first lets a wrongly queued write land, so that unchanged() would see it.
  ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
  EXPECT_TRUE(ho.unchanged());
  // A named object, so the switch stays on to the end of the test; a temporary would be destroyed,
  // and the variable unset, before the call.
  const Switch on("1");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call(), 0);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
  // The refused call left r in o, so the same buffer was still the right starting point for beta
  // 0.5.
  expect_near_reference(ho.read(), p.expected(api::GELU, kOne, kOne));
}

// A given scale tensor wins whatever the mode; without one any non-zero
// mode takes the operand's own pc_scale_; the mode reaches the GEMM as it is
// (1 per row / channel, anything else element 0).
TEST(FcParallelSingle, ScaleTensorsAndModes) {
  DMTContext dc(g_ctx, g_world);
  const int64_t m = 17;
  Problem p(m);
  const auto given_x = blas_test::random_floats(size_t(m), 7, 0.5f, 2);
  const auto given_w = blas_test::random_floats(size_t(kN), 8, 0.5f, 2);
  Held<float16> hx(*g_ctx, {m, kK}, p.x, p.sx), hw(*g_ctx, {kN, kK}, p.w, p.sw);
  Held<float> hb(*g_ctx, {kN}, p.bias), tx(*g_ctx, {m}, given_x), tw(*g_ctx, {kN}, given_w);
  struct Row {
    bool tensor;
    int mode;
  };
  const Row rows[] = {{true, 0}, {true, 1}, {true, -1}, {false, 0}, {false, -1}, {false, 1}, {false, 2}};
  // The expected factor: 1 for mode 0 without a tensor, s[i] for mode 1, s[0] for the rest. So
  // {true, 0} still scales, by element 0 of the tensor, and {false, 2} takes element 0 of the
  // operand's own buffer.
  auto f = [](const std::vector<float>& s, const Row& r) -> std::function<double(int64_t)> {
    if (!r.tensor && r.mode == 0) return kOne;
    return [&s, r](int64_t i) { return double(r.mode == 1 ? s[size_t(i)] : s[0]); };
  };
  // The seven x rows each meet three w rows: a tensor per channel, no scaling, and element 0 of
  // w's own buffer, 21 combinations in all.
  for (const Row& a : rows)
    for (const Row& b : {rows[1], rows[3], rows[4]}) {
      SCOPED_TRACE(::testing::Message() << "x " << a.tensor << "/" << a.mode << " w " << b.tensor << "/" << b.mode);
      Held<float16> ho(*g_ctx, {m, kN}, p.r);
      EXPECT_EQ((dmt_fc_parallel_block<float16, float16, float16, float16>(
                    &dc, hx.get(), hw.get(), ho.get(), hb.get(), api::Activation_t(api::LINEAR, 0), false, true,
                    1.0f, 0.5f, a.tensor ? tx.get() : nullptr, b.tensor ? tw.get() : nullptr, a.mode, b.mode)),
                0);
      ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
      expect_near_reference(ho.read(), p.expected(api::LINEAR, f(a.tensor ? given_x : p.sx, a),
                                                  f(b.tensor ? given_w : p.sw, b)));
    }
}

// The bfloat16 form multiplies x converted with one scale: the caller's
// scale_x is not used, and its per-row mode reads that one scale.
TEST(FcParallelSingle, Bfloat16FormUsesTheConversionsScale) {
  DMTContext dc(g_ctx, g_world);
  const int64_t m = 17;
  Problem p(m);
  const auto xb = operand<bfloat16>(size_t(m * kK), 9);
  Held<bfloat16> hx(*g_ctx, {m, kK}, xb, p.sx);
  Held<float16> hw(*g_ctx, {kN, kK}, p.w, p.sw);
  // The 1e6 scales go in as scale_x; if they reached the product, the result would be far outside
  // the tolerance.
  Held<float> hb(*g_ctx, {kN}, p.bias), garbage(*g_ctx, {m}, std::vector<float>(size_t(m), 1e6f));
  // With a largest magnitude of 0.75 the exponent is 0, so the scale is 2^-15 and 0.75 becomes the
  // code 24576.
  const Converted cx = cast_te_rule(xb);
  for (int mode_x : {0, 1, 2}) {
    Held<bfloat16> ho(*g_ctx, {m, kN}, recast<bfloat16>(p.r));
    EXPECT_EQ((dmt_fc_parallel_block<bfloat16, float16, bfloat16, bfloat16>(
                  &dc, hx.get(), hw.get(), ho.get(), hb.get(), api::Activation_t(api::LINEAR, 0), false, true, 1.0f,
                  0.5f, garbage.get(), nullptr, mode_x, 1)),
              0);
    ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
    blas_test::RefProblem q;
    q.m = m;
    q.n = kN;
    q.k = kK;
    q.beta = 0.5;
    q.bias = p.bias.data();
    q.x = [&](int64_t i, int64_t kk) { return double(float(cx.codes[size_t(i * kK + kk)])) * cx.scale; };
    q.w = [&](int64_t kk, int64_t j) { return double(float(p.w[size_t(j * kK + kk)])) * p.sw[size_t(j)]; };
    // o starts from r rounded to bfloat16, so the reference repeats that rounding to start from
    // the same values.
    q.r = [&](int64_t i, int64_t j) { return double(float(bfloat16(float(p.r[size_t(i * kN + j)])))); };
    q.out_eps = blas_test::out_eps<bfloat16>();
    expect_near_reference(ho.read(), blas_test::reference(q));
    dc.reset_rt_guard();
  }
  // Without the fused sum an activation is refused before converting.
  Held<bfloat16> ho(*g_ctx, {m, kN}, recast<bfloat16>(p.r));
  // Equal figures after the refused call show that it left no memory taken for a conversion.
  const size_t l3 = g_ctx->_l3_mgr.used(), gm = g_ctx->_gm_mgr.used();
  EXPECT_EQ((dmt_fc_parallel_block<bfloat16, float16, bfloat16, bfloat16>(
                &dc, hx.get(), hw.get(), ho.get(), hb.get(), api::Activation_t(api::GELU, 0), false, true, 1.0f,
                0.5f, nullptr, nullptr, 2, 1)),
            4);
  EXPECT_EQ(g_ctx->_l3_mgr.used(), l3);
  EXPECT_EQ(g_ctx->_gm_mgr.used(), gm);
  ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
  EXPECT_TRUE(ho.unchanged());
}

TEST(FcParallelSingle, Refusals) {
  DMTContext dc(g_ctx, g_world);
  const int64_t m = 6;
  Problem p(m);
  Held<float16> hx(*g_ctx, {m, kK}, p.x, p.sx), hw(*g_ctx, {kN, kK}, p.w, p.sw);
  Held<float16> x_short(*g_ctx, {m - 1, kK}, operand<float16>(size_t((m - 1) * kK), 1));
  Held<float16> w_short(*g_ctx, {kN, kK - 1}, operand<float16>(size_t(kN * (kK - 1)), 1));
  Held<float16> x3(*g_ctx, {m, kK, 1}, p.x);
  Held<float16> xt(*g_ctx, {kK, m}, p.x, blas_test::random_floats(size_t(kK), 3, 0.5f, 2));
  Held<float> bias_short(*g_ctx, {kN - 1}, std::vector<float>(size_t(kN - 1), 1.0f));
  Held<float> sx_short(*g_ctx, {m - 1}, std::vector<float>(size_t(m - 1), 1.0f));
  Held<float16> sx16(*g_ctx, {m}, filled<float16>(size_t(m), 1));
  Held<float16> ho(*g_ctx, {m, kN}, p.r);
  Held<float16> xt_few(*g_ctx, {kK, m}, p.x, blas_test::random_floats(size_t(3), 3, 0.5f, 2));
  // Borrows the memory and the three scales of xt_few, which has to outlive it. The shape [3, 32]
  // keeps the 96 elements, while its first dimension gives just three scales for six rows.
  Tensor xt_few_rows(xt_few->raw_data(), nullptr, xt_few->perchannel_scale(), DT_FLOAT16, {3, m * kK / 3});
  auto call = [&](const Tensor* x, const Tensor* w, const Tensor* b, const Tensor* sx, int mode_x, bool x_trans) {
    // The pointers are copied because the returned closure outlives this call's parameters; dc and
    // ho live longer than the closure and are taken by reference.
    return [=, &dc, &ho] {
      dmt_fc_parallel_block<float16, float16, float16, float16>(&dc, x, w, ho.get(), b,
                                                                api::Activation_t(api::LINEAR, 0), x_trans, true,
                                                                1.0f, 0.0f, sx, nullptr, mode_x, 0);
    };
  };
  // Comparing the file named in the message tells which check refused; a bare throw could come
  // from another check than the one aimed at.
  const std::string block = "fc_parallel_block.cpp", sizes = "fc_common.h";
  EXPECT_EQ(thrown_from(call(nullptr, hw.get(), nullptr, nullptr, 0, false)), block);
  EXPECT_EQ(thrown_from(call(x3.get(), hw.get(), nullptr, nullptr, 0, false)), block);
  EXPECT_EQ(thrown_from(call(x_short.get(), hw.get(), nullptr, nullptr, 0, false)), sizes);
  EXPECT_EQ(thrown_from(call(hx.get(), w_short.get(), nullptr, nullptr, 0, false)), sizes);
  EXPECT_EQ(thrown_from(call(hx.get(), hw.get(), bias_short.get(), nullptr, 0, false)), sizes);
  EXPECT_EQ(thrown_from(call(hx.get(), hw.get(), nullptr, sx_short.get(), 1, false)), sizes);
  EXPECT_EQ(thrown_from(call(hx.get(), hw.get(), nullptr, sx16.get(), 1, false)), "tensor.h");
  // x [k, m] holds k >= m row scales; three of them do not cover m.
  EXPECT_EQ(thrown_from(call(xt.get(), hw.get(), nullptr, nullptr, 1, true)), "");
  EXPECT_EQ(thrown_from(call(&xt_few_rows, hw.get(), nullptr, nullptr, 1, true)), sizes);
  // The accepted xt call has queued work on buffers that are released when the test ends.
  ASSERT_EQ(ryx_wait(g_ctx->get_stream()), 0);
}

}  // namespace fc_parallel_test

int main(int argc, char** argv) {
  return rank_main::run_tests(argc, argv, fc_test::g_world, fc_test::g_rank, fc_test::g_size, &fc_test::g_ctx);
}
