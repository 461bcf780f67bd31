// The masked grouped expert GEMM block against a per-row float64 reference
// (its one computing instantiation) and its validating instantiations; the
// v3 block's launch geometry, its checks and its status.
#include <random>

#include "../../../block_library/src/blocks/fc_block/moe_fc_v3_records.h"
#include "blocks/fc_block/moe_fc_mask_block.h"
#include "fc_test.h"

namespace moe_fc_mask_v3_test {

using namespace fc_test;
using api::Activation_t;

// Padded blocks [E, R, K] of int8 rows with block scales; block e's first
// lod[e + 1] - lod[e] rows are expert e's.
void run_mask(api::Context& ctx, int64_t E, int64_t R, int64_t N, int64_t K, int bn, int bk, bool weights,
              uint32_t seed) {
  // Runs the block on padded expert blocks and checks each output value: rows inside an expert's
  // count against the double reference, padding rows for the untouched NaN fill.
  SCOPED_TRACE("E " + std::to_string(E) + (ctx._dev.type_ == api::CPU ? " cpu" : " ryx3"));
  std::mt19937 gen(seed);
  std::vector<int> lod(size_t(E + 1), 0);
  // Experts 1, 4, 7 and so on are empty, experts 2, 5, 8 fill their block, the rest get a random 0
  // to R rows.
  for (int64_t e = 0; e < E; ++e)
    lod[size_t(e + 1)] = lod[size_t(e)] + (e % 3 == 1 ? 0 : e % 3 == 2 ? int(R) : int(gen() % uint32_t(R + 1)));
  // Numbers of scale blocks along K and N, rounded up so that a partial last block has its own
  // scale. K = 75 with bk = 32 gives 3 blocks, the last covering columns 64 to 74.
  const int64_t kx = (K + bk - 1) / bk, nw = (N + bn - 1) / bn;
  auto xv = operand<int8_t>(size_t(E * R * K), seed + 1);
  auto wv = operand<int8_t>(size_t(E * N * K), seed + 2);
  // One x scale for each row and K block, padding rows included, so the index stays e * R + i
  // however many rows are valid.
  auto sx = blas_test::random_floats(size_t(E * R * kx), seed + 3, 0.5f, 2.0f);
  auto sw = blas_test::random_floats(size_t(E * nw * kx), seed + 4, 0.5f, 2.0f);
  auto twv = blas_test::random_floats(size_t(E * R), seed + 5, 0.0f, 1.0f);
  Held<int8_t> x(ctx, {E, R, K}, xv);
  Held<int8_t> w(ctx, {E, N, K}, wv);
  Held<bfloat16> o(ctx, {E, R, N}, filled<bfloat16>(size_t(E * R * N), std::nanf("")));
  Held<float> tsx(ctx, {int64_t(sx.size())}, sx), tsw(ctx, {int64_t(sw.size())}, sw), tw(ctx, {E * R}, twv);
  // The offsets serve only to give each expert's row count here; rows are not packed by them. The
  // two id tensors are passed to the block but the reference doesn't depend on them.
  Held<int> tlod(ctx, {E + 1}, lod), ids(ctx, {E * R}, std::vector<int>(size_t(E * R), 0x7fffffff));
  Held<int> topk_ids(ctx, {E * R}, std::vector<int>(size_t(E * R), 0x7fffffff));
  DMTContext dc(&ctx, nullptr);
  ASSERT_EQ((moe_fc_mask_block<int8_t, int8_t, bfloat16, float, int, int8_t>(
                &dc, x.get(), w.get(), o.get(), nullptr, tlod.get(), ids.get(), weights ? tw.get() : nullptr,
                topk_ids.get(), Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f, tsx.get(), tsw.get(), 2,
                7, 7, 0, false, bn, bk)),
            0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  const std::vector<bfloat16> got = o.read();
  int bad = 0;
  for (int64_t e = 0; e < E; ++e)
    for (int64_t i = 0; i < R; ++i) {
      // f numbers the rows over all blocks, padding included, and indexes x, its scales, the row
      // weights and the output alike.
      const int64_t f = e * R + i;
      const bool valid = i < lod[size_t(e + 1)] - lod[size_t(e)];
      for (int64_t j = 0; j < N; ++j) {
        const double y = blas_test::value_of(got[size_t(f * N + j)]);
        // A padding row must still be NaN; anything else means the mask did not hold.
        if (!valid) {
          if (!std::isnan(y) && bad++ < 3) ADD_FAILURE() << "wrote padding row " << f;
          continue;
        }
        double s = 0, m = 0;
        for (int64_t k = 0; k < K; ++k) {
          // Both codes are scaled by the block they fall in, each scale over 127. With bn = 16 and
          // bk = 32, output 20 and column 70 use weight scale (e * nw + 1) * kx + 2 and x scale f
          // * kx + 2.
          const double t = xv[size_t(f * K + k)] * double(sx[size_t(f * kx + k / bk)]) / 127.0 *
                           wv[size_t((e * N + j) * K + k)] * double(sw[size_t((e * nw + j / bn) * kx + k / bk)]) / 127.0;
          s += t;
          m += std::fabs(t);
        }
        // The row weight multiplies the finished sum, so the error bound shrinks with it as well.
        const double rw = weights ? twv[size_t(f)] : 1.0;
        const double v = s * rw;
        // bfloat16 keeps 8 significant bits, so rounding the result to nearest costs at most |v| /
        // 256; the first term covers the float accumulation.
        const double err = (1e-5 * std::sqrt(double(K)) + 1e-6) * 1.2 * m * rw + std::fabs(v) / 256 + 1e-30;
        if (!(std::fabs(y - v) <= err) && bad++ < 3)
          ADD_FAILURE() << "row " << f << " col " << j << " = " << y << ", want " << v;
      }
    }
}

TEST(MoeFcMaskBlock, ComputesThePaddedBlocks) {
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    // Both shapes leave partial scale blocks at the end of N and K: 100 over 64 gives 2 blocks, 40
    // over 16 and 75 over 32 give 3. The first run uses row weights, the second passes none.
    run_mask(*ctx, 8, 20, 100, 100, 64, 64, true, 3);
    run_mask(*ctx, 64, 3, 40, 75, 16, 32, false, 4);
  }
}

// The validating instantiations return 1 with o untouched; the refusals throw.
TEST(MoeFcMaskBlock, OthersReturnOneAndRefusalsThrow) {
  auto ctx = op_test::context(api::RYX3);
  DMTContext dc(ctx.get(), nullptr);
  Held<float16> x(*ctx, {2, 4, 64}, filled<float16>(512, 0.5f));
  Held<int8_t> w(*ctx, {2, 32, 64}, filled<int8_t>(4096, 1.0f));
  Held<float16> o(*ctx, {2, 4, 32}, filled<float16>(256, 0.25f));
  Held<int> lod(*ctx, {3}, std::vector<int>{0, 2, 4});
  const Activation_t act(api::LINEAR, 0.0f);
  // All arguments are acceptable here, so the 1 is the instantiation's own answer and not a
  // refusal.
  EXPECT_EQ((moe_fc_mask_block<float16, int8_t, float16, float, int, int8_wo_t>(
                &dc, x.get(), w.get(), o.get(), nullptr, lod.get(), nullptr, nullptr, nullptr, act, false, true, 1.0f,
                0.0f, nullptr, nullptr, 2, 0, 0, 0, false, 64, 64)),
            1);
  // The same call with x flattened to 2-D throws, which shows that this instantiation still checks
  // its arguments although it computes nothing.
  Held<float16> x2(*ctx, {8, 64}, filled<float16>(512, 0.5f));
  EXPECT_THROW((moe_fc_mask_block<float16, int8_t, float16, float, int, int8_wo_t>(
                   &dc, x2.get(), w.get(), o.get(), nullptr, lod.get(), nullptr, nullptr, nullptr, act, false, true,
                   1.0f, 0.0f, nullptr, nullptr, 2, 0, 0, 0, false, 64, 64)),
               std::runtime_error);
  // Row weights have to be float, the instantiation's fifth-argument type family aside; bfloat16
  // weights of the right length are refused.
  Held<bfloat16> tw_bad(*ctx, {8}, filled<bfloat16>(8, 1.0f));
  EXPECT_THROW((moe_fc_mask_block<float16, int8_t, float16, float, int, int8_wo_t>(
                   &dc, x.get(), w.get(), o.get(), nullptr, lod.get(), nullptr, tw_bad.get(), nullptr, act, false, true,
                   1.0f, 0.0f, nullptr, nullptr, 2, 0, 0, 0, false, 64, 64)),
               std::runtime_error);
  // The computing instantiation without scales, or with a block size of 0.
  Held<int8_t> xi(*ctx, {2, 4, 64}, filled<int8_t>(512, 1.0f));
  Held<bfloat16> ob(*ctx, {2, 4, 32}, filled<bfloat16>(256, 0.25f));
  Held<float> s(*ctx, {64}, std::vector<float>(64, 1.0f));
  Held<int> ids(*ctx, {8}, std::vector<int>(8, 0));
  // Variant 0 leaves out the x scales and keeps bk at 64. Variant 1 supplies both scales and sets
  // bk to 0, which can't serve as a divisor for counting the blocks.
  for (int variant = 0; variant < 2; ++variant)
    EXPECT_THROW((moe_fc_mask_block<int8_t, int8_t, bfloat16, float, int, int8_t>(
                     &dc, xi.get(), w.get(), ob.get(), nullptr, lod.get(), ids.get(), nullptr, ids.get(), act, false,
                     true, 1.0f, 0.0f, variant == 0 ? nullptr : s.get(), s.get(), 2, 0, 0, 0, false, 64,
                     variant == 0 ? 64 : 0)),
                 std::runtime_error);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  EXPECT_TRUE(o.unchanged());
  EXPECT_TRUE(ob.unchanged());
}

// The v3 block's geometry, as its record says, and its status.
TEST(MoeFcV3Block, GeometryChecksAndStatus) {
  auto ctx = op_test::context(api::CPU);
  DMTContext dc(ctx.get(), nullptr);
  // A 2-D x of 48 rows with moe_topk 8 stands for 6 tokens, each taking 8 rows.
  Held<int8_t> x(*ctx, {48, 7168}, filled<int8_t>(48 * 7168, 1.0f));
  Held<int8_t> w(*ctx, {4, 16, 7168}, filled<int8_t>(4 * 16 * 7168, 1.0f));
  Held<bfloat16> y(*ctx, {48, 16}, filled<bfloat16>(48 * 16, 0.5f));
  MoeFcV3Param prm;
  prm.moe_topk = 8;
  prm.sort_mode = MoeSortMode::UNSORTED;
  MoeV3Option opt;
  {
    MoeFcLaunchParam<int> p;
    moe_v3::fill_launch_param(p, x.get(), w.get(), y.get(), nullptr, nullptr, prm, opt);
    EXPECT_EQ(p.tokens, 6);
    EXPECT_EQ(p.x_shape, (std::vector<int64_t>{48, 7168}));
    EXPECT_EQ(p.x_stride, (std::vector<int64_t>{7168, 1}));
    EXPECT_EQ(p.sort_mode, MoeSortMode::UNSORTED);
    // The weight scales are recorded as one per expert and output, with a last dimension of 1.
    EXPECT_EQ(p.w_scale_shape, (std::vector<int64_t>{4, 16, 1}));
  }
  // Tokens first: [T, B, K] read as [B, T, K], y by its own dimensions.
  Held<int8_t> x3(*ctx, {5, 3, 64}, filled<int8_t>(960, 1.0f));
  Held<int8_t> w3(*ctx, {3, 16, 64}, filled<int8_t>(3 * 16 * 64, 1.0f));
  Held<bfloat16> y3(*ctx, {5, 3, 16}, filled<bfloat16>(240, 0.5f));
  Held<float> bias2(*ctx, {3, 16}, std::vector<float>(48, 0.0f));
  // prm and opt carry over from here to the end of the test, so each later call also has the
  // transposed layout and the rank 2 bias.
  prm.token_batch_transpose = true;
  prm.sort_mode = MoeSortMode::SORTED;
  opt.bias = bias2.get();
  {
    MoeFcLaunchParam<int> p;
    moe_v3::fill_launch_param(p, x3.get(), w3.get(), y3.get(), nullptr, nullptr, prm, opt);
    // The token count now comes from x's first dimension; moe_topk is still 8 and has no say in
    // it.
    EXPECT_EQ(p.tokens, 5);
    // SORTED was asked for, but 3-D input is recorded as SPARSE.
    EXPECT_EQ(p.sort_mode, MoeSortMode::SPARSE);
    EXPECT_EQ(p.x_shape, (std::vector<int64_t>{3, 5, 64}));
    // The data stay in place and only the strides swap. Batch 2, token 3 starts at 2 * 64 + 3 *
    // 192 = 704, which is stored row 11, or 3 * 3 + 2. The output strides work the same way with
    // 16 and 48.
    EXPECT_EQ(p.x_stride, (std::vector<int64_t>{64, 192, 1}));
    EXPECT_EQ(p.y_shape, (std::vector<int64_t>{3, 5, 16}));
    EXPECT_EQ(p.y_stride, (std::vector<int64_t>{16, 48, 1}));
    // The scales, unlike x, are stepped batch first: batch 2, token 3 reads entry 2 * 5 + 3 = 13.
    EXPECT_EQ(p.x_scale_stride, (std::vector<int64_t>{5, 1, 1}));
    EXPECT_EQ(p.bias_mode, 1);
  }
  // The shapes pass the checks, so the call gets as far as returning status 4, with y3 left as it
  // was.
  EXPECT_EQ((dmt_moe_fc_block<int8_t, int8_t, bfloat16, float, int, int8_t>(&dc, x3.get(), w3.get(), y3.get(),
                                                                           nullptr, nullptr, prm, opt)),
            4);
  EXPECT_TRUE(y3.unchanged());
  // The output has the right 15 rows but is 2-D while x is 3-D, and the ranks have to agree.
  Held<bfloat16> y2(*ctx, {15, 16}, filled<bfloat16>(240, 0.5f));
  EXPECT_THROW((dmt_moe_fc_block<int8_t, int8_t, bfloat16, float, int, int8_t>(&dc, x3.get(), w3.get(), y2.get(),
                                                                              nullptr, nullptr, prm, opt)),
               std::runtime_error);
  Held<int8_t> x4(*ctx, {1, 5, 3, 64}, filled<int8_t>(960, 1.0f));
  EXPECT_THROW((dmt_moe_fc_block<int8_t, int8_t, bfloat16, float, int, int8_t>(&dc, x4.get(), w3.get(), y3.get(),
                                                                              nullptr, nullptr, prm, opt)),
               std::runtime_error);
  // The ids must have the instantiation's index type, int. They stay set in opt, so a call added
  // after this one would be refused for the same reason.
  Held<long> ids64(*ctx, {4}, std::vector<long>(4, 0));
  opt.topk_ids = ids64.get();
  EXPECT_THROW((dmt_moe_fc_block<int8_t, int8_t, bfloat16, float, int, int8_t>(&dc, x3.get(), w3.get(), y3.get(),
                                                                              nullptr, nullptr, prm, opt)),
               std::runtime_error);
}

}  // namespace moe_fc_mask_v3_test
