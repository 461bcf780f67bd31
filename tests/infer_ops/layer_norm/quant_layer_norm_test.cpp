// quant_layer_norm: codes and row scales against layer_norm followed by
// quant2d on both paths, zero rows, the interweaved flag, the check order
// with its report lines, the nested refusal of eps = 0 on the CPU, the
// trace and the kernel each row length chooses.
#include <gtest/gtest.h>

#include <functional>

#include "infer_ops/layer_norm.h"
#include "infer_ops/quant.h"
#include "ln_util.h"

namespace quant_layer_norm_test {

using namespace quarn::ryx::api;
using namespace ln_test;
using op_test::Buf;
constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/quant_layer_norm";

template <class P>
class QuantLayerNorm : public op_test::CpuAndDevice {};
using Pairs = ::testing::Types<Pair<float, float>, Pair<float16, float>, Pair<float16, float16>,
                               Pair<bfloat16, float>, Pair<bfloat16, bfloat16>>;
TYPED_TEST_SUITE(QuantLayerNorm, Pairs);

struct Out {
  int status;
  std::vector<signed char> y;
  std::vector<float> quant_max;
};

template <class T, class TW>
Out run(Context& ctx, const std::vector<T>& x, int64_t m, float eps, const std::vector<TW>* scale,
        const std::vector<TW>* bias, bool interweaved = false) {
  const int64_t n = int64_t(x.size()) / m;
  Buf<T> bx(ctx, x.size());
  Buf<signed char> by(ctx, x.size());
  Buf<TW> bs(ctx, size_t(n)), bb(ctx, size_t(n));
  Buf<float> bq(ctx, size_t(m));
  bx.put(x);
  if (scale) bs.put(*scale);
  if (bias) bb.put(*bias);
  const int st = infer_ops::quant_layer_norm<T, TW>(&ctx, bx.get(), by.get(), m, n, eps,
                                                    scale ? bs.get() : nullptr,
                                                    bias ? bb.get() : nullptr, bq.get(),
                                                    interweaved);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  return {st, by.read(), bq.read()};
}

// The composition from its meaning: the rows by layer_norm (in T, or in
// float for bfloat16 data with float weights), then quant2d.
template <class T, class TW>
Out composed(Context& ctx, const std::vector<T>& x, int64_t m, float eps,
             const std::vector<TW>* scale, const std::vector<TW>* bias) {
  const int64_t n = int64_t(x.size()) / m;
  using H = std::conditional_t<std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>, float, T>;
  std::vector<H> xh;
  for (const T& v : x) xh.push_back(H(float(v)));
  std::vector<H> normed(x.size());
  std::vector<signed char> y(x.size());
  std::vector<float> q{std::vector<float>(size_t(m))};
  EXPECT_EQ((infer_ops::layer_norm<H, TW>(&ctx, xh.data(), normed.data(), m, n, eps,
                                          scale ? scale->data() : nullptr,
                                          bias ? bias->data() : nullptr, false, false)),
            0);
  EXPECT_EQ((infer_ops::quant2d<H>(&ctx, normed.data(), y.data(), q.data(), m, n, -1, false)), 0);
  return {0, y, q};
}

TYPED_TEST(QuantLayerNorm, CodesFollowTheComposition) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 6, n = 64;
  auto xf = seeded<float>(size_t(m * n), 31, -3, 3);
  for (int j = 0; j < n; ++j) xf[n + j] = 0;  // a row of zeros
  xf[2 * n + 5] = NAN;
  xf[3 * n + 7] = INFINITY;
  const auto x = op_test::of_floats<T>(xf);
  const auto scale = seeded<TW>(size_t(n), 32, -2, 2), bias = seeded<TW>(size_t(n), 33, -1, 1);
  for (int form = 0; form < 4; ++form) {
    const auto* s = (form & 1) ? &scale : nullptr;
    const auto* b = (form & 2) ? &bias : nullptr;
    const Out want = composed<T, TW>(this->cpu, x, m, 1e-5f, s, b);
    for (Context* ctx : {&this->cpu, &this->dev}) {
      for (bool interweaved : {false, true}) {
        SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + " form " +
                     std::to_string(form) + (interweaved ? " interweaved" : ""));
        const Out got = run<T, TW>(*ctx, x, m, 1e-5f, s, b, interweaved);
        EXPECT_EQ(got.status, 0);
        if (ctx == &this->cpu) {
          EXPECT_EQ(got.y, want.y);
          expect_same_bits(got.quant_max, want.quant_max, "quant_max");
        } else {
          // The device sums the rows in its own order.
          expect_codes_within(got.y, want.y, "y");
          expect_within<T>(got.quant_max, want.quant_max, n, Reordered::kMax, "quant_max");
        }
      }
    }
  }
  // A row of zeros without a bias: the floor scale and zero codes.
  const Out z = run<T, TW>(this->dev, x, m, 1e-5f, &scale, nullptr);
  EXPECT_EQ(z.quant_max[1], 1e-30f);
  for (int j = 0; j < n; ++j) EXPECT_EQ(z.y[n + j], 0);
  // A constant row of 1000.1: a finite scale; the 2-byte types hold it as
  // 1000, whose variance cancels below 0 and counts as 0: zero codes.
  const Out c = run<T, TW>(this->dev, std::vector<T>(4096, T(1000.1f)), 1, 1e-5f, nullptr, nullptr);
  EXPECT_TRUE(std::isfinite(c.quant_max[0]));
  if (!std::is_same_v<T, float>) {
    EXPECT_EQ(c.quant_max[0], 1e-30f);
    for (signed char v : c.y) ASSERT_EQ(v, 0);
  }
}

// Rows whose normalised values are small, down to zero and subnormal halves
// (a tiny scale, or tiny columns beside large ones): the codes and scales are the
// host's bit for bit, with the 2-byte types' subnormals kept or flushed as
// the conversion modes have it (run again under the other modes). The
// rows' sums are exact, so the device's order gives the host's bits.
TYPED_TEST(QuantLayerNorm, TinyRowsFollowTheModes) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 5, n = 96;
  std::vector<float> xf(size_t(m * n));
  for (size_t k = 0; k < xf.size(); ++k) xf[k] = float(int(k * 7 % 11) - 5);
  const auto x = op_test::of_floats<T>(xf);
  // Scales from all-subnormal halves through rows straddling 2^-14 and the
  // bound 2^-6 to ordinary ones.
  for (const float s : {0x1p-24f, 0x1p-20f, 0x1p-14f, 0x1p-12f, 0x1p-9f, 0x1p-8f, 0x1p-7f, 1.0f}) {
    std::vector<float> sf(static_cast<size_t>(n)), bf(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      // Every third column far smaller: subnormal halves beside the rest.
      sf[size_t(j)] = s * (j % 3 == 0 ? 0x1p-16f : float(j % 3));
      bf[size_t(j)] = j % 4 == 0 ? 0.0f : s * 0x1p-4f * float(j % 5) * (j % 2 ? 1.0f : -1.0f);
    }
    const auto scale = op_test::of_floats<TW>(sf), bias = op_test::of_floats<TW>(bf);
    for (int form = 1; form < 4; ++form) {
      const auto* sc = (form & 1) ? &scale : nullptr;
      const auto* b = (form & 2) ? &bias : nullptr;
      SCOPED_TRACE("scale " + std::to_string(s) + " form " + std::to_string(form));
      const Out want = run<T, TW>(this->cpu, x, m, 1e-5f, sc, b);
      const Out got = run<T, TW>(this->dev, x, m, 1e-5f, sc, b);
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.y, want.y);
      expect_same_bits(got.quant_max, want.quant_max, "quant_max");
    }
  }
}

// The quantiser codes a NaN by its sign, so a row whose sums end NaN codes
// as the host's ascending sums end: the first NaN value's NaN, or the
// default NaN of inf - inf when both infinities come first, or (sums that
// overflow into the infinity a later one cancels) whatever that order makes.
// The device sums in its own order and must end with the same NaN. (Run
// again under the other 2-byte conversion modes.)
TYPED_TEST(QuantLayerNorm, NanRowsCodeAsTheHostsSumsEnd) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  auto nan_of = [](bool negative) {
    if constexpr (std::is_same_v<T, float16>)
      return T(uint16_t(negative ? 0xFE01u : 0x7E01u), T::from_bits());
    else if constexpr (std::is_same_v<T, bfloat16>)
      return T(uint16_t(negative ? 0xFFC1u : 0x7FC1u), T::from_bits());
    else
      return infer_ops::fp::from_bits(negative ? 0xFFC00001u : 0x7FC00001u);
  };
  const T inf = T(INFINITY), ninf = T(-INFINITY);
  // Values that overflow a float sum of two: only the wide types hold them.
  const bool wide = !std::is_same_v<T, float16>;
  const T big = T(wide ? -3e38f : -60000.0f);
  struct Row {
    const char* what;
    std::vector<std::pair<int, T>> at;  // columns and their values
  };
  const std::vector<Row> rows = {
      {"one NaN", {{40, nan_of(false)}}},
      {"one negative NaN", {{40, nan_of(true)}}},
      {"NaN, then both infinities", {{5, nan_of(false)}, {20, inf}, {70, ninf}}},
      {"both infinities, then a NaN", {{3, inf}, {10, ninf}, {50, nan_of(false)}}},
      {"inf, NaN, -inf", {{3, inf}, {20, nan_of(false)}, {50, ninf}}},
      {"-inf, negative NaN, inf", {{3, ninf}, {20, nan_of(true)}, {66, inf}}},
      {"-inf, NaN in a later block", {{45, ninf}, {70, nan_of(false)}}},
      {"both infinities, no NaN", {{5, inf}, {60, ninf}}},
      {"NaN in the last column", {{2, inf}, {95, nan_of(false)}}},
      {"a sum overflowing into -inf, inf, NaN",
       {{0, big}, {1, big}, {2, inf}, {3, nan_of(false)}}},
      // Rows whose values all code by a NaN's sign: the mean's, or their own.
      {"NaN first, negative NaNs after",
       {{0, nan_of(false)}, {17, nan_of(true)}, {64, nan_of(true)}, {95, nan_of(true)}}},
      {"negative NaN first, NaNs and infinities after",
       {{0, nan_of(true)}, {1, nan_of(false)}, {33, inf}, {63, nan_of(false)}, {80, ninf}}},
      {"both infinities, then NaNs of either sign",
       {{1, ninf}, {2, inf}, {31, nan_of(true)}, {32, nan_of(false)}, {94, nan_of(true)}}},
  };
  const int64_t m = int64_t(rows.size()), n = 96;
  std::vector<T> x = op_test::of_floats<T>(seeded<float>(size_t(m * n), 41, -3, 3));
  for (size_t i = 0; i < rows.size(); ++i)
    for (const auto& [j, v] : rows[i].at) x[i * size_t(n) + size_t(j)] = v;
  const auto scale = seeded<TW>(size_t(n), 42, -2, 2), bias = seeded<TW>(size_t(n), 43, -1, 1);
  const Out cpu = run<T, TW>(this->cpu, x, m, 1e-5f, &scale, &bias);
  const Out dev = run<T, TW>(this->dev, x, m, 1e-5f, &scale, &bias);
  ASSERT_EQ(cpu.status, 0);
  ASSERT_EQ(dev.status, 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    const auto row = [&](const Out& o) {
      return std::vector<signed char>(o.y.begin() + ptrdiff_t(i) * n,
                                      o.y.begin() + ptrdiff_t(i + 1) * n);
    };
    EXPECT_EQ(row(dev), row(cpu));
    EXPECT_EQ(infer_ops::fp::bits(dev.quant_max[i]), infer_ops::fp::bits(cpu.quant_max[i]));
  }
}

TYPED_TEST(QuantLayerNorm, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context& dev = this->dev;
  Buf<T> x(dev, 96);
  Buf<signed char> y(dev, 96);
  Buf<TW> scale(dev, 48), bias(dev, 48);
  Buf<float> q(dev, 2);
  struct Args {
    int64_t m = 2, n = 48;
    const T* x;
    signed char* y;
    float eps = 1e-5f;
    const TW* scale;
    const TW* bias;
    float* q;
    bool interweaved = false;
  };
  struct Check {
    std::function<void(Args&)> break_it;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  const std::vector<Check> checks = {
      {[](Args& a) { a.x = nullptr; }, "invalid_memory", 109, {"x"}},
      {[](Args& a) { a.interweaved = true; }, "compare_fail", 111, {"16", "==", "0"}},
      {[](Args& a) { a.eps = -1e-5f; }, "compare_fail", 113, {"-0.000010", ">=", "0"}},
      {[](Args& a) { a.scale = stray<TW>(); }, "invalid_memory", 114, {"scale"}},
      {[](Args& a) { a.bias = stray<TW>(); }, "invalid_memory", 115, {"bias"}},
      {[](Args& a) { a.y = nullptr; }, "invalid_memory", 116, {"y"}},
      {[](Args& a) { a.q = nullptr; }, "invalid_memory", 117, {"quant_max"}},
  };
  for (size_t k = 0; k < checks.size(); ++k) {
    SCOPED_TRACE("check " + std::to_string(k));
    Args a{.x = x.get(), .y = y.get(), .scale = scale.get(), .bias = bias.get(), .q = q.get()};
    for (size_t j = k; j < checks.size(); ++j) checks[j].break_it(a);
    diag::clear(&dev);
    EXPECT_EQ((infer_ops::quant_layer_norm<T, TW>(&dev, a.x, a.y, a.m, a.n, a.eps, a.scale, a.bias,
                                                  a.q, a.interweaved)),
              1);
    expect_only(&dev, checks[k].kind, kFile, checks[k].line, checks[k].texts);
  }
  // Sizes: none of zero or below passes, m and n both negative included;
  // n = 64 with the flag passes.
  for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 48}, {2, 0}, {-2, -48}}) {
    diag::clear(&dev);
    EXPECT_EQ((infer_ops::quant_layer_norm<T, TW>(&dev, x.get(), y.get(), m, n, 1e-5f, nullptr,
                                                  nullptr, q.get(), false)),
              1);
    EXPECT_EQ(op_test::only_report(&dev).kind, "invalid_memory");
  }
  EXPECT_TRUE(y.untouched() && q.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
  EXPECT_EQ((infer_ops::quant_layer_norm<T, TW>(&dev, x.get(), y.get(), 1, 64, 1e-5f, nullptr,
                                                nullptr, q.get(), true)),
            0);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);

  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  Buf<T> x2(ryx2, 96);
  Buf<signed char> y2(ryx2, 96);
  Buf<float> q2(ryx2, 2);
  EXPECT_EQ((infer_ops::quant_layer_norm<T, TW>(&ryx2, x2.get(), y2.get(), 2, 48, -1.0f, nullptr,
                                                nullptr, q2.get(), false)),
            1);
  diag::clear(&ryx2);
  EXPECT_EQ((infer_ops::quant_layer_norm<T, TW>(&ryx2, x2.get(), y2.get(), 2, 48, 1e-5f, nullptr,
                                                nullptr, q2.get(), false)),
            4);
  expect_only(&ryx2, "unimplement", kFile, 124);
}

// eps = 0 passes the entry: the nested layer_norm refuses it on the CPU and
// the kernel computes it.
TYPED_TEST(QuantLayerNorm, ZeroEps) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const bool widened = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;
  const auto x = op_test::of_floats<T>({1, 2, 3, 4});
  diag::clear(&this->cpu);
  const Out cpu = run<T, TW>(this->cpu, x, 2, 0.0f, nullptr, nullptr);
  EXPECT_EQ(cpu.status, 1);
  const auto reports = diag::reports(&this->cpu);
  ASSERT_GE(reports.size(), 2u);
  op_test::expect_report(reports[reports.size() - 2], "compare_fail",
                         "infer_ops/src/wrapper/layer_norm/layer_norm", 167,
                         {"0.000000", ">", "0"});
  op_test::expect_report(reports.back(), "compare_fail", kFile, widened ? 58 : 34,
                         {"1", "==", "SUCCESS"});
  EXPECT_EQ((run<T, TW>(this->dev, x, 2, 0.0f, nullptr, nullptr).status), 0);
}

TYPED_TEST(QuantLayerNorm, TraceAndKernelChoice) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  this->dev._max_debug_level = 1;
  for (int64_t n : {16384, 16385}) {
    SCOPED_TRACE(n);
    Buf<T> x(this->dev, size_t(2 * n));
    Buf<signed char> y(this->dev, size_t(2 * n));
    Buf<TW> scale(this->dev, size_t(n));
    Buf<float> q(this->dev, 2);
    launch_spy::clear();
    ASSERT_EQ((infer_ops::quant_layer_norm<T, TW>(&this->dev, x.get(), y.get(), 2, n, 0.5f,
                                                  scale.get(), nullptr, q.get(), n % 32 == 0)),
              0);
    const std::string trace = "quant_layer_norm<" + (pair<T, TW>()) + ">(\"GM\", \"GM\", 2, " +
                              std::to_string(n) + ", 0.5, \"GM\", \"NULL\", \"GM\", " +
                              (n % 32 == 0 ? "true" : "false") + ")";
    EXPECT_EQ(diag::traces(&this->dev).back(), trace);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    const std::string kernel = std::string(n > 16384 ? "ryx3::infer_quant_layer_norm<"
                                                     : "ryx3::infer_quant_layer_norm_no_repeat_load<") +
                               (pair<T, TW>()) + ">";
    EXPECT_EQ(l.kernel, kernel);
    EXPECT_EQ(l.clusters, this->dev._ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<const void*>(32), y.get());
    EXPECT_EQ(l.at<const void*>(56), q.get());
    EXPECT_EQ(l.at<bool>(64), n % 32 == 0);
    EXPECT_EQ(l.block.size(), 65u);
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
    ryx_inject_fault(RYX_FAULT_CONFIG, RYX_ERROR_OUT_OF_MEMORY, 0);
    diag::clear(&this->dev);
    EXPECT_EQ((infer_ops::quant_layer_norm<T, TW>(&this->dev, x.get(), y.get(), 2, n, 0.5f,
                                                  nullptr, nullptr, q.get(), false)),
              2);
    expect_only(&this->dev, "kernel_fail", kFile, n > 16384 ? 86 : 82,
                {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    op_test::disarm_faults();
  }
}

}  // namespace quant_layer_norm_test
