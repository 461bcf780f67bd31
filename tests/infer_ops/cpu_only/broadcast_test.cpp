// Broadcast addition and multiplication on host buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"
#include "test_util.h"

namespace broadcast_test {

using namespace infer_ops::cpu_ops;
using cpu_ops_test::last_report;
using cpu_ops_test::make_ctx;
using Shape = std::vector<int64_t>;

// Runs broadcast_add and broadcast_mul on host buffers and compares results with sums and products
// worked out by hand. Rows of ShapeCase feed one typed test, which converts them to the element
// type under test, while the other tests build their own buffers for unequal ranks, for output
// over an input and for rounding. Output buffers that must be filled, or must stay as they were,
// start from a marker value. Successful calls pass a null context; the refusals need a real one,
// because their reports are read back from it.
struct ShapeCase {
  const char* name;
  Shape xs, ys;
  std::vector<float> x, y;
  CAL_TYPE op;
  std::vector<float> z;
};

// Small integers, exact in all three element types.
const std::vector<ShapeCase>& shape_cases() {
  // An empty dim list stands for a single element. In cyclic_reuse_on_x the last dim of x is 2
  // against 4, so column k reads x at k % 2: the second row is 3, 4, 3, 4, and adding 10 gives 13,
  // 14, 13, 14.
  static const std::vector<ShapeCase> cases = {
      {"two_scalars", {}, {}, {3}, {4}, MUL, {12}},
      {"row_added_to_each_row", {2, 3}, {3}, {0, 1, 2, 3, 4, 5}, {10, 20, 30}, ADD,
       {10, 21, 32, 13, 24, 35}},
      {"column_times_row", {2, 1}, {1, 3}, {1, 2}, {1, 10, 100}, MUL, {1, 10, 100, 2, 20, 200}},
      // A smaller dim that is not 1 repeats cyclically rather than failing.
      {"cyclic_reuse", {4}, {2}, {1, 2, 3, 4}, {10, 20}, ADD, {11, 22, 13, 24}},
      {"cyclic_reuse_on_x", {2, 2}, {2, 4}, {1, 2, 3, 4}, {0, 0, 0, 0, 10, 10, 10, 10}, ADD,
       {1, 2, 1, 2, 13, 14, 13, 14}},
      {"length_one_vectors", {1}, {1}, {7}, {5}, ADD, {12}},
  };
  return cases;
}

// The fixture holds no state; it is a template so that each TYPED_TEST below is instantiated once
// per element type.
template <typename T>
class BroadcastShapes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, float16, bfloat16>;
TYPED_TEST_SUITE(BroadcastShapes, ElementTypes);

TYPED_TEST(BroadcastShapes, TableOfShapes) {
  using T = TypeParam;
  for (const ShapeCase& c : shape_cases()) {
    std::vector<T> x(c.x.begin(), c.x.end()), y(c.y.begin(), c.y.end());
    // No expected value in the table is -1, so an element left unwritten shows up as a mismatch.
    std::vector<T> z(c.z.size(), T(-1.0f));
    const int s = c.op == ADD ? broadcast_add<T>(nullptr, x.data(), y.data(), z.data(), c.xs, c.ys)
                              : broadcast_mul<T>(nullptr, x.data(), y.data(), z.data(), c.xs, c.ys);
    // A failed status ends the test for this element type, as z would then hold nothing worth
    // comparing.
    ASSERT_EQ(s, 0) << c.name;
    for (size_t i = 0; i < z.size(); ++i) EXPECT_EQ(float(z[i]), c.z[i]) << c.name << " at " << i;
  }
}

TYPED_TEST(BroadcastShapes, RanksDifferAndLeadingDimsCountAsOne) {
  using T = TypeParam;
  // {3, 1, 4} with {2, 4} broadcasts to {3, 2, 4}: z[i][j][k] = x[i][0][k] + y[j][k].
  std::vector<T> x(12), y(8), z(24, T(-1.0f));
  for (int i = 0; i < 12; ++i) x[i] = T(float(i));
  for (int i = 0; i < 8; ++i) y[i] = T(10.0f * i);
  ASSERT_EQ(broadcast_add<T>(nullptr, x.data(), y.data(), z.data(), {3, 1, 4}, {2, 4}), 0);
  // For i=2, j=1, k=3 the output offset is (2*2+1)*4+3 = 23; it takes x[11] = 11 and y[7] = 70,
  // giving 81.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(float(z[(i * 2 + j) * 4 + k]), float(i * 4 + k) + 10.0f * (j * 4 + k));
}

TYPED_TEST(BroadcastShapes, OutputMayBeEitherInput) {
  using T = TypeParam;
  std::vector<T> x = {T(0.0f), T(1.0f), T(2.0f), T(3.0f), T(4.0f), T(5.0f)};
  const std::vector<T> row = {T(10.0f), T(20.0f), T(30.0f)};
  // The aliased input has the full output shape, so each of its elements is needed for one result.
  // The row is read again for the second output row and therefore sits in its own buffer.
  ASSERT_EQ(broadcast_add<T>(nullptr, x.data(), row.data(), x.data(), {2, 3}, {3}), 0);
  const float sum[] = {10, 21, 32, 13, 24, 35};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(float(x[i]), sum[i]);

  const std::vector<T> col = {T(2.0f), T(3.0f)};
  std::vector<T> y = {T(1.0f), T(2.0f), T(3.0f), T(4.0f), T(5.0f), T(6.0f)};
  // Here the second operand is overwritten: the first row is doubled and the second tripled, so 4
  // becomes 12.
  ASSERT_EQ(broadcast_mul<T>(nullptr, col.data(), y.data(), y.data(), {2, 1}, {2, 3}), 0);
  const float prod[] = {2, 4, 6, 12, 15, 18};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(float(y[i]), prod[i]);
}

TEST(BroadcastVectors, AddAndMulOverLen) {
  const std::vector<float> x = {1, 2, 3, 4, 5}, y = {0.5f, -2, 10, 0, 1e30f};
  std::vector<float> z(5);
  ASSERT_EQ(add<float>(nullptr, x.data(), y.data(), z.data(), 5), 0);
  // Floats near 1e30 are far more than 5 apart, so the last sum is 1e30f itself.
  EXPECT_EQ(z, (std::vector<float>{1.5f, 0, 13, 4, 1e30f + 5}));
  ASSERT_EQ(mul<float>(nullptr, x.data(), y.data(), z.data(), 5), 0);
  EXPECT_EQ(z, (std::vector<float>{0.5f, -4, 30, 0, 5e30f}));

  // Nothing to compute: nothing written.
  std::vector<float> untouched(3, -7.0f);
  EXPECT_EQ(add<float>(nullptr, x.data(), y.data(), untouched.data(), 0), 0);
  // Zero facing zero is accepted and 3 faces 1, so the output shape is {0, 3}, which has no
  // elements.
  EXPECT_EQ(broadcast_mul<float>(nullptr, x.data(), y.data(), untouched.data(), {0, 3}, {0, 1}), 0);
  EXPECT_EQ(untouched, std::vector<float>(3, -7.0f));
}

TEST(BroadcastVectors, TwoByteResultsRoundOnceFromFloat) {
  // 2048 + 1 lies halfway between two halves: to even gives 2048.
  const float16 hx[] = {float16(2048.0f)}, hy[] = {float16(1.0f)};
  float16 hz[1];
  ASSERT_EQ(add<float16>(nullptr, hx, hy, hz, 1), 0);
  // 0x6800 has exponent field 26 and no fraction bits, which is 2^(26-15) = 2048; rounding up
  // would give 0x6801, which is 2050.
  EXPECT_EQ(hz[0].x, 0x6800);
  // (1 + 2^-4)^2 = 1 + 2^-3 + 2^-8, a tie in bfloat16: to even, not half up.
  const bfloat16 bx[] = {bfloat16(0x3F88, bfloat16::from_bits())};
  bfloat16 bz[1];
  ASSERT_EQ(mul<bfloat16>(nullptr, bx, bx, bz, 1), 0);
  // The tie lies between 0x3F90 (1.125) and 0x3F91; the even last bit wins.
  EXPECT_EQ(bz[0].x, 0x3F90);
}

TEST(BroadcastRefused, ShapesTheIndexingCannotServe) {
  struct Case {
    const char* name;
    Shape xs, ys;
    int line;
  };
  // The last column is the line number expected in the report, which separates mismatched dims
  // from element counts that are too large. 65536 * 32768 is 2^31, one more than a 32-bit int can
  // hold.
  const Case cases[] = {
      {"negative_dim", {-1, 2}, {2}, 30},
      {"zero_facing_one", {0}, {1}, 30},
      {"zero_facing_two", {3, 2}, {3, 0}, 30},
      {"count_of_2_pow_31", {65536, 32768}, {1}, 31},
      {"count_overflows_64_bits", {1L << 40, 1L << 40}, {1}, 31},
  };
  auto ctx = make_ctx();
  // The buffers hold four elements, far fewer than the large shapes claim, so a refusal has to
  // come before any indexing.
  float x[4] = {1, 2, 3, 4}, y[4] = {1, 2, 3, 4}, z[4] = {-7, -7, -7, -7};
  for (const Case& c : cases) {
    EXPECT_EQ(broadcast_add<float>(ctx.get(), x, y, z, c.xs, c.ys), 1) << c.name;
    const auto r = last_report(ctx.get());
    EXPECT_EQ(r.kind, "invalid_shape") << c.name;
    EXPECT_EQ(r.file, "infer_ops/src/wrapper/cpu_only/broadcast_op") << c.name;
    EXPECT_EQ(r.line, c.line) << c.name;
    for (float v : z) EXPECT_EQ(v, -7.0f) << c.name;
  }
}

}  // namespace broadcast_test
