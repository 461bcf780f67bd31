// rms_layer_norm: rows against the rule written from its meaning on both
// paths, the check order with its report lines, the trace, in-place rows,
// the kernel each row length and argument chooses, launch failures, and the
// CPU path's use of the thread pool.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "infer_ops/rms_norm.h"
#include "rms_util.h"
#include "ryxapi/cpu.h"

namespace rms_layer_norm_test {

using namespace quarn::ryx::api;
using namespace rms_test;
using op_test::Buf;
constexpr const char* kFile = "infer_ops/src/wrapper/rms_norm/rms_layer_norm";

template <class P>
class RmsLayerNorm : public op_test::CpuAndDevice {};
template <class A, class B>
struct Pair {
  using T = A;
  using TW = B;
};
using Pairs = ::testing::Types<Pair<float16, float16>, Pair<float16, float>,
                               Pair<bfloat16, bfloat16>, Pair<bfloat16, float>,
                               Pair<float, float>>;
TYPED_TEST_SUITE(RmsLayerNorm, Pairs);

// One call with host vectors in and out.
template <class T, class TW>
struct Run {
  int status;
  std::vector<T> y;
  std::vector<float> stat;
};
template <class T, class TW>
Run<T, TW> run(Context& ctx, const std::vector<T>& x, int64_t m, float eps,
               const std::vector<TW>* scale, const std::vector<TW>* bias, bool stat,
               bool is_rstd) {
  const int64_t n = int64_t(x.size()) / m;
  Buf<T> bx(ctx, x.size()), by(ctx, x.size());
  Buf<TW> bs(ctx, scale ? scale->size() : 1), bb(ctx, bias ? bias->size() : 1);
  Buf<float> bst(ctx, size_t(m));
  bx.put(x);
  if (scale) bs.put(*scale);
  if (bias) bb.put(*bias);
  const int st = infer_ops::rms_layer_norm<T, TW>(&ctx, bx.get(), by.get(), m, n, eps,
                                                  scale ? bs.get() : nullptr,
                                                  bias ? bb.get() : nullptr,
                                                  stat ? bst.get() : nullptr, is_rstd);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read(), bst.read()};
}

// The rows by the rule, each output stored as T by the framework's
// conversion.
template <class T, class TW>
Run<T, TW> by_rule(const std::vector<T>& x, int64_t m, float eps, const std::vector<TW>* scale,
                   const std::vector<TW>* bias, bool is_rstd) {
  const int64_t n = int64_t(x.size()) / m;
  Run<T, TW> r{0, {}, {}};
  for (int64_t i = 0; i < m; ++i) {
    std::vector<float> v;
    for (int64_t j = 0; j < n; ++j) v.push_back(float(x[i * n + j]));
    const RowRule rule = rule_of(v, eps);
    for (int64_t j = 0; j < n; ++j) {
      const float g = scale ? float((*scale)[j]) : 1.0f;
      const float b = bias ? float((*bias)[j]) : 0.0f;
      const float p = v[j] * rule.rstd;
      const float q = p * g;
      const float o = q + b;
      if constexpr (std::is_same_v<T, bfloat16>) r.y.push_back(bfloat16(o, false));
      else r.y.push_back(T(o));
    }
    r.stat.push_back(is_rstd ? rule.rstd : rule.ms);
  }
  return r;
}

TYPED_TEST(RmsLayerNorm, RowsFollowTheRuleOnEveryPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const std::vector<TW> scale = op_test::of_floats<TW>({0.5f, -2, 1, 3, 0.25f, -1, 1, 2});
  const std::vector<TW> bias = op_test::of_floats<TW>({0.5f, -0.5f, 0, 1, -1, 0.25f, 0, 2});
  // A row of 3s and 4s (mean square 12.5), a row of zeros with a negative
  // zero, one with extremes of the 2-byte types, and seeded rows.
  std::vector<float> xf = {3, 4, 3, 4, -3, -4, 3, 4, 0, -0.0f, 0, 0, 0, 0, 0, 0,
                           1e-3f, -60000, 1, 2, 0.5f, -1, 7, 6e-5f};
  for (float v : seeded<float>(16, 9)) xf.push_back(v);
  const std::vector<T> x = op_test::of_floats<T>(xf);
  const int64_t m = 5;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (int form = 0; form < 4; ++form) {
      const bool with_scale = form & 1, with_bias = form & 2;
      for (bool is_rstd : {false, true}) {
        SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + " form " +
                     std::to_string(form) + (is_rstd ? " rstd" : " ms"));
        const auto* s = with_scale ? &scale : nullptr;
        const auto* b = with_bias ? &bias : nullptr;
        const auto got = run<T, TW>(*ctx, x, m, 1e-5f, s, b, true, is_rstd);
        const auto want = by_rule<T, TW>(x, m, 1e-5f, s, b, is_rstd);
        EXPECT_EQ(got.status, 0);
        expect_same_bits(got.y, want.y, "y");
        expect_same_bits(got.stat, want.stat, "row_stat");
      }
    }
  }
  // Without a bias a zero is still added: the negative zero comes out +0,
  // and a row of zeros keeps 1 / sqrt(eps) and a mean square of 0.
  const auto zeros = run<T, TW>(this->dev, x, m, 0.25f, nullptr, nullptr, true, true);
  EXPECT_EQ(bits_of(zeros.y[9]), 0u);
  EXPECT_EQ(zeros.stat[1], 2.0f);
  const auto ms = run<T, TW>(this->cpu, x, m, 0.25f, nullptr, nullptr, true, false);
  EXPECT_EQ(ms.stat[0], 12.5f);
  EXPECT_EQ(ms.stat[1], 0.0f);
}

// The rule checked once against its meaning in double precision.
TYPED_TEST(RmsLayerNorm, RowsMatchTheirMeaning) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 3, n = 5000;
  const auto x = seeded<T>(size_t(m * n), 4);
  const auto scale = seeded<TW>(size_t(n), 5, -2, 2);
  const auto got = run<T, TW>(this->dev, x, m, 1e-6f, &scale, nullptr, false, false);
  ASSERT_EQ(got.status, 0);
  // A float row of 5000 squares summed in order is good to about 1e-5.
  const double unit = std::is_same_v<T, float> ? 2e-5 : std::is_same_v<T, float16> ? 1e-3 : 8e-3;
  // Half-precision results below 2^-14 are stored as zeros by default.
  const double floor = std::is_same_v<T, float16> ? 0x1p-14 : 1e-30;
  for (int64_t i = 0; i < m; ++i) {
    double s = 0;
    for (int64_t j = 0; j < n; ++j) s += double(float(x[i * n + j])) * double(float(x[i * n + j]));
    const double rstd = 1.0 / std::sqrt(1e-6 + s / double(n));
    for (int64_t j = 0; j < n; ++j) {
      const double want = double(float(x[i * n + j])) * rstd * double(float(scale[j]));
      ASSERT_NEAR(float(got.y[i * n + j]), want, unit * std::fabs(want) + floor) << i << "," << j;
    }
  }
}

// Mean squares of long bfloat16 rows against a float64 sum. A bfloat16 value
// in [2, 4) is k * 2^-6, its square k^2 * 2^-12, and for odd k that lies
// 2^-12 above a multiple of 2^-9, the spacing of a running float sum beyond
// 2^14: the host's ascending sum drops that remainder at every such step and
// ends about 1e-5 low on rows of 4100 values in [-4, 4], while the
// device's 32 interleaved partial sums stay small and keep within float
// rounding of the exact value. (So a device-versus-host bound of 1e-5
// relative on these statistics fails on the host's side, not the device's.)
TYPED_TEST(RmsLayerNorm, LongRowStatisticsMatchTheirMeaning) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  if constexpr (!std::is_same_v<T, bfloat16>) {
    GTEST_SKIP() << "the rounding that drifts is that of bfloat16 squares";
  } else {
    const int64_t m = 48, n = 4100;
    const auto x = seeded<T>(size_t(m * n), 31);
    const auto bias = seeded<TW>(size_t(n), 32, -1, 1);
    const auto dev = run<T, TW>(this->dev, x, m, 1e-6f, nullptr, &bias, true, false);
    const auto host = run<T, TW>(this->cpu, x, m, 1e-6f, nullptr, &bias, true, false);
    ASSERT_EQ(dev.status, 0);
    ASSERT_EQ(host.status, 0);
    double host_drift = 0;
    for (int64_t i = 0; i < m; ++i) {
      double s = 0;
      for (int64_t j = 0; j < n; ++j) s += double(float(x[i * n + j])) * double(float(x[i * n + j]));
      const double exact = s / double(n);
      EXPECT_NEAR(dev.stat[size_t(i)], exact, 1e-6 * exact) << "row " << i;
      EXPECT_NEAR(host.stat[size_t(i)], exact, 2e-5 * exact) << "row " << i;
      host_drift += (double(host.stat[size_t(i)]) - exact) / exact;
    }
    // The host's error is one-sided: its rows come out low on average.
    EXPECT_LT(host_drift / double(m), -3e-6);
  }
}

TYPED_TEST(RmsLayerNorm, InPlaceRowsEqualSeparateOnes) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 40, n = 1300;
  const auto x = seeded<T>(size_t(m * n), 11);
  const auto scale = seeded<TW>(size_t(n), 12);
  for (Context* ctx : {&this->cpu, &this->dev}) {
    const auto apart = run<T, TW>(*ctx, x, m, 1e-6f, &scale, nullptr, false, false);
    Buf<T> b(*ctx, x.size());
    Buf<TW> s(*ctx, scale.size());
    b.put(x);
    s.put(scale);
    ASSERT_EQ((infer_ops::rms_layer_norm<T, TW>(ctx, b.get(), b.get(), m, n, 1e-6f, s.get(),
                                                nullptr, nullptr, false)),
              0);
    ASSERT_EQ(ryx_wait(ctx->ryx_stream), 0);
    expect_same_bits(b.read(), apart.y, "in place");
  }
}

// Finite bfloat16 rows (with exact statistics) take the same roundings on
// the device as on the host: ties to even, subnormal results kept, overflow
// to infinity, for 2-byte and float weights alike.
class RmsLayerNormBf16Rounding : public op_test::CpuAndDevice {
 protected:
  template <class TW>
  void check() {
    const op_test::Bf16RoundingRows<bfloat16, TW> r(3);
    // The rows' mean square is 1, and rstd 1.
    const auto y = run<bfloat16, TW>(dev, r.x, 3, 1e-9f, &r.g, &r.b, false, false);
    ASSERT_EQ(y.status, 0);
    expect_same_bits(y.y, run<bfloat16, TW>(cpu, r.x, 3, 1e-9f, &r.g, &r.b, false, false).y,
                     "device vs host");
    expect_same_bits(y.y, by_rule<bfloat16, TW>(r.x, 3, 1e-9f, &r.g, &r.b, false).y, "rule");
    r.expect_marks(y.y);
  }
};
TEST_F(RmsLayerNormBf16Rounding, FiniteRowsRoundAsTheHostDoes) {
  check<bfloat16>();
  check<float>();
}

// The arguments of one call, each check breakable on its own.
template <class T, class TW>
struct Args {
  T* x;
  T* y;
  int64_t m, n;
  float eps;
  TW *scale, *bias;
  float* stat;
  int call(Context* ctx) const {
    return infer_ops::rms_layer_norm<T, TW>(ctx, x, y, m, n, eps, scale, bias, stat, true);
  }
};

// Every check in its order: with the checks from k on all broken, check k
// is the one reported, and nothing is written.
TYPED_TEST(RmsLayerNorm, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context& dev = this->dev;
  Buf<T> x(dev, 6), y(dev, 6);
  Buf<TW> scale(dev, 3), bias(dev, 3);
  Buf<float> stat(dev, 2);
  struct Check {
    std::function<void(Args<T, TW>&)> break_it;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Check> checks = {
      {[](auto& a) { a.m = 0; }, "invalid_shape", 207, {"0", "3"}},
      {[](auto& a) { a.x = stray<T>(); }, "invalid_memory", 210, {"x"}},
      {[](auto& a) { a.y = stray<T>(); }, "invalid_memory", 211, {"y"}},
      {[](auto& a) { a.eps = 0; }, "compare_fail", 213, {"0.000000", ">", "0"}},
      {[](auto& a) { a.scale = stray<TW>(); }, "invalid_memory", 215, {"scale"}},
      {[](auto& a) { a.bias = stray<TW>(); }, "invalid_memory", 218, {"bias"}},
      {[](auto& a) { a.stat = stray<float>(); }, "invalid_memory", 221, {"row_stat"}},
  };
  for (size_t k = 0; k < checks.size(); ++k) {
    SCOPED_TRACE("check " + std::to_string(k));
    Args<T, TW> a{x.get(), y.get(), 2, 3, 1e-6f, scale.get(), bias.get(), stat.get()};
    for (size_t j = k; j < checks.size(); ++j) checks[j].break_it(a);
    diag::clear(&dev);
    EXPECT_EQ(a.call(&dev), 1);
    op_test::expect_report(op_test::only_report(&dev), checks[k].kind, kFile, checks[k].line,
                           checks[k].texts);
  }
  EXPECT_TRUE(y.untouched() && stat.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(RmsLayerNorm, RefusedValues) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    Buf<T> x(*ctx, 6), y(*ctx, 6);
    struct Bad {
      int64_t m, n;
      float eps;
      T* x;
      const char* kind;
      int line;
      std::vector<std::string> texts;
    };
    const int64_t big = int64_t(1) << 40;
    const Bad bad[] = {
        {2, 0, 1e-6f, x.get(), "invalid_shape", 207, {"2", "0"}},
        {-2, -3, 1e-6f, x.get(), "invalid_shape", 207, {"-2", "-3"}},
        {big, big, 1e-6f, x.get(), "invalid_shape", 207, {std::to_string(big), std::to_string(big)}},
        {2, 3, 1e-6f, nullptr, "invalid_memory", 210, {"x"}},
        {2, 3, -1e-6f, x.get(), "compare_fail", 213, {"-0.000001", ">", "0"}},
        {2, 3, -1.0f, x.get(), "compare_fail", 213, {"-1.000000", ">", "0"}},
        {2, 3, std::numeric_limits<float>::quiet_NaN(), x.get(), "compare_fail", 213,
         {"nan", ">", "0"}},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(std::string(b.kind) + " " + std::to_string(b.line));
      diag::clear(ctx);
      EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(ctx, b.x, y.get(), b.m, b.n, b.eps, nullptr,
                                                  nullptr, nullptr, false)),
                1);
      op_test::expect_report(op_test::only_report(ctx), b.kind, kFile, b.line, b.texts);
    }
    EXPECT_TRUE(y.untouched());
  }
  T x1[1] = {T(1.0f)}, y1[1] = {T(2.0f)};
  EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(nullptr, x1, y1, 1, 1, 1e-6f, nullptr, nullptr,
                                              nullptr, false)),
            1);
  EXPECT_EQ(float(y1[0]), 2.0f);
}

// RYX1 and RYX2 index with 32 bits: larger shapes are refused first; a valid
// call is refused after every check, as on RYX4 and RYX5.
TYPED_TEST(RmsLayerNorm, DevicesWithoutAPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Buf<T> x(ryx2, 6), y(ryx2, 6);
  const int64_t rows = int64_t(1) << 16, cols = int64_t(1) << 15;  // 2^31 elements
  EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(&ryx2, x.get(), y.get(), rows, cols, 1e-6f, nullptr,
                                              nullptr, nullptr, false)),
            1);
  op_test::expect_report(op_test::only_report(&ryx2), "invalid_shape", kFile, 207,
                         {std::to_string(rows), std::to_string(cols)});
  diag::clear(&ryx2);
  EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(&ryx2, x.get(), y.get(), 2, 3, 1e-6f, nullptr,
                                              nullptr, nullptr, false)),
            4);
  op_test::expect_report(op_test::only_report(&ryx2), "unimplement", kFile, 230);
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> dx(RYX3, 6), dy(RYX3, 6);  // RYX3 memory is valid there
    EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(&ctx, dx.get(), dy.get(), 2, 3, 1e-6f, nullptr,
                                                nullptr, nullptr, false)),
              4);
    op_test::expect_report(op_test::only_report(&ctx), "unimplement", kFile, 230);
    EXPECT_TRUE(dy.untouched());
  }
  EXPECT_TRUE(y.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(RmsLayerNorm, TraceRecordsEveryArgument) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 15), y(this->dev, 15);
  Buf<TW> scale(this->dev, 5);
  ASSERT_EQ((infer_ops::rms_layer_norm<T, TW>(&this->dev, x.get(), y.get(), 3, 5, 1e-6f,
                                              scale.get(), nullptr, nullptr, true)),
            0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  const std::string t = infer_ops::fw::type_name<T>(), tw = infer_ops::fw::type_name<TW>();
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "rms_layer_norm<" + t + ", " + tw +
                ">(\"GM\", \"GM\", 3, 5, 1e-06, \"GM\", \"NULL\", \"NULL\", true)");
}

// The kernel of every row length (with the switch unset here), at and across
// each bound, and the general kernel for a bias or statistics.
TYPED_TEST(RmsLayerNorm, KernelFollowsTheRowLength) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const std::string p = pair<T, TW>();
  const std::string general = "ryx3::infer_rms_layer_norm<" + p + ">";
  auto ns = [&](int k) { return "ryx3::infer_rms_layer_norm_ns<" + p + ", " + std::to_string(k) + ">"; };
  const bool wide = std::is_same_v<T, float>;
  struct Choice {
    int64_t n;
    bool bias, stat;
    std::string kernel;
  };
  const std::vector<Choice> choices = {
      {1, false, false, wide ? general : ns(1)},       {1024, false, false, wide ? general : ns(1)},
      {1025, false, false, wide ? general : ns(4)},    {4096, false, false, wide ? general : ns(4)},
      {4097, false, false, wide ? general : ns(8)},    {8192, false, false, wide ? general : ns(8)},
      {8193, false, false, wide ? general : ns(16)},   {16384, false, false, wide ? general : ns(16)},
      {16385, false, false, wide ? general : ns(64)},  {65536, false, false, wide ? general : ns(64)},
      {65537, false, false, general},                  {1024, true, false, general},
      {4096, false, true, general},                    {100, true, true, general},
  };
  const int64_t m = 2;
  for (const Choice& c : choices) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + (c.bias ? " bias" : "") + (c.stat ? " stat" : ""));
    Buf<T> x(this->dev, size_t(m * c.n)), y(this->dev, size_t(m * c.n));
    Buf<TW> scale(this->dev, size_t(c.n)), bias(this->dev, size_t(c.n));
    Buf<float> stat(this->dev, size_t(m));
    launch_spy::clear();
    ASSERT_EQ((infer_ops::rms_layer_norm<T, TW>(&this->dev, x.get(), y.get(), m, c.n, 0.5f,
                                                scale.get(), c.bias ? bias.get() : nullptr,
                                                c.stat ? stat.get() : nullptr, true)),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, c.kernel);
    EXPECT_EQ(l.kind, 0u);
    EXPECT_EQ(l.clusters, this->dev._ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<float>(0), 0.5f);
    EXPECT_EQ(l.at<int64_t>(8), m);
    EXPECT_EQ(l.at<int64_t>(16), c.n);
    EXPECT_EQ(l.at<const void*>(24), x.get());
    EXPECT_EQ(l.at<const void*>(32), y.get());
    EXPECT_EQ(l.at<const void*>(40), scale.get());
    if (c.kernel == general) {
      EXPECT_EQ(l.at<const void*>(48), c.bias ? bias.get() : nullptr);
      EXPECT_EQ(l.at<const void*>(56), c.stat ? stat.get() : nullptr);
      EXPECT_EQ(l.at<bool>(64), true);
      EXPECT_EQ(l.block.size(), 65u);
    } else {
      EXPECT_EQ(l.at<bool>(48), false);  // the trailing flag
      EXPECT_EQ(l.block.size(), 49u);
    }
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

TYPED_TEST(RmsLayerNorm, LaunchFailuresAreReported) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Buf<T> x(this->dev, 64), y(this->dev, 64);
  Buf<float> stat(this->dev, 2);
  const int general = 164, ns = std::is_same_v<T, float> ? 164 : 181;
  for (int point : {int(RYX_FAULT_CONFIG), int(RYX_FAULT_ARGUMENT), int(RYX_FAULT_LAUNCH)}) {
    for (bool with_stat : {true, false}) {
      SCOPED_TRACE("point " + std::to_string(point) + (with_stat ? " stat" : ""));
      diag::clear(&this->dev);
      launch_spy::clear();
      ryx_inject_fault(point, RYX_ERROR_OUT_OF_MEMORY, 0);
      EXPECT_EQ((infer_ops::rms_layer_norm<T, TW>(&this->dev, x.get(), y.get(), 2, 32, 1e-6f,
                                                  nullptr, nullptr,
                                                  with_stat ? stat.get() : nullptr, false)),
                2);
      op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", kFile,
                             with_stat ? general : ns, {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
      EXPECT_TRUE(launch_spy::launches().empty());
      op_test::disarm_faults();
    }
  }
}

// ---------------------------------------------------------------------------
// The CPU path and the thread pool.

class RmsLayerNormPool : public ::testing::Test {
 protected:
  void SetUp() override { cpu._dev.type_compared_to_cpu = RYX3; }
  Context cpu{CPU};
};

// Every row by the same arithmetic whichever thread runs it: the result is
// the rule's, whatever the pool's size (this test also runs in processes
// with one and with three pool threads), and also when the call is made
// from inside a pool task.
TEST_F(RmsLayerNormPool, RowsDoNotDependOnThePool) {
  const int64_t m = 97, n = 300;
  const auto x = seeded<float16>(size_t(m * n), 21);
  const auto scale = seeded<float>(size_t(n), 22);
  const auto bias = seeded<float>(size_t(n), 23);
  const auto want = by_rule<float16, float>(x, m, 1e-6f, &scale, &bias, true);
  const auto got = run<float16, float>(cpu, x, m, 1e-6f, &scale, &bias, true, true);
  expect_same_bits(got.y, want.y, "y");
  expect_same_bits(got.stat, want.stat, "row_stat");

  // Four tasks each normalise the rows at once; inside a task the call runs
  // on the task's thread and leaves its pool number as it was.
  std::vector<std::vector<float16>> outs(4, std::vector<float16>(x.size()));
  std::vector<int> numbers_after(4, -1), numbers_before(4, -2);
  cpu::internal::invoke_parallel(0, 4, 1, [&](int64_t b, int64_t e) {
    for (int64_t t = b; t < e; ++t) {
      EXPECT_TRUE(cpu::in_parallel_region() || cpu::get_num_threads() < 2);
      numbers_before[t] = cpu::get_thread_num();
      EXPECT_EQ((infer_ops::rms_layer_norm<float16, float>(&cpu, x.data(), outs[t].data(), m, n,
                                                           1e-6f, scale.data(), bias.data(),
                                                           nullptr, false)),
                0);
      numbers_after[t] = cpu::get_thread_num();
    }
  });
  for (int t = 0; t < 4; ++t) {
    expect_same_bits(outs[t], want.y, "inside a task");
    EXPECT_EQ(numbers_after[t], numbers_before[t]);
  }
}

// A call that runs on the caller's thread numbers it 0 and restores the old
// number afterwards.
TEST_F(RmsLayerNormPool, TheCallersPoolNumberIsRestored) {
  cpu::internal::set_thread_num(5);
  std::vector<float> x(8, 1.0f), y(8);
  EXPECT_EQ((infer_ops::rms_layer_norm<float, float>(&cpu, x.data(), y.data(), 1, 8, 1e-6f,
                                                     nullptr, nullptr, nullptr, false)),
            0);
  EXPECT_EQ(cpu::get_thread_num(), 5);
  EXPECT_EQ((infer_ops::rms_layer_norm<float, float>(&cpu, x.data(), y.data(), 1, 8, 0.0f,
                                                     nullptr, nullptr, nullptr, false)),
            1);
  EXPECT_EQ(cpu::get_thread_num(), 5);
  cpu::internal::set_thread_num(0);
}

}  // namespace rms_layer_norm_test
