// dmt_moe_fc_block_zq and its wrapper against a per-row float64 reference on
// a CPU and an RYX3 context: every instantiation in the DENSE and SPARSE
// layouts (and input_model 7), the converting forms' quantisers reproduced,
// the scale-required and not-implemented forms, the wrapper's short shapes
// and the block's refusals.
#include <algorithm>
#include <numeric>
#include <random>

#include "blocks/fc_block/moe_fc_block_zq.h"
#include "fc_test.h"

namespace moe_fc_block_zq_test {

using namespace fc_test;

// The number a scale is divided by to get one code step: int4 codes reach 7 and int8 codes 127 at
// the full scale. Floating types get 1, so their scale multiplies the value as it is.
template <class T>
constexpr double qmax() {
  return std::is_same_v<T, int4_t> ? 7.0 : std::is_same_v<T, int8_t> ? 127.0 : 1.0;
}

// What run expects of an instantiation. The three middle forms name how x is converted before the
// product, so the reference has to repeat that conversion. ScaleRequired must fail when x has no
// scales, and NotImplemented must fail whatever it is given.
enum class Kind { Direct, ScaleRequired, Int8PerToken, Float16PerToken, Int8FromFloat16, NotImplemented };

// Sorts an instantiation by its types alone, first match wins. The order matters: bfloat16 x with
// int4 weights and int4_wo_int8 has to be caught before the broader bfloat16 and int4 test, or it
// would be checked as Float16PerToken. For example <float16, i4, bfloat16, int4_wo_int15> passes
// the first four tests and ends as ScaleRequired, since its output is bfloat16 and its x is not.
template <class TX, class TW, class TY, class TGEMM>
constexpr Kind kind() {
  constexpr bool bf = std::is_same_v<TX, bfloat16>;
  if constexpr (bf && std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_t>) return Kind::NotImplemented;
  else if constexpr (bf && std::is_same_v<TW, int4_t> && std::is_same_v<TGEMM, int4_wo_int8>) return Kind::Int8PerToken;
  else if constexpr (bf && std::is_same_v<TW, int4_t>) return Kind::Float16PerToken;
  else if constexpr (std::is_same_v<TX, float16> && std::is_same_v<TW, int8_t> && std::is_same_v<TGEMM, int8_t>)
    return Kind::Int8FromFloat16;
  else if constexpr (std::is_same_v<TY, bfloat16> && !bf) return Kind::ScaleRequired;
  else return Kind::Direct;
}

// One case for run. R is the row capacity of an expert's block in SPARSE and the upper limit of
// its row count in DENSE. bias_rank 0 passes no bias, 1 one row shared by the experts, 2 a row per
// expert.
struct Cfg {
  int mode = DENSE;  // 0 DENSE, else SPARSE
  int64_t E = 8, R = 6, N = 24, K = 40, topk = 2;
  int bias_rank = 0;
  bool scales = true;
  uint32_t seed = 1;
};

// Builds random operands, calls the block once and rebuilds each routed output row in double. The
// reference first works out the x values the GEMM really multiplies (xd), then the scaled weights
// (wd), then compares with a tolerance. Forms that must fail return early, after checking that the
// output kept its fill.
template <class TX, class TW, class TY, class TGEMM>
void run(api::Context& ctx, const Cfg& c) {
  constexpr Kind k = kind<TX, TW, TY, TGEMM>();
  SCOPED_TRACE("mode " + std::to_string(c.mode) + " E " + std::to_string(c.E) + " bias " +
               std::to_string(c.bias_rank) + (ctx._dev.type_ == api::CPU ? " cpu" : " ryx3"));
  std::mt19937 gen(c.seed);
  const int64_t E = c.E, N = c.N, K = c.K;
  const bool dense = c.mode == DENSE;
  // Rows per expert: some empty, some full blocks.
  std::vector<int> counts(static_cast<size_t>(E)), lod(static_cast<size_t>(E + 1), 0);
  // Experts 1, 5, 9 and so on get no rows, experts 2, 6, 10 get the full R, the others a random 0
  // to R. lod is the running sum, so an empty expert shows as two equal neighbouring offsets.
  for (int64_t e = 0; e < E; ++e) {
    counts[size_t(e)] = e % 4 == 1 ? 0 : e % 4 == 2 ? int(c.R) : int(gen() % uint32_t(c.R + 1));
    lod[size_t(e + 1)] = lod[size_t(e)] + counts[size_t(e)];
  }
  const int64_t rows = dense ? lod.back() + 2 : E * c.R;  // dense: two rows past the last expert
  // DENSE packs the experts' rows one after another in a 2-D tensor; SPARSE gives each expert a
  // fixed block of R rows, of which only the first counts[e] are routed.
  std::vector<int64_t> xs = dense ? std::vector<int64_t>{rows, K} : std::vector<int64_t>{E, c.R, K};
  std::vector<int64_t> os = dense ? std::vector<int64_t>{rows, N} : std::vector<int64_t>{E, c.R, N};
  auto xv = operand<TX>(size_t(rows * K), c.seed + 1);
  std::vector<int8_t> codes;
  std::vector<TW> wv;
  if constexpr (std::is_same_v<TW, int4_t>) {
    codes.resize(size_t(E * N * K));
    // Codes cover the whole int4 range, -8 to 7. They stay unpacked in codes for the reference,
    // while wv receives them two to a byte, the even index in the low half. Codes 3 and -2 make
    // the byte 0xE3. The bytes are filled by OR, so wv has to start at zero.
    for (auto& q : codes) q = int8_t(int(gen() % 16u) - 8);
    wv.assign(size_t(E * N * K / 2), int4_t{0});
    for (int64_t i = 0; i < E * N * K; ++i)
      reinterpret_cast<uint8_t&>(wv[size_t(i / 2)].x) |= uint8_t((codes[size_t(i)] & 0xF) << (i % 2 ? 4 : 0));
  } else {
    wv = operand<TW>(size_t(E * N * K), c.seed + 2);
  }
  auto sx = blas_test::random_floats(size_t(rows), c.seed + 3, 0.5f, 2.0f);
  auto sw = blas_test::random_floats(size_t(E * N), c.seed + 4, 0.5f, 2.0f);
  auto bv = blas_test::random_floats(size_t((c.bias_rank == 2 ? E : 1) * N), c.seed + 5, -1.0f, 1.0f);
  // The int8 form from bfloat16 reads x's scale buffer as one maximum per
  // expert (quantised per expert), and quantises per row without it.
  const bool per_expert = k == Kind::Int8PerToken && c.scales;
  // Replaces the per-row scales drawn above: here the buffer must have E entries, indexed by
  // expert and not by row.
  if (per_expert) sx = blas_test::random_floats(size_t(E), c.seed + 6, 0.8f, 1.5f);
  const bool x_scales = c.scales;
  Held<TX> x(ctx, xs, xv, x_scales ? sx : std::vector<float>{});
  Held<TW> w(ctx, {E, N, K}, wv, c.scales ? sw : std::vector<float>{});
  // The output starts as NaN, so a routed row the block skips fails the comparison and a row it
  // should leave alone can be recognised afterwards.
  Held<TY> o(ctx, os, filled<TY>(size_t(rows * N), std::nanf("")));
  Held<float> bias(ctx, c.bias_rank == 2 ? std::vector<int64_t>{E, N} : std::vector<int64_t>{N}, bv);
  Held<int> tlod(ctx, {E + 1}, lod), tcounts(ctx, {E}, counts);
  DMTContext dc(&ctx, nullptr);
  const int ret = dmt_moe_fc_block_zq<TX, TW, TY, float, int, TGEMM>(
      &dc, x.get(), w.get(), o.get(), c.bias_rank ? bias.get() : nullptr, dense ? tlod.get() : nullptr,
      dense ? nullptr : tcounts.get(), E, c.topk, MoeFCInputMode(c.mode));
  // This form reports status 4 for every layout, with or without scales, and must leave the output
  // as it was.
  if constexpr (k == Kind::NotImplemented) {
    EXPECT_EQ(ret, 4);
    ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
    EXPECT_TRUE(o.unchanged());
    return;
  }
  // Without x scales these forms return 1 and write nothing. With scales they go on to the same
  // reference as Direct.
  if (k == Kind::ScaleRequired && !x_scales) {
    EXPECT_EQ(ret, 1);
    ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
    EXPECT_TRUE(o.unchanged());
    return;
  }
  ASSERT_EQ(ret, 0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  dc.reset_rt_guard();
  const std::vector<TY> got = o.read();

  // What the GEMM multiplies per x row.
  std::vector<double> xd(xv.size());
  if constexpr (k == Kind::Int8PerToken) {
    for (int64_t r = 0; r < rows; ++r) {
      // The row's expert: its offsets (DENSE) or its block (SPARSE).
      int64_t e = r / c.R;
      // Finds the expert whose half-open range holds the row. An empty expert's range holds no
      // row, so it can't match. The two rows past the last offset keep expert 0, which does no
      // harm because they are not compared with the reference.
      if (dense) {
        e = 0;
        for (int64_t f = 0; f < E; ++f)
          if (r >= lod[size_t(f)] && r < lod[size_t(f + 1)]) e = f;
      }
      // With a scale buffer the expert's given maximum sets the step for all its rows; without one
      // each row uses its own absolute maximum. The value is then coded and decoded, so the
      // reference carries the same rounding loss as the block.
      const float s = per_expert ? sx[size_t(e)] : absmax(xv.data() + r * K, size_t(K));
      for (int64_t kk = 0; kk < K; ++kk)
        xd[size_t(r * K + kk)] = int8_code(float(xv[size_t(r * K + kk)]), s) * double(s) / 127.0;
    }
  } else if constexpr (k == Kind::Int8FromFloat16) {
    // x is quantised to int8 row by row, and the scale tensor attached to x plays no part in the
    // reference.
    const Quantised q = quant2d_rule(xv, size_t(K));
    for (size_t i = 0; i < xd.size(); ++i) xd[i] = q.codes[i] * double(q.scales[i / size_t(K)]) / 127.0;
  } else if constexpr (k == Kind::Float16PerToken) {
    // The converted values multiply the row scale directly; unlike the int8 forms there is no
    // division by 127.
    const RowConverted q = cast_te_per_token_rule(xv, size_t(K));
    for (size_t i = 0; i < xd.size(); ++i) xd[i] = double(float(q.codes[i])) * q.scales[i / size_t(K)];
  } else {
    // x is used as stored. A given scale is divided by qmax of x's own type, so for int8 it is the
    // row's maximum and for float16 a plain factor.
    for (size_t i = 0; i < xd.size(); ++i)
      xd[i] = blas_test::value_of(xv[i]) * (x_scales ? double(sx[i / size_t(K)]) / qmax<TX>() : 1.0);
  }
  // The weight that expert e applies for output n and input kk, with one scale per expert and
  // output. An int4 code of -8 under a scale of 0.7 gives -8 * 0.7 / 7 = -0.8.
  auto wd = [&](int64_t e, int64_t n, int64_t kk) {
    double v;
    if constexpr (std::is_same_v<TW, int4_t>) v = codes[size_t((e * N + n) * K + kk)];
    else v = blas_test::value_of(wv[size_t((e * N + n) * K + kk)]);
    return c.scales ? v * double(sw[size_t(e * N + n)]) / qmax<TW>() : v;
  };
  // Marks the rows the routing covers, so that the last loop can check that the others were left
  // alone.
  std::vector<char> written(size_t(rows), 0);
  int bad = 0;
  for (int64_t e = 0; e < E; ++e)
    for (int64_t i = 0; i < counts[size_t(e)]; ++i) {
      const int64_t r = dense ? lod[size_t(e)] + i : e * c.R + i;
      written[size_t(r)] = 1;
      for (int64_t j = 0; j < N; ++j) {
        double s = 0, m = 0;
        for (int64_t kk = 0; kk < K; ++kk) {
          const double t = xd[size_t(r * K + kk)] * wd(e, j, kk);
          s += t;
          m += std::fabs(t);
        }
        // A rank 2 bias is read from expert e's row at e * N, a rank 1 bias from the same N values
        // for every expert.
        const double b = c.bias_rank ? bv[size_t((c.bias_rank == 2 ? e * N : 0) + j)] : 0.0;
        const double v = s + b;
        // The GEMM part of the tolerance grows with m, the sum of absolute products, and not with
        // the result, because terms that cancel leave their rounding error behind. With K = 40 the
        // factor is about 7.7e-5. The output type's own rounding is added relative to the result.
        const double err = (1e-5 * std::sqrt(double(K)) + 1e-6) * 1.2 * (m + std::fabs(b)) +
                           blas_test::out_eps<TY>() * std::fabs(v) + blas_test::out_floor<TY>() + 1e-30;
        const double y = blas_test::value_of(got[size_t(r * N + j)]);
        // Written as a negated <= so that a NaN, which compares false with everything, counts as a
        // failure. Only the first three mismatches are reported.
        if (!(std::fabs(y - v) <= err) && bad++ < 3)
          ADD_FAILURE() << "expert " << e << " row " << r << " col " << j << " = " << y << ", want " << v;
      }
    }
  // Padding rows in SPARSE and the two extra rows in DENSE must still hold the NaN fill. One
  // report is enough, so the check stops at the first.
  for (int64_t r = 0; r < rows; ++r)
    if (!written[size_t(r)])
      for (int64_t j = 0; j < N; ++j)
        if (!std::isnan(blas_test::value_of(got[size_t(r * N + j)]))) {
          ADD_FAILURE() << "wrote row " << r << " outside the routing";
          return;
        }
}

template <class TX, class TW, class TY, class TGEMM>
void suite() {
  for (api::DeviceType type : {api::CPU, api::RYX3}) {
    auto ctx = op_test::context(type);
    // The seed restarts for each device, so both contexts get the same nine cases with the same
    // data.
    uint32_t seed = 3;
    // run treats any mode other than DENSE as the block layout, so 7 is checked against the same
    // reference as 1.
    for (int mode : {0, 1, 7})
      for (int bias_rank : {0, 1, 2}) {
        Cfg c;
        c.mode = mode;
        c.bias_rank = bias_rank;
        // The shapes alternate between many experts with few rows (64 by 3) and few experts with
        // many rows (8 by 20).
        c.E = bias_rank == 1 ? 64 : 8;
        c.R = bias_rank == 1 ? 3 : 20;
        // Only mode 1 with a rank 2 bias runs without scales. That single case reaches the per-row
        // path of Int8PerToken and the status 1 of ScaleRequired.
        c.scales = bias_rank != 2 || mode != 1;
        c.seed = seed++;
        run<TX, TW, TY, TGEMM>(*ctx, c);
      }
  }
}

// The arguments are pasted into the test name, so each must be a single identifier, and a
// combination can be listed only once.
#define ZQ(TX, TW, TY, TGEMM) \
  TEST(MoeFcBlockZq, TX##_##TW##_##TY##_##TGEMM) { suite<TX, TW, TY, TGEMM>(); }
using i8 = int8_t;
using i4 = int4_t;
ZQ(float16, i4, float16, int4_wo_int15)
ZQ(float16, i4, float16, int4_wo_int8)
ZQ(bfloat16, bfloat16, bfloat16, float)
ZQ(bfloat16, i8, bfloat16, float)
ZQ(float16, i8, float16, int8_wo_t)
ZQ(float16, i8, float16, float16)
ZQ(float16, i8, float16, float)
ZQ(float16, i4, bfloat16, int4_wo_int15)
ZQ(i8, i8, bfloat16, i8)
ZQ(i8, i4, bfloat16, int4_wo_int8)
ZQ(bfloat16, i4, bfloat16, int4_wo_int8)
ZQ(bfloat16, i4, bfloat16, int4_wo_int15)
ZQ(float16, i8, float16, i8)
ZQ(bfloat16, i8, bfloat16, i8)

// Layout tests in order, each before any work; the wrapper's short shapes.
TEST(MoeFcBlockZqRefusals, InOrderAndNothingEnqueued) {
  auto ctx = op_test::context(api::RYX3);
  DMTContext dc(ctx.get(), nullptr);
  Held<float16> x2(*ctx, {12, 64}, filled<float16>(12 * 64, 0.5f)), x3(*ctx, {4, 6, 64}, filled<float16>(24 * 64, 0.5f));
  Held<int8_t> w(*ctx, {4, 32, 64}, filled<int8_t>(4 * 32 * 64, 1.0f)), w2(*ctx, {128, 64}, filled<int8_t>(128 * 64, 1.0f));
  Held<float16> o2(*ctx, {12, 32}, filled<float16>(12 * 32, 0.25f)), o3(*ctx, {4, 6, 32}, filled<float16>(24 * 32, 0.25f));
  Held<int> lod(*ctx, {5}, std::vector<int>{0, 3, 6, 9, 12}), short_lod(*ctx, {4}, std::vector<int>{0, 3, 6, 9});
  Held<int> counts(*ctx, {4}, std::vector<int>{6, 0, 6, 1});
  Held<long> lod64(*ctx, {5}, std::vector<long>(5, 0));
  Held<float> bias3(*ctx, {1, 4, 32}, std::vector<float>(128, 0.0f));
  Held<float16> bias16(*ctx, {32}, filled<float16>(32, 0.0f));
  // Fixes the expert count at 4 and the types to float16 x, int8 weights, float bias and int
  // offsets, so each call below differs in the tensors, topk or mode it passes.
  auto call = [&](const Tensor* x, const Tensor* ww, Tensor* o, const Tensor* b, Tensor* l, Tensor* n, int64_t topk,
                  int mode) {
    return dmt_moe_fc_block_zq<float16, int8_t, float16, float, int, float16>(&dc, x, ww, o, b, l, n, 4, topk,
                                                                             MoeFCInputMode(mode));
  };
  // The first three have the wrong layout for the mode: 3-D x in DENSE, counts given along with
  // offsets in DENSE, and offsets given along with counts in SPARSE.
  EXPECT_THROW(call(x3.get(), w.get(), o2.get(), nullptr, lod.get(), nullptr, 2, DENSE), std::runtime_error);
  EXPECT_THROW(call(x2.get(), w.get(), o2.get(), nullptr, lod.get(), counts.get(), 2, DENSE), std::runtime_error);
  EXPECT_THROW(call(x3.get(), w.get(), o3.get(), nullptr, lod.get(), counts.get(), 2, SPARSE), std::runtime_error);
  // Offsets must have the instantiation's index type, int, and E + 1 = 5 entries; short_lod has 4.
  EXPECT_THROW(call(x2.get(), w.get(), o2.get(), nullptr, lod64.get(), nullptr, 2, DENSE), std::runtime_error);
  EXPECT_THROW(call(x2.get(), w.get(), o2.get(), nullptr, short_lod.get(), nullptr, 2, DENSE), std::runtime_error);
  EXPECT_THROW(call(x2.get(), w.get(), o2.get(), nullptr, lod.get(), nullptr, 0, DENSE), std::runtime_error);
  // w2 holds the same 4 * 32 rows as w but flattened to 2-D, which the block doesn't accept
  // although the element count agrees.
  EXPECT_THROW(call(x2.get(), w2.get(), o2.get(), nullptr, lod.get(), nullptr, 2, DENSE), std::runtime_error);
  EXPECT_THROW(call(x2.get(), w.get(), o2.get(), bias3.get(), lod.get(), nullptr, 2, DENSE), std::runtime_error);
  EXPECT_THROW(call(x2.get(), w.get(), o2.get(), bias16.get(), lod.get(), nullptr, 2, DENSE), std::runtime_error);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  EXPECT_TRUE(o2.unchanged());
  EXPECT_TRUE(o3.unchanged());
  // The wrapper takes bare pointers and shapes and reports a bad shape by returning 1, where the
  // block throws. Here SPARSE is given 2-D x and output shapes.
  MoeFcParams<int> p{};
  p.input_model = SPARSE;
  p.x_shape = {12, 64};
  p.w_shape = {4, 32, 64};
  p.o_shape = {12, 32};
  EXPECT_EQ((moe_sort_fc_fusion_wrapper<float16, int8_t, float16, float, int, float16>(
                ctx.get(), x2->data<float16>(), w->data<int8_t>(), o2->data<float16>(), nullptr, nullptr, nullptr, p)),
            1);
  // Now the x and output shapes suit DENSE, and the weight shape lacks a dimension.
  p.input_model = DENSE;
  p.w_shape = {4, 32};
  EXPECT_EQ((moe_sort_fc_fusion_wrapper<float16, int8_t, float16, float, int, float16>(
                ctx.get(), x2->data<float16>(), w->data<int8_t>(), o2->data<float16>(), nullptr, nullptr, nullptr, p)),
            1);
  ASSERT_EQ(ryx_wait(ctx->get_stream()), 0);
  EXPECT_TRUE(o2.unchanged());
}

}  // namespace moe_fc_block_zq_test
