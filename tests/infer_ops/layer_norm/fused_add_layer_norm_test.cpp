// fused_add_layer_norm, both output forms: rows against the rule on both
// paths (the composed paths, the own bfloat16 paths with their fixed
// rounding, the int8 codes), a null z_add, the check order with its report
// lines, the device path's refusals, the trace and the kernel's arguments.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <limits>

#include "infer_ops/layer_norm.h"
#include "ln_util.h"
#include "tiny_scale_codes.h"

namespace fused_add_layer_norm_test {

using namespace quarn::ryx::api;
using namespace ln_test;
using op_test::Buf;
constexpr const char* kFile = "infer_ops/src/wrapper/layer_norm/fused_add_layer_norm";

template <class A, class B, class C>
struct Triple {
  using T = A;
  using TW = B;
  using TY = C;
};
template <class P>
class FusedAddLayerNorm : public op_test::CpuAndDevice {};
using Forms = ::testing::Types<
    Triple<float, float, float>, Triple<float16, float16, float16>, Triple<float16, float, float16>,
    Triple<bfloat16, float, bfloat16>, Triple<bfloat16, bfloat16, bfloat16>,
    Triple<float, float, signed char>, Triple<float16, float16, signed char>,
    Triple<float16, float, signed char>, Triple<bfloat16, float, signed char>,
    Triple<bfloat16, bfloat16, signed char>>;
TYPED_TEST_SUITE(FusedAddLayerNorm, Forms);

template <class T, class TY>
struct Out {
  int status;
  std::vector<TY> z;
  std::vector<T> z_add;
  std::vector<float> quant_scale;
};

template <class T, class TW, class TY>
Out<T, TY> run(Context& ctx, const std::vector<T>& x, const std::vector<T>& y, int64_t m,
               float eps, const std::vector<TW>* scale, const std::vector<TW>* bias,
               bool with_z_add = true) {
  const int64_t n = int64_t(x.size()) / m;
  Buf<T> bx(ctx, x.size()), by(ctx, y.size()), bza(ctx, x.size());
  Buf<TY> bz(ctx, x.size());
  Buf<TW> bs(ctx, size_t(n)), bb(ctx, size_t(n));
  Buf<float> bq(ctx, size_t(m));
  bx.put(x);
  by.put(y);
  if (scale) bs.put(*scale);
  if (bias) bb.put(*bias);
  const int st = infer_ops::fused_add_layer_norm<T, TW, TY>(
      &ctx, bx.get(), by.get(), bz.get(), m, n, eps, scale ? bs.get() : nullptr,
      bias ? bb.get() : nullptr, with_z_add ? bza.get() : nullptr, bq.get(), false);
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  if (!with_z_add) {
    EXPECT_TRUE(bza.untouched());
  }
  if (std::is_same_v<TY, T>) {
    EXPECT_TRUE(bq.untouched());
  }
  return {st, bz.read(), bza.read(), bq.read()};
}

template <class T, class TW>
constexpr bool kOwn = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;

template <class T>
T by_mode(float v) {
  if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(v, false);
  else return T(v);
}
inline bfloat16 fixed(float v) {
  return bfloat16(infer_ops::fp::f32_to_bf16(v, true), bfloat16::from_bits());
}

// The int8 code of t in a row of largest magnitude a: t / (a / 127), halves
// away from zero, NaN -128.
inline int8_t code(float t, float a) {
  const float q = t / (a / 127.0f);
  if (std::isnan(q)) return -128;
  return int8_t(std::max(-128.0f, std::min(127.0f, std::roundf(q))));
}

// The rows by the rule of each form.
template <class T, class TW, class TY>
Out<T, TY> by_rule(const std::vector<T>& x, const std::vector<T>& y, int64_t m, float eps,
                   const std::vector<TW>* scale, const std::vector<TW>* bias) {
  constexpr bool kInt8 = std::is_same_v<TY, signed char>;
  const int64_t n = int64_t(x.size()) / m;
  Out<T, TY> r{0, {}, {}, {}};
  for (int64_t i = 0; i < m; ++i) {
    std::vector<float> v;
    for (int64_t j = 0; j < n; ++j) {
      const float s = infer_ops::fp::add_nan_first(float(x[i * n + j]), float(y[i * n + j]));
      const T rounded = kOwn<T, TW> ? T(fixed(s)) : by_mode<T>(s);
      r.z_add.push_back(rounded);
      // The int8 own path normalises the float sum, the others the rounded one.
      v.push_back(kOwn<T, TW> && kInt8 ? s : float(rounded));
    }
    const LnRule rule = ln_rule(v, eps, kOwn<T, TW> && !kInt8);
    std::vector<float> t;
    for (int64_t j = 0; j < n; ++j) {
      const float g = scale ? float((*scale)[j]) : 1.0f;
      const float b = bias ? float((*bias)[j]) : 0.0f;
      const float o = normed(v[j], rule, g, b);
      if constexpr (kInt8) t.push_back(kOwn<T, TW> ? o : float(by_mode<T>(o)));
      else r.z.push_back(kOwn<T, TW> ? TY(fixed(o)) : by_mode<T>(o));
    }
    if constexpr (kInt8) {
      float a = 1e-30f;
      for (float e : t)
        if (std::fabs(e) > a) a = std::fabs(e);
      for (float e : t) r.z.push_back(code(e, a));
      r.quant_scale.push_back(a);
    }
  }
  return r;
}

TYPED_TEST(FusedAddLayerNorm, RowsFollowTheRuleOnEveryPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  const int64_t m = 6, n = 8;
  std::vector<float> xf = {3, 5, 3, 5, 3, 5, 3, 5,  0, -0.0f, 0, 0, 0, 0, 0, 0,
                           1, NAN, 2, 3, 4, 5, 6, 7,  1, INFINITY, 2, 3, 0, 0, 0, 1};
  for (float v : seeded<float>(16, 9)) xf.push_back(v);
  const auto x = op_test::of_floats<T>(xf);
  const auto y = seeded<T>(x.size(), 10, -1, 1);
  std::vector<T> y0 = y;
  for (int j = 8; j < 16; ++j) y0[j] = T(0.0f);  // keeps the row of zeros
  const auto scale = seeded<TW>(size_t(n), 11, -2, 2), bias = seeded<TW>(size_t(n), 12, -1, 1);
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (int form = 0; form < 4; ++form) {
      const auto* s = (form & 1) ? &scale : nullptr;
      const auto* b = (form & 2) ? &bias : nullptr;
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + " form " +
                   std::to_string(form));
      const auto got = run<T, TW, TY>(*ctx, x, y0, m, 1e-5f, s, b);
      const auto want = by_rule<T, TW, TY>(x, y0, m, 1e-5f, s, b);
      EXPECT_EQ(got.status, 0);
      expect_same_bits(got.z_add, want.z_add, "z_add");
      if constexpr (std::is_same_v<TY, signed char>) {
        EXPECT_EQ(got.z, want.z);
        expect_same_bits(got.quant_scale, want.quant_scale, "quant_scale");
      } else {
        expect_same_bits(got.z, want.z, "z");
      }
      // Without z_add the outputs are the same and nothing else is written.
      const auto without = run<T, TW, TY>(*ctx, x, y0, m, 1e-5f, s, b, false);
      EXPECT_EQ(without.status, 0);
      if constexpr (std::is_same_v<TY, signed char>) EXPECT_EQ(without.z, got.z);
      else expect_same_bits(without.z, got.z, "z without z_add");
    }
  }
}

// A negative NaN with a payload, which the conversions between the types
// never make themselves: where a sum keeps it, z_add shows which NaN a path
// stores.
template <class T>
T payload_nan() {
  if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(0xFFA00001u);
  else if constexpr (std::is_same_v<T, float16>) return T(uint16_t(0xFD01u), T::from_bits());
  else return T(uint16_t(0xFF81u), T::from_bits());
}

// The int8 forms on the device against the host, bit for bit: rows of small
// integers (or of tiny multiples of 2^-24), whose sums are exact in any
// order, with their own mean and spread each; 1 row in 4 holds a NaN (a NaN mean: every code -128, z_add
// still the sums), every other one of them a NaN with a payload, and 1 in 7 an infinity. The shapes cross the vector
// parts, the chunks and the 16-row groups; the last has codes enough to be
// streamed past the caches, its rows starting at every 4-byte offset within
// a cache line (one form: that store does not depend on the types).
TYPED_TEST(FusedAddLayerNorm, Int8RowsMatchTheHost) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  if constexpr (std::is_same_v<TY, signed char>) {
    const std::pair<int64_t, int64_t> shapes[] = {{19, 40}, {37, 1000}, {18, 4100}, {2100, 4100}};
    for (const auto& [m, n] : shapes) {
      if (m > 1000 && !(std::is_same_v<T, bfloat16> && std::is_same_v<TW, bfloat16>)) continue;
      std::vector<float> xf(size_t(m * n)), yf(size_t(m * n));
      for (int64_t i = 0; i < m; ++i) {
        const int64_t offset = i % 7 * 3 - 9, spread = 1 + i % 4;
        for (int64_t j = 0; j < n; ++j) {
          xf[size_t(i * n + j)] = float(offset + spread * ((j * 7 + i) % 9 - 4));
          yf[size_t(i * n + j)] = float((j * 5 + i) % 7 - 3);
        }
        // 1 row in 5 of multiples of 2^-24, whose sums x + y round to zero
        // and subnormal halves (flushed or kept as the mode has it).
        if (i % 5 == 3) {
          for (int64_t j = 0; j < n; ++j) {
            xf[size_t(i * n + j)] = float((j * 3 + i) % 9 - 4) * 0x1p-24f;
            yf[size_t(i * n + j)] = float((j + i) % 3 - 1) * 0x1p-24f;
          }
        }
        if (i % 4 == 1) xf[size_t(i * n + (i * 13) % n)] = NAN;
        if (i % 7 == 5) yf[size_t(i * n + (i * 29) % n)] = i % 2 ? INFINITY : -INFINITY;
      }
      auto x = op_test::of_floats<T>(xf);
      const auto y = op_test::of_floats<T>(yf);
      for (int64_t i = 1; i < m; i += 8) x[size_t(i * n + (i * 13) % n)] = payload_nan<T>();
      const auto scale = seeded<TW>(size_t(n), 23, -2, 2), bias = seeded<TW>(size_t(n), 24, -1, 1);
      for (bool with_z_add : {true, false}) {
        SCOPED_TRACE("m=" + std::to_string(m) + " n=" + std::to_string(n) +
                     (with_z_add ? "" : " without z_add"));
        const auto dev = run<T, TW, TY>(this->dev, x, y, m, 1e-5f, &scale, &bias, with_z_add);
        const auto cpu = run<T, TW, TY>(this->cpu, x, y, m, 1e-5f, &scale, &bias, with_z_add);
        ASSERT_EQ(dev.status, 0);
        ASSERT_EQ(cpu.status, 0);
        ASSERT_EQ(dev.z.size(), cpu.z.size());
        for (size_t k = 0; k < dev.z.size(); ++k) ASSERT_EQ(dev.z[k], cpu.z[k]) << "code " << k;
        expect_same_bits(dev.quant_scale, cpu.quant_scale, "quant_scale");
        if (with_z_add) expect_same_bits(dev.z_add, cpu.z_add, "z_add");
      }
    }
  }
}

// The int8 codes: the largest magnitude codes +-127, halves go away from
// zero, a zero row has the floor scale, a NaN codes -128 and leaves the
// rest, an infinity makes the scale infinite.
TYPED_TEST(FusedAddLayerNorm, Int8Codes) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  if constexpr (std::is_same_v<TY, signed char>) {
    // Rows of x (y is zero): the normalised row of (-1, 1, -1, 1) with the
    // weights below is (-127 * 2.5 / 127 ..); a bias picks the values.
    const int64_t n = 4;
    const std::vector<float> xf = {-1, 1, -1, 1,  0, 0, 0, 0,  -1, 1, -1, 1,  -1, 1, -1, 1};
    const auto x = op_test::of_floats<T>(xf);
    const std::vector<T> y(xf.size(), T(0.0f));
    // g = (0, 0, 0, 0), bias = (2.5, -2.5, 127, 1): the codes of the bias
    // against a = 127: 3, -3, 127, 1.
    const auto zero = op_test::of_floats<TW>({0, 0, 0, 0});
    const auto bias = op_test::of_floats<TW>({2.5f, -2.5f, 127, 1});
    for (Context* ctx : {&this->cpu, &this->dev}) {
      SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
      const auto r = run<T, TW, TY>(*ctx, x, y, 4, 1e-5f, &zero, &bias);
      EXPECT_EQ(std::vector<signed char>(r.z.begin(), r.z.begin() + n),
                (std::vector<signed char>{3, -3, 127, 1}));
      EXPECT_EQ(r.quant_scale[0], 127.0f);
      // No weights: a row of zeros.
      const auto z = run<T, TW, TY>(*ctx, x, y, 4, 1e-5f, nullptr, nullptr);
      EXPECT_EQ(z.quant_scale[1], 1e-30f);
      for (int j = 0; j < n; ++j) EXPECT_EQ(z.z[n + j], 0);
      EXPECT_EQ(z.z[0], -127);
      EXPECT_EQ(z.z[1], 127);
      // A NaN weight and an infinite one.
      const auto odd = op_test::of_floats<TW>({1, NAN, 1, 1});
      const auto w = run<T, TW, TY>(*ctx, x, y, 4, 1e-5f, &odd, nullptr);
      EXPECT_EQ(w.z[1], -128);
      EXPECT_EQ(w.z[0], -127);
      const auto inf = op_test::of_floats<TW>({1, INFINITY, 1, 1});
      const auto v = run<T, TW, TY>(*ctx, x, y, 4, 1e-5f, &inf, nullptr);
      EXPECT_EQ(v.quant_scale[0], INFINITY);
      EXPECT_EQ(std::vector<signed char>(v.z.begin(), v.z.begin() + n),
                (std::vector<signed char>{0, -128, 0, 0}));
    }
  }
}

// Rows of float values (the float and the (bfloat16, float) int8 forms) whose
// scale is tiny: the codes are the division's on both paths. A zero scale
// and the bias give the values.
TYPED_TEST(FusedAddLayerNorm, TinyScalesCodeAsTheDivision) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  if constexpr (std::is_same_v<TY, signed char> && (std::is_same_v<T, float> || kOwn<T, TW>)) {
    for (const op_test::TinyScaleCode& c : op_test::kTinyScaleCodes) {
      const auto bias = op_test::of_floats<TW>(op_test::tiny_scale_row(c));
      const std::vector<T> x(bias.size(), T(0.0f)), y(bias.size(), T(0.0f));
      const std::vector<TW> zero(bias.size(), TW(0.0f));
      const std::vector<int> codes = op_test::tiny_scale_row_codes(c);
      for (Context* ctx : {&this->cpu, &this->dev}) {
        SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + " t " +
                     std::to_string(c.t));
        const auto r = run<T, TW, TY>(*ctx, x, y, 1, 1e-5f, &zero, &bias);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(std::vector<int>(r.z.begin(), r.z.end()), codes);
        EXPECT_EQ(std::bit_cast<uint32_t>(r.quant_scale[0]), std::bit_cast<uint32_t>(c.a));
      }
    }
  }
}

// The fixed rounding of the own bfloat16 paths against the process-wide mode
// of the composed ones (the other_modes test runs this again): 1 + 2^-8 is a
// tie; a NaN sum stays NaN, 0x7FC0.
TEST(FusedAddLayerNormModes, BfloatTies) {
  for (DeviceType type : {CPU, RYX3}) {
    auto ctx = op_test::context(type);
    SCOPED_TRACE(type == CPU ? "CPU" : "RYX3");
    const std::vector<bfloat16> x = op_test::of_floats<bfloat16>({1, 1, NAN, 2});
    const std::vector<bfloat16> y = op_test::of_floats<bfloat16>({0x1p-8f, 0x1p-8f, 1, 0});
    const auto own = run<bfloat16, float, bfloat16>(*ctx, x, y, 1, 1e-5f, nullptr, nullptr);
    EXPECT_EQ(own.z_add[0].x, bfloat16(1 + 0x1p-7f).x);
    EXPECT_EQ(own.z_add[2].x, 0x7FC0);
    const auto composed =
        run<bfloat16, bfloat16, bfloat16>(*ctx, x, y, 1, 1e-5f, nullptr, nullptr);
    EXPECT_EQ(float(composed.z_add[0]), infer_ops::fp::bf16_ties_away() ? 1 + 0x1p-7f : 1.0f);
    // The int8 own form normalises the float sums: z_add is rounded, the
    // codes are not (here 1 + 2^-8 and 1 + 2^-7 would code alike anyway).
    const auto q = run<bfloat16, float, signed char>(*ctx, x, y, 1, 1e-5f, nullptr, nullptr);
    EXPECT_EQ(q.z_add[0].x, bfloat16(1 + 0x1p-7f).x);
    EXPECT_EQ(q.z[0], -128);  // the row holds a NaN: every value is NaN
  }
}

// eps = 0: the composed paths refuse it through the nested layer_norm after
// z_add is written; the own bfloat16 paths and the kernels compute it.
TYPED_TEST(FusedAddLayerNorm, ZeroEps) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  const auto x = op_test::of_floats<T>({1, 2, 3, 4, 5, 6});
  const auto y = op_test::of_floats<T>({1, 1, 1, 1, 1, 1});
  diag::clear(&this->cpu);
  const auto cpu = run<T, TW, TY>(this->cpu, x, y, 2, 0.0f, nullptr, nullptr);
  if constexpr (kOwn<T, TW>) {
    EXPECT_EQ(cpu.status, 0);
  } else {
    EXPECT_EQ(cpu.status, 1);
    const auto reports = diag::reports(&this->cpu);
    ASSERT_GE(reports.size(), 2u);
    op_test::expect_report(reports[reports.size() - 2], "compare_fail",
                           "infer_ops/src/wrapper/layer_norm/layer_norm", 167,
                           {"0.000000", ">", "0"});
    op_test::expect_report(reports.back(), "compare_fail", kFile, 85, {"1", "==", "SUCCESS"});
    EXPECT_EQ(float(cpu.z_add[0]), 2.0f);  // written before the refusal
  }
  const auto dev = run<T, TW, TY>(this->dev, x, y, 2, 0.0f, nullptr, nullptr);
  EXPECT_EQ(dev.status, 0);
  if (kOwn<T, TW>) {
    EXPECT_EQ(dev.z, cpu.z);
  }
}

TYPED_TEST(FusedAddLayerNorm, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  constexpr bool kInt8 = std::is_same_v<TY, signed char>;
  Context& dev = this->dev;
  Buf<T> x(dev, 6), y(dev, 6), z_add(dev, 6);
  Buf<TY> z(dev, 6);
  Buf<TW> scale(dev, 3), bias(dev, 3);
  Buf<float> qs(dev, 2);
  struct Args {
    int64_t m = 2, n = 3;
    const T* x;
    const T* y;
    TY* z;
    float eps = 1e-5f;
    const TW* scale;
    const TW* bias;
    T* z_add;
    float* qs;
  };
  struct Check {
    std::function<void(Args&)> break_it;
    const char* kind;
    int line;
    std::vector<std::string> texts;
  };
  std::vector<Check> checks = {
      {[](Args& a) { a.m = -2, a.n = -3; }, "invalid_shape", 309, {"-2", "-3"}},
      {[](Args& a) { a.x = nullptr; }, "invalid_memory", 309, {"x"}},
      {[](Args& a) { a.y = stray<T>(); }, "invalid_memory", 309, {"y"}},
      {[](Args& a) { a.eps = -1e-5f; }, "compare_fail", 311, {"-0.000010", ">=", "0"}},
      {[](Args& a) { a.scale = stray<TW>(); }, "invalid_memory", 312, {"scale"}},
      {[](Args& a) { a.bias = stray<TW>(); }, "invalid_memory", 313, {"bias"}},
      {[](Args& a) { a.z_add = stray<T>(); }, "invalid_memory", 314, {"z_add"}},
      {[](Args& a) { a.z = nullptr; }, "invalid_memory", kInt8 ? 317 : 320, {"z"}},
  };
  if (kInt8)
    checks.push_back({[](Args& a) { a.qs = nullptr; }, "invalid_memory", 318, {"quant_scale"}});
  for (size_t k = 0; k < checks.size(); ++k) {
    SCOPED_TRACE("check " + std::to_string(k));
    Args a{.x = x.get(), .y = y.get(), .z = z.get(), .scale = scale.get(), .bias = bias.get(),
           .z_add = z_add.get(), .qs = qs.get()};
    for (size_t j = k; j < checks.size(); ++j) checks[j].break_it(a);
    diag::clear(&dev);
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(&dev, a.x, a.y, a.z, a.m, a.n, a.eps,
                                                          a.scale, a.bias, a.z_add, a.qs, false)),
              1);
    expect_only(&dev, checks[k].kind, kFile, checks[k].line, checks[k].texts);
  }
  // Sizes of one sign each, zero, and a product beyond 64 bits.
  const int64_t big = int64_t(1) << 40;
  for (auto [m, n] : {std::pair<int64_t, int64_t>{0, 3}, {2, 0}, {2, -3}, {big, big}}) {
    diag::clear(&this->cpu);
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(&this->cpu, x.get(), y.get(), z.get(), m,
                                                          n, 1e-5f, nullptr, nullptr, nullptr,
                                                          qs.get(), false)),
              1);
    expect_only(&this->cpu, "invalid_shape", kFile, 309, {std::to_string(m), std::to_string(n)});
  }
  // TY = T never looks at quant_scale.
  if constexpr (!kInt8) {
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(&dev, x.get(), y.get(), z.get(), 2, 3,
                                                          1e-5f, nullptr, nullptr, nullptr,
                                                          stray<float>(), false)),
              0);
    EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
  }
  EXPECT_TRUE(z_add.untouched() && qs.untouched());
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(&ctx, x.get(), y.get(), z.get(), 2, 3,
                                                          1e-5f, nullptr, nullptr, nullptr,
                                                          qs.get(), false)),
              4);
    expect_only(&ctx, "unimplement", kFile, 330);
  }
}

// The device path: rows of at most 16384 columns, RYX2 refused after that
// test, one launch of the kernel that loads each row once.
TYPED_TEST(FusedAddLayerNorm, DevicePath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  using TY = typename TypeParam::TY;
  constexpr bool kInt8 = std::is_same_v<TY, signed char>;
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  for (Context* ctx : {&this->dev, &ryx2}) {
    SCOPED_TRACE(ctx == &ryx2 ? "RYX2" : "RYX3");
    const int64_t m = 2, n = 16385;
    Buf<T> x(*ctx, size_t(m * n)), y(*ctx, size_t(m * n)), z_add(*ctx, size_t(m * n));
    Buf<TY> z(*ctx, size_t(m * n));
    Buf<float> qs(*ctx, size_t(m));
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(ctx, x.get(), x.get(), z.get(), m, n,
                                                          1e-5f, nullptr, nullptr, z_add.get(),
                                                          qs.get(), false)),
              1);
    expect_only(ctx, "compare_fail", kFile, 253, {"16385", "<=", "16384"});
    diag::clear(ctx);
    launch_spy::clear();
    this->dev._max_debug_level = ctx == &this->dev ? 1 : 0;
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(ctx, x.get(), y.get(), z.get(), m,
                                                          16384, 0.0f, nullptr, nullptr,
                                                          z_add.get(), qs.get(), true)),
              ctx == &ryx2 ? 4 : 0);
    if (ctx == &ryx2) {
      expect_only(ctx, "unimplement", kFile, 257);
      EXPECT_TRUE(launch_spy::launches().empty());
      continue;
    }
    EXPECT_EQ(diag::traces(ctx).back(),
              "fused_add_layer_norm<" + (pair<T, TW>()) + ", " + infer_ops::fw::type_name<TY>() +
                  ">(\"GM\", \"GM\", \"GM\", \"NULL\", \"NULL\", \"GM\", \"GM\", 2, 16384, 0, "
                  "true, " +
                  ("l3_size=" + std::to_string(ctx->_l3_mgr._size)) + ")");
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    const std::string types = (pair<T, TW>()) + (kInt8 ? ", signed char" : "");
    EXPECT_EQ(l.kernel, kInt8 ? "ryx3::quant_fused_add_layernorm_no_repeat_load<" + types + ">"
                              : "ryx3::fused_add_layer_norm_no_repeat_load<" + types + ">");
    EXPECT_EQ(l.clusters, ctx->_ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<int64_t>(16), 16384);
    EXPECT_EQ(l.at<const void*>(40), z.get());
    EXPECT_EQ(l.at<const void*>(64), z_add.get());
    if (kInt8) {
      EXPECT_EQ(l.at<const void*>(72), qs.get());
      EXPECT_EQ(l.at<bool>(80), true);
      EXPECT_EQ(l.block.size(), 81u);
    } else {
      EXPECT_EQ(l.at<bool>(72), true);
      EXPECT_EQ(l.block.size(), 73u);
    }
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
    ryx_inject_fault(RYX_FAULT_ARGUMENT, RYX_ERROR_OUT_OF_MEMORY, 0);
    diag::clear(ctx);
    EXPECT_EQ((infer_ops::fused_add_layer_norm<T, TW, TY>(ctx, x.get(), x.get(), z.get(), m, 64,
                                                          1e-5f, nullptr, nullptr, nullptr,
                                                          qs.get(), false)),
              2);
    expect_only(ctx, "kernel_fail", kFile, kInt8 ? 278 : 265,
                {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    op_test::disarm_faults();
  }
}

}  // namespace fused_add_layer_norm_test
