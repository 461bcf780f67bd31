// reduce_sum and dmt_eval_simd_block: sums over one axis against float64
// sums on a CPU and an RYX3 context, the operator's status handed back, the
// size and type refusals; the evaluation block's two lines.
#include <gtest/gtest.h>

#include "block_test.h"
#include "blocks/eval_simd_block.h"
#include "blocks/reduce_ops.h"

namespace reduce_eval_block_test {

using namespace block_test;

template <class T>
class ReduceSum : public ::testing::Test {};
using Types = ::testing::Types<float16, bfloat16, float>;
TYPED_TEST_SUITE(ReduceSum, Types);

// Each of the 3 x 5 x 4 input's axes is summed in turn, the last one addressed as -1. The expected
// sums are built once per axis from the same input and both contexts are held to them, so a
// disagreement between contexts and an error shared by both would each show.
TYPED_TEST(ReduceSum, OneAxisOnBothContexts) {
  using T = TypeParam;
  Contexts cx;
  std::vector<int64_t> shape{3, 5, 4};
  const std::vector<T> x = seeded<T>(60, 2);
  for (int rdim : {0, 1, -1}) {
    SCOPED_TRACE(rdim);
    const int axis = rdim < 0 ? rdim + 3 : rdim;
    std::vector<double> want;
    for (int64_t a = 0; a < 3; ++a)
      for (int64_t b = 0; b < 5; ++b)
        for (int64_t c = 0; c < 4; ++c) {
          const int64_t i[3] = {a, b, c};
          // Only positions with index 0 on the summed axis start a sum, so each output is produced
          // once, in row-major order of the two axes left. For axis 1 that gives 3 * 4 = 12 sums.
          if (i[axis] != 0) continue;
          double s = 0;
          for (int64_t k = 0; k < shape[size_t(axis)]; ++k) {
            int64_t j[3] = {a, b, c};
            j[axis] = k;
            // Row-major offset in a 3 x 5 x 4 array: j = {1, 2, 3} reads element (1 * 5 + 2) * 4 +
            // 3 = 31.
            s += value(x[size_t((j[0] * 5 + j[1]) * 4 + j[2])]);
          }
          want.push_back(s);
        }
    std::vector<T> on_cpu;
    for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
      // The output starts as NAN, so a sum the operator never writes cannot pass for a result.
      Held<T> tx(*ctx, shape, x), ty(*ctx, {int64_t(want.size())}, filled<T>(want.size(), NAN));
      ASSERT_EQ(reduce_sum<T>(ctx, tx.get(), ty.get(), shape, rdim), 0);
      ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
      expect_close(ty.read(), want, "sums", 2);
      // The CPU context comes first in the list, so on_cpu is filled before the device run is
      // compared with it.
      if (ctx == cx.cpu.get()) {
        on_cpu = ty.read();
      } else {
        expect_same(ty.read(), on_cpu, "RYX3 against CPU", 1);
      }
    }
  }
}

// The rows are {100, 100, -1} and {-100, -100, 5}. Over axis 0 the large values cancel to 0, 0 and
// 4. Over axis 1 the sums are 199 and -195, which must clamp to 127 and -128 instead of wrapping.
TEST(ReduceSumInt8, SaturatesAndChecks) {
  Contexts cx;
  std::vector<int64_t> shape{2, 3};
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    Held<int8_t> x(*ctx, shape, {100, 100, -1, -100, -100, 5}), y(*ctx, {3}, {0, 0, 0});
    ASSERT_EQ(reduce_sum<int8_t>(ctx, x.get(), y.get(), shape, 0), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(y.read(), (std::vector<int8_t>{0, 0, 4}));
    ASSERT_EQ(reduce_sum<int8_t>(ctx, x.get(), y.get(), shape, 1), 0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    // Summing the rows gives two values into a tensor of three, so only the first two are
    // compared.
    const std::vector<int8_t> rows = y.read();
    EXPECT_EQ(std::vector<int8_t>(rows.begin(), rows.begin() + 2), (std::vector<int8_t>{127, -128}));
  }
}

TEST(ReduceSumRefusals, TypesSizesAndTheOperatorsStatus) {
  Contexts cx;
  const std::string file = "reduce_ops.cpp";
  for (api::Context* ctx : {cx.cpu.get(), cx.dev.get()}) {
    Held<float16> x(*ctx, {2, 3}, seeded<float16>(6, 1)), y(*ctx, {3}, filled<float16>(3, 0));
    Held<float16> y2(*ctx, {2}, filled<float16>(2, 0));
    Held<float> yf(*ctx, {3}, filled<float>(3, 0));
    std::vector<int64_t> shape{2, 3}, big{3, 3}, negative{-2, 3};
    // The sizes fit here and only the output's element type differs, so the typed access in the
    // tensor header is what throws.
    EXPECT_TRUE(from_tensor_header(thrown_at([&] { reduce_sum<float16>(ctx, x.get(), yf.get(), shape, 0); })));
    // A 3 x 3 shape needs nine elements, while x holds six.
    EXPECT_EQ(thrown_at([&] { reduce_sum<float16>(ctx, x.get(), y.get(), big, 0); }),
              at(file, reduce_ops_line::kSizes));
    EXPECT_EQ(thrown_at([&] { reduce_sum<float16>(ctx, x.get(), y.get(), negative, 0); }),
              at(file, reduce_ops_line::kSizes));
    // Summing axis 0 of 2 x 3 gives three values, one more than y2 holds.
    EXPECT_EQ(thrown_at([&] { reduce_sum<float16>(ctx, x.get(), y2.get(), shape, 0); }),
              at(file, reduce_ops_line::kSizes));
    // An axis outside the shape is the operator's refusal, returned.
    int ret = 0;
    EXPECT_EQ(thrown_at([&] { ret = reduce_sum<float16>(ctx, x.get(), y.get(), shape, 2); }), "");
    EXPECT_NE(ret, 0);
    // Waiting first lets anything a refused call might have queued land before y is compared with
    // its initial contents.
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_TRUE(y.unchanged());
  }
}

// Unlike reduce_sum, which hands the operator's status back, this block turns a failing status
// into a throw. A rank 1 tensor is refused before that, while ranks 2 and 3 return 0.
TEST(EvalSimdBlock, RunsOnTheDeviceOnly) {
  Contexts cx;
  const std::string file = "eval_simd_block.cpp";
  DMTContext dev(cx.dev.get(), nullptr), cpu(cx.cpu.get(), nullptr);
  Held<float16> flat(*cx.dev, {16}, seeded<float16>(16, 1));
  Held<float16> x3(*cx.dev, {4, 8, 16}, seeded<float16>(512, 1));
  Held<float> xf(*cx.dev, {4, 8}, seeded<float>(32, 1));
  Held<float> xf_cpu(*cx.cpu, {4, 8}, seeded<float>(32, 1));
  EXPECT_EQ(thrown_at([&] { dmt_eval_simd_block<float16>(&dev, flat.get(), 0, 1); }),
            at(file, eval_simd_line::kRank));
  EXPECT_EQ(dmt_eval_simd_block<float16>(&dev, x3.get(), 0, 2), 0);
  EXPECT_EQ(dmt_eval_simd_block<float>(&dev, xf.get(), 1, 1), 0);
  // The tensor holds float but is asked for as float16, so the tensor header's type check fails.
  EXPECT_TRUE(from_tensor_header(thrown_at([&] { dmt_eval_simd_block<float16>(&dev, xf.get(), 0, 1); })));
  // No CPU path: the operator's 4 throws.
  EXPECT_EQ(thrown_at([&] { dmt_eval_simd_block<float>(&cpu, xf_cpu.get(), 0, 1); }),
            at(file, eval_simd_line::kStatus));
  ASSERT_EQ(ryx_wait(cx.dev->ryx_stream), 0);
  // Evaluation only reads its input, so the tensor must still hold its seeded values once the
  // stream is idle.
  EXPECT_TRUE(x3.unchanged());
}

}  // namespace reduce_eval_block_test
