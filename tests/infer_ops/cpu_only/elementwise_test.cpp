// scale, sigmoid, silu, softmax2d and findmax on host buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"
#include "test_util.h"

namespace elementwise_test {

using namespace infer_ops::cpu_ops;
using cpu_ops_test::bits;
using cpu_ops_test::last_report;
using cpu_ops_test::make_ctx;

// Checks scale, sigmoid, silu, softmax2d and findmax one at a time on host buffers, then all five
// together on contexts they must refuse. Expected values come from hand arithmetic or from the
// same formula in double precision, narrowed to the element type. The operations treat empty input
// differently: sigmoid reports a failure, while the others return 0. softmax2d also throws for
// shapes it cannot size, so a status check alone does not cover it.
constexpr float kInf = std::numeric_limits<float>::infinity();
// This is const rather than constexpr because std::nanf is an ordinary library function.
const float kNaN = std::nanf("");

// One element through scale<T, Ts>; Ts defaults to T and is never deduced.
template <typename T, typename Ts = T>
T scale1(std::type_identity_t<T> x, bool bias_after_scale, std::type_identity_t<Ts> s,
         std::type_identity_t<Ts> b) {
  auto ctx = make_ctx();
  T y{};
  // The extra parentheses keep the macro from splitting its argument at the comma in scale<T, Ts>.
  // EXPECT is used because a failing ASSERT returns without a value, which a function returning T
  // does not allow.
  EXPECT_EQ((scale<T, Ts>(ctx.get(), &x, &y, 1, bias_after_scale, s, b)), 0);
  return y;
}

TEST(Scale, FloatOrderOfBiasAndNoFusedMultiplyAdd) {
  // With bias after scale, 1*2 + 3 = 5; with bias first, (1 + 3)*2 = 8.
  EXPECT_EQ(scale1<float>(1.0f, true, 2.0f, 3.0f), 5.0f);
  EXPECT_EQ(scale1<float>(1.0f, false, 2.0f, 3.0f), 8.0f);
  // (1 + 2^-23)^2 rounds to 1 + 2^-22 before the bias: a fused form would keep 2^-46.
  const float v = 1.0f + 0x1.0p-23f;
  EXPECT_EQ(scale1<float>(v, true, v, -1.0f), 0x1.0p-22f);
  EXPECT_EQ(float(scale1<float16, float>(float16(1.0f), true, 0.5f, 0.25f)), 0.75f);
  // Bias first in float: (1 + 0.25) * 0.5 = 0.625, which bfloat16 holds exactly.
  EXPECT_EQ(float(scale1<bfloat16, float>(bfloat16(1.0f), false, 0.5f, 0.25f)), 0.625f);
}

TEST(Scale, IntegerScalesWrapInTheWidthOfT) {
  // 100 * 2 = 200 does not fit in a signed byte and wraps to 200 - 256 = -56.
  EXPECT_EQ(scale1<signed char>(100, true, 2, 0), -56);
  // Negating the lowest value gives 128, which wraps back to -128.
  EXPECT_EQ(scale1<signed char>(-128, true, -1, 0), -128);
  EXPECT_EQ(scale1<signed char>(100, false, 1, 100), -56);
  EXPECT_EQ(scale1<unsigned char>(200, true, 2, 0), 144);
  EXPECT_EQ(scale1<unsigned char>(0, false, 1, 255), 255);
  // 30000 * 3 = 90000, and 90000 - 65536 = 24464.
  EXPECT_EQ(scale1<short>(30000, true, 3, 0), 24464);
  EXPECT_EQ(scale1<short>(-32768, true, -1, 0), -32768);
  EXPECT_EQ(scale1<int>(INT32_MAX, true, 1, 1), INT32_MIN);
  // The product is 2^32, which leaves 0 in 32 bits, so only the bias of 5 remains.
  EXPECT_EQ(scale1<int>(65536, true, 65536, 5), 5);
  EXPECT_EQ(scale1<long>(INT64_MAX, true, 1, 1), INT64_MIN);
  // Bias first: (-3 - 2) * 4 = -20.
  EXPECT_EQ(scale1<long>(-3, false, 4, -2), -20);
}

TEST(Scale, FloatScalesTruncateTowardZeroAndSaturate) {
  EXPECT_EQ((scale1<int, float>(7, true, 0.5f, 0.0f)), 3);
  // -3.5 becomes -3; rounding down would give -4.
  EXPECT_EQ((scale1<int, float>(-7, true, 0.5f, 0.0f)), -3);
  // (3 + 0.9) * 0.5 is about 1.95 and is cut to 1, not rounded to 2.
  EXPECT_EQ((scale1<short, float>(3, false, 0.5f, 0.9f)), 1);
  // Outside the range of T or NaN (the plain conversion would be undefined).
  EXPECT_EQ((scale1<signed char, float>(100, true, 2.0f, 0.0f)), 127);
  EXPECT_EQ((scale1<signed char, float>(-100, true, 2.0f, 0.0f)), -128);
  // 5 - 10 = -5 clamps to 0 for an unsigned type, where an integer scale would wrap.
  EXPECT_EQ((scale1<unsigned char, float>(5, true, 1.0f, -10.0f)), 0);
  EXPECT_EQ((scale1<unsigned char, float>(200, true, 2.0f, 0.0f)), 255);
  EXPECT_EQ((scale1<int, float>(1, true, 3e9f, 0.0f)), INT32_MAX);
  EXPECT_EQ((scale1<int, float>(1, true, -kInf, 0.0f)), INT32_MIN);
  EXPECT_EQ((scale1<long, float>(1, true, 1e30f, 0.0f)), INT64_MAX);
  // NaN has no nearest limit to clamp to, and the result is 0.
  EXPECT_EQ((scale1<long, float>(1, true, kNaN, 0.0f)), 0);
  EXPECT_EQ((scale1<short, float>(0, true, kInf, 0.0f)), 0);  // 0 * inf is NaN
}

TEST(Scale, LengthAndAliasing) {
  auto ctx = make_ctx();
  std::vector<int> v = {1, 2, 3};
  // Input and output are the same buffer, and the bias follows the scale: 1*10 + 1 = 11.
  ASSERT_EQ((scale<int, int>(ctx.get(), v.data(), v.data(), 3, true, 10, 1)), 0);
  EXPECT_EQ(v, (std::vector<int>{11, 21, 31}));
  // A negative length counts as empty and returns 0, as does a zero length.
  EXPECT_EQ((scale<int, int>(ctx.get(), v.data(), v.data(), -1, true, 10, 1)), 0);
  EXPECT_EQ((scale<int, int>(ctx.get(), v.data(), v.data(), 0, true, 10, 1)), 0);
  EXPECT_EQ(v, (std::vector<int>{11, 21, 31}));
}

TEST(Sigmoid, FloatAndTwoByteTypes) {
  auto ctx = make_ctx();
  std::vector<float> x = {0.0f, 1.0f, -3.5f, 40.0f, -200.0f}, y(5);
  ASSERT_EQ(sigmoid<float>(ctx.get(), x.data(), y.data(), 5), 0);
  EXPECT_EQ(y[0], 0.5f);
  // Exact equality holds because both sides compute in double and narrow once. At 40, exp(-40) is
  // too small to change 1.0, so the result is exactly 1; at -200 the result is too small for a
  // float and becomes 0.
  for (size_t i = 0; i < x.size(); ++i)
    EXPECT_EQ(y[i], float(1.0 / (std::exp(-double(x[i])) + 1.0))) << x[i];

  const std::vector<float16> hx = {float16(0.0f), float16(2.0f)};
  std::vector<float16> hy(2);
  ASSERT_EQ(sigmoid<float16>(ctx.get(), hx.data(), hy.data(), 2), 0);
  EXPECT_EQ(float(hy[0]), 0.5f);
  // The expected value goes from double to float and then to float16, as rounding straight from
  // double could differ in a tie.
  EXPECT_EQ(hy[1].x, float16(float(1.0 / (std::exp(-2.0) + 1.0))).x);
  std::vector<bfloat16> bx = {bfloat16(-1.0f)};
  ASSERT_EQ(sigmoid<bfloat16>(ctx.get(), bx.data(), bx.data(), 1), 0);  // in place
  EXPECT_EQ(bx[0].x, bfloat16(float(1.0 / (std::exp(1.0) + 1.0))).x);
}

TEST(Sigmoid, Int8GivesZeroOrOne) {
  auto ctx = make_ctx();
  std::vector<signed char> x(256), y(256, 5);
  // Covers all 256 values from -128 to 127.
  for (int i = 0; i < 256; ++i) x[size_t(i)] = static_cast<signed char>(i - 128);
  ASSERT_EQ(sigmoid<signed char>(ctx.get(), x.data(), y.data(), 256), 0);
  // The float result truncates toward zero: 1 only where it rounds to 1.0.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(y[size_t(i)], i - 128 >= 18 ? 1 : 0) << i - 128;
}

TEST(Sigmoid, EmptyRangeFailsTheInwardConversion) {
  auto ctx = make_ctx();
  float y = -1.0f;
  // A length of 0 returns 2 and leaves y as it was, so callers that may have empty input cannot
  // treat sigmoid like scale.
  EXPECT_EQ(sigmoid<float>(ctx.get(), &y, &y, 0), 2);
  const auto r = last_report(ctx.get());
  EXPECT_EQ(r.kind, "kernel_fail");
  EXPECT_EQ(r.file, "infer_ops/src/wrapper/cpu_only/sigmoid");
  EXPECT_EQ(r.line, 12);
  EXPECT_EQ(r.texts, std::vector<std::string>{"1"});
  EXPECT_EQ(y, -1.0f);
}

TEST(Silu, MatchesTheDoubleFormula) {
  auto ctx = make_ctx();
  std::vector<float> x = {0.0f, 1.0f, -1.0f, 20.0f, -100.0f, kNaN}, y(6);
  ASSERT_EQ(silu<float>(ctx.get(), x.data(), y.data(), 6, nullptr, nullptr), 0);
  // The NaN in the last slot is left out, since it would fail any equality test. At -100 the
  // result is about -3.7e-42, a subnormal float, so flushing it to zero would not match.
  for (size_t i = 0; i < 5; ++i) {
    const double v = x[i];
    EXPECT_EQ(y[i], float(v / (std::exp(-v) + 1.0))) << x[i];
  }
  EXPECT_TRUE(std::isnan(y[5]));
  std::vector<float16> h = {float16(1.0f), float16(-2.0f)};
  ASSERT_EQ(silu<float16>(ctx.get(), h.data(), h.data(), 2, nullptr, nullptr), 0);
  EXPECT_EQ(h[0].x, float16(float(1.0 / (std::exp(-1.0) + 1.0))).x);
  EXPECT_EQ(h[1].x, float16(float(-2.0 / (std::exp(2.0) + 1.0))).x);
  // With length 0 even null buffers are accepted.
  EXPECT_EQ(silu<bfloat16>(ctx.get(), nullptr, nullptr, 0, nullptr, nullptr), 0);
}

TEST(Softmax2d, RowsIncludingMaskedOnes) {
  struct Case {
    const char* name;
    std::vector<float> row;
    std::vector<float> want;  // NaN where the whole row is NaN
  };
  // For the row {3, 2} the largest value is subtracted first, leaving 0 and -1. Their exponentials
  // are 1 and about 0.368, so the results are 1/1.368 = 0.731 and 0.368/1.368 = 0.269.
  const float e1 = float(std::exp(-1.0)), s2 = 1.0f + e1;
  const std::vector<Case> cases = {
      {"zeros", {0, 0}, {0.5f, 0.5f}},
      {"two_values", {3, 2}, {float(1.0f / s2), float(e1) / s2}},
      // Far below any fixed floor: still a distribution, not 0/0.
      {"masked_row_very_negative", {-20000, -20000, -20000, -20000}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"masked_row_large_offset", {-1e30f, -1e30f}, {0.5f, 0.5f}},
      {"masked_entries", {0, -kInf, 0, -kInf}, {0.5f, 0, 0.5f, 0}},
      {"first_entry_masked", {-kInf, -30000, -30000}, {0, 0.5f, 0.5f}},
      // A NaN never becomes the maximum, but it poisons its row's sum.
      {"nan_entry", {1, kNaN, 2}, {kNaN, kNaN, kNaN}},
      // Only a row with nothing finite in it has no distribution.
      {"all_masked", {-kInf, -kInf}, {kNaN, kNaN}},
  };
  auto ctx = make_ctx();
  for (const Case& c : cases) {
    std::vector<float> y(c.row.size(), -7.0f);
    ASSERT_EQ(softmax2d<float>(ctx.get(), c.row.data(), y.data(), 1, int64_t(c.row.size())), 0);
    for (size_t i = 0; i < y.size(); ++i) {
      // A NaN expectation needs its own branch because EXPECT_FLOAT_EQ fails when both sides are
      // NaN.
      if (std::isnan(c.want[i]))
        EXPECT_TRUE(std::isnan(y[i])) << c.name << " at " << i;
      else
        EXPECT_FLOAT_EQ(y[i], c.want[i]) << c.name << " at " << i;
    }
  }
}

TEST(Softmax2d, EachRowHasItsOwnMaximum) {
  auto ctx = make_ctx();
  // A very negative row after an ordinary one, computed in place.
  std::vector<float> m = {0, 0, 0, 0, -50000, -50000, -50000, -50001};
  // The second row's largest value is -50000, leaving 0, 0, 0, -1 and a sum of 3 + exp(-1).
  // Carrying over the first row's maximum of 0 would make all its exponentials vanish and end in
  // 0/0.
  ASSERT_EQ(softmax2d<float>(ctx.get(), m.data(), m.data(), 2, 4), 0);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m[size_t(i)], 0.25f);
  const float e = float(std::exp(-1.0)), s = 3.0f + e;
  EXPECT_FLOAT_EQ(m[4], 1.0f / s);
  EXPECT_FLOAT_EQ(m[7], e / s);

  std::vector<bfloat16> b = {bfloat16(-30000.0f), bfloat16(-30000.0f)};
  ASSERT_EQ(softmax2d<bfloat16>(ctx.get(), b.data(), b.data(), 1, 2), 0);
  // Even if -30000 is rounded on the way into bfloat16, both entries round alike, so the halves
  // stay exact.
  EXPECT_EQ(float(b[0]), 0.5f);
  std::vector<float16> h = {float16(1.0f), float16(1.0f), float16(1.0f), float16(1.0f)};
  ASSERT_EQ(softmax2d<float16>(ctx.get(), h.data(), h.data(), 1, 4), 0);
  EXPECT_EQ(float(h[3]), 0.25f);
}

TEST(Softmax2d, EmptyAndUnsizableShapes) {
  auto ctx = make_ctx();
  float y[2] = {-7, -7};
  EXPECT_EQ(softmax2d<float>(ctx.get(), y, y, 0, 5), 0);
  EXPECT_EQ(softmax2d<float>(ctx.get(), y, y, 3, 0), 0);
  EXPECT_EQ(y[0], -7.0f);
  // A negative dim surfaces as an exception, not as a status or a report, so callers have to be
  // ready for both.
  EXPECT_THROW(softmax2d<float>(ctx.get(), y, y, -1, 2), std::length_error);
  EXPECT_THROW(softmax2d<float>(ctx.get(), y, y, 2, -1), std::length_error);
  // Both dims are positive here, but their product does not fit in 64 bits.
  EXPECT_THROW(softmax2d<float>(ctx.get(), y, y, INT64_MAX, 4), std::length_error);
  EXPECT_EQ(y[0], -7.0f);
}

TEST(Findmax, LargestMagnitudeIgnoringNaN) {
  auto ctx = make_ctx();
  float out = -1.0f;
  const float x[] = {-3.0f, kNaN, 2.0f};
  ASSERT_EQ(findmax<float>(ctx.get(), x, &out, 3), 0);
  // The sign is dropped, so -3 beats 2, and the NaN between them is passed over.
  EXPECT_EQ(out, 3.0f);
  const float nan_first[] = {kNaN, -0.5f};
  ASSERT_EQ(findmax<float>(ctx.get(), nan_first, &out, 2), 0);
  EXPECT_EQ(out, 0.5f);
  ASSERT_EQ(findmax<float>(ctx.get(), nan_first, &out, 1), 0);
  // With nothing but a NaN the result is positive zero; the bits are compared because -0.0 == 0.0
  // would hide a sign.
  EXPECT_EQ(bits(out), 0u);
  out = -1.0f;
  // out is reset first so that the 0 written for empty input is visible; the null input is not
  // read.
  ASSERT_EQ(findmax<float>(ctx.get(), nullptr, &out, 0), 0);
  EXPECT_EQ(out, 0.0f);
  const bfloat16 b[] = {bfloat16(-2.5f)};
  ASSERT_EQ(findmax<bfloat16>(ctx.get(), b, &out, 1), 0);
  EXPECT_EQ(out, 2.5f);
  const float16 h[] = {float16(1.0f), float16(-kInf)};
  ASSERT_EQ(findmax<float16>(ctx.get(), h, &out, 2), 0);
  // Infinity takes part in the search, unlike NaN, and its magnitude is returned.
  EXPECT_EQ(out, kInf);
}

TEST(ElementwiseRefused, EveryOperationOnADeviceContext) {
  struct Case {
    const char* file;
    int line;
    // Wraps operations with different parameter lists behind one signature, so that a single loop
    // can run them all. The lambdas capture x by reference, which is valid because x outlives the
    // table.
    std::function<int(Context*, float*)> run;
  };
  const float x[2] = {1, 2};
  const Case cases[] = {
      {"scale", 38, [&](Context* c, float* y) { return scale<float, float>(c, x, y, 2, true, 1, 0); }},
      {"sigmoid", 26, [&](Context* c, float* y) { return sigmoid<float>(c, x, y, 2); }},
      {"silu", 31, [&](Context* c, float* y) { return silu<float>(c, x, y, 2, nullptr, nullptr); }},
      {"softmax2d", 55, [&](Context* c, float* y) { return softmax2d<float>(c, x, y, 1, 2); }},
      {"findmax", 20, [&](Context* c, float* y) { return findmax<float>(c, x, y, 2); }},
  };
  for (auto t : {quarn::ryx::api::RYX2, quarn::ryx::api::RYX3, quarn::ryx::api::RYX5}) {
    auto dev = make_ctx(t);
    for (const Case& c : cases) {
      float y[2] = {-7, -7};
      EXPECT_EQ(c.run(dev.get(), y), 4) << c.file;
      const auto r = last_report(dev.get());
      EXPECT_EQ(r.kind, "unimplement") << c.file;
      // One side has to be a std::string, as two character pointers cannot be added.
      EXPECT_EQ(r.file, std::string("infer_ops/src/wrapper/cpu_only/") + c.file);
      EXPECT_EQ(r.line, c.line) << c.file;
      EXPECT_EQ(y[0], -7.0f) << c.file;
      EXPECT_EQ(y[1], -7.0f) << c.file;
    }
  }
  // No context at all is refused without a report.
  float y[2] = {-7, -7};
  // With a null context the status is 1 rather than the 4 given for a device, and there is nowhere
  // to look for a report.
  for (const Case& c : cases) EXPECT_EQ(c.run(nullptr, y), 1) << c.file;
}

}  // namespace elementwise_test
