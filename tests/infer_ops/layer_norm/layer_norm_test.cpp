// layer_norm: rows against the rule and its meaning on both paths (n = 1,
// zero rows, the adaptive factor, in place, cancelling rows), the check
// order with its report lines, the trace, and the kernel and tuning value
// each row length, row count and flag choose.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "infer_ops/layer_norm.h"
#include "ln_util.h"

namespace layer_norm_test {

using namespace quarn::ryx::api;
using namespace ln_test;
using op_test::Buf;
constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/layer_norm";

template <class P>
class LayerNorm : public op_test::CpuAndDevice {};
using Pairs = ::testing::Types<Pair<float16, float16>, Pair<float16, float>,
                               Pair<bfloat16, bfloat16>, Pair<bfloat16, float>,
                               Pair<float, float>>;
TYPED_TEST_SUITE(LayerNorm, Pairs);

struct Opts {
  bool scale = true, bias = true, interweaved = false, ada = false, in_place = false;
  float eps = 1e-5f;
};

// One call with host vectors in and out.
template <class T, class TW>
std::vector<T> run(Context& ctx, const std::vector<T>& x, int64_t m, const std::vector<TW>& scale,
                   const std::vector<TW>& bias, const Opts& o, int* status = nullptr) {
  const int64_t n = int64_t(x.size()) / m;
  Buf<T> bx(ctx, x.size()), by(ctx, x.size());
  Buf<TW> bs(ctx, scale.size()), bb(ctx, bias.size());
  bx.put(x);
  bs.put(scale);
  bb.put(bias);
  const int st = infer_ops::layer_norm<T, TW>(&ctx, bx.get(), o.in_place ? bx.get() : by.get(), m,
                                              n, o.eps, o.scale ? bs.get() : nullptr,
                                              o.bias ? bb.get() : nullptr, o.interweaved, o.ada);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  if (status) *status = st;
  else EXPECT_EQ(st, 0);
  return o.in_place ? bx.read() : by.read();
}

// The rows by the rule, stored as T by the framework's conversion.
template <class T, class TW>
std::vector<T> by_rule(const std::vector<T>& x, int64_t m, const std::vector<TW>& scale,
                       const std::vector<TW>& bias, const Opts& o) {
  const int64_t n = int64_t(x.size()) / m;
  std::vector<T> y;
  for (int64_t i = 0; i < m; ++i) {
    std::vector<float> v;
    for (int64_t j = 0; j < n; ++j) v.push_back(float(x[i * n + j]));
    const LnRule r = ln_rule(v, o.eps);
    for (int64_t j = 0; j < n; ++j) {
      float g = o.scale ? float(scale[j]) : 1.0f;
      if (o.ada && o.scale) g = g + 1.0f;
      const float b = o.bias ? float(bias[j]) : 0.0f;
      const float out = normed(v[j], r, g, b);
      if constexpr (std::is_same_v<T, bfloat16>) y.push_back(bfloat16(out, false));
      else y.push_back(T(out));
    }
  }
  return y;
}

TYPED_TEST(LayerNorm, RowsFollowTheRuleOnEveryPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 6, n = 8;
  const auto scale = op_test::of_floats<TW>({0.5f, -2, 1, 3, 0.25f, -1, 0, 2});
  const auto bias = op_test::of_floats<TW>({0.5f, -0.5f, 0, 1, -1, 0.25f, 0, 2});
  // A row of 3s and 5s, a row of zeros, one with a NaN, one with both
  // infinities, one with extremes of the 2-byte types, and a seeded row.
  std::vector<float> xf = {3, 5, 3, 5, 3, 5, 3, 5,  0, -0.0f, 0, 0, 0, 0, 0, 0,
                           1, NAN, 2, 3, 4, 5, 6, 7,  1, INFINITY, 2, -INFINITY, 0, 0, 0, 1,
                           1e-3f, -60000, 1, 2, 0.5f, -1, 7, 6e-5f};
  for (float v : seeded<float>(8, 9)) xf.push_back(v);
  const auto x = op_test::of_floats<T>(xf);
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (int form = 0; form < 16; ++form) {
      const Opts o{.scale = (form & 1) != 0, .bias = (form & 2) != 0,
                   .interweaved = (form & 4) != 0, .ada = (form & 8) != 0};
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + " form " +
                   std::to_string(form));
      expect_same_bits(run<T, TW>(*ctx, x, m, scale, bias, o), by_rule<T, TW>(x, m, scale, bias, o),
                       "y");
    }
  }
  // The row of 3s and 5s: mean 4, variance 1, so rstd = 1 / sqrt(1 + eps).
  const auto y = run<T, TW>(this->dev, x, m, scale, bias, {.scale = false, .bias = false, .eps = 1});
  EXPECT_EQ(float(y[0]), float(T(-1.0f / std::sqrt(2.0f))));
  // A row of zeros gives the bias; with ada and a zero scale the factor is 1.
  const auto zeros = run<T, TW>(this->cpu, x, m, scale, bias, {.ada = true});
  for (int j = 0; j < n; ++j) EXPECT_EQ(bits_of(zeros[8 + j]), bits_of(T(float(bias[j]))));
  const auto plain = run<T, TW>(this->dev, x, m, scale, bias, {.scale = false});
  const auto zero_scale = std::vector<TW>(n, TW(0.0f));
  expect_same_bits(run<T, TW>(this->dev, x, m, zero_scale, bias, {.ada = true}), plain,
                   "ada with a zero scale");
  // ada with a null scale: the factor is 1, not 2.
  expect_same_bits(run<T, TW>(this->dev, x, m, scale, bias, {.scale = false, .ada = true}), plain,
                   "ada without a scale");
}

TYPED_TEST(LayerNorm, SingleColumnsCancellingRowsAndInPlace) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    // n = 1: x - mean is exactly 0, so each output is the bias (or 0).
    const auto x1 = op_test::of_floats<T>({7, -3, 1e4f, 0});
    const auto b1 = op_test::of_floats<TW>({0.75f});
    const auto y1 = run<T, TW>(*ctx, x1, 4, b1, b1, {});
    for (const T& v : y1) EXPECT_EQ(float(v), 0.75f);
    for (const T& v : run<T, TW>(*ctx, x1, 4, b1, b1, {.bias = false})) EXPECT_EQ(float(v), 0.0f);
    // Constant rows of 1000.1 and 999.9: their float variances cancel, to
    // a negative value for some (1000 as the 2-byte types hold 1000.1, and
    // 999.9 in float), which counts as 0: every output stays finite.
    const int64_t n = 4096;
    const std::vector<TW> ones(n, TW(1.0f)), halves(n, TW(0.5f));
    for (float c : {1000.1f, 999.9f}) {
      const std::vector<T> row(n, T(c));
      for (const T& v : run<T, TW>(*ctx, row, 1, ones, halves, {})) ASSERT_TRUE(std::isfinite(float(v)));
    }
    // A row the 2-byte types hold as exactly 1000: the mean is exact, so
    // every output is the bias.
    if constexpr (!std::is_same_v<T, float>) {
      for (const T& v : run<T, TW>(*ctx, std::vector<T>(n, T(1000.1f)), 1, ones, halves, {}))
        ASSERT_EQ(float(v), 0.5f);
    }
    // In place: the same rows as into a separate buffer.
    const int64_t m = 37, k = 300;
    const auto x = seeded<T>(size_t(m * k), 3);
    const auto s = seeded<TW>(size_t(k), 4, -2, 2), b = seeded<TW>(size_t(k), 5, -1, 1);
    expect_same_bits(run<T, TW>(*ctx, x, m, s, b, {.in_place = true}),
                     run<T, TW>(*ctx, x, m, s, b, {}), "in place");
  }
}

// The rule checked once against its meaning in double precision.
TYPED_TEST(LayerNorm, RowsMatchTheirMeaning) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 3, n = 5000;
  const auto x = seeded<T>(size_t(m * n), 14, -3, 5);
  const auto scale = seeded<TW>(size_t(n), 15, -2, 2), bias = seeded<TW>(size_t(n), 16, -1, 1);
  const auto y = run<T, TW>(this->dev, x, m, scale, bias, {.ada = true, .eps = 1e-6f});
  const double unit = std::is_same_v<T, float> ? 1e-4 : std::is_same_v<T, float16> ? 4e-3 : 3e-2;
  for (int64_t i = 0; i < m; ++i) {
    double s1 = 0, s2 = 0;
    for (int64_t j = 0; j < n; ++j) {
      const double v = double(float(x[i * n + j]));
      s1 += v;
      s2 += v * v;
    }
    const double mean = s1 / double(n), var = s2 / double(n) - mean * mean;
    for (int64_t j = 0; j < n; ++j) {
      const double want = (double(float(x[i * n + j])) - mean) / std::sqrt(var + 1e-6) *
                              (double(float(scale[j])) + 1) +
                          double(float(bias[j]));
      ASSERT_NEAR(double(float(y[i * n + j])), want, unit * (1 + std::fabs(want))) << i << "," << j;
    }
  }
}

// The device sums each row while it normalises the row before it. Rows of
// small integers, whose sums are exact in any order, with their own mean and
// spread each, come out bit for bit as on the host: a row that took another
// row's sums, or lost or doubled columns of them, would not. The cases
// cross the vector parts (32 columns), the 512-column chunks (no bias), the
// streaming threshold with rows off the line boundary (a launch large
// enough to go in runs of groups, its last group short), the 16 rows an
// invocation takes, and rows holding a NaN before and after finite ones.
// On a context of one cluster the large launch has fewer invocations than it
// has runs, and keeps a group an invocation.
TYPED_TEST(LayerNorm, EachRowKeepsItsOwnSums) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  struct Case {
    int64_t m, n;
    Opts o;
    int clusters = 0;  // 0: the context's own
  };
  const Case cases[] = {
      {19, 32, {}},          {19, 33, {}},
      {21, 47, {.in_place = true}},
      {40, 100, {.bias = false}},
      {18, 1000, {.scale = false, .ada = true}},
      {17, 4100, {}},        {9, 1551, {.bias = false}},
      // Past the streaming threshold, rows off the line boundary; runs of
      // four groups and then of one, the last of four rows.
      {2100, 2050, {}},
      {2100, 2050, {}, 1},
  };
  const int own_clusters = this->dev._ncluster;
  for (const Case& c : cases) {
    SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                 " clusters=" + std::to_string(c.clusters));
    this->dev._ncluster = c.clusters > 0 ? c.clusters : own_clusters;
    std::vector<float> xf(size_t(c.m * c.n));
    for (int64_t i = 0; i < c.m; ++i) {
      const int64_t offset = i % 7 * 3 - 9, spread = 1 + i % 4;
      for (int64_t j = 0; j < c.n; ++j)
        xf[size_t(i * c.n + j)] = float(offset + spread * ((j * 7 + i) % 9 - 4));
      if (i % 5 == 3) xf[size_t(i * c.n + (i * 13) % c.n)] = NAN;
    }
    const auto x = op_test::of_floats<T>(xf);
    const auto scale = seeded<TW>(size_t(c.n), 21, -2, 2), bias = seeded<TW>(size_t(c.n), 22, -1, 1);
    const auto dev = run<T, TW>(this->dev, x, c.m, scale, bias, c.o);
    this->dev._ncluster = own_clusters;
    const auto cpu = run<T, TW>(this->cpu, x, c.m, scale, bias, c.o);
    ASSERT_EQ(dev.size(), cpu.size());
    for (size_t k = 0; k < dev.size(); ++k) {
      // (Which NaN a NaN row carries is left to each path.)
      if (std::isnan(float(cpu[k]))) ASSERT_TRUE(std::isnan(float(dev[k]))) << k;
      else ASSERT_EQ(bits_of(dev[k]), bits_of(cpu[k])) << k;
    }
  }
}

// Finite bfloat16 rows (with exact statistics) take the same roundings on
// the device as on the host: ties to even, subnormal results kept, overflow
// to infinity, for 2-byte and float weights alike.
class LayerNormBf16Rounding : public op_test::CpuAndDevice {
 protected:
  template <class TW>
  void check() {
    const op_test::Bf16RoundingRows<bfloat16, TW> r(3);
    const Opts o{.eps = 1e-9f};
    const auto y = run<bfloat16, TW>(dev, r.x, 3, r.g, r.b, o);
    expect_same_bits(y, run<bfloat16, TW>(cpu, r.x, 3, r.g, r.b, o), "device vs host");
    expect_same_bits(y, by_rule<bfloat16, TW>(r.x, 3, r.g, r.b, o), "rule");
    r.expect_marks(y);
  }
};
TEST_F(LayerNormBf16Rounding, FiniteRowsRoundAsTheHostDoes) {
  check<bfloat16>();
  check<float>();
}

// Every check in its order: with the checks from k on all broken, check k
// is the one reported, and nothing is written.
TYPED_TEST(LayerNorm, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    Buf<T> x(*ctx, 6), y(*ctx, 6);
    Buf<TW> scale(*ctx, 3), bias(*ctx, 3);
    struct Args {
      int64_t m = 2, n = 3;
      const T* x;
      T* y;
      float eps = 1e-5f;
      const TW* scale;
      const TW* bias;
    };
    struct Check {
      std::function<void(Args&)> break_it;
      const char* kind;
      int line;
      std::vector<std::string> texts;
    };
    const std::vector<Check> checks = {
        {[](Args& a) { a.m = 0; }, "invalid_shape", 165, {"0", "3"}},
        {[](Args& a) { a.x = nullptr; }, "invalid_memory", 166, {"x"}},
        {[](Args& a) { a.y = nullptr; }, "invalid_memory", 166, {"y"}},
        {[](Args& a) { a.eps = 0; }, "compare_fail", 167, {"0.000000", ">", "0"}},
        {[](Args& a) { a.scale = stray<TW>(); }, "invalid_memory", 169, {"scale"}},
        {[](Args& a) { a.bias = stray<TW>(); }, "invalid_memory", 170, {"bias"}},
    };
    // A host pointer is valid on a CPU context whatever it is: the CPU
    // context's table stops before the weights.
    const size_t count = ctx == &this->cpu ? 4 : checks.size();
    for (size_t k = 0; k < count; ++k) {
      SCOPED_TRACE("check " + std::to_string(k));
      Args a{.x = x.get(), .y = y.get(), .scale = scale.get(), .bias = bias.get()};
      for (size_t j = k; j < count; ++j) checks[j].break_it(a);
      diag::clear(ctx);
      EXPECT_EQ((infer_ops::layer_norm<T, TW>(ctx, a.x, a.y, a.m, a.n, a.eps, a.scale, a.bias,
                                              false, false)),
                1);
      expect_only(ctx, checks[k].kind, kFile, checks[k].line, checks[k].texts);
    }
    EXPECT_TRUE(y.untouched());
  }
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(LayerNorm, RefusedValues) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Buf<T> x(this->cpu, 6), y(this->cpu, 6);
  const int64_t big = int64_t(1) << 40;
  struct Bad {
    int64_t m, n;
    float eps;
    int line;
    std::vector<std::string> texts;
  };
  const Bad bad[] = {
      {2, 0, 1e-5f, 165, {"2", "0"}},
      {-2, -3, 1e-5f, 165, {"-2", "-3"}},
      {big, big, 1e-5f, 165, {std::to_string(big), std::to_string(big)}},
      {2, 3, -1e-5f, 167, {"-0.000010", ">", "0"}},
      {2, 3, std::numeric_limits<float>::quiet_NaN(), 167, {"nan", ">", "0"}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.line);
    diag::clear(&this->cpu);
    EXPECT_EQ((infer_ops::layer_norm<T, TW>(&this->cpu, x.get(), y.get(), b.m, b.n, b.eps,
                                            nullptr, nullptr, false, false)),
              1);
    expect_only(&this->cpu, b.line == 165 ? "invalid_shape" : "compare_fail", kFile, b.line,
                b.texts);
  }
  EXPECT_TRUE(y.untouched());
  EXPECT_EQ((infer_ops::layer_norm<T, TW>(nullptr, x.get(), y.get(), 2, 3, 1e-5f, nullptr,
                                          nullptr, false, false)),
            1);
}

// RYX2 indexes with 32 bits: larger shapes are refused first; a valid call
// is refused after every check, as on RYX1, RYX4 and RYX5.
TYPED_TEST(LayerNorm, DevicesWithoutAPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Buf<T> x(ryx2, 6), y(ryx2, 6);
  const int64_t rows = int64_t(1) << 16, cols = int64_t(1) << 15;  // 2^31 elements
  EXPECT_EQ((infer_ops::layer_norm<T, TW>(&ryx2, x.get(), y.get(), rows, cols, 1e-5f, nullptr,
                                          nullptr, false, false)),
            1);
  expect_only(&ryx2, "invalid_shape", kFile, 165, {std::to_string(rows), std::to_string(cols)});
  diag::clear(&ryx2);
  EXPECT_EQ((infer_ops::layer_norm<T, TW>(&ryx2, x.get(), nullptr, 2, 3, 1e-5f, nullptr, nullptr,
                                          false, false)),
            1);
  expect_only(&ryx2, "invalid_memory", kFile, 166, {"y"});
  diag::clear(&ryx2);
  EXPECT_EQ((infer_ops::layer_norm<T, TW>(&ryx2, x.get(), y.get(), 2, 3, 1e-5f, nullptr, nullptr,
                                          false, false)),
            4);
  expect_only(&ryx2, "unimplement", kFile, 177);
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> dx(RYX3, 6), dy(RYX3, 6);
    EXPECT_EQ((infer_ops::layer_norm<T, TW>(&ctx, dx.get(), dy.get(), 2, 3, 1e-5f, nullptr,
                                            nullptr, false, true)),
              4);
    expect_only(&ctx, "unimplement", kFile, 177);
  }
  EXPECT_TRUE(y.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(LayerNorm, TraceRecordsEveryArgument) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 15), y(this->dev, 15);
  Buf<TW> bias(this->dev, 5);
  ASSERT_EQ((infer_ops::layer_norm<T, TW>(&this->dev, x.get(), y.get(), 3, 5, 1e-6f, nullptr,
                                          bias.get(), true, false)),
            0);
  ASSERT_FALSE(diag::traces(&this->dev).empty());
  EXPECT_EQ(diag::traces(&this->dev).back(),
            "layer_norm<" + (pair<T, TW>()) +
                ">(\"GM\", \"GM\", 3, 5, 1e-06, \"NULL\", \"GM\", true, false)");
}

TYPED_TEST(LayerNorm, LaunchFailuresAreReported) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Buf<T> x(this->dev, 64), y(this->dev, 64);
  for (int point : {int(RYX_FAULT_CONFIG), int(RYX_FAULT_ARGUMENT), int(RYX_FAULT_LAUNCH)}) {
    for (bool ada : {false, true}) {
      SCOPED_TRACE("point " + std::to_string(point) + (ada ? " ada" : ""));
      diag::clear(&this->dev);
      launch_spy::clear();
      ryx_inject_fault(point, RYX_ERROR_OUT_OF_MEMORY, 0);
      EXPECT_EQ((infer_ops::layer_norm<T, TW>(&this->dev, x.get(), y.get(), 2, 32, 1e-6f, nullptr,
                                              nullptr, false, ada)),
                2);
      expect_only(&this->dev, "kernel_fail", kFile, 142, {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
      EXPECT_TRUE(launch_spy::launches().empty());
      op_test::disarm_faults();
    }
  }
  EXPECT_TRUE(y.untouched());
}

// The kernel each call starts and the argument block it receives.
TYPED_TEST(LayerNorm, KernelChoice) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  constexpr bool kOpt = std::is_same_v<T, TW> && !std::is_same_v<T, float16>;
  const std::string p = (pair<T, TW>());
  const std::string opt = "ryx3::infer_layer_norm_opt_no_ada_no_interweaved<" + p + ">";
  auto general = [&](bool ada) {
    return "ryx3::infer_layer_norm<" + p + ", " + (ada ? "true" : "false") + ">";
  };
  struct Choice {
    int64_t m, n;
    bool interweaved, ada;
    std::string kernel;
  };
  std::vector<Choice> choices = {
      {2, 100, false, true, general(true)},      {2, 100, true, true, general(true)},
      {2, 24576, false, false, kOpt ? opt : general(false)},
      {2, 24577, false, false, general(false)},  {2, 64, true, false, general(false)},
      {2, 24576, true, false, general(false)},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE("m=" + std::to_string(c.m) + " n=" + std::to_string(c.n) +
                 (c.interweaved ? " interweaved" : "") + (c.ada ? " ada" : ""));
    Buf<T> x(this->dev, size_t(c.m * c.n)), y(this->dev, size_t(c.m * c.n));
    Buf<TW> scale(this->dev, size_t(c.n));
    launch_spy::clear();
    ASSERT_EQ((infer_ops::layer_norm<T, TW>(&this->dev, x.get(), y.get(), c.m, c.n, 0.5f,
                                            scale.get(), nullptr, c.interweaved, c.ada)),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, c.kernel);
    EXPECT_EQ(l.clusters, this->dev._ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<float>(0), 0.5f);
    EXPECT_EQ(l.at<int64_t>(8), c.m);
    EXPECT_EQ(l.at<int64_t>(16), c.n);
    EXPECT_EQ(l.at<const void*>(24), x.get());
    EXPECT_EQ(l.at<const void*>(32), y.get());
    EXPECT_EQ(l.at<const void*>(40), scale.get());
    EXPECT_EQ(l.at<const void*>(48), nullptr);
    if (c.kernel == opt) {
      EXPECT_EQ(l.at<const void*>(56), nullptr);
      EXPECT_EQ(l.at<const void*>(64), nullptr);
      EXPECT_EQ(l.at<bool>(72), false);
      EXPECT_EQ(l.block.size(), 80u);
    } else {
      EXPECT_EQ(l.at<bool>(56), c.interweaved);
      EXPECT_EQ(l.block.size(), 57u);
    }
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

// The tuning value of every row of the table, at and across its row-length
// bounds and the row counts 191/192 and 767/768.
template <class T>
void expect_tuning(Context& dev, const std::vector<std::array<int64_t, 3>>& table) {
  using TW = T;
  for (const auto& [m, n, want] : table) {
    SCOPED_TRACE("m=" + std::to_string(m) + " n=" + std::to_string(n));
    Buf<T> x(dev, size_t(m * n)), y(dev, size_t(m * n));
    launch_spy::clear();
    ASSERT_EQ((infer_ops::layer_norm<T, TW>(&dev, x.get(), y.get(), m, n, 1e-5f, nullptr, nullptr,
                                            false, false)),
              0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    EXPECT_EQ(launch_spy::launches()[0].kernel,
              "ryx3::infer_layer_norm_opt_no_ada_no_interweaved<" + (pair<T, TW>()) + ">");
    EXPECT_EQ(launch_spy::launches()[0].at<int32_t>(76), int32_t(want));
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
}

class LayerNormTuning : public op_test::CpuAndDevice {};

TEST_F(LayerNormTuning, FloatRows) {
  expect_tuning<float>(dev, {{767, 1, 4},       {768, 1, 1},       {767, 512, 4},
                             {768, 512, 1},     {768, 513, 4},     {768, 1024, 4},
                             {768, 1025, 4},    {768, 2048, 4},    {2, 2049, 8},
                             {2, 4096, 8},      {2, 4097, 16},     {768, 8192, 16},
                             {191, 8193, 32},   {192, 8193, -1},   {767, 16384, -1},
                             {768, 16384, 0},   {191, 16384, 32},  {191, 16385, -1},
                             {767, 24576, -1},  {768, 24576, 0}});
}

TEST_F(LayerNormTuning, Bfloat16Rows) {
  expect_tuning<bfloat16>(dev, {{767, 512, 4},     {768, 512, 1},    {767, 513, 4},
                                {768, 1024, 1},    {768, 1025, 4},   {768, 2048, 4},
                                {768, 2049, 4},    {768, 4096, 4},   {767, 4097, -1},
                                {768, 4097, 0},    {191, 8193, -1},  {192, 16384, -1},
                                {768, 16384, 0},   {2, 16385, -1},   {768, 24576, 0}});
}

// Under the other conversion modes (the other_modes test runs this again):
// bfloat16 outputs round halves by the process-wide mode and half-precision
// subnormal outputs are kept or flushed, on both paths alike.
TEST_F(LayerNormTuning, OutputsFollowTheModes) {
  // Row (-1, 1): mean 0, variance 1; a bias of 1 + 2^-8 less the normalised
  // value lands a bfloat16 tie, and a scale of 2^-20 a half subnormal.
  const std::vector<float> x = {-1, 1};
  const std::vector<float> bias = {1, 1 + 0x1p-8f}, scale = {0x1p-20f, 0};
  for (Context* ctx : {&cpu, &dev}) {
    Buf<bfloat16> bx(*ctx, 2), by(*ctx, 2);
    Buf<float> bb(*ctx, 2), bs(*ctx, 2);
    bx.put(op_test::of_floats<bfloat16>(x));
    bb.put(bias);
    bs.put(scale);
    ASSERT_EQ((infer_ops::layer_norm<bfloat16, float>(ctx, bx.get(), by.get(), 1, 2, 1e-30f,
                                                      bs.get(), bb.get(), false, false)),
              0);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(float(by.read()[1]), infer_ops::fp::bf16_ties_away() ? 1 + 0x1p-7f : 1.0f);
    Buf<float16> hx(*ctx, 2), hy(*ctx, 2);
    hx.put(op_test::of_floats<float16>(x));
    ASSERT_EQ((infer_ops::layer_norm<float16, float>(ctx, hx.get(), hy.get(), 1, 2, 1e-30f,
                                                     bs.get(), nullptr, false, false)),
              0);
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    EXPECT_EQ(float(hy.read()[0]), infer_ops::fp::fp16_keeps_subnormals() ? -0x1p-20f : -0.0f);
  }
}

}  // namespace layer_norm_test
