// nn_layer_norm: rows and statistics against the rule on both paths (eps =
// 0 on a zero row, n = 1, variances without eps and never negative), the
// check order with its report lines, the trace and the kernel's arguments.
#include <gtest/gtest.h>

#include <functional>

#include "infer_ops/layer_norm.h"
#include "ln_util.h"

namespace nn_layer_norm_test {

using namespace quarn::ryx::api;
using namespace ln_test;
using op_test::Buf;
// Holds the operator's rows and statistics to ln_rule and normed bit for bit on a CPU and a device
// context, with a tolerance for the device on one long constant row. The value tests go through
// run, which fills buffers, calls, waits for the stream and reads everything back into an Out. The
// refusal and launch tests call the operator directly, because they pass bad pointers and then
// read the context's reports, its traces and the launch spy. Reports pile up on the context, so
// diag::clear has to come before a call whose single report is examined.
constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/nn_layer_norm";

// The parameter is a Pair because a typed suite takes one type per case, while the operator needs
// a data type and a weight type.
template <class P>
class NnLayerNorm : public op_test::CpuAndDevice {};
using Pairs = ::testing::Types<Pair<float, float>, Pair<float16, float>, Pair<float16, float16>>;
TYPED_TEST_SUITE(NnLayerNorm, Pairs);

template <class T>
struct Out {
  std::vector<T> y;
  // Statistics are float whatever T is. When run is called with store_rstd, var holds the
  // reciprocal standard deviation instead of the variance.
  std::vector<float> mean, var;
};

// Takes the row length from x.size() / m, so x must hold m full rows. A null scale or bias reaches
// the operator as a null pointer, and stats = false passes both statistics as null, in which case
// the returned mean and var carry no result.
template <class T, class TW>
Out<T> run(Context& ctx, const std::vector<T>& x, int64_t m, float eps, const std::vector<TW>* scale,
           const std::vector<TW>* bias, bool stats, bool store_rstd) {
  const int64_t n = int64_t(x.size()) / m;
  Buf<T> bx(ctx, x.size()), by(ctx, x.size());
  Buf<TW> bs(ctx, size_t(n)), bb(ctx, size_t(n));
  Buf<float> bm(ctx, size_t(m)), bv(ctx, size_t(m));
  bx.put(x);
  if (scale) bs.put(*scale);
  if (bias) bb.put(*bias);
  EXPECT_EQ((infer_ops::nn_layer_norm<T, TW>(&ctx, bx.get(), by.get(), m, n, eps,
                                             scale ? bs.get() : nullptr, bias ? bb.get() : nullptr,
                                             stats ? bm.get() : nullptr, stats ? bv.get() : nullptr,
                                             store_rstd)),
            0);
  // The stream must be drained before the buffers are read, or device results might not be there
  // yet. EXPECT is used because the ASSERT macros cannot return from a function that yields a
  // value.
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {by.read(), bm.read(), bv.read()};
}

TYPED_TEST(NnLayerNorm, RowsAndStatisticsFollowTheRule) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 5, n = 6;
  // Row 0 alternates 2 and 4, row 1 is zero and row 2 has a NaN in column 1; the 12 seeded values
  // fill rows 3 and 4, making 5 * 6 = 30.
  std::vector<float> xf = {2, 4, 2, 4, 2, 4, 0, 0, 0, 0, 0, 0, 1, NAN, 2, 3, 4, 5};
  for (float v : seeded<float>(12, 7)) xf.push_back(v);
  const auto x = op_test::of_floats<T>(xf);
  const auto scale = seeded<TW>(size_t(n), 8, -2, 2), bias = seeded<TW>(size_t(n), 9, -1, 1);
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (bool store_rstd : {false, true}) {
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + (store_rstd ? " rstd" : ""));
      const auto got = run<T, TW>(*ctx, x, m, 1e-3f, &scale, &bias, true, store_rstd);
      for (int64_t i = 0; i < m; ++i) {
        std::vector<float> v(xf.begin() + i * n, xf.begin() + (i + 1) * n);
        // Passing the values through T gives the rule the rounded inputs the operator sees; a
        // seeded float is generally not exact in float16.
        for (float& e : v) e = float(T(e));
        const LnRule r = ln_rule(v, 1e-3f);
        // Bits are compared because the NaN row would fail an ordinary equality, NaN being unequal
        // to itself.
        EXPECT_EQ(bits(got.mean[i]), bits(r.mean)) << i;
        EXPECT_EQ(bits(got.var[i]), bits(store_rstd ? r.rstd : r.var)) << i;
        // The expected value is computed in float throughout and narrowed to T once at the end, so
        // a rounding to T between the steps could change the last bit.
        for (int64_t j = 0; j < n; ++j)
          EXPECT_EQ(bits_of(got.y[i * n + j]),
                    bits_of(T(normed(v[j], r, float(scale[j]), float(bias[j])))))
              << i << "," << j;
      }
      // Both statistics null: the outputs of layer_norm with both flags false.
      const auto plain = run<T, TW>(*ctx, x, m, 1e-3f, &scale, &bias, false, false);
      // This also runs with store_rstd true in got, so it shows that the flag changes what is
      // stored in var and leaves the rows alone.
      expect_same_bits(plain.y, got.y, "y without statistics");
    }
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    // The row of 2s and 4s: mean 3, variance 1 without eps whatever eps is.
    const auto r = run<T, TW>(*ctx, x, m, 0.5f, nullptr, nullptr, true, false);
    // The row sums to 18, and 18 / 6 = 3; its squares sum to 60, and 60 / 6 - 9 = 1.
    EXPECT_EQ(r.mean[0], 3.0f);
    EXPECT_EQ(r.var[0], 1.0f);
    EXPECT_EQ(r.var[1], 0.0f);
    // eps = 0 on a zero row: rstd is infinite and every output NaN.
    const auto z = run<T, TW>(*ctx, x, m, 0.0f, nullptr, nullptr, true, true);
    EXPECT_EQ(z.var[1], INFINITY);
    // Each element is (0 - 0) * infinity, which is NaN.
    for (int64_t j = 0; j < n; ++j) EXPECT_TRUE(std::isnan(float(z.y[n + j])));
    // n = 1: the mean is the element, rstd = 1 / sqrt(eps).
    const auto one = run<T, TW>(*ctx, op_test::of_floats<T>({5, -2}), 2, 0.25f, nullptr, nullptr,
                                true, true);
    EXPECT_EQ(one.mean[0], 5.0f);
    EXPECT_EQ(one.mean[1], -2.0f);
    // The variance is 25 - 25 = 0, so rstd is 1 / sqrt(0.25) = 2.
    EXPECT_EQ(one.var[0], 2.0f);
    // Constant rows whose float variance cancels below 0 in the host's order
    // (999.9 in float, 1000 in the 2-byte types): the variance is 0, the
    // outputs finite. The device sums in its own order, where the
    // cancellation leaves rounding noise of either sign: a variance at
    // least 0 and within that noise, the mean within rounding of the row's
    // value (closer to it than the host's one long chain of additions).
    const T k = T(std::is_same_v<T, float> ? 999.9f : 1000.1f);
    const std::vector<float> kv(4096, float(k));
    // Repeats the host's ascending float sums, so that the assertion below proves this row really
    // cancels below zero. Without that, the clamp to 0 would go untested.
    float s1 = 0, s2 = 0;
    for (float e : kv) s1 += e, s2 += e * e;
    const float mean = s1 / 4096.0f, sq = mean * mean;
    ASSERT_LT(s2 / 4096.0f - sq, 0.0f);
    const auto c = run<T, TW>(*ctx, std::vector<T>(4096, k), 1, 1e-5f, nullptr, nullptr, true, false);
    if (ctx == &this->cpu) {
      // Comparing with 0u demands positive zero; a negative zero would fail.
      EXPECT_EQ(bits(c.var[0]), 0u);
      EXPECT_EQ(bits(c.mean[0]), bits(mean));
    } else {
      EXPECT_GE(c.var[0], 0.0f);
      // For a value of 1000 the square is 1e6, so the variance may reach about 10, and the mean
      // may be off by about 0.01.
      EXPECT_LE(c.var[0], 1e-5f * sq);
      EXPECT_NEAR(c.mean[0], float(k), 1e-5f * float(k));
    }
    for (const T& v : c.y) ASSERT_TRUE(std::isfinite(float(v)));
  }
}

TYPED_TEST(NnLayerNorm, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context& dev = this->dev;
  Buf<T> x(dev, 6), y(dev, 6);
  Buf<TW> scale(dev, 3), bias(dev, 3);
  Buf<float> mean(dev, 2), var(dev, 2);
  // The designated initialisers below must follow this member order; sizes and eps keep their
  // defaults unless a check changes them.
  struct Args {
    int64_t m = 2, n = 3;
    const T* x;
    T* y;
    float eps = 1e-5f;
    const TW* scale;
    const TW* bias;
    float* mean;
    float* var;
  };
  struct Check {
    std::function<void(Args&)> break_it;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  // The entries must stand in the order in which the operator tests its arguments, since the loop
  // below relies on it.
  const std::vector<Check> checks = {
      {[](Args& a) { a.n = -1; }, "invalid_shape", 114, {"2", "-1"}},
      {[](Args& a) { a.x = stray<T>(); }, "invalid_memory", 115, {"x"}},
      {[](Args& a) { a.y = nullptr; }, "invalid_memory", 115, {"y"}},
      {[](Args& a) { a.eps = -1e-5f; }, "compare_fail", 116, {"-0.000010", ">=", "0"}},
      {[](Args& a) { a.var = nullptr; }, "compare_fail", 120, {"0", "==", "1"}},
      {[](Args& a) { a.scale = stray<TW>(); }, "invalid_memory", 121, {"scale"}},
      {[](Args& a) { a.bias = stray<TW>(); }, "invalid_memory", 122, {"bias"}},
      {[](Args& a) { a.mean = stray<float>(); }, "invalid_memory", 124, {"mean"}},
  };
  for (size_t k = 0; k < checks.size(); ++k) {
    SCOPED_TRACE("check " + std::to_string(k));
    Args a{.x = x.get(), .y = y.get(), .scale = scale.get(), .bias = bias.get(),
           .mean = mean.get(), .var = var.get()};
    // Breaks check k and those after it. With k = 3, eps is negative while var, scale, bias and
    // mean are wrong too, so a lone eps report proves that eps is tested before them.
    for (size_t j = k; j < checks.size(); ++j) checks[j].break_it(a);
    diag::clear(&dev);
    EXPECT_EQ((infer_ops::nn_layer_norm<T, TW>(&dev, a.x, a.y, a.m, a.n, a.eps, a.scale, a.bias,
                                               a.mean, a.var, false)),
              1);
    expect_only(&dev, checks[k].kind, kFile, checks[k].line, checks[k].texts);
  }
  // The variance region, and the other half of the pair check.
  diag::clear(&dev);
  EXPECT_EQ((infer_ops::nn_layer_norm<T, TW>(&dev, x.get(), y.get(), 2, 3, 0, nullptr, nullptr,
                                             mean.get(), stray<float>(), false)),
            1);
  // The mean and variance regions report from the same place, so the name in the text is what
  // tells them apart.
  expect_only(&dev, "invalid_memory", kFile, 124, {"var"});
  diag::clear(&dev);
  EXPECT_EQ((infer_ops::nn_layer_norm<T, TW>(&dev, x.get(), y.get(), 2, 3, 0, nullptr, nullptr,
                                             nullptr, var.get(), false)),
            1);
  // The texts are the same as when var was the missing one: the pair check reports a mismatch, not
  // which pointer is null.
  expect_only(&dev, "compare_fail", kFile, 120, {"0", "==", "1"});
  EXPECT_TRUE(y.untouched() && mean.untouched() && var.untouched());
  // The refusals so far must have come before a kernel was launched.
  EXPECT_TRUE(launch_spy::launches().empty());

  Context ryx2(RYX2);
  // The arguments of the next call are valid, eps = 0 and two null statistics included, so status
  // 4 comes from the context's device type.
  diag::set_check_precision(&ryx2, true);
  Buf<T> x2(ryx2, 6), y2(ryx2, 6);
  EXPECT_EQ((infer_ops::nn_layer_norm<T, TW>(&ryx2, x2.get(), y2.get(), 2, 3, 0, nullptr, nullptr,
                                             nullptr, nullptr, false)),
            4);
  expect_only(&ryx2, "unimplement", kFile, 132);
}

TYPED_TEST(NnLayerNorm, TraceAndKernel) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  // Must be set before the call, as the trace is read from the context afterwards.
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 15), y(this->dev, 15);
  Buf<TW> scale(this->dev, 5);
  Buf<float> mean(this->dev, 3), var(this->dev, 3);
  ASSERT_EQ((infer_ops::nn_layer_norm<T, TW>(&this->dev, x.get(), y.get(), 3, 5, 0.0f, scale.get(),
                                             nullptr, mean.get(), var.get(), true)),
            0);
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "nn_layer_norm<" + (pair<T, TW>()) +
                ">(\"GM\", \"GM\", 3, 5, 0, \"GM\", \"NULL\", \"GM\", \"GM\", true, " +
                ("l3_size=" + std::to_string(this->dev._l3_mgr._size)) + ")");
  ASSERT_EQ(launch_spy::launches().size(), 1u);
  const launch_spy::Launch& l = launch_spy::launches()[0];
  EXPECT_EQ(l.kernel, "ryx3::infer_ops_layer_norm_infer<" + (pair<T, TW>()) + ">");
  EXPECT_EQ(l.clusters, this->dev._ncluster);
  EXPECT_EQ(l.cores, 64);
  EXPECT_EQ(l.at<const void*>(56), mean.get());
  EXPECT_EQ(l.at<const void*>(64), var.get());
  EXPECT_EQ(l.at<bool>(72), true);
  // The flag at offset 72 is the last argument and takes one byte, so the block ends at 73 without
  // padding.
  EXPECT_EQ(l.block.size(), 73u);
  EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);

  // Armed after the first launch has been waited for, so the fault meets the next call, which is
  // valid and must turn the failed launch into status 2 with the runtime's code as the report
  // text.
  ryx_inject_fault(RYX_FAULT_LAUNCH, RYX_ERROR_OUT_OF_MEMORY, 0);
  diag::clear(&this->dev);
  EXPECT_EQ((infer_ops::nn_layer_norm<T, TW>(&this->dev, x.get(), y.get(), 3, 5, 0.0f, nullptr,
                                             nullptr, nullptr, nullptr, false)),
            2);
  expect_only(&this->dev, "kernel_fail", kFile, 88, {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
}

}  // namespace nn_layer_norm_test
