// The activation conversions (cast_te_block, quant2d), the FC block on
// per-row float16 conversions, and the balanced router logits.
#include <gtest/gtest.h>

#include "blocks/fc_block/balanced_gate.h"
#include "blocks/fc_block/cast_te_block.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/quant2d.h"
#include "fc_test.h"

namespace conversion_test {

using namespace fc_test;

// Runs each test once on a CPU context and once on an RYX3 context. dc points into ctx, so it is
// declared after it and destroyed before it.
class OnBoth : public ::testing::TestWithParam<api::DeviceType> {
 protected:
  std::unique_ptr<api::Context> ctx = op_test::context(GetParam());
  DMTContext dc{ctx.get(), nullptr};
  // Work is queued on the context's stream, so results and unchanged buffers are checked only
  // after this wait. A failed ASSERT here leaves drain(), not the calling test.
  void drain() { ASSERT_EQ(ryx_wait(ctx->get_stream()), 0); }
};

INSTANTIATE_TEST_SUITE_P(Contexts, OnBoth, ::testing::Values(api::CPU, api::RYX3));

// ---------------------------------------------------------------------------
// cast_te_block

TEST_P(OnBoth, CastTeBlockConvertsEveryElementOfAnyRankWithOneScale) {
  // The input is [2, 3, 5] and the output [30]: the ranks differ, and only the element count of 30
  // has to agree.
  const auto x = operand<bfloat16>(2 * 3 * 5, 41);
  Held<bfloat16> in(*ctx, {2, 3, 5}, x);
  // The NAN prefill makes an element that was never written differ from the expected codes.
  Held<float16> out(*ctx, {30}, filled<float16>(30, NAN));
  // Room for four scales although one is produced: the three remaining -1 values must survive.
  Held<float> scale(*ctx, {4}, {-1.0f, -1.0f, -1.0f, -1.0f});
  EXPECT_EQ((cast_te_block<bfloat16, float16>(&dc, in.get(), scale.get(), out.get())), 0);
  drain();
  const Converted want = cast_te_rule(x);
  EXPECT_EQ(bytes_of(out.read()), bytes_of(want.codes));
  EXPECT_EQ(scale.read(), (std::vector<float>{want.scale, -1.0f, -1.0f, -1.0f}));
  EXPECT_TRUE(in.unchanged());
}

TEST_P(OnBoth, CastTeBlockRefusals) {
  Held<bfloat16> in(*ctx, {6, 5}, operand<bfloat16>(30, 42));
  Held<float16> out(*ctx, {30}, filled<float16>(30, 1)), short_out(*ctx, {29}, filled<float16>(29, 1));
  Held<float> scale(*ctx, {1}, {7.0f});
  // A valid pointer with an extent of 0, so the refusal is due to the missing room for one scale
  // and not to a null buffer.
  Tensor no_scale(scale->raw_data(), DT_FLOAT, {0});
  // The element count is right and only the type is wrong, so this refusal comes from the typed
  // access in tensor.h and not from the block's own checks.
  Held<float16> in16(*ctx, {6, 5}, filled<float16>(30, 1));
  // Returns the call unexecuted, so that thrown_from can run it and report which source file
  // threw.
  auto cast = [&](const Tensor* i, Tensor* s, Tensor* o) {
    return [=, this] { cast_te_block<bfloat16, float16>(&dc, i, s, o); };
  };
  EXPECT_EQ(thrown_from(cast(in.get(), scale.get(), short_out.get())), "cast_te_block.cpp");
  EXPECT_EQ(thrown_from(cast(in.get(), &no_scale, out.get())), "cast_te_block.cpp");
  EXPECT_EQ(thrown_from(cast(in16.get(), scale.get(), out.get())), "tensor.h");
  EXPECT_EQ(thrown_from(cast(in.get(), scale.get(), nullptr)), "cast_te_block.cpp");
  // Waiting first means that any work queued despite a refusal would have shown up in the buffers.
  drain();
  EXPECT_TRUE(out.unchanged());
  EXPECT_TRUE(short_out.unchanged());
  EXPECT_TRUE(scale.unchanged());
}

// ---------------------------------------------------------------------------
// quant2d

template <class T>
void quant2d_writes_rows(api::Context& ctx) {
  // One scale per row: 7 scales for 7 * 33 = 231 codes.
  const int m = 7, n = 33;
  const auto x = operand<T>(size_t(m * n), 51);
  const Quantised want = quant2d_rule(x, n);
  Held<T> hx(ctx, {m, n}, x);
  // Without a scale tensor the row scales go to y's own buffer.
  Held<int8_t> y(ctx, {m, n}, std::vector<int8_t>(m * n, 9), std::vector<float>(m, -1.0f));
  EXPECT_EQ(quant2d<T>(&ctx, hx.get(), y.get(), nullptr, m, n), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  EXPECT_EQ(bytes_of(y.read()), bytes_of(want.codes));
  EXPECT_EQ(bytes_of(y.read_scales()), bytes_of(want.scales));
  // With one, y's own buffer is left alone.
  Held<int8_t> y2(ctx, {m, n}, std::vector<int8_t>(m * n, 9), std::vector<float>(m, -1.0f));
  // The prefill of -2 differs from the -1 in y2's own scale buffer, so a failure shows which of
  // the two was written.
  Held<float> scale(ctx, {m}, std::vector<float>(m, -2.0f));
  EXPECT_EQ(quant2d<T>(&ctx, hx.get(), y2.get(), scale.get(), m, n), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  EXPECT_EQ(bytes_of(y2.read()), bytes_of(want.codes));
  EXPECT_EQ(bytes_of(scale.read()), bytes_of(want.scales));
  EXPECT_EQ(y2.read_scales(), std::vector<float>(m, -1.0f));
}

TEST_P(OnBoth, Quant2dWritesCodesAndRowScales) {
  quant2d_writes_rows<float>(*ctx);
  quant2d_writes_rows<float16>(*ctx);
  quant2d_writes_rows<bfloat16>(*ctx);
}

// An output that is not int8 is answered with 0 before the input is looked at: a mistyped x raises
// nothing here, and neither does a null one.
TEST_P(OnBoth, Quant2dOfANonInt8OutputDoesNothing) {
  Held<float> x(*ctx, {2, 3}, std::vector<float>(6, 1.0f));  // not the block's type either
  Held<float16> y(*ctx, {2, 3}, filled<float16>(6, 5), {-1.0f, -1.0f});
  Held<float> scale(*ctx, {2}, {-3.0f, -3.0f});
  EXPECT_EQ(quant2d<bfloat16>(ctx.get(), x.get(), y.get(), scale.get(), 2, 3), 0);
  EXPECT_EQ(quant2d<float16>(ctx.get(), nullptr, y.get(), nullptr, 2, 3), 0);
  drain();
  EXPECT_TRUE(x.unchanged());
  EXPECT_TRUE(y.unchanged());
  EXPECT_TRUE(scale.unchanged());
  EXPECT_EQ(y.read_scales(), (std::vector<float>{-1.0f, -1.0f}));
}

TEST_P(OnBoth, Quant2dRefusesBuffersShortOfMRowsOrMTimesN) {
  // Three-dimensional data seen as rows: 2 * 3 = 6 rows of 4, so a call needs 24 elements and 6
  // scales.
  const int b = 2, s = 3, n = 4, m = b * s;
  Held<float16> x(*ctx, {b, s, n}, operand<float16>(m * n, 52));
  // A guard-made [b, s, n] output has b row scales, not b * s.
  Tensor guard_made(dc.get_rt_guard(), DT_INT8, {b, s, n}, false, true, GM, "");
  Held<int8_t> y(*ctx, {m, n}, std::vector<int8_t>(m * n, 9), std::vector<float>(m, -1.0f));
  // Each short operand misses by a little: y_short holds 6 * 3 = 18 of 24 codes, scale_short 5 of
  // 6 scales and x_short 23 of 24 elements.
  Held<int8_t> y_short(*ctx, {m, n - 1}, std::vector<int8_t>(m * (n - 1), 9), std::vector<float>(m, -1.0f));
  Held<float> scale_short(*ctx, {m - 1}, std::vector<float>(m - 1, -2.0f));
  Held<float16> x_short(*ctx, {m * n - 1}, operand<float16>(m * n - 1, 53));
  auto q = [&](const Tensor* xx, Tensor* yy, Tensor* sc) {
    return [=, this] { quant2d<float16>(ctx.get(), xx, yy, sc, m, n); };
  };
  EXPECT_EQ(thrown_from(q(x.get(), &guard_made, nullptr)), "quant2d.cpp");
  EXPECT_EQ(thrown_from(q(x.get(), y.get(), scale_short.get())), "quant2d.cpp");
  EXPECT_EQ(thrown_from(q(x_short.get(), y.get(), nullptr)), "quant2d.cpp");
  EXPECT_EQ(thrown_from(q(x.get(), y_short.get(), nullptr)), "quant2d.cpp");
  Held<float> x32(*ctx, {m, n}, std::vector<float>(m * n, 1.0f));
  EXPECT_EQ(thrown_from(q(x32.get(), y.get(), nullptr)), "tensor.h");
  drain();
  EXPECT_TRUE(y.unchanged());
  EXPECT_TRUE(y_short.unchanged());
  EXPECT_TRUE(scale_short.unchanged());
  // The same rows through a view that holds b * s scales are fine.
  Tensor rows(guard_made.raw_data(), nullptr, y->perchannel_scale(), DT_INT8, {m, n});
  EXPECT_EQ(quant2d<float16>(ctx.get(), x.get(), &rows, nullptr, m, n), 0);
}

// ---------------------------------------------------------------------------
// dmt_fc_block_cast_te_per_token

struct PerTokenCase {
  int64_t m;
  bool w_trans;
  // As p.w below applies it: 0 leaves the weight unscaled, 1 takes one scale per output channel,
  // and 2 takes the first scale for the whole weight.
  int mode_w;
  bool bias;
  float beta;
  api::act_enum act;
};

// Covers 3 * 2 * 3 = 18 combinations of row count, weight layout and weight mode, each checked
// against a float64 reference built from the converted x.
TEST_P(OnBoth, CastTePerTokenAgainstTheReference) {
  const int64_t n = 24, k = 40;
  int seed = 0;
  for (int64_t m : {1, 17, 300})
    for (bool w_trans : {false, true})
      for (int mode_w : {0, 1, 2}) {
        // Bias, beta and activation vary with seed instead of adding loops. Seed 0 gives a bias,
        // beta 0 and GELU; seed 1 no bias, beta 0.5 and GELU; seed 3 no bias, beta 0 and LINEAR.
        const PerTokenCase c{m, w_trans, mode_w, seed % 2 == 0, seed % 3 == 1 ? 0.5f : 0.0f,
                             seed % 4 < 2 ? api::GELU : api::LINEAR};
        SCOPED_TRACE(::testing::Message() << "m " << m << " w_trans " << w_trans << " mode_w " << mode_w);
        const auto x = operand<bfloat16>(size_t(m * k), 60 + seed);
        const auto w = operand<int8_t>(size_t(n * k), 61 + seed);
        const std::vector<int64_t> ws = w_trans ? std::vector<int64_t>{n, k} : std::vector<int64_t>{k, n};
        // One float per stored row of the weight: 24 when transposed, 40 otherwise. Mode 1 reads
        // sw[j] for j below n = 24, so either size is enough.
        const auto sw = blas_test::random_floats(size_t(ws[0]), 62 + seed, 0.5f, 2);
        const auto bias = blas_test::random_floats(size_t(n), 63 + seed, -1, 1);
        // With beta 0 the old output must not be read at all: 0 * NAN is still NAN, so even a
        // zero-weighted read would spoil the result.
        const auto r = c.beta != 0 ? operand<bfloat16>(size_t(m * n), 64) : filled<bfloat16>(size_t(m * n), NAN);
        Held<bfloat16> hx(*ctx, {m, k}, x);
        Held<int8_t> hw(*ctx, ws, w, sw);
        Held<float> hb(*ctx, {n}, bias);
        Held<bfloat16> ho(*ctx, {m, n}, r);
        // The caller's x mode has no effect: the row scales are always used.
        ASSERT_EQ((dmt_fc_block_cast_te_per_token<bfloat16, int8_t, bfloat16, float16>(
                      &dc, hx.get(), hw.get(), ho.get(), c.bias ? hb.get() : nullptr,
                      api::Activation_t(c.act, 0), false, w_trans, 1.0f, c.beta, seed % 2 ? 0 : 2, mode_w,
                      false, false)),
                  0);
        drain();
        // The reference starts from x after the per-row conversion, so the conversion's rounding
        // is part of the expected value and the tolerance need only cover the multiplication and
        // the output type.
        const RowConverted cx = cast_te_per_token_rule(x, size_t(k));
        blas_test::RefProblem p;
        p.m = m;
        p.n = n;
        p.k = k;
        p.beta = c.beta;
        p.act = c.act;
        p.bias = c.bias ? bias.data() : nullptr;
        p.x = [&](int64_t i, int64_t kk) {
          return double(float(cx.codes[size_t(i * k + kk)])) * cx.scales[size_t(i)];
        };
        p.w = [&](int64_t kk, int64_t j) {
          // A transposed weight is stored [n, k], otherwise [k, n]. For j = 2 and kk = 3 that is
          // index 2 * 40 + 3 = 83 or 3 * 24 + 2 = 74.
          const size_t at = size_t(w_trans ? j * k + kk : kk * n + j);
          // The scale is the magnitude that code 127 stands for, hence the division: with a scale
          // of 1.0, code 127 means 1.0.
          const double f = mode_w <= 0 ? 1.0 : (mode_w == 1 ? sw[size_t(j)] : sw[0]) / 127.0;
          return double(w[at]) * f;
        };
        p.r = [&](int64_t i, int64_t j) { return double(float(r[size_t(i * n + j)])); };
        p.out_eps = blas_test::out_eps<bfloat16>();
        expect_near_reference(ho.read(), blas_test::reference(p));
        // Gives the case's scratch back before the next one. It has to follow drain(), since
        // queued work may still be using that memory.
        dc.reset_rt_guard();
        ++seed;
      }
}

TEST_P(OnBoth, CastTePerTokenRefusalsAndStatuses) {
  const int64_t m = 5, n = 8, k = 16;
  Held<bfloat16> x(*ctx, {m, k}, operand<bfloat16>(m * k, 71));
  // The same 80 elements as x but with rank 1, so asking for a second extent throws
  // std::out_of_range before any size can be compared.
  Held<bfloat16> x1(*ctx, {m * k}, operand<bfloat16>(m * k, 71));
  Held<bfloat16> xt(*ctx, {k, m}, operand<bfloat16>(m * k, 71));
  Held<int8_t> w(*ctx, {n, k}, operand<int8_t>(n * k, 72), blas_test::random_floats(n, 73, 0.5f, 2));
  Held<float> bias_short(*ctx, {n - 1}, std::vector<float>(n - 1, 1.0f));
  Held<bfloat16> o(*ctx, {m, n}, filled<bfloat16>(m * n, 3));
  // The weight is always passed as transposed with mode 1 for both operands, so the cases differ
  // only in x, the bias, the x transpose, the stable flag and the activation.
  auto call = [&](const Tensor* xx, const Tensor* b, bool x_trans, bool stable, api::act_enum act) {
    return dmt_fc_block_cast_te_per_token<bfloat16, int8_t, bfloat16, float16>(
        &dc, xx, w.get(), o.get(), b, api::Activation_t(act, 0), x_trans, true, 1, 0, 1, 1, stable, false);
  };
  // Pool usage before the refusals. The same figures afterwards show that neither a throw nor the
  // early status 4 leaves scratch behind.
  const size_t l3 = ctx->_l3_mgr.used(), gm = ctx->_gm_mgr.used();
  EXPECT_EQ(thrown_from([&] { call(x1.get(), nullptr, false, false, api::LINEAR); }), "out_of_range");
  // Per-row scales of a transposed x would be per column of k.
  EXPECT_EQ(thrown_from([&] { call(xt.get(), nullptr, true, false, api::LINEAR); }), "fc_block_cast_te.cpp");
  EXPECT_EQ(thrown_from([&] { call(x.get(), bias_short.get(), false, false, api::LINEAR); }), "fc_common.h");
  // No stable entry: 4 before converting.
  EXPECT_EQ(call(x.get(), nullptr, false, true, api::LINEAR), 4);
  drain();
  EXPECT_TRUE(o.unchanged());
  EXPECT_EQ(ctx->_l3_mgr.used(), l3);
  EXPECT_EQ(ctx->_gm_mgr.used(), gm);
  // The GEMM's own status passes through (an activation it does not have).
  EXPECT_EQ(call(x.get(), nullptr, false, false, api::ELU), 4);
}

// A failed conversion is the result, and no GEMM runs after it.
TEST(CastTePerToken, AFailedConversionIsReturnedWithoutTheGemm) {
  // On an RYX2 context the conversion returns 4 and the block passes that on. The prefill of 3 in
  // o shows that no multiplication wrote to it.
  api::Context ryx2(api::RYX2);
  DMTContext dc(&ryx2, nullptr);
  Held<bfloat16> x(ryx2, {2, 4}, operand<bfloat16>(8, 81));
  Held<int8_t> w(ryx2, {3, 4}, operand<int8_t>(12, 82), {1.0f, 1.0f, 1.0f});
  Held<bfloat16> o(ryx2, {2, 3}, filled<bfloat16>(6, 3));
  EXPECT_EQ((dmt_fc_block_cast_te_per_token<bfloat16, int8_t, bfloat16, float16>(
                &dc, x.get(), w.get(), o.get(), nullptr, api::Activation_t(api::LINEAR, 0), false, true, 1, 0,
                1, 1, false, false)),
            4);
  ASSERT_EQ(ryx_wait(ryx2.get_stream()), 0);
  EXPECT_TRUE(o.unchanged());
}

// ---------------------------------------------------------------------------
// dmt_balanced_gate

template <class TX>
void balanced_table(DMTContext& dc, api::Context& ctx, const Tensor* x) {
  const int64_t tokens = 5, experts = 8, topk = 3;
  for (int64_t groups : {1, 2, 4}) {
    MoeFFNParam param;
    param.expert_num = experts;
    param.moe_top_k = topk;
    param.ep_size = groups;
    // The NAN prefill makes sure that the zeros are written as well as the ones.
    Held<float> o(ctx, {tokens, experts}, std::vector<float>(tokens * experts, NAN));
    EXPECT_EQ((dmt_balanced_gate<TX, float>(&dc, x, o.get(), param)), 0);
    ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
    std::vector<float> want(size_t(tokens * experts), 0.0f);
    const int64_t width = experts / groups;
    for (int64_t i = 0; i < tokens; ++i)
      for (int64_t j = 0; j < topk; ++j) {
        const int64_t s = i * topk + j;
        // The slots are numbered across all tokens and dealt to the groups in turn. With 2 groups
        // of width 4, token 1 and j = 2 give s = 5, which is group 1 at position 2, so expert 2 +
        // 4 = 6.
        want[size_t(i * experts + (s / groups) % width + (s % groups) * width)] = 1.0f;
        if (groups == 1) {
          // With one group the formula shrinks to s modulo 8: slot 9, the first of token 3, goes
          // to expert 1.
          EXPECT_EQ(want[size_t(i * experts + s % experts)], 1.0f);
        }
      }
    EXPECT_EQ(o.read(), want) << "groups " << groups;
  }
}

TEST_P(OnBoth, BalancedGateDependsOnTheTokenCountAlone) {
  Held<float16> x16(*ctx, {5, 3}, filled<float16>(15, 2));
  // One int16 element fits neither the 5 tokens nor bfloat16, so any look at x's shape or type
  // would make the call fail.
  Held<int16_t> other(*ctx, {1}, {7});
  balanced_table<float>(dc, *ctx, nullptr);
  balanced_table<float16>(dc, *ctx, x16.get());
  balanced_table<bfloat16>(dc, *ctx, other.get());  // neither read nor type-tested
}

TEST_P(OnBoth, BalancedGateRefusals) {
  MoeFFNParam param;
  param.expert_num = 8;
  param.moe_top_k = 2;
  param.ep_size = 2;
  Held<float> o(*ctx, {4, 8}, std::vector<float>(32, 5.0f));
  // Nine columns against an expert_num of 8. The scalar below fails earlier, because it has no
  // extents to ask for.
  Held<float> wide(*ctx, {4, 9}, std::vector<float>(36, 5.0f));
  Held<float16> o16(*ctx, {4, 8}, filled<float16>(32, 5));
  Tensor scalar(o->raw_data(), DT_FLOAT, {});
  auto gate = [&](Tensor* out) { return [&, out] { dmt_balanced_gate<float, float>(&dc, nullptr, out, param); }; };
  EXPECT_EQ(thrown_from(gate(&scalar)), "out_of_range");
  EXPECT_EQ(thrown_from(gate(wide.get())), "balanced_gate.cpp");
  EXPECT_EQ(thrown_from(gate(o16.get())), "tensor.h");
  // Group counts the operator refuses.
  param.ep_size = 0;
  EXPECT_EQ((dmt_balanced_gate<float, float>(&dc, nullptr, o.get(), param)), 1);
  // Sixteen groups over 8 experts would leave 8 / 16 = 0 experts in each. Like 0 groups, this
  // comes back as status 1 and not as an exception.
  param.ep_size = 16;
  EXPECT_EQ((dmt_balanced_gate<float, float>(&dc, nullptr, o.get(), param)), 1);
  drain();
  EXPECT_TRUE(o.unchanged());
  EXPECT_TRUE(wide.unchanged());
  EXPECT_TRUE(o16.unchanged());
}

}  // namespace conversion_test
