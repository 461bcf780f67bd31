// smooth_quant_block's dispatch and buffers, and every path of
// smooth_quant_gemm against the float64 reference.
#include <gtest/gtest.h>

#include "blocks/fc_block/smooth_quant_block.h"
#include "blocks/fc_block/smooth_quant_gemm.h"
#include "fc_test.h"

namespace smooth_quant_test {

using namespace fc_test;

// Each test runs once per device. ctx has to be declared before dc, because dc is built from its
// pointer and must be destroyed first.
class SmoothQuant : public ::testing::TestWithParam<api::DeviceType> {
 protected:
  std::unique_ptr<api::Context> ctx = op_test::context(GetParam());
  DMTContext dc{ctx.get(), nullptr};
  // Waits for the queued work; call it before reading an output. A failed assertion here leaves
  // only drain, not the test that called it.
  void drain() { ASSERT_EQ(ryx_wait(ctx->get_stream()), 0); }
};

INSTANTIATE_TEST_SUITE_P(Contexts, SmoothQuant, ::testing::Values(api::CPU, api::RYX3));

// The smoothed rows' codes: v = (x + shift) * smooth in float, the row
// maximum s (at least 1e-30), v / (s / 127) rounded half away from zero.
template <class T>
Quantised smooth_rule(const std::vector<T>& x, const std::vector<T>& smooth, const std::vector<T>* shift,
                      size_t n) {
  Quantised q;
  for (size_t r = 0; r * n < x.size(); ++r) {
    std::vector<float> v(n);
    // The floor keeps the divisor above zero for a row of zeros, whose codes then come out as 0
    // with 1e-30 as the reported scale.
    float s = 1e-30f;
    for (size_t j = 0; j < n; ++j) {
      const float a = float(x[r * n + j]) + (shift ? float((*shift)[j]) : 0.0f);
      // The shift is added before the smoothing factor is applied, and the maximum is taken over
      // the smoothed values, so it can be known only after the whole row is done.
      v[j] = shift ? a * float(smooth[j]) : float(x[r * n + j]) * float(smooth[j]);
      s = std::max(s, std::fabs(v[j]));
    }
    q.scales.push_back(s);
    // For the row 0.5, -2 the maximum is 2: 0.5 / (2 / 127) = 31.75 becomes 32, and -2 becomes
    // -127. Dividing by s / 127 in float, in this order, matters because the codes are compared
    // exactly.
    for (size_t j = 0; j < n; ++j) q.codes.push_back(int8_t(std::clamp(std::round(v[j] / (s / 127.0f)), -128.0f, 127.0f)));
  }
  return q;
}

// A [2, 3, 20] input has to come out as 6 rows of 20 codes with 6 scales. smooth and shift hold
// one value per column, shared by all rows.
template <class T>
void rows_of_a_3d_input(api::Context& ctx, DMTContext& dc, bool with_shift, bool one_expert_lod) {
  const int64_t b = 2, s = 3, n = 20, m = b * s;
  const auto x = operand<T>(size_t(m * n), 91);
  const auto smooth = operand<T>(size_t(n), 92);
  const auto shift = operand<T>(size_t(n), 93);
  Held<T> hx(ctx, {b, s, n}, x), hs(ctx, {n}, smooth), hsh(ctx, {n}, shift);
  // The output starts with codes of 9 and scales of -1, a value no row maximum can take, so a
  // scale left unwritten shows up.
  Held<int8_t> y(ctx, {m, n}, std::vector<int8_t>(m * n, 9), std::vector<float>(m, -1.0f));
  // Offsets 0 and 6 give all the rows to one expert, which must produce the same result as passing
  // no offsets.
  Held<int> lod(ctx, {2}, {0, int(m)});
  EXPECT_EQ(smooth_quant_block<T>(&dc, hx.get(), hs.get(), with_shift ? hsh.get() : nullptr,
                                  one_expert_lod ? lod.get() : nullptr, y.get(), 0, false),
            0);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  const Quantised want = smooth_rule(x, smooth, with_shift ? &shift : nullptr, size_t(n));
  // Codes and scales are compared byte for byte, with no tolerance, so the reference has to follow
  // the block's float arithmetic step by step.
  EXPECT_EQ(bytes_of(y.read()), bytes_of(want.codes));
  EXPECT_EQ(bytes_of(y.read_scales()), bytes_of(want.scales));
}

TEST_P(SmoothQuant, BlockQuantisesEveryRowOfA3dInput) {
  for (bool shift : {false, true})
    for (bool lod : {false, true}) {  // one expert's lod takes the plain rows and shared factors
      SCOPED_TRACE(::testing::Message() << "shift " << shift << " lod " << lod);
      rows_of_a_3d_input<float16>(*ctx, dc, shift, lod);
      rows_of_a_3d_input<bfloat16>(*ctx, dc, shift, lod);
    }
}

TEST_P(SmoothQuant, BlockRefusals) {
  const int64_t b = 2, s = 3, n = 8, m = b * s;
  Held<float16> x(*ctx, {b, s, n}, operand<float16>(m * n, 94)), x1(*ctx, {m * n}, operand<float16>(m * n, 94));
  Held<float16> smooth(*ctx, {n}, operand<float16>(n, 95)), smooth_short(*ctx, {n - 1}, operand<float16>(n - 1, 95));
  Held<float16> shift_short(*ctx, {n - 1}, operand<float16>(n - 1, 96)), shift(*ctx, {n}, operand<float16>(n, 96));
  Held<bfloat16> smooth_bf(*ctx, {n}, operand<bfloat16>(n, 95));
  Held<int8_t> y(*ctx, {m, n}, std::vector<int8_t>(m * n, 9), std::vector<float>(m, -1.0f));
  Held<int8_t> y_short(*ctx, {m, n - 1}, std::vector<int8_t>(m * (n - 1), 9), std::vector<float>(m, -1.0f));
  Held<float16> y16(*ctx, {m, n}, filled<float16>(m * n, 1));
  // A guard-made [b, s, n] output holds b row scales, not b * s.
  Tensor guard_made(dc.get_rt_guard(), DT_INT8, {b, s, n}, false, true, GM, "");
  Held<int> lod3(*ctx, {3}, {0, 2, int(m)});
  // Factors for two experts, matching lod3, whose offsets 0, 2 and 6 describe two experts.
  Held<float16> smooth_e(*ctx, {2, n}, operand<float16>(2 * n, 97));
  // Has data but no dimensions, so asking for its length is what fails.
  Tensor no_dims(lod3->raw_data(), DT_INT32, {});
  auto sq = [&](const Tensor* in, const Tensor* sm, const Tensor* sh, const Tensor* lod, Tensor* out) {
    // The pointers are captured by value because the returned lambda outlives sq's parameters;
    // capturing them by reference would leave them dangling.
    return [=, this] { smooth_quant_block<float16>(&dc, in, sm, sh, lod, out, 0, false); };
  };
  const std::string block = "smooth_quant_block.cpp";
  // In order: an output that isn't int8, no smoother, 1-D input, too few output scales, output
  // rows too short, smoother too short and shift too short. Each call has just one thing wrong,
  // and thrown_from tells which place raised the error.
  EXPECT_EQ(thrown_from(sq(x.get(), smooth.get(), nullptr, nullptr, y16.get())), block);
  EXPECT_EQ(thrown_from(sq(x.get(), nullptr, nullptr, nullptr, y.get())), block);
  EXPECT_EQ(thrown_from(sq(x1.get(), smooth.get(), nullptr, nullptr, y.get())), block);
  EXPECT_EQ(thrown_from(sq(x.get(), smooth.get(), nullptr, nullptr, &guard_made)), block);
  EXPECT_EQ(thrown_from(sq(x.get(), smooth.get(), nullptr, nullptr, y_short.get())), block);
  EXPECT_EQ(thrown_from(sq(x.get(), smooth_short.get(), nullptr, nullptr, y.get())), block);
  EXPECT_EQ(thrown_from(sq(x.get(), smooth.get(), shift_short.get(), nullptr, y.get())), block);
  // A smoother of the wrong element type is caught by the tensor's typed access, hence the
  // different origin.
  EXPECT_EQ(thrown_from(sq(x.get(), smooth_bf.get(), nullptr, nullptr, y.get())), "tensor.h");
  EXPECT_EQ(thrown_from(sq(x.get(), smooth.get(), nullptr, &no_dims, y.get())), "out_of_range");
  // Expert-sorted rows: factors per expert ([E, n]), no shift; the per-expert
  // quantiser is not in the operator library yet.
  EXPECT_EQ(thrown_from(sq(x.get(), smooth.get(), nullptr, lod3.get(), y.get())), block);  // smooth short of E * n
  // The factors now fit both experts, but a shift can't be combined with several experts.
  EXPECT_EQ(thrown_from(sq(x.get(), smooth_e.get(), shift.get(), lod3.get(), y.get())), block);
  // Same call without the shift: the shapes are right, and it is still refused.
  EXPECT_EQ(thrown_from(sq(x.get(), smooth_e.get(), nullptr, lod3.get(), y.get())), block);
  drain();
  EXPECT_TRUE(y.unchanged());
  EXPECT_TRUE(y_short.unchanged());
  EXPECT_EQ(y.read_scales(), std::vector<float>(m, -1.0f));
  // A lod tensor without data takes the plain rows.
  Tensor empty_lod(nullptr, DT_INT32, {3});
  // Kept last because this call succeeds and overwrites y, which the checks above need untouched.
  EXPECT_EQ(smooth_quant_block<float16>(&dc, x.get(), smooth.get(), nullptr, &empty_lod, y.get(), 0, false), 0);
}

// ---------------------------------------------------------------------------
// smooth_quant_gemm

constexpr int64_t kM = 9, kN = 16, kK = 32;

// Operands shared by the GEMM tests, kept both as host vectors for the reference and as tensors
// for the call. Members are initialised in the order they are declared, so the vectors must stay
// above the Held members built from them.
struct Gemm {
  Gemm(const api::Context& ctx)
      : w8(operand<int8_t>(kN * kK, 101)),
        sw(blas_test::random_floats(kN, 102, 0.5f, 2)),
        x8(operand<int8_t>(kM * kK, 103)),
        sx(blas_test::random_floats(kM, 104, 0.5f, 2)),
        x16(operand<float16>(kM * kK, 105)),
        smoother(operand<float16>(kK, 106)),
        weight(ctx, {kN, kK}, w8, sw),
        in8(ctx, {kM, kK}, x8, sx),
        in16(ctx, {kM, kK}, x16),
        hsmooth(ctx, {kK}, smoother) {}
  std::vector<int8_t> w8;
  std::vector<float> sw;
  std::vector<int8_t> x8;
  std::vector<float> sx;
  std::vector<float16> x16, smoother;
  Held<int8_t> weight, in8;
  Held<float16> in16, hsmooth;

  // The reference of x values xv[i * k + kk] against the weight.
  template <class TY>
  blas_test::Expected expected(const std::vector<double>& xv, bool per_channel) const {
    blas_test::RefProblem p;
    p.m = kM;
    p.n = kN;
    p.k = kK;
    p.x = [&](int64_t i, int64_t kk) { return xv[size_t(i * kK + kk)]; };
    // The weight is stored one row per output, so column kk of output j is at j * kK + kk.
    // per_channel is copied into the lambda; the rest is captured by reference, which is fine
    // because the reference is computed before this method returns.
    p.w = [&, per_channel](int64_t kk, int64_t j) {
      return double(w8[size_t(j * kK + kk)]) * (per_channel ? sw[size_t(j)] / 127.0 : 1.0);
    };
    p.out_eps = blas_test::out_eps<TY>();
    p.out_floor = blas_test::out_floor<TY>();
    return blas_test::reference(p);
  }
};

// Checks the four combinations of row and channel scaling on input that is already int8. T is the
// call's first template type and doesn't change the expected values.
template <class T, class TY>
void int8_input_paths(api::Context& ctx, DMTContext& dc) {
  Gemm g(ctx);
  for (bool per_token : {false, true})
    for (bool per_channel : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "per_token " << per_token << " per_channel " << per_channel);
      Held<TY> out(ctx, {kM, kN}, filled<TY>(kM * kN, NAN));
      // The smoother is not read: none is given.
      EXPECT_EQ((smooth_quant_gemm<T, TY>(&dc, g.in8.get(), g.weight.get(), nullptr, per_token, per_channel,
                                          out.get())),
                0);
      ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
      // Without per_token the raw codes enter the product, even though the input tensor carries
      // scales.
      std::vector<double> xv(size_t(kM * kK));
      for (int64_t i = 0; i < kM; ++i)
        for (int64_t kk = 0; kk < kK; ++kk)
          xv[size_t(i * kK + kk)] = double(g.x8[size_t(i * kK + kk)]) * (per_token ? g.sx[size_t(i)] / 127.0 : 1.0);
      expect_near_reference(out.read(), g.expected<TY>(xv, per_channel));
    }
}

TEST_P(SmoothQuant, GemmOnInt8InputEveryForm) {
  // int8 input must work both under the int8 forms and under the float16 one, where the smoothing
  // step is skipped.
  int8_input_paths<int8_t, float16>(*ctx, dc);
  int8_input_paths<int8_t, bfloat16>(*ctx, dc);
  int8_input_paths<float16, float16>(*ctx, dc);
}

TEST_P(SmoothQuant, GemmSmoothsAndQuantisesFloat16Input) {
  Gemm g(*ctx);
  // smoother * input, rounded to float16 as the element-wise product does.
  std::vector<float16> v(size_t(kM * kK));
  // The product is rounded to float16 before any quantising. Skipping that rounding could shift a
  // maximum or push a code to its neighbour.
  for (int64_t i = 0; i < kM; ++i)
    for (int64_t kk = 0; kk < kK; ++kk)
      v[size_t(i * kK + kk)] = float16(float(g.smoother[size_t(kk)]) * float(g.x16[size_t(i * kK + kk)]));
  for (bool per_token : {false, true})
    for (bool per_channel : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "per_token " << per_token << " per_channel " << per_channel);
      Held<float16> out(*ctx, {kM, kN}, filled<float16>(kM * kN, NAN));
      // Memory in use before the call, for both pools. The tensors of this case already exist, so
      // any difference afterwards comes from the call itself.
      const size_t l3 = ctx->_l3_mgr.used(), gm = ctx->_gm_mgr.used();
      EXPECT_EQ((smooth_quant_gemm<float16, float16>(&dc, g.in16.get(), g.weight.get(), g.hsmooth.get(), per_token,
                                                     per_channel, out.get())),
                0);
      drain();
      EXPECT_EQ(ctx->_l3_mgr.used(), l3);  // the call's scratch went back
      EXPECT_EQ(ctx->_gm_mgr.used(), gm);
      std::vector<double> xv(size_t(kM * kK));
      // Per-token mode gives each of the 9 rows its own maximum, so a row of small values keeps
      // its resolution.
      if (per_token) {
        const Quantised q = quant2d_rule(v, kK);
        for (size_t e = 0; e < xv.size(); ++e) xv[e] = q.codes[e] * (q.scales[e / kK] / 127.0);
      } else {
        // One scale, the tensor's absolute maximum, for the codes and the GEMM.
        const float s = absmax(v.data(), v.size());
        // Every row shares the scale s, so each value is coded against the largest one in the
        // whole tensor and decoded with the same s / 127.
        for (size_t e = 0; e < xv.size(); ++e) xv[e] = int8_code(float(v[e]), s) * (s / 127.0);
      }
      expect_near_reference(out.read(), g.expected<float16>(xv, per_channel));
    }
}

TEST_P(SmoothQuant, GemmRefusals) {
  Gemm g(*ctx);
  Held<float16> out(*ctx, {kM, kN}, filled<float16>(kM * kN, 3));
  Held<bfloat16> out_bf(*ctx, {kM, kN}, filled<bfloat16>(kM * kN, 3));
  // Only int8 input is multiplied by the int8-only forms.
  EXPECT_EQ((smooth_quant_gemm<int8_t, float16>(&dc, g.in16.get(), g.weight.get(), g.hsmooth.get(), true, true,
                                                out.get())),
            4);
  EXPECT_EQ((smooth_quant_gemm<int8_t, bfloat16>(&dc, g.in16.get(), g.weight.get(), g.hsmooth.get(), false, true,
                                                 out_bf.get())),
            4);
  // Bad operands, each off in one respect: 10 input rows for a 9 row output, a weight one column
  // short, and a weight without scales.
  Held<int8_t> rows_off(*ctx, {kM + 1, kK}, operand<int8_t>((kM + 1) * kK, 107), std::vector<float>(kM + 1, 1.0f));
  Held<int8_t> w_short(*ctx, {kN, kK - 1}, operand<int8_t>(kN * (kK - 1), 108), g.sw);
  Held<int8_t> w_bare(*ctx, {kN, kK}, g.w8);
  Held<float16> wide(*ctx, {3, kK}, operand<float16>(3 * kK, 109));
  Held<float16> rank3(*ctx, {1, 1, kK}, operand<float16>(kK, 109));
  // With one input row, the 3 row smoother would broadcast the product to 3 rows; the output has
  // room for 1.
  Held<float16> one_row(*ctx, {1, kK}, operand<float16>(kK, 110));
  Held<float16> out1(*ctx, {1, kN}, filled<float16>(kN, 3));
  Held<float16> out_flat(*ctx, {kM * kN}, filled<float16>(kM * kN, 3));
  auto sq = [&](const Tensor* in, const Tensor* w, const Tensor* sm, bool pc, Tensor* o) {
    // Per-token scaling stays on for all these calls; only the per-channel flag is left to the
    // caller.
    return [=, this] { smooth_quant_gemm<float16, float16>(&dc, in, w, sm, true, pc, o); };
  };
  const std::string file = "smooth_quant_gemm.cpp";
  EXPECT_EQ(thrown_from(sq(rows_off.get(), g.weight.get(), nullptr, true, out.get())), file);
  EXPECT_EQ(thrown_from(sq(g.in8.get(), w_short.get(), nullptr, true, out.get())), file);
  EXPECT_EQ(thrown_from(sq(g.in8.get(), w_bare.get(), nullptr, true, out.get())), file);
  // A 1-D output has no second dimension to read, so the error comes from the dimension lookup and
  // not from a check in the GEMM.
  EXPECT_EQ(thrown_from(sq(g.in8.get(), g.weight.get(), nullptr, true, out_flat.get())), "out_of_range");
  // A smoother that would widen the product beyond [m, k].
  EXPECT_EQ(thrown_from(sq(g.in16.get(), g.weight.get(), wide.get(), true, out.get())), file);
  EXPECT_EQ(thrown_from(sq(g.in16.get(), g.weight.get(), rank3.get(), true, out.get())), file);
  EXPECT_EQ(thrown_from(sq(one_row.get(), g.weight.get(), wide.get(), true, out1.get())), file);
  // float16 input has to be smoothed first, so unlike int8 input it can't go without a smoother.
  EXPECT_EQ(thrown_from(sq(g.in16.get(), g.weight.get(), nullptr, true, out.get())), file);
  drain();
  EXPECT_TRUE(out.unchanged());
  EXPECT_TRUE(out_bf.unchanged());
  EXPECT_TRUE(out1.unchanged());
  // Without per-channel scaling the weight needs no scales; its own type and
  // shape are not looked at beyond its bytes.
  Tensor as_int16(w_bare->raw_data(), DT_INT16, {kN, kK / 2});
  // 16 by 16 int16 values fill the same 512 bytes as 16 by 32 int8 codes. The call succeeds and
  // writes out, so it has to follow the unchanged checks.
  EXPECT_EQ((smooth_quant_gemm<float16, float16>(&dc, g.in8.get(), &as_int16, nullptr, true, false, out.get())), 0);
}

}  // namespace smooth_quant_test
