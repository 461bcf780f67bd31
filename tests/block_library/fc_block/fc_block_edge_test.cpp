// dmt_fc_block's refusals and their order, its stable and distributed
// statuses, and the converting forms seen as the sub-blocks they run.
#include <gtest/gtest.h>

#include "blocks/fc_block/cast_te_block.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/quant2d.h"
#include "fc_test.h"

namespace fc_block_edge_test {

using namespace fc_test;

constexpr int64_t kM = 4, kN = 8, kK = 16;

// Valid operands of one instantiation: x [m, k], w [n, k] (transposed), a
// bias, o [m, n] prefilled, scale buffers of shape[0] floats. A case changes
// one or two of them before the call.
template <class TX, class TW, class TY>
struct Operands {
  Operands(const api::Context& ctx, std::vector<int64_t> xs = {kM, kK}, std::vector<int64_t> ws = {kN, kK},
           int64_t bias_n = kN, std::vector<int64_t> os = {kM, kN})
      : x(ctx, xs, operand<TX>(count(xs), 1), blas_test::random_floats(size_t(xs[0]), 2, 0.5f, 2)),
        w(ctx, ws, operand<TW>(count(ws), 3), blas_test::random_floats(size_t(ws[0]), 4, 0.5f, 2)),
        bias(ctx, {bias_n}, blas_test::random_floats(size_t(bias_n), 5, -1, 1)),
        o(ctx, os, operand<TY>(count(os), 6)) {}
  static size_t count(const std::vector<int64_t>& s) {
    size_t n = 1;
    for (int64_t d : s) n *= size_t(d);
    return n;
  }
  Held<TX> x;
  Held<TW> w;
  Held<float> bias;
  Held<TY> o;
};

// A refusal throws from `file`, leaves o as it was and takes no scratch.
template <class F, class O>
void expect_refused(api::Context& ctx, const O& o, const std::string& file, F&& call) {
  const size_t l3 = ctx._l3_mgr.used(), gm = ctx._gm_mgr.used();
  EXPECT_EQ(thrown_from(call), file);
  EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  EXPECT_TRUE(o.unchanged());
  EXPECT_EQ(ctx._l3_mgr.used(), l3);
  EXPECT_EQ(ctx._gm_mgr.used(), gm);
}

const api::Activation_t kLinear(api::LINEAR, 0);

// The refusals of one instantiation, in the order the block tests them:
// missing operands and ranks (the block's source), then what the operands
// hold (the shared size checks), then element types (the tensor header).
template <class TX, class TW, class TY, class TGEMM>
void refusals(api::Context& ctx, bool direct) {
  using Ops = Operands<TX, TW, TY>;
  DMTContext dc(&ctx, nullptr);
  auto fc = [&](Ops& p, const Tensor* x, const Tensor* w, Tensor* o, const Tensor* bias, bool x_trans,
                int mode_x, int mode_w) {
    return [&dc, &p, x, w, o, bias, x_trans, mode_x, mode_w] {
      (void)p;
      dmt_fc_block<TX, TW, TY, TGEMM>(&dc, x, w, o, bias, kLinear, x_trans, true, 1.0f, 0.0f, mode_x,
                                      mode_w, false, false);
    };
  };
  const std::string block = "fc_block.cpp", sizes = "fc_common.h", types = "tensor.h";
  {
    Ops p(ctx);
    expect_refused(ctx, p.o, block, fc(p, nullptr, p.w.get(), p.o.get(), nullptr, false, 0, 0));
    expect_refused(ctx, p.o, block, fc(p, p.x.get(), nullptr, p.o.get(), nullptr, false, 0, 0));
    EXPECT_EQ(thrown_from(fc(p, p.x.get(), p.w.get(), nullptr, nullptr, false, 0, 0)), block);
  }
  {
    Ops p(ctx, {kM, kK, 1});  // rank 3 x, and a float16 bias: the rank comes first
    Held<float16> bias16(ctx, {kN}, filled<float16>(kN, 1));
    expect_refused(ctx, p.o, block, fc(p, p.x.get(), p.w.get(), p.o.get(), bias16.get(), false, 0, 0));
  }
  {
    Ops p(ctx, {kM, kK}, {kN, kK, 1});
    expect_refused(ctx, p.o, block, fc(p, p.x.get(), p.w.get(), p.o.get(), nullptr, false, 0, 0));
  }
  {
    Ops p(ctx, {kM - 1, kK});  // x short of m rows, and mistyped: the size comes first
    Held<float16> bias16(ctx, {kN}, filled<float16>(kN, 1));
    expect_refused(ctx, p.o, sizes, fc(p, p.x.get(), p.w.get(), p.o.get(), bias16.get(), false, 0, 0));
  }
  {
    Ops p(ctx, {kM, kK}, {kN - 1, kK});  // w short of n channels
    expect_refused(ctx, p.o, sizes, fc(p, p.x.get(), p.w.get(), p.o.get(), nullptr, false, 0, 0));
  }
  {
    Ops p(ctx, {kM, kK}, {kN, kK - 1});  // w short of k
    expect_refused(ctx, p.o, sizes, fc(p, p.x.get(), p.w.get(), p.o.get(), nullptr, false, 0, 0));
  }
  {
    Ops p(ctx, {kM, kK}, {kN, kK}, kN - 1);  // a bias short of n floats
    expect_refused(ctx, p.o, sizes, fc(p, p.x.get(), p.w.get(), p.o.get(), p.bias.get(), false, 0, 0));
  }
  {
    Ops p(ctx, {kK, kM - 1});  // transposed x short of m columns
    expect_refused(ctx, p.o, sizes, fc(p, p.x.get(), p.w.get(), p.o.get(), nullptr, true, 0, 0));
  }
  if (direct) {
    // Mode-1 scale buffers of shape[0] floats: x [k, m] holds k row scales.
    Ops p(ctx, {3, kM});
    expect_refused(ctx, p.o, sizes, fc(p, p.x.get(), p.w.get(), p.o.get(), nullptr, true, 1, 0));
    // w stored [k, n] holds k = 3 channel scales, short of n = 7 in mode 1;
    // mode 2 reads one.
    Ops q(ctx, {kM, 3}, {3, kN - 1}, kN, {kM, kN - 1});
    auto call_w = [&](int mode_w) {
      return [&dc, &q, mode_w] {
        dmt_fc_block<TX, TW, TY, TGEMM>(&dc, q.x.get(), q.w.get(), q.o.get(), nullptr, kLinear, false, false,
                                        1.0f, 0.0f, 0, mode_w, false, false);
      };
    };
    expect_refused(ctx, q.o, sizes, call_w(1));
    EXPECT_EQ(thrown_from(call_w(2)), "");
  }
  {
    Ops p(ctx);
    Held<float16> bias16(ctx, {kN}, filled<float16>(kN, 1));
    expect_refused(ctx, p.o, types, fc(p, p.x.get(), p.w.get(), p.o.get(), bias16.get(), false, 0, 0));
    Held<int16_t> other(ctx, {kM, kK}, std::vector<int16_t>(kM * kK, 1));
    expect_refused(ctx, p.o, types, fc(p, other.get(), p.w.get(), p.o.get(), nullptr, false, 0, 0));
    Held<int16_t> other_w(ctx, {kN, kK}, std::vector<int16_t>(kN * kK, 1));
    expect_refused(ctx, p.o, types, fc(p, p.x.get(), other_w.get(), p.o.get(), nullptr, false, 0, 0));
    Held<int16_t> other_o(ctx, {kM, kN}, std::vector<int16_t>(kM * kN, 1));
    expect_refused(ctx, other_o, types, fc(p, p.x.get(), p.w.get(), other_o.get(), nullptr, false, 0, 0));
  }
}

class FcBlockRefusals : public ::testing::TestWithParam<api::DeviceType> {};

TEST_P(FcBlockRefusals, DirectAndConvertingForms) {
  auto ctx = op_test::context(GetParam());
  refusals<float16, float16, float16, float16>(*ctx, true);
  refusals<int8_t, int8_t, bfloat16, int8_t>(*ctx, true);
  refusals<bfloat16, float, float, float>(*ctx, true);
  refusals<bfloat16, float16, bfloat16, float>(*ctx, false);
  refusals<bfloat16, bfloat16, bfloat16, float16>(*ctx, false);
  refusals<bfloat16, int8_t, bfloat16, int8_t>(*ctx, false);
  refusals<bfloat16, int8_t, bfloat16, float16>(*ctx, false);
}

INSTANTIATE_TEST_SUITE_P(Contexts, FcBlockRefusals, ::testing::Values(api::CPU, api::RYX3));

TEST(FcBlock, MatrixSizesBeyondIntAreRefusedBeforeQuantising) {
  auto ctx = op_test::context(api::RYX3);
  DMTContext dc(ctx.get(), nullptr);
  const int64_t rows = int64_t(1) << 31;
  Held<bfloat16> x(*ctx, {1, 1}, filled<bfloat16>(1, 1));
  Tensor tall(x->raw_data(), DT_BFLOAT16, {rows, 1});  // never read
  Held<int8_t> w(*ctx, {1, 1}, {1}, {1.0f});
  Tensor o_tall(x->raw_data(), DT_BFLOAT16, {rows, 1});
  const std::string file = thrown_from([&] {
    dmt_fc_block<bfloat16, int8_t, bfloat16, int8_t>(&dc, &tall, w.get(), &o_tall, nullptr, kLinear, false,
                                                     true, 1, 0, 1, 1, false, false);
  });
  EXPECT_EQ(file, "fc_block.cpp");
}

// The stable entry takes no multi-stream record: distributed with stable
// needs a linear epilogue and a communicator, refused before any work.
TEST(FcBlock, StableAndDistributedRefusals) {
  auto ctx = op_test::context(api::RYX3);
  DMTContext dc(ctx.get(), nullptr);
  Operands<float16, float16, float16> p(*ctx);
  auto call = [&](api::act_enum act) {
    return dmt_fc_block<float16, float16, float16, float16>(&dc, p.x.get(), p.w.get(), p.o.get(), nullptr,
                                                           api::Activation_t(act, 0), false, true, 1, 0, 0,
                                                           0, true, true);
  };
  EXPECT_EQ(call(api::GELU), 4);
  EXPECT_EQ(call(api::LINEAR), 1);  // no communicator
  EXPECT_EQ(ryx_wait(ctx->get_stream()), 0);
  EXPECT_TRUE(p.o.unchanged());
  // The fused GEMM refuses a missing communicator itself.
  EXPECT_EQ((dmt_fc_block<float16, float16, float16, float16>(&dc, p.x.get(), p.w.get(), p.o.get(), nullptr,
                                                              kLinear, false, true, 1, 0, 0, 0, false, true)),
            1);
  EXPECT_TRUE(p.o.unchanged());
}

// A converting form is its conversion followed by the direct form on the
// converted operands, bit for bit; and the conversions (the forms' scratch:
// converted x, codes, scales) are the same bits on a CPU and an RYX3 context.
struct Converted3 {
  std::vector<uint8_t> x16, x16_scale, w16, w16_scale, codes, code_scales;
};

Converted3 convert_on(api::Context& ctx, const std::vector<bfloat16>& x, const std::vector<bfloat16>& w) {
  DMTContext dc(&ctx, nullptr);
  Held<bfloat16> hx(ctx, {kM, kK}, x), hw(ctx, {kN, kK}, w);
  Held<float16> x16(ctx, {kM, kK}, filled<float16>(kM * kK, 0)), w16(ctx, {kN, kK}, filled<float16>(kN * kK, 0));
  Held<float> sx(ctx, {1}, {0.0f}), sw(ctx, {1}, {0.0f});
  Held<int8_t> codes(ctx, {kM, kK}, std::vector<int8_t>(kM * kK, 0), std::vector<float>(kM, 0.0f));
  cast_te_block<bfloat16, float16>(&dc, hx.get(), sx.get(), x16.get());
  cast_te_block<bfloat16, float16>(&dc, hw.get(), sw.get(), w16.get());
  EXPECT_EQ(quant2d<bfloat16>(&ctx, hx.get(), codes.get(), nullptr, kM, kK), 0);
  EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  return {bytes_of(x16.read()), bytes_of(sx.read()), bytes_of(w16.read()), bytes_of(sw.read()),
          bytes_of(codes.read()), bytes_of(codes.read_scales())};
}

TEST(FcBlock, ConversionsAreTheSameBitsOnCpuAndDevice) {
  const auto x = operand<bfloat16>(kM * kK, 11), w = operand<bfloat16>(kN * kK, 12);
  auto cpu = op_test::context(api::CPU), dev = op_test::context(api::RYX3);
  const Converted3 a = convert_on(*cpu, x, w), b = convert_on(*dev, x, w);
  EXPECT_EQ(a.x16, b.x16);
  EXPECT_EQ(a.x16_scale, b.x16_scale);
  EXPECT_EQ(a.w16, b.w16);
  EXPECT_EQ(a.w16_scale, b.w16_scale);
  EXPECT_EQ(a.codes, b.codes);
  EXPECT_EQ(a.code_scales, b.code_scales);
}

class FcBlockConversionForms : public ::testing::TestWithParam<api::DeviceType> {};

TEST_P(FcBlockConversionForms, IsTheDirectFormOnTheConvertedOperands) {
  auto ctx = op_test::context(GetParam());
  DMTContext dc(ctx.get(), nullptr);
  const auto x = operand<bfloat16>(kM * kK, 21);
  const auto w16 = operand<float16>(kN * kK, 22);
  const auto w8 = operand<int8_t>(kN * kK, 23);
  const auto wb = operand<bfloat16>(kN * kK, 24);
  const auto sw = blas_test::random_floats(kN, 25, 0.5f, 2);
  Held<bfloat16> hx(*ctx, {kM, kK}, x), hwb(*ctx, {kN, kK}, wb);
  Held<float16> hw16(*ctx, {kN, kK}, w16, sw);
  Held<int8_t> hw8(*ctx, {kN, kK}, w8, sw);
  Held<float> bias(*ctx, {kN}, blas_test::random_floats(kN, 26, -1, 1));
  const api::Activation_t gelu(api::GELU, 0);
  // The conversions, as the forms run them.
  Held<float16> x16(*ctx, {kM, kK}, filled<float16>(kM * kK, 0)), wb16(*ctx, {kN, kK}, filled<float16>(kN * kK, 0));
  Held<float> sx(*ctx, {1}, {0.0f}), swb(*ctx, {1}, {0.0f});
  Held<int8_t> codes(*ctx, {kM, kK}, std::vector<int8_t>(kM * kK, 0), std::vector<float>(kM, 0.0f));
  cast_te_block<bfloat16, float16>(&dc, hx.get(), sx.get(), x16.get());
  cast_te_block<bfloat16, float16>(&dc, hwb.get(), swb.get(), wb16.get());
  ASSERT_EQ(quant2d<bfloat16>(ctx.get(), hx.get(), codes.get(), nullptr, kM, kK), 0);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  Tensor x16s(x16->raw_data(), nullptr, sx->mutable_data<float>(), DT_FLOAT16, {kM, kK});
  Tensor wb16s(wb16->raw_data(), nullptr, swb->mutable_data<float>(), DT_FLOAT16, {kN, kK});
  auto both = [&](auto converting, auto direct) {
    Held<bfloat16> a(*ctx, {kM, kN}, filled<bfloat16>(kM * kN, 0.25f)), b(*ctx, {kM, kN}, filled<bfloat16>(kM * kN, 0.25f));
    ASSERT_EQ(converting(a.get()), 0);
    ASSERT_EQ(direct(b.get()), 0);
    ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
    EXPECT_EQ(bytes_of(a.read()), bytes_of(b.read()));
  };
  for (int mode_w : {0, 1, 2}) {
    SCOPED_TRACE(mode_w);
    // float16 weights: one scale for the weight whatever the caller's mode.
    both([&](Tensor* o) {
           return dmt_fc_block<bfloat16, float16, bfloat16, float>(&dc, hx.get(), hw16.get(), o, bias.get(), gelu,
                                                                   false, true, 0.5f, 0.5f, 1, mode_w, false, false);
         },
         [&](Tensor* o) {
           return dmt_fc_block<float16, float16, bfloat16, float16>(&dc, &x16s, hw16.get(), o, bias.get(), gelu,
                                                                    false, true, 0.5f, 0.5f, 2, 2, false, false);
         });
    // int8 weights keep per-channel scales.
    both([&](Tensor* o) {
           return dmt_fc_block<bfloat16, int8_t, bfloat16, int8_wo_t>(&dc, hx.get(), hw8.get(), o, bias.get(),
                                                                      gelu, false, true, 1, 0.5f, 0, mode_w,
                                                                      false, false);
         },
         [&](Tensor* o) {
           return dmt_fc_block<float16, int8_t, bfloat16, float16>(&dc, &x16s, hw8.get(), o, bias.get(), gelu,
                                                                   false, true, 1, 0.5f, 2, mode_w == 1 ? 1 : 2,
                                                                   false, false);
         });
    // int8 compute: per-row codes, modes 1 and 1.
    both([&](Tensor* o) {
           return dmt_fc_block<bfloat16, int8_t, bfloat16, int8_t>(&dc, hx.get(), hw8.get(), o, bias.get(), gelu,
                                                                   false, true, 1, 0.5f, 3, mode_w, true, false);
         },
         [&](Tensor* o) {
           return dmt_fc_block<int8_t, int8_t, bfloat16, int8_t>(&dc, codes.get(), hw8.get(), o, bias.get(), gelu,
                                                                 false, true, 1, 0.5f, 1, 1, false, false);
         });
  }
  // bfloat16 weights: both converted.
  both([&](Tensor* o) {
         return dmt_fc_block<bfloat16, bfloat16, bfloat16, float16>(&dc, hx.get(), hwb.get(), o, nullptr, gelu,
                                                                    false, true, 1, 0, 1, 1, false, false);
       },
       [&](Tensor* o) {
         return dmt_fc_block<float16, float16, bfloat16, float16>(&dc, &x16s, &wb16s, o, nullptr, gelu, false,
                                                                  true, 1, 0, 2, 2, false, false);
       });
}

// A float16 weight without a scale buffer is multiplied unscaled.
TEST_P(FcBlockConversionForms, AWeightWithoutScalesIsUnscaled) {
  auto ctx = op_test::context(GetParam());
  DMTContext dc(ctx.get(), nullptr);
  const auto x = operand<bfloat16>(kM * kK, 31);
  const auto w = operand<float16>(kN * kK, 32);
  Held<bfloat16> hx(*ctx, {kM, kK}, x);
  Held<float16> hw(*ctx, {kN, kK}, w);
  Held<bfloat16> o(*ctx, {kM, kN}, filled<bfloat16>(kM * kN, NAN));
  ASSERT_EQ((dmt_fc_block<bfloat16, float16, bfloat16, float16>(&dc, hx.get(), hw.get(), o.get(), nullptr, kLinear,
                                                                false, true, 1, 0, 2, 2, false, false)),
            0);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  const Converted cx = cast_te_rule(x);
  blas_test::RefProblem p;
  p.m = kM;
  p.n = kN;
  p.k = kK;
  p.x = [&](int64_t i, int64_t kk) { return double(float(cx.codes[size_t(i * kK + kk)])) * cx.scale; };
  p.w = [&](int64_t kk, int64_t j) { return double(float(w[size_t(j * kK + kk)])); };
  p.out_eps = blas_test::out_eps<bfloat16>();
  expect_near_reference(o.read(), blas_test::reference(p));
}

INSTANTIATE_TEST_SUITE_P(Contexts, FcBlockConversionForms, ::testing::Values(api::CPU, api::RYX3));

}  // namespace fc_block_edge_test
