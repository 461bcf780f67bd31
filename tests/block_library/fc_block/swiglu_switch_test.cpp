// The fused SwiGLU mode of the bfloat16-output FC forms, in a process whose
// DMT_USE_FAST_SWIGLU the test's command sets; FC_TEST_FUSED says whether
// that value turns the mode on ("1" does; "true", "01" and unset do not).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fc_block_table.h"

namespace {

using namespace fc_test;

// The expectation comes from a variable of its own rather than from the switch, so the test does
// not repeat the parsing it checks. An unset variable counts as not fused.
bool fused_expected() {
  const char* v = std::getenv("FC_TEST_FUSED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

template <class I>
class FastSwiglu : public ::testing::Test {};

using Insts = ::testing::Types<
    // direct
    Inst<bfloat16, bfloat16, bfloat16, tfloat32>, Inst<float16, int8_t, bfloat16, int8_wo_t>,
    Inst<float16, float16, bfloat16, float16>, Inst<bfloat16, bfloat16, bfloat16, float>,
    Inst<int8_t, int8_t, bfloat16, int8_t>, Inst<float16, int8_t, bfloat16, float16>,
    // converting
    Inst<bfloat16, float16, bfloat16, float>, Inst<bfloat16, float16, bfloat16, float16>,
    Inst<bfloat16, float16, bfloat16, bfloat16>, Inst<bfloat16, bfloat16, bfloat16, float16>,
    Inst<bfloat16, int8_t, bfloat16, int8_t>, Inst<bfloat16, int8_t, bfloat16, float16>,
    Inst<bfloat16, int8_t, bfloat16, int8_wo_t>>;
TYPED_TEST_SUITE(FastSwiglu, Insts);

// w holds both halves of the gated projection (2n channels); o is [m, n].
template <class I>
void gated(api::Context& ctx, bool w_trans, int64_t m) {
  using TX = typename I::TX;
  using TW = typename I::TW;
  // With these sizes the weight is [24, 40] when transposed and [40, 24] otherwise, and the output
  // has 12 columns.
  const int64_t n = 12, k = 40, width = 2 * n;
  DMTContext dc(&ctx, nullptr);
  // Only values_of reads this case. The call below spells out its own arguments, so a change to
  // one must be made in the other.
  Case c{false, w_trans, 1, 1, m, true, false, true, 1.0f, 0.0f, api::SWISH_GLU};
  const std::vector<int64_t> wshape = w_trans ? std::vector<int64_t>{width, k} : std::vector<int64_t>{k, width};
  const auto x = operand<TX>(size_t(m * k), 7);
  const auto w = operand<TW>(size_t(width * k), 8);
  const auto sx = blas_test::random_floats(size_t(m), 9, 0.5f, 2);
  // One scale for each row of the weight as stored: 24 when transposed, 40 otherwise.
  const auto sw = blas_test::random_floats(size_t(wshape[0]), 10, 0.5f, 2);
  const auto bias = blas_test::random_floats(size_t(width), 11, -1, 1);
  Held<TX> hx(ctx, {m, k}, x, sx);
  Held<TW> hw(ctx, wshape, w, sw);
  // hb_short has 12 entries, the width of the output and not the 24 of the product, so a fused
  // call must refuse it.
  Held<float> hb(ctx, {width}, bias), hb_short(ctx, {n}, std::vector<float>(size_t(n), 0.0f));
  // The NaN prefill lets unchanged() tell a refused call from one that wrote to the output.
  Held<bfloat16> ho(ctx, {m, n}, filled<bfloat16>(size_t(m * n), NAN));
  auto call = [&](const Tensor* b, float beta) {
    return dmt_fc_block<TX, TW, bfloat16, typename I::TGEMM>(&dc, hx.get(), hw.get(), ho.get(), b,
                                                             api::Activation_t(api::SWISH_GLU, 0), false, w_trans,
                                                             1.0f, beta, 1, 1, false, false);
  };
  if (!fused_expected()) {
    // The GEMM runs n wide, which SwiGLU cannot halve into n columns.
    EXPECT_EQ(call(nullptr, 0.0f), 1);
    // Work still queued could write after the check, so the stream is drained before unchanged()
    // looks at the output.
    ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
    EXPECT_TRUE(ho.unchanged());
    return;
  }
  // A bias covers all 2n product columns; a residual cannot be read.
  EXPECT_EQ(thrown_from([&] { call(hb_short.get(), 0.0f); }), "fc_common.h");
  // The refused calls have to come before the successful one, because that one overwrites the
  // prefill that unchanged() relies on.
  EXPECT_EQ(call(hb.get(), 0.5f), 1);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  EXPECT_TRUE(ho.unchanged());
  ASSERT_EQ(call(hb.get(), 0.0f), 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  // The weight values are indexed as [k, width] for both settings of w_trans, so p.w needs no
  // branch: kk = 2, j = 5 reads element 2 * 24 + 5 = 53.
  const Values v = values_of<I>(c, x, w, sx, sw, m, width, k);
  blas_test::RefProblem p;
  p.m = m;
  // The reference gets the halved width of 12, while p.w and the bias cover all 24 product
  // columns.
  p.n = n;
  p.k = k;
  p.swiglu = true;
  p.bias = bias.data();
  p.x = [&](int64_t i, int64_t kk) { return v.x[size_t(i * k + kk)]; };
  p.w = [&](int64_t kk, int64_t j) { return v.w[size_t(kk * width + j)]; };
  p.out_eps = blas_test::out_eps<bfloat16>();
  expect_near_reference(ho.read(), blas_test::reference(p));
}

TYPED_TEST(FastSwiglu, GatesInTheGemmOnlyWhenTheSwitchIsOne) {
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    for (bool w_trans : {true, false})
      for (int64_t m : {1, 17, 300}) {
        SCOPED_TRACE(::testing::Message() << "device " << type << " w_trans " << w_trans << " m " << m);
        gated<TypeParam>(*ctx, w_trans, m);
      }
  }
}

// A float16 output never fuses the gate.
TEST(FastSwiglu, Float16OutputsRunTheGemmNWide) {
  // A weight of 16 rows would halve into the 8 output columns, so the shapes alone do not rule out
  // a fused gate. The expected 1 does not consult fused_expected and therefore holds under either
  // setting of the switch.
  auto ctx = op_test::context(api::RYX3);
  DMTContext dc(ctx.get(), nullptr);
  Held<float16> x(*ctx, {4, 16}, operand<float16>(64, 1)), w(*ctx, {16, 16}, operand<float16>(256, 2));
  Held<float16> o(*ctx, {4, 8}, filled<float16>(32, 1));
  EXPECT_EQ((dmt_fc_block<float16, float16, float16, float16>(&dc, x.get(), w.get(), o.get(), nullptr,
                                                              api::Activation_t(api::SWISH_GLU, 0), false, true, 1,
                                                              0, 0, 0, false, false)),
            1);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  EXPECT_TRUE(o.unchanged());
}

}  // namespace
