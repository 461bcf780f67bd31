// dmt_ffn_block against a float64 reference of its meaning, on a CPU and an
// RYX3 context, in a process whose DMT_USE_FAST_SWIGLU the test's command
// sets ("1" or unset; FFN_TEST_FUSED says which): every form, gated with and
// without the fast flag, GELU, and RELU (which runs GELU), with and without
// biases, over 1, 3 and 17 rows; then the refusals, each before any scratch
// is taken or any work is queued.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "ffn_test.h"

namespace {

using namespace ffn_test;

constexpr int64_t kHidden = 64, kInter = 128;

bool fused_expected() {
  const char* v = std::getenv("FFN_TEST_FUSED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

TEST(FfnSwitch, ReadAsTheTestSetIt) { EXPECT_EQ(dmt_use_fast_swiglu(), fused_expected()); }

template <class F>
class FfnTable : public ::testing::Test {};
using Forms = ::testing::Types<F16, BF16, BF16W16, BF16C16, I8>;
TYPED_TEST_SUITE(FfnTable, Forms);

// The block on one context; output as read back.
template <class F>
std::vector<double> run_on(api::Context& ctx, const Problem<F>& p, const Call& c) {
  DMTContext dc(&ctx, nullptr);
  Operands<F> o(ctx, p);
  EXPECT_EQ(o.run(&dc, c), 0);
  EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  return o.result();
}

TYPED_TEST(FfnTable, MatchesTheReferenceOnBothContexts) {
  using F = TypeParam;
  auto cpu = op_test::context(api::CPU);
  auto dev = op_test::context(api::RYX3);
  // The int8 form gates only. GELU rows carry the fast flag, which must not
  // make any form gate.
  std::vector<Call> calls{{api::SWISH_GLU, true, false}, {api::SWISH_GLU, false, false}};
  if (!F::int8) {
    calls.push_back({api::GELU, true, false});
    calls.push_back({api::RELU, false, false});
  }
  for (Call c : calls)
    for (bool biases : {false, true})
      for (int64_t m : {1, 3, 17}) {
        c.biases = biases;
        SCOPED_TRACE(::testing::Message() << "act " << c.act << " fast " << c.fast << " biases "
                                          << biases << " m " << m);
        const Problem<F> p(m, kHidden, kInter, kHidden, gates(c.act), uint32_t(m));
        const std::vector<double> ref = p.reference(gates(c.act) ? c.act : api::GELU, biases);
        const double bound = F::tolerance * max_abs(ref);
        const std::vector<double> on_cpu = run_on(*cpu, p, c), on_dev = run_on(*dev, p, c);
        expect_within(on_cpu, ref, bound, "CPU");
        expect_within(on_dev, ref, bound, "RYX3");
        expect_within(on_dev, on_cpu, bound / 2, "RYX3 against CPU");
      }
}

// The forms with a stable GEMM entry run both projections on it.
template <class F>
void stable_matches_reference() {
  auto dev = op_test::context(api::RYX3);
  const Problem<F> p(17, kHidden, kInter, kHidden, true);
  const Call c{api::SWISH_GLU, true, true, true};
  const std::vector<double> ref = p.reference(api::SWISH_GLU, true);
  expect_within(run_on(*dev, p, c), ref, F::tolerance * max_abs(ref), "stable");
}

TEST(FfnStable, Float16AndInt8FormsRunTheStableEntry) {
  stable_matches_reference<F16>();
  stable_matches_reference<I8>();
}

// The bfloat16 forms have no stable entry: FC1 returns 4 and nothing further
// runs (FC1 fused into the gate when the switch is on).
TEST(FfnStable, Bfloat16FormsEndAtFc1) {
  auto dev = op_test::context(api::RYX3);
  DMTContext dc(dev.get(), nullptr);
  const Problem<BF16> p(3, kHidden, kInter, kHidden, true);
  Operands<BF16> o(*dev, p);
  const int fc1 = fused_expected() ? ffn_line::kFc1Fused : ffn_line::kFc1;
  try {
    o.run(&dc, {api::SWISH_GLU, true, false, true});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), refusal(fc1));
  }
  ASSERT_EQ(ryx_wait(dev->get_stream()), 0);
  EXPECT_TRUE(o.y.unchanged());
}

// ---------------------------------------------------------------------------
// Refusals: each throws before any scratch is taken (the context's stacks do
// not move) and before any work is queued (output keeps its NaN).

struct Refusal {
  const char* what;
  std::string message;
  std::function<int(DMTContext*)> call;
};

class FfnRefusals : public ::testing::Test {
 protected:
  void expect_refused(const Refusal& r, Held<float16>& y) {
    SCOPED_TRACE(r.what);
    DMTContext dc(dev.get(), nullptr);
    const size_t gm = dev->_gm_mgr.used(), l3 = dev->_l3_mgr.used();
    try {
      r.call(&dc);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), r.message);
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(r.message, "out_of_range");
    }
    EXPECT_EQ(dev->_gm_mgr.used(), gm);
    EXPECT_EQ(dev->_l3_mgr.used(), l3);
    ASSERT_EQ(ryx_wait(dev->get_stream()), 0);
    EXPECT_TRUE(y.unchanged());
  }

  std::unique_ptr<api::Context> dev = op_test::context(api::RYX3);
};

TEST_F(FfnRefusals, ShapesThatDoNotFit) {
  const Problem<F16> p(3, kHidden, kInter, kHidden, true);
  Operands<F16> o(*dev, p);
  const api::Activation_t swiglu(api::SWISH_GLU, 0.0f), gelu(api::GELU, 0.0f);
  Held<float16> odd(*dev, {kInter - 1, kHidden},
                    operand<float16>(size_t((kInter - 1) * kHidden), 1));
  // FC2's weight for the plain width in a gated call, and the other way round.
  Held<float16> w2_plain(*dev, {kHidden, kInter}, operand<float16>(size_t(kHidden * kInter), 2));
  // Views of small buffers whose shapes claim more than 32-bit sizes.
  Tensor x_huge(o.x->raw_data(), DT_FLOAT16, {int64_t(INT_MAX) + 1, kHidden});
  Tensor w1_huge(o.w1->raw_data(), DT_FLOAT16, {int64_t(1) << 32, kHidden});
  Tensor w2_flat(o.w2->raw_data(), DT_FLOAT16, {kHidden * kInter / 2});
  Tensor no_dims(o.x->raw_data(), DT_FLOAT16, {});
  auto ffn = [&](const Tensor* x, const Tensor* w1, const Tensor* w2, const api::Activation_t& act,
                 bool w2_trans = true) {
    return [=, &o](DMTContext* dc) {
      return dmt_ffn_block<float16, float16, float16, float16>(dc, x, w1, w2, o.y.get(), nullptr,
                                                               true, nullptr, act, false, true,
                                                               nullptr, w2_trans, false, false);
    };
  };
  const Refusal refusals[] = {
      {"odd width, gated", refusal(ffn_line::kOddWidth),
       ffn(o.x.get(), odd.get(), o.w2.get(), swiglu)},
      {"plain-width w2, gated", refusal(ffn_line::kOuterWidth),
       ffn(o.x.get(), o.w1.get(), w2_plain.get(), swiglu)},
      {"gated-width w2, plain", refusal(ffn_line::kOuterWidth),
       ffn(o.x.get(), o.w1.get(), o.w2.get(), gelu)},
      // Untransposed, w2 is [fc2_in, out]: its rows must be the gated width.
      {"w2 rows, untransposed", refusal(ffn_line::kOuterWidth),
       ffn(o.x.get(), o.w1.get(), o.w1.get(), swiglu, false)},
      {"w2 not a matrix", refusal(ffn_line::kOuterWidth),
       ffn(o.x.get(), o.w1.get(), &w2_flat, swiglu)},
      {"m beyond 32 bits", refusal(ffn_line::kSizeRange),
       ffn(&x_huge, o.w1.get(), o.w2.get(), swiglu)},
      {"inter beyond 32 bits", refusal(ffn_line::kSizeRange),
       ffn(o.x.get(), &w1_huge, o.w2.get(), swiglu)},
      {"null weight", refusal(ffn_line::kNullOperand), ffn(o.x.get(), nullptr, o.w2.get(), swiglu)},
      {"input without dimensions", "out_of_range", ffn(&no_dims, o.w1.get(), o.w2.get(), swiglu)},
  };
  for (const Refusal& r : refusals) expect_refused(r, o.y);
}

TEST_F(FfnRefusals, Int8FormNeedsTheGateAndItsSmoother) {
  const Problem<I8> p(3, kHidden, kInter, kHidden, true);
  Operands<I8> o(*dev, p);
  Held<float16> short_smooth(*dev, {kInter / 2 - 1},
                             recast<float16>(std::vector<float>(kInter / 2 - 1, 1.0f)));
  Held<float> float_smooth(*dev, {kInter / 2}, std::vector<float>(kInter / 2, 1.0f));
  // A plain-width w2, so that only the activation is wrong.
  Held<int8_t> w2_plain(*dev, {kHidden, kInter}, operand<int8_t>(size_t(kHidden * kInter), 2),
                        std::vector<float>(kHidden, 1.0f));
  auto ffn = [&](const Tensor* w2, const Tensor* smooth, api::act_enum act) {
    return [=, &o](DMTContext* dc) {
      return dmt_ffn_block<int8_t, int8_t, float16, int8_t>(
          dc, o.x.get(), o.w1.get(), w2, o.y.get(), smooth, true, nullptr,
          api::Activation_t(act, 0.0f), false, true, nullptr, true, false, false);
    };
  };
  const Refusal refusals[] = {
      {"GELU", refusal(ffn_line::kInt8Gated), ffn(w2_plain.get(), o.smooth.get(), api::GELU)},
      {"RELU", refusal(ffn_line::kInt8Gated), ffn(w2_plain.get(), o.smooth.get(), api::RELU)},
      {"no smoother", refusal(ffn_line::kInt8Smoother), ffn(o.w2.get(), nullptr, api::SWISH_GLU)},
      {"short smoother", refusal(ffn_line::kInt8Smoother),
       ffn(o.w2.get(), short_smooth.get(), api::SWISH_GLU)},
      {"float smoother", "[dmt_block_ERROR] return non-zero in file: tensor.h line: 264",
       ffn(o.w2.get(), float_smooth.get(), api::SWISH_GLU)},
  };
  for (const Refusal& r : refusals) expect_refused(r, o.y);
}

}  // namespace
