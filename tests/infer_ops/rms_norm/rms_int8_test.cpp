// The int8 forms quant_rms_norm, quant_fusedresidual_rmsnorm and
// fused_add_rms_layer_norm_quant2d: their worked examples and rows against
// the rule written from its meaning on both paths, the codes of non-finite
// values, the check orders, the trace items, refused values and devices, the
// kernels each call starts, launch failures, and the CPU path's independence
// of the thread pool.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "infer_ops/rms_norm.h"
#include "rms_util.h"
#include "ryxapi/cpu.h"
#include "tiny_scale_codes.h"

namespace rms_int8_test {

using namespace quarn::ryx::api;
using namespace rms_test;
using op_test::Buf;
using op_test::of_floats;

constexpr const char* kQuantFile = "infer_ops/src/wrapper/rms_norm/quant_rms_norm";
constexpr const char* kResidualFile = "infer_ops/src/wrapper/rms_norm/quant_fusedresidual_rms_norm";
constexpr const char* kFusedFile =
    "infer_ops/src/wrapper/rms_norm/fused_add_rms_layer_norm_quant2d";
constexpr const char* kNormFile = "infer_ops/src/wrapper/rms_norm/rms_layer_norm";
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Form { kQuant, kResidual, kFused };
const char* name_of(Form f) {
  return f == Form::kQuant ? "quant_rms_norm"
         : f == Form::kResidual ? "quant_fusedresidual_rmsnorm"
                                : "fused_add_rms_layer_norm_quant2d";
}
const char* file_of(Form f) {
  return f == Form::kQuant ? kQuantFile : f == Form::kResidual ? kResidualFile : kFusedFile;
}
constexpr Form kForms[] = {Form::kQuant, Form::kResidual, Form::kFused};

template <class P>
class RmsInt8 : public op_test::CpuAndDevice {};
template <class A, class B>
struct Pair {
  using T = A;
  using TW = B;
};
using Pairs = ::testing::Types<Pair<float, float>, Pair<float16, float>, Pair<float16, float16>,
                               Pair<bfloat16, float>, Pair<bfloat16, bfloat16>>;
TYPED_TEST_SUITE(RmsInt8, Pairs);

// The (bfloat16, float) pair keeps its rows in float; the others store the
// sum and the normalised rows as T.
template <class T, class TW>
constexpr bool kFloatRows = std::is_same_v<T, bfloat16> && std::is_same_v<TW, float>;

struct Opts {
  float eps = 1e-6f;
  bool z_add = true, before = false, interweaved = false;
};

struct Inputs {
  // Empty weights are null; an empty y is zeros.
  std::vector<float> x{}, y{}, scale{}, bias{}, smooth{};
};

template <class T>
struct Out {
  int status = -1;
  std::vector<signed char> codes;
  std::vector<float> scales;
  std::vector<T> z_add;
};

template <class T, class TW>
Out<T> run(Context& ctx, Form form, const Inputs& in, int64_t m, const Opts& o = {}) {
  const int64_t n = int64_t(in.x.size()) / m;
  const size_t mn = in.x.size();
  Buf<T> x(ctx, mn), y(ctx, mn), z_add(ctx, mn);
  Buf<TW> scale(ctx, size_t(n)), bias(ctx, size_t(n)), smooth(ctx, size_t(n));
  Buf<signed char> codes(ctx, mn);
  Buf<float> scales(ctx, size_t(m));
  x.put(of_floats<T>(in.x));
  y.put(of_floats<T>(in.y.empty() ? std::vector<float>(mn) : in.y));
  auto weight = [&](Buf<TW>& b, const std::vector<float>& w) -> const TW* {
    if (w.empty()) return nullptr;
    b.put(of_floats<TW>(w));
    return b.get();
  };
  const TW* s = weight(scale, in.scale);
  const TW* b = weight(bias, in.bias);
  const TW* sm = weight(smooth, in.smooth);
  Out<T> r;
  switch (form) {
    case Form::kQuant:
      r.status = infer_ops::quant_rms_norm<T, TW>(&ctx, x.get(), codes.get(), m, n, o.eps, s, b,
                                                  scales.get(), o.interweaved);
      break;
    case Form::kResidual:
      r.status = infer_ops::quant_fusedresidual_rmsnorm<T, TW>(
          &ctx, x.get(), y.get(), codes.get(), m, n, o.eps, s, b, scales.get(), o.interweaved);
      break;
    case Form::kFused:
      r.status = infer_ops::fused_add_rms_layer_norm_quant2d<T, TW, signed char>(
          &ctx, x.get(), y.get(), codes.get(), m, n, o.eps, s, b, sm,
          o.z_add ? z_add.get() : nullptr, scales.get(), o.interweaved, o.before);
      break;
  }
  EXPECT_EQ(ryx_wait(ctx.ryx_stream), 0);
  r.codes = codes.read();
  r.scales = scales.read();
  r.z_add = z_add.read();
  return r;
}

// ---------------------------------------------------------------------------
// The rule from its meaning.

template <class T>
T stored(float v) {
  if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(v, false);
  else return T(v);
}
// v as the host path keeps it: rounded to T, or float as it is.
template <class T, class TW>
float kept(float v) {
  if constexpr (kFloatRows<T, TW>) return v;
  else return float(stored<T>(v));
}
// Half a unit added to the pattern and the low half dropped; NaN is 0x7FC0.
bfloat16 half_away(float v) {
  if (std::isnan(v)) return bfloat16(uint16_t(0x7FC0), bfloat16::from_bits());
  return bfloat16(uint16_t((bits(v) + 0x8000u) >> 16), bfloat16::from_bits());
}

// The nearest integer with halves away from zero; a NaN quotient codes
// +-127 for an infinite value and 0 for a NaN one.
signed char code_of(float t, float q) {
  if (std::isnan(q)) return std::isinf(t) ? (t > 0 ? 127 : -127) : 0;
  return static_cast<signed char>(std::lround(q));
}

template <class T, class TW>
Out<T> by_rule(Form form, const Inputs& in, int64_t m, const Opts& o = {}) {
  const int64_t n = int64_t(in.x.size()) / m;
  Out<T> r;
  r.status = 0;
  auto w = [](const std::vector<float>& v, int64_t j, float none) {
    return v.empty() ? none : float(TW(v[size_t(j)]));
  };
  for (int64_t i = 0; i < m; ++i) {
    std::vector<float> s, t;
    for (int64_t j = 0; j < n; ++j) {
      const size_t k = size_t(i * n + j);
      const float xv = float(T(in.x[k]));
      if (form == Form::kQuant) {
        s.push_back(xv);
      } else {
        const float yv = in.y.empty() ? 0.0f : float(T(in.y[k]));
        s.push_back(kept<T, TW>(xv + yv));
      }
    }
    const RowRule rule = rule_of(s, o.eps);
    for (int64_t j = 0; j < n; ++j) {
      const float p = s[size_t(j)] * rule.rstd;
      const float q = p * w(in.scale, j, 1.0f);
      const float v = q + w(in.bias, j, 0.0f);
      if (form == Form::kFused) {
        const float zv = o.before ? s[size_t(j)] : v;
        if constexpr (kFloatRows<T, TW>) r.z_add.push_back(half_away(zv));
        else r.z_add.push_back(stored<T>(zv));
      }
      float u = kept<T, TW>(v);
      if (form == Form::kFused && !in.smooth.empty()) u = kept<T, TW>(u * w(in.smooth, j, 1.0f));
      t.push_back(u);
    }
    float a = 1e-30f;
    for (float v : t)
      if (std::fabs(v) > a) a = std::fabs(v);
    r.scales.push_back(a);
    const float f = 127.0f / a, d = a / 127.0f;
    for (float v : t) r.codes.push_back(code_of(v, form == Form::kQuant ? v * f : v / d));
  }
  return r;
}

// exact: bit for bit (the host, and rows whose sums are exact in any
// order); else within what summing the rows of n columns in another order
// may change (the device).
template <class T>
void expect_same(const Out<T>& got, const Out<T>& want, bool z_add, bool exact = true,
                 int64_t n = 0) {
  EXPECT_EQ(got.status, want.status);
  ASSERT_EQ(got.codes.size(), want.codes.size());
  if (exact) {
    for (size_t k = 0; k < got.codes.size(); ++k)
      ASSERT_EQ(int(got.codes[k]), int(want.codes[k])) << "code " << k;
    expect_same_bits(got.scales, want.scales, "row scales");
    if (z_add) expect_same_bits(got.z_add, want.z_add, "z_add");
  } else {
    expect_codes_within(got.codes, want.codes, "codes");
    expect_within<T>(got.scales, want.scales, n, Reordered::kMax, "row scales");
    if (z_add) expect_within(got.z_add, want.z_add, n, "z_add");
  }
}

std::vector<float> seeded_floats(size_t count, uint64_t seed, float lo = -4, float hi = 4) {
  return seeded<float>(count, seed, lo, hi);
}

// ---------------------------------------------------------------------------
// Worked examples.

std::vector<int> ints(const std::vector<signed char>& v) { return {v.begin(), v.end()}; }

// x = [0.5, 0.5] (or 0.25 + 0.25) with eps 0.75: rstd is exactly 1. The
// multiplying form gives 63 where the dividing one gives 64.
TEST(RmsInt8Examples, MultiplyingAndDividingForms) {
  struct Example {
    std::vector<float> scale;
    std::vector<int> quant, residual;
    float scale_out;
  };
  const Example examples[] = {
      {{2, 1}, {127, 64}, {127, 64}, 1.0f},
      {{3.75f, 1.875f}, {127, 63}, {127, 64}, 1.875f},
      {{-2, -1}, {-127, -64}, {-127, -64}, 1.0f},
      {{}, {127, 127}, {127, 127}, 0.5f},
  };
  Context cpu(CPU), dev(RYX3);
  for (Context* ctx : {&cpu, &dev}) {
    for (const Example& e : examples) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU" : "RYX3") + " scale " +
                   (e.scale.empty() ? "null" : std::to_string(e.scale[0])));
      const Opts o{.eps = 0.75f};
      const auto q = run<float, float>(*ctx, Form::kQuant, {{0.5f, 0.5f}, {}, e.scale}, 1, o);
      EXPECT_EQ(q.status, 0);
      EXPECT_EQ(ints(q.codes), e.quant);
      EXPECT_EQ(q.scales[0], e.scale_out);
      const auto r = run<float, float>(*ctx, Form::kResidual,
                                       {{0.25f, 0.25f}, {0.25f, 0.25f}, e.scale}, 1, o);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ints(r.codes), e.residual);
      EXPECT_EQ(r.scales[0], e.scale_out);
    }
  }
}

// A row whose largest value is 127 codes with step 1: halves go away from
// zero. Zero rows give the bias itself as the normalised row.
TYPED_TEST(RmsInt8, StepOneHalvesAndZeroRows) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const Inputs halves{{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {}, {127, 2.5f, -2.5f, 0.5f, 126.5f}};
  const Inputs zeros{{0, 0, 0, 0}, {}, {1, 1, 1, 1}};
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    for (Form f : {Form::kResidual, Form::kFused}) {
      const auto r = run<T, TW>(*ctx, f, halves, 1);
      EXPECT_EQ(ints(r.codes), (std::vector<int>{127, 3, -3, 1, 127})) << name_of(f);
      EXPECT_EQ(r.scales[0], 127.0f);
    }
    for (Form f : kForms) {
      const auto r = run<T, TW>(*ctx, f, zeros, 1);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ints(r.codes), (std::vector<int>{0, 0, 0, 0})) << name_of(f);
      EXPECT_EQ(bits(r.scales[0]), 0x0DA24260u) << name_of(f);  // 1e-30
    }
  }
}

// Rows of float values (the float and the (bfloat16, float) pairs) whose
// scale is tiny: the dividing forms give the division's codes on both paths.
template <class T, class TW>
void expect_tiny_scale_codes() {
  Context cpu(CPU), dev(RYX3);
  for (const op_test::TinyScaleCode& c : op_test::kTinyScaleCodes) {
    const std::vector<float> values = op_test::tiny_scale_row(c);
    const std::vector<float> zeros(values.size());
    const Inputs row{zeros, zeros, {}, values};
    for (Context* ctx : {&cpu, &dev}) {
      for (Form f : {Form::kResidual, Form::kFused}) {
        SCOPED_TRACE(std::string(ctx == &cpu ? "CPU " : "RYX3 ") + name_of(f) + " t " +
                     std::to_string(c.t));
        const auto r = run<T, TW>(*ctx, f, row, 1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ints(r.codes), op_test::tiny_scale_row_codes(c));
        EXPECT_EQ(bits(r.scales[0]), bits(c.a));
      }
    }
  }
}
TEST(RmsInt8Examples, TinyScalesCodeAsTheDivision) {
  expect_tiny_scale_codes<float, float>();
  expect_tiny_scale_codes<bfloat16, float>();
}

// The smoothing examples, the same for every pair.
TYPED_TEST(RmsInt8, SmoothingExamples) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const Opts tiny{.eps = 1e-7f};
  for (Context* ctx : {&this->cpu, &this->dev}) {
    SCOPED_TRACE(ctx == &this->cpu ? "CPU" : "RYX3");
    const auto a = run<T, TW>(*ctx, Form::kFused,
                              {{2, -2, 2, -2}, {0, 0, 0, 0}, {}, {}, {127, 2.5f, -2.5f, 0.5f}}, 1,
                              tiny);
    EXPECT_EQ(ints(a.codes), (std::vector<int>{127, -3, -3, -1}));
    EXPECT_EQ(a.scales[0], 127.0f);
    for (bool before : {true, false}) {
      Opts o = tiny;
      o.before = before;
      const Inputs in{{3, 0, 1, -2}, {-1, -2, 1, 0}};
      const auto b = run<T, TW>(*ctx, Form::kFused, in, 1, o);
      EXPECT_EQ(ints(b.codes), (std::vector<int>{127, -127, 127, -127}));
      EXPECT_EQ(b.scales[0], 1.0f);
      const std::vector<float> want_z =
          before ? std::vector<float>{2, -2, 2, -2} : std::vector<float>{1, -1, 1, -1};
      EXPECT_EQ(op_test::to_floats(b.z_add), want_z);
      Inputs smoothed = in;
      smoothed.smooth = {1, 0.5f, 0.25f, 2};
      const auto c = run<T, TW>(*ctx, Form::kFused, smoothed, 1, o);
      EXPECT_EQ(ints(c.codes), (std::vector<int>{64, -32, 16, -127}));
      EXPECT_EQ(c.scales[0], 2.0f);
      EXPECT_EQ(op_test::to_floats(c.z_add), want_z);  // z_add is never smoothed
    }
  }
}

// ---------------------------------------------------------------------------
// Rows against the rule.

// Seeded rows with every optional input: the host bit for bit the rule, the
// device within what its order of the sums may change; long rows take the
// kernels that compute a row twice.
TYPED_TEST(RmsInt8, RowsFollowTheRule) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  for (int64_t n : {int64_t(1000), int64_t(20000)}) {
    const int64_t m = n > 16384 ? 3 : 37;
    const size_t mn = size_t(m * n);
    Inputs in{seeded_floats(mn, 1), seeded_floats(mn, 2), seeded_floats(size_t(n), 3, -2, 2),
              seeded_floats(size_t(n), 4, -1, 1), seeded_floats(size_t(n), 5, -3, 3)};
    for (Form f : kForms) {
      for (bool before : {false, true}) {
        if (before && f != Form::kFused) continue;
        const Opts o{.before = before};
        SCOPED_TRACE(std::string(name_of(f)) + " n=" + std::to_string(n) +
                     (before ? " before" : ""));
        const auto want = by_rule<T, TW>(f, in, m, o);
        expect_same(run<T, TW>(this->cpu, f, in, m, o), want, f == Form::kFused);
        if (f == Form::kFused && n > 16384) continue;  // the device's row limit
        expect_same(run<T, TW>(this->dev, f, in, m, o), want, f == Form::kFused, false, n);
      }
    }
  }
}

// On the device, each int8 form sums a row's squares in the order the plain
// norm does, so it codes the rows that rms_layer_norm gives on the same device
// bit for bit: the maxima, the codes and z_add from those rows. The rows come
// in groups of 16 per invocation, so most rows of a group are summed in
// pieces alongside the row before; the lengths cover a row shorter than the
// parts, a tail after them, chunks that end in the middle of the parts, and
// rows too long to keep on chip; the last shape has codes enough to be
// streamed past the caches, its rows starting at every 4-byte offset within
// a cache line (one pair: that store does not depend on the types). Some
// shapes have a NaN in every fifth row, so that rows follow NaN rows (summed
// beside a row that is not coded) within a group. (The float-row pair codes
// values that are not the norm's stored rows.)
TYPED_TEST(RmsInt8, DeviceRowsSumAsTheNormDoes) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  if constexpr (kFloatRows<T, TW>) {
    GTEST_SKIP() << "rows kept in float";
  } else {
    struct Shape {
      int64_t m, n;
      bool nan_rows = false;
    };
    const Shape shapes[] = {{37, 20},         {37, 40},         {37, 1000},
                            {37, 4100},       {18, 20000},      {2049, 4100},
                            {37, 20, true},   {37, 40, true},   {37, 1000, true},
                            {37, 4100, true}, {18, 20000, true}};
    for (const auto& [m, n, nan_rows] : shapes) {
      if (m > 1000 && !(std::is_same_v<T, float16> && std::is_same_v<TW, float16>)) continue;
      const size_t mn = size_t(m * n);
      Inputs in{seeded_floats(mn, 11), seeded_floats(mn, 12),
                seeded_floats(size_t(n), 13, -2, 2), seeded_floats(size_t(n), 14, -1, 1)};
      if (nan_rows) {
        for (int64_t i = 0; i < m; i += 5) in.x[size_t(i * n + n / 2)] = kNaN;
      }
      // The rows each form normalises, as T: x, or x + y rounded to T.
      std::vector<float> sum(mn);
      for (size_t k = 0; k < mn; ++k) sum[k] = float(stored<T>(float(T(in.x[k])) + float(T(in.y[k]))));
      for (Form f : kForms) {
        if (f == Form::kFused && n > 16384) continue;  // the device's row limit
        SCOPED_TRACE(std::string(name_of(f)) + " m=" + std::to_string(m) + " n=" +
                     std::to_string(n) + (nan_rows ? " with NaN rows" : ""));
        Buf<T> x(this->dev, mn), y(this->dev, mn);
        Buf<TW> scale(this->dev, size_t(n)), bias(this->dev, size_t(n));
        x.put(of_floats<T>(f == Form::kQuant ? in.x : sum));
        scale.put(of_floats<TW>(in.scale));
        bias.put(of_floats<TW>(in.bias));
        const int normed = infer_ops::rms_layer_norm<T, TW>(&this->dev, x.get(), y.get(), m, n,
                                                            1e-6f, scale.get(), bias.get(),
                                                            nullptr, false);
        ASSERT_EQ(normed, 0);
        ASSERT_EQ(ryx_wait(this->dev.ryx_stream), 0);
        const std::vector<T> rows = y.read();
        Out<T> want;
        want.status = 0;
        for (int64_t i = 0; i < m; ++i) {
          float a = 1e-30f;
          for (int64_t j = 0; j < n; ++j) a = std::max(a, std::fabs(float(rows[size_t(i * n + j)])));
          want.scales.push_back(a);
          for (int64_t j = 0; j < n; ++j) {
            const float v = float(rows[size_t(i * n + j)]);
            want.codes.push_back(code_of(v, f == Form::kQuant ? v * (127.0f / a) : v / (a / 127.0f)));
          }
        }
        if (f == Form::kFused) want.z_add = rows;
        expect_same(run<T, TW>(this->dev, f, {in.x, in.y, in.scale, in.bias}, m), want,
                    f == Form::kFused);
      }
    }
  }
}

// The codes of non-finite values: a NaN value codes 0, an infinite one +-127
// (its row's scale is then infinite and every finite value codes 0); a NaN
// anywhere in a row's sum makes the whole row NaN.
TYPED_TEST(RmsInt8, NonFiniteValuesHaveCodes) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const Inputs in{{1, 2, 3, 4, 5, 6, 1, kNaN, 3, 4, 5, 6},
                  {},
                  {},
                  {kInf, -kInf, kNaN, 0.5f, 0, 0}};
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (Form f : kForms) {
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU " : "RYX3 ") + name_of(f));
      const auto r = run<T, TW>(*ctx, f, in, 2);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(ints(r.codes), (std::vector<int>{127, -127, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(r.scales[0], kInf);
      EXPECT_EQ(bits(r.scales[1]), 0x0DA24260u);
      expect_same(r, by_rule<T, TW>(f, in, 2), false);
    }
  }
}

// Rows whose values to code are small, down to zero and subnormal halves (a
// tiny scale, or tiny columns beside large ones): the device codes them and
// takes their maxima as the host does, bit for bit, with the 2-byte types'
// subnormals kept or flushed as the conversion modes have it. x + y holds
// small integers, so the sums are exact in any order; the rows' lengths
// take whole vectors and a scalar tail.
TYPED_TEST(RmsInt8, TinyRowsFollowTheModes) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 5, n = 100;
  std::vector<float> x(size_t(m * n)), y(size_t(m * n));
  for (size_t k = 0; k < x.size(); ++k) {
    x[k] = float(int(k * 7 % 11) - 5);
    y[k] = float(int(k * 5 % 7) - 3);
  }
  // Scales from all-subnormal halves through rows straddling 2^-14 and 2^-6
  // to ordinary ones.
  for (const float sc : {0x1p-24f, 0x1p-20f, 0x1p-14f, 0x1p-12f, 0x1p-9f, 0x1p-8f, 0x1p-7f, 1.0f}) {
    std::vector<float> scale(static_cast<size_t>(n)), bias(scale), smooth(scale);
    for (int64_t j = 0; j < n; ++j) {
      // Every third column far smaller: subnormal halves beside the rest.
      scale[size_t(j)] = sc * (j % 3 == 0 ? 0x1p-16f : float(j % 3));
      bias[size_t(j)] = j % 4 == 0 ? 0.0f : sc * 0x1p-4f * float(j % 5) * (j % 2 ? 1.0f : -1.0f);
      smooth[size_t(j)] = j % 5 == 0 ? 0x1p-6f : 1.5f;
    }
    for (Form f : kForms) {
      for (bool with_bias : {false, true}) {
        SCOPED_TRACE(std::string(name_of(f)) + " scale " + std::to_string(sc) +
                     (with_bias ? " bias" : ""));
        const Inputs in{x, y, scale, with_bias ? bias : std::vector<float>{},
                        f == Form::kFused ? smooth : std::vector<float>{}};
        expect_same(run<T, TW>(this->dev, f, in, m), run<T, TW>(this->cpu, f, in, m),
                    f == Form::kFused);
      }
    }
  }
}

// is_interweaved changes nothing: the codes stay row-major.
TYPED_TEST(RmsInt8, InterweavedRowsStayRowMajor) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 5, n = 256;
  Inputs in{seeded_floats(size_t(m * n), 6), seeded_floats(size_t(m * n), 7),
            seeded_floats(size_t(n), 8)};
  for (Context* ctx : {&this->cpu, &this->dev})
    for (Form f : kForms)
      expect_same(run<T, TW>(*ctx, f, in, m, {.interweaved = true}), by_rule<T, TW>(f, in, m),
                  f == Form::kFused, ctx == &this->cpu, n);
}

// fused_add_rms_layer_norm_quant2d without z_add: not wanted, on every path.
TYPED_TEST(RmsInt8, FusedWithoutZAdd) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t m = 9, n = 300;
  Inputs in{seeded_floats(size_t(m * n), 9), seeded_floats(size_t(m * n), 10),
            seeded_floats(size_t(n), 11), {}, seeded_floats(size_t(n), 12)};
  for (Context* ctx : {&this->cpu, &this->dev}) {
    for (bool before : {false, true}) {
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU" : "RYX3") + (before ? " before" : ""));
      const auto r = run<T, TW>(*ctx, Form::kFused, in, m, {.z_add = false, .before = before});
      expect_same(r, by_rule<T, TW>(Form::kFused, in, m, {.before = before}), false,
                  ctx == &this->cpu, n);
    }
  }
}

// The (bfloat16, float) pair stores z_add by its fixed conversion: halves
// away from zero in every rounding mode, NaN as 0x7FC0.
TEST(RmsInt8Examples, FixedBfloat16Store) {
  // 1 + 2^-8 lies halfway between two bfloat16 values.
  Context cpu(CPU), dev(RYX3);
  for (Context* ctx : {&cpu, &dev}) {
    for (bool before : {true, false}) {
      SCOPED_TRACE(std::string(ctx == &cpu ? "CPU" : "RYX3") + (before ? " before" : ""));
      const Inputs in{{1, -1, kNaN, 1}, {0x1p-8f, -0x1p-8f, 0, 0}};
      const auto r = run<bfloat16, float>(*ctx, Form::kFused, in, 1,
                                          {.eps = 1e-6f, .before = before});
      // Normalised, the row is NaN throughout (its sum of squares is).
      const std::vector<int> want = before ? std::vector<int>{0x3F81, 0xBF81, 0x7FC0, 0x3F80}
                                           : std::vector<int>{0x7FC0, 0x7FC0, 0x7FC0, 0x7FC0};
      for (size_t k = 0; k < 4; ++k) EXPECT_EQ(int(r.z_add[k].x), want[k]) << k;
    }
  }
}

// ---------------------------------------------------------------------------
// Checks, their order and what each call records.

template <class T, class TW>
struct Args {
  Form form;
  T *x, *y;
  signed char* z;
  int64_t m, n;
  float eps;
  TW *scale, *bias, *smooth;
  T* z_add;
  float* scales;
  bool interweaved;
  int call(Context* ctx) const {
    switch (form) {
      case Form::kQuant:
        return infer_ops::quant_rms_norm<T, TW>(ctx, x, z, m, n, eps, scale, bias, scales,
                                                interweaved);
      case Form::kResidual:
        return infer_ops::quant_fusedresidual_rmsnorm<T, TW>(ctx, x, y, z, m, n, eps, scale, bias,
                                                             scales, interweaved);
      case Form::kFused:
        break;
    }
    return infer_ops::fused_add_rms_layer_norm_quant2d<T, TW, signed char>(
        ctx, x, y, z, m, n, eps, scale, bias, smooth, z_add, scales, interweaved, false);
  }
};

struct Check {
  int what;  // which argument breaks, see break_it
  const char* kind;
  int line;
  std::vector<std::string> texts;
};

// Every check of a form fails at once; each in turn is mended, so the
// report seen is always the earliest remaining one.
TYPED_TEST(RmsInt8, ChecksRunInOrder) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context& dev = this->dev;
  Buf<T> x(dev, 64), y(dev, 64), z_add(dev, 64);
  Buf<signed char> z(dev, 64);
  Buf<TW> scale(dev, 33), bias(dev, 33), smooth(dev, 33);
  Buf<float> scales(dev, 2);
  enum { kShape, kX, kY, kEps, kWeave, kScale, kBias, kSmooth, kZAdd, kZ, kScales, kWide };
  auto break_it = [](Args<T, TW>& a, int what) {
    switch (what) {
      case kShape: a.m = 0; break;
      case kX: a.x = stray<T>(); break;
      case kY: a.y = stray<T>(); break;
      case kEps: a.eps = -1; break;
      case kWeave: a.n = 33; break;
      case kScale: a.scale = stray<TW>(); break;
      case kBias: a.bias = stray<TW>(); break;
      case kSmooth: a.smooth = stray<TW>(); break;
      case kZAdd: a.z_add = stray<T>(); break;
      case kZ: a.z = stray<signed char>(); break;
      case kScales: a.scales = stray<float>(); break;
      case kWide: a.n = 16385; break;
    }
  };
  const std::vector<std::pair<Form, std::vector<Check>>> tables = {
      {Form::kQuant,
       {{kShape, "invalid_shape", 120, {"0", "32"}},
        {kX, "invalid_memory", 120, {"x"}},
        {kWeave, "compare_fail", 122, {"1", "==", "0"}},
        {kEps, "compare_fail", 124, {"-1.000000", ">=", "0"}},
        {kScale, "invalid_memory", 126, {"scale"}},
        {kBias, "invalid_memory", 129, {"bias"}},
        {kZ, "invalid_memory", 131, {"y"}},
        {kScales, "invalid_memory", 132, {"quant_scale"}}}},
      {Form::kResidual,
       {{kShape, "invalid_shape", 125, {"0", "32"}},
        {kX, "invalid_memory", 125, {"x"}},
        {kY, "invalid_memory", 126, {"y"}},
        {kEps, "compare_fail", 127, {"-1.000000", ">=", "0"}},
        {kWeave, "compare_fail", 129, {"1", "==", "0"}},
        {kScale, "invalid_memory", 131, {"scale"}},
        {kBias, "invalid_memory", 134, {"bias"}},
        {kZ, "invalid_memory", 136, {"z"}},
        {kScales, "invalid_memory", 137, {"quant_scale"}}}},
      {Form::kFused,
       {{kShape, "invalid_shape", 180, {"0", "32"}},
        {kX, "invalid_memory", 180, {"x"}},
        {kY, "invalid_memory", 181, {"y"}},
        {kEps, "compare_fail", 182, {"-1.000000", ">=", "0"}},
        {kScale, "invalid_memory", 184, {"scale"}},
        {kSmooth, "invalid_memory", 186, {"smooth"}},
        {kBias, "invalid_memory", 188, {"bias"}},
        {kZAdd, "invalid_memory", 190, {"z_add"}},
        {kZ, "invalid_memory", 192, {"z"}},
        {kScales, "invalid_memory", 193, {"maxptr"}},
        {kWide, "compare_fail", 140, {"16385", "<=", "16384"}}}},
  };
  for (const auto& [form, checks] : tables) {
    for (size_t k = 0; k < checks.size(); ++k) {
      SCOPED_TRACE(std::string(name_of(form)) + " check " + std::to_string(k));
      Args<T, TW> a{form,        x.get(),    y.get(),      z.get(),     2,
                    32,          1e-6f,      scale.get(),  bias.get(),  smooth.get(),
                    z_add.get(), scales.get(), true};
      // The width changes of later checks would hide the earlier ones.
      for (size_t j = k; j < checks.size(); ++j)
        if (j == k || (checks[j].what != kWeave && checks[j].what != kWide))
          break_it(a, checks[j].what);
      diag::clear(&dev);
      EXPECT_EQ(a.call(&dev), 1);
      op_test::expect_report(op_test::only_report(&dev), checks[k].kind, file_of(form),
                             checks[k].line, checks[k].texts);
    }
  }
  EXPECT_TRUE(z.untouched() && z_add.untouched() && scales.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
}

TYPED_TEST(RmsInt8, RefusedValues) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  for (Context* ctx : {&this->cpu, &this->dev}) {
    Buf<T> x(*ctx, 6);
    Buf<signed char> z(*ctx, 6);
    Buf<float> scales(*ctx, 6);
    for (Form f : kForms) {
      SCOPED_TRACE(std::string(ctx == &this->cpu ? "CPU " : "RYX3 ") + name_of(f));
      // Both sizes negative: a positive product, still no shape.
      Args<T, TW> a{f, x.get(), x.get(), z.get(), -2, -3, 1e-6f, nullptr, nullptr, nullptr,
                    nullptr, scales.get(), false};
      diag::clear(ctx);
      EXPECT_EQ(a.call(ctx), 1);
      const int shape_line = f == Form::kQuant ? 120 : f == Form::kResidual ? 125 : 180;
      op_test::expect_report(op_test::only_report(ctx), "invalid_shape", file_of(f), shape_line,
                             {"-2", "-3"});
      // A product beyond 64 bits.
      a.m = int64_t(1) << 40;
      a.n = int64_t(1) << 30;
      diag::clear(ctx);
      EXPECT_EQ(a.call(ctx), 1);
      EXPECT_EQ(op_test::only_report(ctx).kind, "invalid_shape");
      a.m = 2;
      a.n = 3;
      a.eps = kNaN;
      diag::clear(ctx);
      EXPECT_EQ(a.call(ctx), 1);
      EXPECT_EQ(op_test::only_report(ctx).texts, (std::vector<std::string>{"nan", ">=", "0"}));
      a.eps = -0.0f;  // passes: -0 >= 0
      diag::clear(ctx);
      const int want = kFloatRows<T, TW> || ctx == &this->dev ? 0 : 1;
      EXPECT_EQ(a.call(ctx), want);
      // A null output fails its region.
      a.eps = 1e-6f;
      a.scales = nullptr;
      diag::clear(ctx);
      EXPECT_EQ(a.call(ctx), 1);
      EXPECT_EQ(op_test::only_report(ctx).kind, "invalid_memory");
    }
    EXPECT_EQ(ryx_wait(ctx->ryx_stream), 0);
  }
}

// eps = 0 passes every form's own check: the pairs that normalise through
// rms_layer_norm on the CPU get its refusal, the (bfloat16, float) pair and
// the device compute (a zero row is NaN there and codes 0).
TYPED_TEST(RmsInt8, ZeroEps) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const Inputs in{{1, 3, 0, 0}, {2, 2, 0, 0}};
  for (Form f : kForms) {
    SCOPED_TRACE(name_of(f));
    diag::clear(&this->cpu);
    const auto cpu = run<T, TW>(this->cpu, f, in, 2, {.eps = 0.0f, .before = true});
    if (kFloatRows<T, TW>) {
      EXPECT_EQ(cpu.status, 0);
    } else {
      EXPECT_EQ(cpu.status, 1);
      const auto reports = diag::reports(&this->cpu);
      ASSERT_EQ(reports.size(), 2u);
      op_test::expect_report(reports[0], "compare_fail", kNormFile, 213, {"0.000000", ">", "0"});
      const int line = f == Form::kQuant ? 70 : f == Form::kResidual ? 75 : 107;
      op_test::expect_report(reports[1], "compare_fail", file_of(f), line, {"1", "==", "SUCCESS"});
      EXPECT_EQ(bits(cpu.scales[0]), 0xA5A5A5A5u);  // nothing coded
      if (f == Form::kFused) {
        EXPECT_EQ(float(cpu.z_add[1]), 5.0f);  // the sums are already stored
      }
    }
    const auto dev = run<T, TW>(this->dev, f, in, 2, {.eps = 0.0f, .before = true});
    EXPECT_EQ(dev.status, 0);
    EXPECT_EQ(ints(dev.codes), (std::vector<int>{f == Form::kQuant ? 42 : 76, 127, 0, 0}));
    EXPECT_EQ(bits(dev.scales[1]), 0x0DA24260u);
    if (kFloatRows<T, TW>) expect_same(cpu, dev, f == Form::kFused);
  }
}

TYPED_TEST(RmsInt8, DevicesWithoutAPath) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  Context ryx2(RYX2);
  diag::set_check_precision(&ryx2, true);
  const int64_t wide = 20000;
  Buf<T> x(ryx2, size_t(2 * wide));
  Buf<signed char> z(ryx2, size_t(2 * wide));
  Buf<float> scales(ryx2, 2);
  for (Form f : kForms) {
    SCOPED_TRACE(name_of(f));
    Args<T, TW> a{f, x.get(), x.get(), z.get(), 2, wide, 1e-6f, nullptr, nullptr, nullptr,
                  nullptr, scales.get(), false};
    diag::clear(&ryx2);
    // The fused form shares the device path with RYX2: its row limit first.
    if (f == Form::kFused) {
      EXPECT_EQ(a.call(&ryx2), 1);
      op_test::expect_report(op_test::only_report(&ryx2), "compare_fail", kFusedFile, 140,
                             {"20000", "<=", "16384"});
      a.n = 3;
      diag::clear(&ryx2);
      EXPECT_EQ(a.call(&ryx2), 4);
      op_test::expect_report(op_test::only_report(&ryx2), "unimplement", kFusedFile, 146);
    } else {
      EXPECT_EQ(a.call(&ryx2), 4);
      op_test::expect_report(op_test::only_report(&ryx2), "unimplement", file_of(f),
                             f == Form::kQuant ? 140 : 145);
    }
  }
  for (DeviceType type : {RYX4, RYX5}) {
    Context ctx(type);
    diag::set_check_precision(&ctx, true);
    Buf<T> dx(RYX3, 6);
    Buf<signed char> dz(RYX3, 6);
    Buf<float> ds(RYX3, 2);
    for (Form f : kForms) {
      Args<T, TW> a{f, dx.get(), dx.get(), dz.get(), 2, 3, 1e-6f, nullptr, nullptr, nullptr,
                    nullptr, ds.get(), false};
      diag::clear(&ctx);
      EXPECT_EQ(a.call(&ctx), 4) << name_of(f);
      op_test::expect_report(op_test::only_report(&ctx), "unimplement", file_of(f),
                             f == Form::kQuant ? 140 : f == Form::kResidual ? 145 : 200);
    }
    EXPECT_TRUE(dz.untouched() && ds.untouched());
  }
  EXPECT_TRUE(z.untouched() && scales.untouched());
  EXPECT_TRUE(launch_spy::launches().empty());
  // The row limit is the fused form's device path's only: the CPU codes
  // longer rows.
  Inputs in{seeded_floats(size_t(16385), 13), seeded_floats(size_t(16385), 14)};
  EXPECT_EQ((run<T, TW>(this->cpu, Form::kFused, in, 1).status), 0);
}

TYPED_TEST(RmsInt8, TraceRecordsEveryArgument) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  this->dev._max_debug_level = 1;
  Buf<T> x(this->dev, 64);
  Buf<signed char> z(this->dev, 64);
  Buf<float> scales(this->dev, 2);
  const std::string p = pair<T, TW>();
  const std::string common = "(\"GM_0\", \"GM_0\", \"GM\", 2, 32, 0.5, \"NULL\", \"NULL\", ";
  const std::pair<Form, std::string> wants[] = {
      {Form::kQuant, "quant_rms_norm<" + p + ">(\"GM\", \"GM\", 2, 32, 0.5, \"NULL\", "
                                             "\"NULL\", \"GM\", true)"},
      {Form::kResidual, "quant_fusedresidual_rmsnorm<" + p + ">" + common + "\"GM\", true)"},
      {Form::kFused, "fused_add_rms_layer_norm_quant2d<" + p + ", int8_t>" + common +
                         "\"NULL\", \"NULL\", \"GM\", true, false)"},
  };
  for (const auto& [f, want] : wants) {
    Args<T, TW> a{f, x.get(), x.get(), z.get(), 2, 32, 0.5f, nullptr, nullptr, nullptr,
                  nullptr, scales.get(), true};
    ASSERT_EQ(a.call(&this->dev), 0);
    ASSERT_FALSE(diag::traces(&this->dev).empty());
    EXPECT_EQ(diag::traces(&this->dev).back(), want);
  }
}

// 16384 columns take the kernels that keep a row on chip, 16385 the others
// (the fused form refuses them); smoothing chooses the fused form's kernel.
TYPED_TEST(RmsInt8, KernelFollowsTheRowLength) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const std::string p = pair<T, TW>();
  const int64_t m = 2, wide = 16385;
  Buf<T> x(this->dev, size_t(m * wide)), y(this->dev, size_t(m * wide)),
      z_add(this->dev, size_t(m * wide));
  Buf<signed char> z(this->dev, size_t(m * wide));
  Buf<TW> scale(this->dev, size_t(wide)), bias(this->dev, size_t(wide)),
      smooth(this->dev, size_t(wide));
  Buf<float> scales(this->dev, size_t(m));
  struct Row {
    Form form;
    int64_t n;
    bool smooth;
    std::string kernel;
  };
  const Row rows[] = {
      {Form::kQuant, 16384, false, "infer_quant_rmsnorm_no_repeat_load<" + p + ">"},
      {Form::kQuant, 16385, false, "infer_quant_rms_norm<" + p + ">"},
      {Form::kResidual, 16384, false, "infer_quant_fusedresidual_rmsnorm_no_repeat_load<" + p + ">"},
      {Form::kResidual, 16385, false, "infer_quant_fusedresidual_rmsnorm<" + p + ">"},
      {Form::kFused, 16384, false,
       "quant_fused_add_rms_layernorm_no_repeat_load<" + p + ", signed char>"},
      {Form::kFused, 100, true,
       "quant_fused_add_rms_layernorm_smooth_no_repeat_load<" + p + ", signed char>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kernel);
    launch_spy::clear();
    Args<T, TW> a{r.form,      x.get(),    y.get(),     z.get(), m,
                  r.n,         0.25f,      scale.get(), bias.get(), r.smooth ? smooth.get() : nullptr,
                  z_add.get(), scales.get(), r.n % 32 == 0};
    ASSERT_EQ(a.call(&this->dev), 0);
    ASSERT_EQ(launch_spy::launches().size(), 1u);
    const launch_spy::Launch& l = launch_spy::launches()[0];
    EXPECT_EQ(l.kernel, "ryx3::" + r.kernel);
    EXPECT_EQ(l.kind, 0u);
    EXPECT_EQ(l.clusters, this->dev._ncluster);
    EXPECT_EQ(l.cores, 64);
    EXPECT_EQ(l.at<float>(0), 0.25f);
    EXPECT_EQ(l.at<int64_t>(8), m);
    EXPECT_EQ(l.at<int64_t>(16), r.n);
    std::vector<const void*> ptrs;
    size_t flags = 0;
    switch (r.form) {
      case Form::kQuant:
        ptrs = {x.get(), z.get(), scale.get(), bias.get(), scales.get()};
        flags = 64;
        break;
      case Form::kResidual:
        ptrs = {x.get(), y.get(), z.get(), scale.get(), bias.get(), scales.get()};
        flags = 72;
        break;
      case Form::kFused:
        ptrs = {x.get(), y.get(), z.get(), scale.get(), bias.get()};
        if (r.smooth) ptrs.push_back(smooth.get());
        ptrs.push_back(z_add.get());
        ptrs.push_back(scales.get());
        flags = r.smooth ? 88 : 80;
        break;
    }
    for (size_t k = 0; k < ptrs.size(); ++k) EXPECT_EQ(l.at<const void*>(24 + 8 * k), ptrs[k]) << k;
    EXPECT_EQ(l.at<bool>(flags), r.n % 32 == 0);
    if (r.form == Form::kFused) {
      EXPECT_EQ(l.at<bool>(flags + 4), false);  // store_output_before_norm
      EXPECT_EQ(l.block.size(), flags + 5);
    } else {
      EXPECT_EQ(l.block.size(), flags + 1);
    }
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
}

TYPED_TEST(RmsInt8, LaunchFailuresAreReported) {
  using T = typename TypeParam::T;
  using TW = typename TypeParam::TW;
  const int64_t wide = 16385;
  Buf<T> x(this->dev, size_t(2 * wide));
  Buf<signed char> z(this->dev, size_t(2 * wide));
  Buf<TW> smooth(this->dev, 64);
  Buf<float> scales(this->dev, 2);
  struct Failure {
    Form form;
    int64_t n;
    bool smooth;
    int point, skip, line;
  };
  const Failure failures[] = {
      {Form::kQuant, wide, false, RYX_FAULT_CONFIG, 0, 92},
      {Form::kQuant, 64, false, RYX_FAULT_LAUNCH, 0, 97},
      {Form::kResidual, wide, false, RYX_FAULT_ARGUMENT, 3, 96},
      {Form::kResidual, 64, false, RYX_FAULT_CONFIG, 0, 101},
      {Form::kFused, 64, true, RYX_FAULT_LAUNCH, 0, 150},
      {Form::kFused, 64, false, RYX_FAULT_ARGUMENT, 11, 156},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(std::string(name_of(f.form)) + " line " + std::to_string(f.line));
    diag::clear(&this->dev);
    launch_spy::clear();
    ryx_inject_fault(f.point, RYX_ERROR_OUT_OF_MEMORY, f.skip);
    Args<T, TW> a{f.form,  x.get(),  x.get(), z.get(), 2, f.n, 1e-6f, nullptr, nullptr,
                  f.smooth ? smooth.get() : nullptr, nullptr, scales.get(), false};
    EXPECT_EQ(a.call(&this->dev), 2);
    op_test::expect_report(op_test::only_report(&this->dev), "kernel_fail", file_of(f.form),
                           f.line, {std::to_string(RYX_ERROR_OUT_OF_MEMORY)});
    EXPECT_TRUE(launch_spy::launches().empty());
    op_test::disarm_faults();
    EXPECT_EQ(ryx_wait(this->dev.ryx_stream), 0);
  }
  EXPECT_TRUE(scales.untouched());
}

// ---------------------------------------------------------------------------
// The CPU path and the thread pool.

// The forms' host paths normalise through rms_layer_norm, which may spread
// rows over the pool: their results are the rule's whatever the pool's size
// (this test also runs in processes with one and with three pool threads),
// and also when they are called from inside a pool task.
TEST(RmsInt8Pool, RowsDoNotDependOnThePool) {
  Context cpu(CPU);
  cpu._dev.type_compared_to_cpu = RYX3;
  const int64_t m = 97, n = 300;
  const size_t mn = size_t(m * n);
  const Inputs in{seeded_floats(mn, 31), seeded_floats(mn, 32), seeded_floats(size_t(n), 33),
                  seeded_floats(size_t(n), 34), seeded_floats(size_t(n), 35)};
  for (Form f : kForms) {
    SCOPED_TRACE(name_of(f));
    const auto want = by_rule<float16, float16>(f, in, m);
    expect_same(run<float16, float16>(cpu, f, in, m), want, f == Form::kFused);
    std::vector<Out<float16>> outs(4);
    cpu::internal::invoke_parallel(0, 4, 1, [&](int64_t b, int64_t e) {
      for (int64_t t = b; t < e; ++t) outs[size_t(t)] = run<float16, float16>(cpu, f, in, m);
    });
    for (const auto& o : outs) expect_same(o, want, f == Form::kFused);
  }
}

}  // namespace rms_int8_test
