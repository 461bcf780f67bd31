// Concatenation and split along one axis.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "src/wrapper/cpu_only/cpu_ops.h"
#include "test_util.h"

namespace concat_split_test {

using namespace infer_ops::cpu_ops;
using cpu_ops_test::last_report;
using cpu_ops_test::make_ctx;
using Shape = std::vector<int64_t>;

// Drives concat and split over small buffers whose values tell which input and position they came
// from. concat takes one shape per input and joins them along an axis; split takes one shape plus
// a list of sizes and cuts it, and a round trip ties the two together. With a single input concat
// hands over to the copy operator, so reports can then name another file. The refusal tables pair
// bad arguments with the expected report kind and line, and outputs filled with -1 show that
// nothing was written.
constexpr const char* kConcat = "infer_ops/src/wrapper/cpu_only/concat";
constexpr const char* kSplit = "infer_ops/src/wrapper/cpu_only/split";

// Gives n consecutive values starting at from, so subtracting from yields an element's original
// index. n must not be negative, since the cast to size_t would turn it into a huge length.
std::vector<int> iota(int n, int from) {
  std::vector<int> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Concat, InterleavesTheBlocksOfEachOuterIndex) {
  auto ctx = make_ctx();
  // The second input starts at 100, so a value from the wrong input stands out at once.
  const std::vector<int> a = iota(6, 0), b = iota(10, 100);
  std::vector<int> y(16, -1);
  // Each of the 2 outer indices contributes a run of 3 from a and then a run of 5 from b. The
  // second round therefore starts at y[8], reading a from 3 and b from 5.
  ASSERT_EQ(concat<int>(ctx.get(), {a.data(), b.data()}, y.data(), {{2, 3}, {2, 5}}, 1), 0);
  EXPECT_EQ(y, (std::vector<int>{0, 1, 2, 100, 101, 102, 103, 104,  //
                                 3, 4, 5, 105, 106, 107, 108, 109}));

  // Along axis 0 the inputs follow each other whole; a middle axis keeps the inner runs.
  std::vector<int> y0(16, -1);
  ASSERT_EQ(concat<int>(ctx.get(), {a.data(), a.data()}, y0.data(), {{2, 3}, {2, 3}}, 0), 0);
  EXPECT_EQ(std::vector<int>(y0.begin(), y0.begin() + 12),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
  // Two {2, 3} inputs fill 12 of the 16 elements; the next one must keep its marker.
  EXPECT_EQ(y0[12], -1);
  std::vector<int> y1(10, -1);
  // For the single outer index the runs are 3*2 = 6 and 2*2 = 4 elements, so the last six values
  // of b are not used.
  ASSERT_EQ(concat<int>(ctx.get(), {a.data(), b.data()}, y1.data(), {{1, 3, 2}, {1, 2, 2}}, 1), 0);
  EXPECT_EQ(y1, (std::vector<int>{0, 1, 2, 3, 4, 5, 100, 101, 102, 103}));
}

TEST(Concat, EmptyPiecesContributeNothing) {
  auto ctx = make_ctx();
  const std::vector<int> a = iota(6, 0);
  std::vector<int> y(6, -1);
  // A null pointer is accepted for the second input because its shape {2, 0} holds no elements.
  ASSERT_EQ(concat<int>(ctx.get(), {a.data(), nullptr}, y.data(), {{2, 3}, {2, 0}}, 1), 0);
  EXPECT_EQ(y, a);
  std::vector<int> untouched(2, -1);
  // Here the outer dim is 0, so there are no rounds at all, although each row would be 3 wide.
  ASSERT_EQ(concat<int>(ctx.get(), {a.data(), a.data()}, untouched.data(), {{0, 3}, {0, 3}}, 1), 0);
  EXPECT_EQ(untouched, (std::vector<int>{-1, -1}));
}

TEST(Concat, ElementWidthsOfEveryKind) {
  auto ctx = make_ctx();
  const std::vector<double> a = {1.5, 2.5}, b = {3.5};
  std::vector<double> y(3);
  ASSERT_EQ(concat<double>(ctx.get(), {a.data(), b.data()}, y.data(), {{2}, {1}}, 0), 0);
  EXPECT_EQ(y, (std::vector<double>{1.5, 2.5, 3.5}));
  const bool p[] = {true, false}, q[] = {false, true};
  bool yb[4];
  // Runs of one element alternate: p[0], q[0], p[1], q[1].
  ASSERT_EQ(concat<bool>(ctx.get(), {p, q}, yb, {{2, 1}, {2, 1}}, 1), 0);
  EXPECT_EQ(std::vector<bool>(yb, yb + 4), (std::vector<bool>{true, false, false, true}));
  const bfloat16 h[] = {bfloat16(0x7FC1, bfloat16::from_bits())};  // a NaN payload kept
  bfloat16 yh[2];
  ASSERT_EQ(concat<bfloat16>(ctx.get(), {h, h}, yh, {{1}, {1}}, 0), 0);
  // The raw bits are compared because a NaN is unequal even to itself, and a float comparison
  // could not show the payload.
  EXPECT_EQ(yh[0].x, 0x7FC1);
  EXPECT_EQ(yh[1].x, 0x7FC1);
}

TEST(Concat, OneInputIsTheCopyOperator) {
  auto ctx = make_ctx();
  const std::vector<int> a = iota(6, 0);
  std::vector<int> y(6, -1);
  ASSERT_EQ(concat<int>(ctx.get(), {a.data()}, y.data(), {{2, 3}}, 1), 0);
  EXPECT_EQ(y, a);
  // An empty input fails the copy's region check, and that status is returned.
  EXPECT_EQ(concat<int>(ctx.get(), {a.data()}, y.data(), {{0, 3}}, 0), 1);
  EXPECT_EQ(last_report(ctx.get()).kind, "invalid_memory");

  // On a device context the copy's own dispatch decides (addresses in RYX1's
  // global memory pass its region checks; RYX1 has no copy path).
  auto dev = make_ctx(quarn::ryx::api::RYX1);
  // These are made-up device addresses that the host must not dereference. They lie 0x1000 bytes
  // apart, so the 16-byte regions of four ints do not overlap.
  const int* gx = reinterpret_cast<const int*>(uintptr_t(0x200000000));
  int* gy = reinterpret_cast<int*>(uintptr_t(0x200001000));
  EXPECT_EQ(concat<int>(dev.get(), {gx}, gy, {{4}}, 0), 4);
  EXPECT_EQ(last_report(dev.get()).file, "infer_ops/src/wrapper/basic/copy");
  EXPECT_EQ(last_report(dev.get()).line, 46);
  // Equal source and destination succeed even on the device that has just refused the copy. The
  // const_cast is needed because the output parameter is not const.
  EXPECT_EQ(concat<int>(dev.get(), {gx}, const_cast<int*>(gx), {{4}}, 0), 0);  // x == y
}

TEST(Concat, RefusedArgumentsWriteNothing) {
  struct Case {
    const char* name;
    // The number of pointers is kept apart from the shapes so that a row can make the two
    // disagree.
    size_t inputs;
    std::vector<Shape> shapes;
    int64_t axis;
    int status;
    const char* kind;
    int line;
    std::vector<std::string> texts;  // compare reports only
  };
  // Several rows fix which operand is printed first: the pointer count before the shape count, and
  // the later input's rank before that of the first. In negative_dim_one_input the product of -2
  // and -3 is a positive 6, so looking at the product alone would miss it. That row also shows
  // that shapes are checked before a single input goes to the copy.
  const Case cases[] = {
      {"no_inputs", 0, {}, 0, 1, "compare_fail", 25, {"0", ">=", "1"}},
      {"shape_count_differs", 2, {{2, 3}}, 0, 1, "compare_fail", 26, {"2", "==", "1"}},
      {"negative_axis", 2, {{2, 3}, {2, 3}}, -1, 1, "compare_fail", 27, {"-1", ">=", "0"}},
      {"axis_equal_to_rank", 2, {{2, 3}, {2, 3}}, 2, 1, "compare_fail", 28, {"2", "<", "2"}},
      {"negative_dim", 2, {{2, 3}, {2, -3}}, 1, 1, "invalid_shape", 29, {"2", "-3"}},
      {"negative_dim_one_input", 1, {{-2, -3}}, 1, 1, "invalid_shape", 29, {"-2", "-3"}},
      {"dims_overflow", 2, {{2, 3}, {1L << 32, 1L << 32}}, 1, 1, "invalid_shape", 29, {}},
      {"rank_differs", 2, {{2, 3}, {2, 3, 1}}, 1, 1, "compare_fail", 46, {"3", "==", "2"}},
      {"shorter_rank", 2, {{2, 3}, {2}}, 0, 1, "compare_fail", 46, {"1", "==", "2"}},
      {"dim_off_axis_differs", 2, {{2, 3}, {3, 3}}, 1, 4, "unimplement", 46, {}},
  };
  auto ctx = make_ctx();
  const std::vector<int> a = iota(64, 0);
  for (const Case& c : cases) {
    std::vector<int> y(64, -1);
    // All inputs share one buffer, since a refused call should not depend on their contents.
    const std::vector<const int*> xs(c.inputs, a.data());
    EXPECT_EQ(concat<int>(ctx.get(), xs, y.data(), c.shapes, c.axis), c.status) << c.name;
    const auto r = last_report(ctx.get());
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.file, kConcat) << c.name;
    EXPECT_EQ(r.line, c.line) << c.name;
    // Rows without texts, such as dims_overflow, leave the report's operands unchecked.
    if (!c.texts.empty()) {
      EXPECT_EQ(r.texts, c.texts) << c.name;
    }
    EXPECT_EQ(y, std::vector<int>(64, -1)) << c.name;
  }
}

TEST(Concat, SeveralInputsRunOnlyOnTheHost) {
  auto dev = make_ctx(quarn::ryx::api::RYX3);
  const std::vector<int> a = iota(6, 0);
  std::vector<int> y(12, -1);
  EXPECT_EQ(concat<int>(dev.get(), {a.data(), a.data()}, y.data(), {{2, 3}, {2, 3}}, 1), 4);
  EXPECT_EQ(last_report(dev.get()).kind, "unimplement");
  EXPECT_EQ(last_report(dev.get()).line, 59);
  // The shape checks come first.
  EXPECT_EQ(concat<int>(dev.get(), {a.data(), a.data()}, y.data(), {{2, 3}, {3, 3}}, 1), 4);
  // Both refusals return 4 with the same buffers, so the reported line is what shows which check
  // fired.
  EXPECT_EQ(last_report(dev.get()).line, 46);
  EXPECT_EQ(y, std::vector<int>(12, -1));
  // Without a context, concat returns 1 even for valid arguments, whereas split below succeeds
  // with a null one.
  EXPECT_EQ(concat<int>(nullptr, {a.data(), a.data()}, y.data(), {{2, 3}, {2, 3}}, 1), 1);
}

TEST(Split, PiecesAlongAnAxisAndNullPiecesSkipped) {
  auto ctx = make_ctx();
  const std::vector<int> x = iota(12, 0);  // {2, 6}
  std::vector<int> a(4, -1);
  // Rows are 6 long and the first piece takes 2 from each: 0, 1 and then 6, 7. The skipped piece
  // still has its size, 4, in the list.
  ASSERT_EQ(split<int>(ctx.get(), x.data(), {a.data(), nullptr}, {2, 6}, {2, 4}, 1), 0);
  EXPECT_EQ(a, (std::vector<int>{0, 1, 6, 7}));

  // A piece of size 0 takes nothing; the next one starts where it would have.
  std::vector<int> p(4, -1), q(8, -1);
  ASSERT_EQ(split<int>(ctx.get(), x.data(), {nullptr, p.data(), q.data()}, {2, 6}, {0, 2, 4}, 1), 0);
  EXPECT_EQ(p, (std::vector<int>{0, 1, 6, 7}));
  // Each row of q starts at 0 + 2 = 2, the sum of the sizes before it, so it reads 2..5 and then
  // 8..11.
  EXPECT_EQ(q, (std::vector<int>{2, 3, 4, 5, 8, 9, 10, 11}));

  std::vector<int> r0(6, -1), r1(6, -1);
  // Along axis 0 each piece is one whole row of 6.
  ASSERT_EQ(split<int>(nullptr, x.data(), {r0.data(), r1.data()}, {2, 6}, {1, 1}, 0), 0);
  EXPECT_EQ(r0, iota(6, 0));
  EXPECT_EQ(r1, iota(6, 6));

  // No pieces and no sizes is a valid request; the sizes need not add up to the axis length.
  EXPECT_EQ(split<int>(nullptr, x.data(), {}, {2, 6}, {}, 1), 0);
}

TEST(Split, ConcatUndoesIt) {
  auto ctx = make_ctx();
  // The 30 elements run from -7 to 22. Cutting the middle axis into 2 and 3 gives pieces of 2*2*3
  // = 12 and 2*3*3 = 18.
  std::vector<short> x(2 * 5 * 3);
  std::iota(x.begin(), x.end(), short(-7));
  std::vector<short> a(2 * 2 * 3), b(2 * 3 * 3), back(x.size(), 0);
  ASSERT_EQ(split<short>(ctx.get(), x.data(), {a.data(), b.data()}, {2, 5, 3}, {2, 3}, 1), 0);
  ASSERT_EQ(concat<short>(ctx.get(), {a.data(), b.data()}, back.data(), {{2, 2, 3}, {2, 3, 3}}, 1),
            0);
  EXPECT_EQ(back, x);
}

TEST(Split, RefusesWhatWouldReadOutsideItsArguments) {
  struct Case {
    const char* name;
    Shape xshape, sizes;
    int64_t axis;
    const char* kind;
    int line;
  };
  // In negative_size, 8 and -2 add up to exactly 6, so the total alone would pass; the negative
  // entry is what gets it refused. An empty shape fails the axis check, because axis 0 is not
  // below rank 0.
  const Case cases[] = {
      {"negative_axis", {2, 6}, {2, 4}, -1, "compare_fail", 20},
      {"axis_past_rank", {2, 6}, {2, 4}, 2, "compare_fail", 21},
      {"empty_shape", {}, {2, 4}, 0, "compare_fail", 21},
      {"negative_dim", {-2, 6}, {2, 4}, 1, "invalid_shape", 22},
      {"too_few_sizes", {2, 6}, {6}, 1, "compare_fail", 23},
      {"negative_size", {2, 6}, {8, -2}, 1, "compare_fail", 24},
      {"sizes_exceed_axis", {2, 6}, {2, 5}, 1, "compare_fail", 24},
  };
  auto ctx = make_ctx();
  const std::vector<int> x = iota(12, 0);
  for (const Case& c : cases) {
    std::vector<int> a(12, -1), b(12, -1);
    EXPECT_EQ(split<int>(ctx.get(), x.data(), {a.data(), b.data()}, c.xshape, c.sizes, c.axis), 1)
        << c.name;
    EXPECT_EQ(last_report(ctx.get()).kind, c.kind) << c.name;
    EXPECT_EQ(last_report(ctx.get()).file, kSplit) << c.name;
    EXPECT_EQ(last_report(ctx.get()).line, c.line) << c.name;
    EXPECT_EQ(a, std::vector<int>(12, -1)) << c.name;
    EXPECT_EQ(b, std::vector<int>(12, -1)) << c.name;
  }
  // The reports need no context.
  std::vector<int> a(12, -1);
  // One size of 7 exceeds the axis length of 6, and the status is still 1 with nowhere to record a
  // report.
  EXPECT_EQ(split<int>(nullptr, x.data(), {a.data()}, {2, 6}, {7}, 1), 1);
  EXPECT_EQ(a, std::vector<int>(12, -1));
}

}  // namespace concat_split_test
