// Gather along an axis and strided row copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"
#include "test_util.h"

namespace gather_copy2d_test {

using namespace infer_ops::cpu_ops;
using cpu_ops_test::last_report;
using cpu_ops_test::make_ctx;

// Checks gather, which picks slices along one axis by index, and copy2d, which copies rows between
// buffers with different steps. GatherCase rows run for both int and long indices over an input
// numbered from 1, so an expected value names its source position and a 0 can only be a filled-in
// slice. Further tests cover the bit pattern of those zeros, empty requests and refusals. The
// copy2d test checks its steps, its empty cases and its refusals in one sequence.
struct GatherCase {
  const char* name;
  std::vector<long> xshape;
  std::vector<long> index;
  int64_t axis;
  std::vector<float> y;  // x is 1, 2, 3, ... in row-major order, so 0 marks a zero element
};

template <typename TID>
class Gather : public ::testing::Test {};
using IndexTypes = ::testing::Types<int, long>;
TYPED_TEST_SUITE(Gather, IndexTypes);

TYPED_TEST(Gather, TableOfAxesAndIndices) {
  // In middle_axis each outer block holds 3*2 = 6 elements, and index 1 skips 2 of them, giving 3,
  // 4 and then 9, 10. For an axis of 5, index -6 becomes -1 after adding 5, so it is still
  // outside.
  const GatherCase cases[] = {
      {"rows_of_4x3", {4, 3}, {2, 0}, 0, {7, 8, 9, 1, 2, 3}},
      {"column_of_4x3", {4, 3}, {2}, 1, {3, 6, 9, 12}},
      {"last_axis_of_rank_3", {2, 2, 3}, {2, 0}, -1, {3, 1, 6, 4, 9, 7, 12, 10}},
      {"middle_axis", {2, 3, 2}, {1}, 1, {3, 4, 9, 10}},
      // -1 counts once from the end; -6 and 5 stay outside an axis of 5 and give zeros.
      {"negative_and_out_of_range", {5}, {-1, -5, -6, 5, 1000}, 0, {5, 1, 0, 0, 0}},
      {"out_of_range_rows", {2, 2}, {-3, 1, 2}, 0, {0, 0, 3, 4, 0, 0}},
  };
  auto ctx = make_ctx();
  for (const GatherCase& c : cases) {
    int64_t n = 1;
    for (long d : c.xshape) n *= d;
    // y has one element more than expected; it keeps its -1 unless the call writes past the end.
    std::vector<float> x(static_cast<size_t>(n)), y(c.y.size() + 1, -1.0f);
    std::iota(x.begin(), x.end(), 1.0f);
    // The table stores indices as long and converts them here to the index type under test.
    const std::vector<TypeParam> index(c.index.begin(), c.index.end());
    ASSERT_EQ((gather<float, TypeParam>(ctx.get(), x.data(), index.data(), y.data(), c.xshape,
                                        int64_t(index.size()), c.axis)),
              0)
        << c.name;
    EXPECT_EQ(std::vector<float>(y.begin(), y.end() - 1), c.y) << c.name;
    EXPECT_EQ(y.back(), -1.0f) << c.name << ": written past the output";
  }
}

TEST(GatherZeros, AreAllZeroBitsWhateverTheType) {
  auto ctx = make_ctx();
  const long idx[] = {7, 0};
  const float16 xh[] = {float16(0x3C00, float16::from_bits())};
  // Starting from all bits set, the zero slice has to clear the whole element, not just compare
  // equal to zero.
  float16 yh[2] = {float16(0xFFFF, float16::from_bits()), float16(0xFFFF, float16::from_bits())};
  // The axis has length 1, so index 7 is outside it and yields zeros, while index 0 copies 1.0
  // (0x3C00).
  ASSERT_EQ((gather<float16, long>(ctx.get(), xh, idx, yh, {1}, 2, 0)), 0);
  EXPECT_EQ(yh[0].x, 0x0000);
  EXPECT_EQ(yh[1].x, 0x3C00);
  const bool xb[] = {true};
  bool yb[2] = {true, false};
  ASSERT_EQ((gather<bool, long>(ctx.get(), xb, idx, yb, {1}, 2, 0)), 0);
  EXPECT_FALSE(yb[0]);
  EXPECT_TRUE(yb[1]);
  const long xl[] = {-5};
  const int idx32[] = {0, -2};
  long yl[2] = {9, 9};
  ASSERT_EQ((gather<long, int>(ctx.get(), xl, idx32, yl, {1}, 2, 0)), 0);
  EXPECT_EQ(yl[0], -5);
  // -2 + 1 = -1 is still negative, so the 9 is replaced by 0.
  EXPECT_EQ(yl[1], 0);
}

TEST(GatherEmpty, NothingWritten) {
  auto ctx = make_ctx();
  const float x[6] = {1, 2, 3, 4, 5, 6};
  const int idx[] = {0};
  float y[2] = {-1, -1};
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {2, 3}, 0, 0)), 0);
  // A negative index count is treated as empty, not refused.
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {2, 3}, -4, 1)), 0);
  // There is one index, but the outer dim of 0 leaves no blocks to copy.
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {0, 3}, 1, 1)), 0);
  EXPECT_EQ(y[0], -1.0f);
  EXPECT_EQ(y[1], -1.0f);
}

TEST(GatherRefused, DevicesAxesAndShapes) {
  const float x[4] = {1, 2, 3, 4};
  const int idx[] = {0};
  float y[4] = {-1, -1, -1, -1};
  for (auto t : {quarn::ryx::api::RYX1, quarn::ryx::api::RYX3}) {
    auto dev = make_ctx(t);
    EXPECT_EQ((gather<float, int>(dev.get(), x, idx, y, {4}, 1, 0)), 4);
    EXPECT_EQ(last_report(dev.get()).kind, "unimplement");
    EXPECT_EQ(last_report(dev.get()).line, 46);
  }
  auto ctx = make_ctx();
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {2, 2}, 1, 2)), 1);
  EXPECT_EQ(last_report(ctx.get()).line, 47);
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {2, 2}, 1, -3)), 1);
  // The report shows the axis after the rank was added: -3 + 2 = -1.
  EXPECT_EQ(last_report(ctx.get()).texts, (std::vector<std::string>{"-1", "<", "2"}));
  // -2 * -2 is a positive 4, matching the buffer size, yet the negative dims are still refused.
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {-2, -2}, 1, 0)), 1);
  EXPECT_EQ(last_report(ctx.get()).kind, "invalid_shape");
  EXPECT_EQ(last_report(ctx.get()).line, 48);
  EXPECT_EQ((gather<float, int>(ctx.get(), x, idx, y, {1L << 40, 4}, 1L << 40, 0)), 1);
  EXPECT_EQ(last_report(ctx.get()).line, 48);
  for (float v : y) EXPECT_EQ(v, -1.0f);
}

TEST(Copy2d, StridedRows) {
  auto ctx = make_ctx();
  std::vector<int> src(6), dst(12, -1);
  std::iota(src.begin(), src.end(), 1);
  // Contiguous rows of 2 spread over every other destination row of 2.
  ASSERT_EQ(copy2d<int>(ctx.get(), src.data(), dst.data(), 3, 2, 4, 2), 0);
  // The arguments after the buffers are 3 rows, a source step of 2, a destination step of 4 and a
  // row width of 2. Row 1 therefore goes from src[2] to dst[4], and the gaps keep their -1.
  EXPECT_EQ(dst, (std::vector<int>{1, 2, -1, -1, 3, 4, -1, -1, 5, 6, -1, -1}));
  // A sub-block of a wider source.
  std::vector<int> narrow(3, -1);
  ASSERT_EQ(copy2d<int>(ctx.get(), src.data() + 1, narrow.data(), 3, 2, 1, 1), 0);
  // Starting at src[1] with a step of 2 and a width of 1 reads elements 1, 3 and 5.
  EXPECT_EQ(narrow, (std::vector<int>{2, 4, 6}));

  std::vector<int> untouched(4, -1);
  EXPECT_EQ(copy2d<int>(ctx.get(), src.data(), untouched.data(), 0, 2, 2, 2), 0);
  // A negative row count is a no-op, while a negative width, two calls below, is refused.
  EXPECT_EQ(copy2d<int>(ctx.get(), src.data(), untouched.data(), -3, 2, 2, 2), 0);
  EXPECT_EQ(copy2d<int>(ctx.get(), src.data(), untouched.data(), 2, 2, 2, 0), 0);
  EXPECT_EQ(copy2d<int>(ctx.get(), src.data(), untouched.data(), 2, 2, 2, -1), 1);
  EXPECT_EQ(last_report(ctx.get()).texts, (std::vector<std::string>{"-1", ">=", "0"}));
  EXPECT_EQ(untouched, std::vector<int>(4, -1));

  const double ds[] = {1.25, 2.5};
  double dd[2] = {0, 0};
  ASSERT_EQ(copy2d<double>(ctx.get(), ds, dd, 2, 1, 1, 1), 0);
  // Steps count elements rather than bytes: a step of 1 lands on the second double.
  EXPECT_EQ(dd[1], 2.5);

  auto dev = make_ctx(quarn::ryx::api::RYX3);
  // The same arguments would be valid on the host; the device context is what turns them down.
  EXPECT_EQ(copy2d<int>(dev.get(), src.data(), untouched.data(), 2, 2, 2, 2), 4);
  EXPECT_EQ(last_report(dev.get()).file, "infer_ops/src/wrapper/cpu_only/copy2d");
  EXPECT_EQ(last_report(dev.get()).line, 27);
  EXPECT_EQ(untouched, std::vector<int>(4, -1));
}

}  // namespace gather_copy2d_test
