// The operator-API tensor operators: what each computes (against float64
// references written from their meaning), their refusals with status and
// report, and how they meet the context's stream. That the device work
// equals the host path is the shared case table's test (device_vs_host).
#include "ryxapi/tensor_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "framework/float16.h"
#include "infer_ops/cast.h"
#include "op_test.h"
#include "ryx/stream.h"

namespace tensor_ops_test {

namespace api = quarn::ryx::api;
namespace diag = quarn::ryx::api::diag;
using op_test::expect_report;
using op_test::last_report;
using Dims = std::vector<int64_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

double silu64(double a) { return a / (1.0 + std::exp(-a)); }

// Within 2 ulp of float (the activations' exponential is a polynomial).
void expect_close(float got, double want, const char* what, size_t i) {
  EXPECT_NEAR(got, want, 2.5e-7 * std::fabs(want) + 1e-30) << what << " element " << i;
}

class TensorOps : public ::testing::Test {
 protected:
  void SetUp() override { diag::clear(&cpu); }
  api::Context cpu{api::CPU};
  api::Context dev{api::RYX3};
  static constexpr const char* kElementwise = "platform/api/src/ops/elementwise";
  static constexpr const char* kActivation = "platform/api/src/ops/activation";
  static constexpr const char* kConvert = "platform/api/src/ops/convert";
  static constexpr const char* kReduce = "platform/api/src/ops/reduce";
  static constexpr const char* kNorm = "platform/api/src/ops/norm";
};

// ---------------------------------------------------------------------------
// Broadcast arithmetic.

struct BroadcastRow {
  const char* name;
  Dims xs, ys;
  char in_place;  // 0, 'x' or 'y'
};

TEST_F(TensorOps, BroadcastShapesAndInPlaceForms) {
  const BroadcastRow rows[] = {
      {"row", {3, 4}, {1, 4}, 0},      {"column", {3, 4}, {3, 1}, 0},
      {"scalar", {3, 4}, {1}, 0},      {"rank-1 y", {3, 4}, {4}, 0},
      {"both", {3, 1}, {1, 4}, 0},     {"middle", {2, 3, 4}, {2, 1, 4}, 0},
      {"z = x", {3, 4}, {1, 4}, 'x'},  {"z = y", {1, 4}, {3, 4}, 'y'},
      {"x broadcast", {4}, {3, 4}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Dims full(std::max(r.xs.size(), r.ys.size()));
    for (size_t i = 0; i < full.size(); ++i) {
      const int64_t a = i < r.xs.size() ? r.xs[r.xs.size() - 1 - i] : 1;
      const int64_t b = i < r.ys.size() ? r.ys[r.ys.size() - 1 - i] : 1;
      full[full.size() - 1 - i] = std::max(a, b);
    }
    const auto count = [](const Dims& d) {
      int64_t n = 1;
      for (int64_t v : d) n *= v;
      return n;
    };
    std::vector<float> x(size_t(count(r.xs))), y(size_t(count(r.ys)));
    for (size_t i = 0; i < x.size(); ++i) x[i] = 1.5f + float(i);
    for (size_t i = 0; i < y.size(); ++i) y[i] = 0.25f * float(i + 1);
    // The reference: every output index mapped into each operand.
    std::vector<float> want(size_t(count(full)));
    for (size_t o = 0; o < want.size(); ++o) {
      size_t rest = o, ox = 0, oy = 0, sx = 1, sy = 1;
      for (size_t i = 0; i < full.size(); ++i) {
        const size_t d = full.size() - 1 - i, c = rest % size_t(full[d]);
        rest /= size_t(full[d]);
        if (i < r.xs.size()) {
          const size_t e = size_t(r.xs[r.xs.size() - 1 - i]);
          ox += (e == 1 ? 0 : c) * sx;
          sx *= e;
        }
        if (i < r.ys.size()) {
          const size_t e = size_t(r.ys[r.ys.size() - 1 - i]);
          oy += (e == 1 ? 0 : c) * sy;
          sy *= e;
        }
      }
      want[o] = float(double(x[ox]) * double(y[oy]));
    }
    std::vector<float> z(want.size(), -1.0f);
    float* zp = r.in_place == 'x' ? x.data() : r.in_place == 'y' ? y.data() : z.data();
    ASSERT_EQ((api::broadcast_mul<float>(&cpu, x.data(), y.data(), zp, r.xs, r.ys)), 0);
    EXPECT_EQ(std::vector<float>(zp, zp + want.size()), want);
  }
}

TEST_F(TensorOps, BroadcastSumAndQuotient) {
  std::vector<float> x = {1, 2, 3, 4, 5, 6}, bias = {10, 20, 30};
  ASSERT_EQ((api::broadcast_add<float>(&cpu, x.data(), bias.data(), x.data(), {2, 3}, {3})), 0);
  EXPECT_EQ(x, (std::vector<float>{11, 22, 33, 14, 25, 36}));
  // Division by IEEE rules: by zero, of zero by zero.
  std::vector<float16> w = op_test::of_floats<float16>({1, -2, 0, 3, 6, 9});
  const std::vector<float16> s = op_test::of_floats<float16>({0, 3});
  ASSERT_EQ((api::broadcast_div<float16>(&cpu, w.data(), s.data(), w.data(), {2, 3}, {2, 1})), 0);
  const std::vector<float> q = op_test::to_floats(w);
  EXPECT_EQ(q[0], kInf);
  EXPECT_EQ(q[1], -kInf);
  EXPECT_TRUE(std::isnan(q[2]));
  EXPECT_EQ((std::vector<float>(q.begin() + 3, q.end())), (std::vector<float>{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Activations.

TEST_F(TensorOps, ActivationsAndTheirMaximum) {
  const std::vector<float> in = {-3.0f, -0.5f, 0.0f, 0.75f, 2.0f, 40.0f, -kInf, kNaN};
  std::vector<float> y(in.size());
  float top = -1;
  ASSERT_EQ((api::sigmoid<float>(&cpu, in.data(), y.data(), int64_t(in.size()), nullptr, &top)), 0);
  for (size_t i = 0; i + 1 < in.size(); ++i)
    expect_close(y[i], 1.0 / (1.0 + std::exp(-double(in[i]))), "sigmoid", i);
  EXPECT_TRUE(std::isnan(y.back()));
  EXPECT_EQ(top, 1.0f);  // NaN ignored

  // silu and gelu in float16, against float64 rounded once.
  const std::vector<float> h = {-6.0f, -1.0f, -0.125f, 0.5f, 3.0f};
  std::vector<float16> hx = op_test::of_floats<float16>(h), hy(h.size());
  ASSERT_EQ((api::silu<float16>(&cpu, hx.data(), hy.data(), int64_t(h.size()), nullptr, &top)), 0);
  for (size_t i = 0; i < h.size(); ++i)
    EXPECT_EQ(float(hy[i]), float(float16(float(silu64(h[i]))))) << i;
  EXPECT_EQ(top, float(hy[4]));
  ASSERT_EQ((api::gelu<float16>(&cpu, hx.data(), hx.data(), int64_t(h.size()), nullptr, nullptr)),
            0);
  for (size_t i = 0; i < h.size(); ++i) {
    const double g = 0.5 * h[i] * (1.0 + std::erf(h[i] / std::sqrt(2.0)));  // the erf form
    EXPECT_NEAR(float(hx[i]), g, std::fabs(g) * 1e-3 + 1e-7) << i;
  }
  // n = 0 still reports a maximum of nothing.
  ASSERT_EQ((api::sigmoid<float>(&cpu, nullptr, nullptr, 0, nullptr, &top)), 0);
  EXPECT_EQ(top, 0.0f);
}

// The 2-byte activations over every input pattern (NaNs, infinities and
// subnormals among them), and each pattern's maximum alone: the device work
// gives the host path's bits and maximum.
template <class T>
void every_pattern_on_both(api::Context& cpu, api::Context& dev, const char* name,
                           int (*op)(api::Context*, const T*, T*, int64_t, const float*, float*)) {
  SCOPED_TRACE(name);
  std::vector<T> x(65536);
  for (uint32_t h = 0; h < 65536; ++h) x[h] = T(uint16_t(h), T::from_bits());
  std::vector<T> want(x.size());
  float want_top = -1, got_top = -1;
  ASSERT_EQ(op(&cpu, x.data(), want.data(), int64_t(x.size()), nullptr, &want_top), 0);
  op_test::Buf<T> dx(dev, x.size()), dy(dev, x.size());
  op_test::Buf<float> dtop(dev, 1);
  dx.put(x);
  ASSERT_EQ(op(&dev, dx.get(), dy.get(), int64_t(x.size()), nullptr, dtop.get()), 0);
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  const std::vector<T> got = dy.read();
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i].x, want[i].x) << "pattern " << i;
  EXPECT_EQ(infer_ops::fp::bits(dtop.read()[0]), infer_ops::fp::bits(want_top));
  // One finite pattern at a time decides the maximum on its own.
  for (uint16_t h : {uint16_t(0x0001), uint16_t(0x3C00), uint16_t(0xC500)}) {
    ASSERT_EQ(op(&cpu, &x[h], want.data(), 1, nullptr, &want_top), 0);
    dx.put({x[h]});
    ASSERT_EQ(op(&dev, dx.get(), dy.get(), 1, nullptr, dtop.get()), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    got_top = dtop.read()[0];
    EXPECT_EQ(infer_ops::fp::bits(got_top), infer_ops::fp::bits(want_top)) << "pattern " << h;
  }
}

// SwiGLU's device rows against the host path, bit for bit and in the
// maximum: rows of [gate | up] whose gate halves hold the given patterns and
// whose up halves hold them in another order (k * 40503 mod the count, a
// permutation), so NaN meets NaN of either sign, infinities meet zeros and
// subnormals meet everything; with no bias, one bias per element (axis last)
// and one per row (axis first).
template <class T>
void glu_on_both(api::Context& cpu, api::Context& dev, const std::vector<T>& gate) {
  const int64_t n = int64_t(gate.size());
  std::vector<T> x(size_t(2 * n));
  for (int64_t k = 0; k < n; ++k) {
    x[size_t(k)] = gate[size_t(k)];
    x[size_t(n + k)] = gate[size_t((k * 40503) % n)];
  }
  std::vector<float> bias(size_t(2 * n));
  for (size_t k = 0; k < bias.size(); ++k) bias[k] = float(int(k % 7) - 3) * 0.375f;
  op_test::Buf<T> dx(dev, x.size()), dy(dev, size_t(n));
  op_test::Buf<float> dtop(dev, 1), dbias(dev, bias.size());
  dx.put(x);
  dbias.put(bias);
  struct Form {
    const char* name;
    Dims shape;
    int64_t axis;
    bool with_bias;
  };
  // [1, 2n] along the last axis; [2, n] along the first, whose bias has one
  // value per half.
  for (const Form& f : {Form{"last axis", {1, 2 * n}, 1, false}, Form{"last axis bias", {1, 2 * n}, 1, true},
                        Form{"first axis bias", {2, n}, 0, true}}) {
    for (bool gate_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << f.name << " gate_first " << gate_first);
      std::vector<T> want(static_cast<size_t>(n));
      float want_top = -1;
      ASSERT_EQ((api::swiglu<T>(&cpu, x.data(), want.data(), f.shape, f.axis, gate_first, nullptr,
                                &want_top, f.with_bias ? bias.data() : nullptr)),
                0);
      ASSERT_EQ((api::swiglu<T>(&dev, dx.get(), dy.get(), f.shape, f.axis, gate_first, nullptr,
                                dtop.get(), f.with_bias ? dbias.get() : nullptr)),
                0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      const std::vector<T> got = dy.read();
      for (int64_t i = 0; i < n; ++i) {
        uint32_t g, w;
        std::memcpy(&g, &got[size_t(i)], sizeof(T));
        std::memcpy(&w, &want[size_t(i)], sizeof(T));
        if constexpr (sizeof(T) == 2) g &= 0xFFFF, w &= 0xFFFF;
        ASSERT_EQ(g, w) << "output " << i;
      }
      EXPECT_EQ(infer_ops::fp::bits(dtop.read()[0]), infer_ops::fp::bits(want_top));
    }
  }
}

TEST_F(TensorOps, SwigluDeviceRowsAgreeOnEveryPattern) {
  std::vector<float16> h(65536);
  std::vector<bfloat16> b(65536);
  for (uint32_t k = 0; k < 65536; ++k) {
    h[k] = float16(uint16_t(k), float16::from_bits());
    b[k] = bfloat16(uint16_t(k), bfloat16::from_bits());
  }
  glu_on_both(cpu, dev, h);
  glu_on_both(cpu, dev, b);
  // float: a dense sweep over [-100, 100] past the exponential's clamps, and
  // the awkward values, NaNs of both signs and payloads among them.
  std::vector<float> f;
  for (int k = -400000; k < 400000; ++k) f.push_back(float(k) * 2.5e-4f);
  for (uint32_t w : {0x7FC00000u, 0xFFC00000u, 0x7FC00123u, 0xFF800001u, 0x7F800001u, 0x7F800000u,
                     0xFF800000u, 0x00000001u, 0x80000001u, 0x007FFFFFu, 0x00000000u, 0x80000000u,
                     0x7F7FFFFFu, 0xFF7FFFFFu, 0xC2AE0000u, 0xC2B00000u, 0x42B20000u})
    for (int r = 0; r < 9; ++r) f.push_back(infer_ops::fp::from_bits(w));
  glu_on_both(cpu, dev, f);
  // Only awkward values, so that NaN meets NaN of the other sign and payload.
  std::vector<float> odd;
  for (int r = 0; r < 3; ++r)
    for (uint32_t w : {0x7FC00000u, 0xFFC00000u, 0x7FC00123u, 0xFF800001u, 0x7F800000u,
                       0xFF800000u, 0x00000000u, 0x80000000u})
      odd.push_back(infer_ops::fp::from_bits(w));
  glu_on_both(cpu, dev, odd);
}

TEST_F(TensorOps, TwoByteActivationsAgreeOnEveryPattern) {
  every_pattern_on_both<float16>(cpu, dev, "silu float16", &api::silu<float16>);
  every_pattern_on_both<bfloat16>(cpu, dev, "silu bfloat16", &api::silu<bfloat16>);
  every_pattern_on_both<float16>(cpu, dev, "gelu float16", &api::gelu<float16>);
}

TEST_F(TensorOps, SwigluGateHalfAndBias) {
  // Two rows of 2h = 4 along the last axis, and the same data with the axis
  // first ([4, 2]).
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 3.0f, 1.5f, 0.25f, -2.0f, 4.0f};
  const std::vector<float> bias = {0.1f, -0.2f, 0.3f, 0.4f};
  struct Row {
    bool gate_first, with_bias;
  };
  for (Row r : {Row{true, false}, Row{false, false}, Row{true, true}, Row{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "gate_first " << r.gate_first << " bias " << r.with_bias);
    std::vector<float> y(4, 0.0f), yt(4, 0.0f);
    const float* b = r.with_bias ? bias.data() : nullptr;
    ASSERT_EQ((api::swiglu<float>(&cpu, x.data(), y.data(), {2, 4}, -1, r.gate_first, nullptr,
                                  nullptr, b)),
              0);
    // x transposed to [4, 2]: the axis is the first.
    std::vector<float> xt(8);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 4; ++j) xt[size_t(j * 2 + i)] = x[size_t(i * 4 + j)];
    ASSERT_EQ((api::swiglu<float>(&cpu, xt.data(), yt.data(), {4, 2}, 0, r.gate_first, nullptr,
                                  nullptr, b)),
              0);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        double a = x[size_t(i * 4 + j)], u = x[size_t(i * 4 + 2 + j)];
        if (r.with_bias) a += bias[size_t(j)], u += bias[size_t(2 + j)];
        const double want = r.gate_first ? silu64(a) * u : silu64(u) * a;
        expect_close(y[size_t(i * 2 + j)], want, "swiglu", size_t(i * 2 + j));
        EXPECT_EQ(yt[size_t(j * 2 + i)], y[size_t(i * 2 + j)]);
      }
    if (!r.with_bias) {
      std::vector<float> f(4);
      ASSERT_EQ((api::fast_swiglu<float>(&cpu, x.data(), f.data(), {2, 4}, 1, r.gate_first, nullptr,
                                         nullptr)),
                0);
      EXPECT_EQ(f, y);
    }
  }
}

TEST_F(TensorOps, SoftmaxRowsOfMinusInfinityAndNaN) {
  const float m = -kInf;
  std::vector<float> x = {1, 2, 3, 4, m, m, m, m, 0, kNaN, 1, 2, m, 0, m, 5};
  std::vector<float> y(x.size());
  ASSERT_EQ((api::softmax<float>(&cpu, x.data(), y.data(), {4, 4}, 1)), 0);
  const auto expect_row = [&](int r, std::vector<double> e) {
    double sum = 0;
    for (double v : e) sum += v;
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(y[size_t(r * 4 + k)], e[size_t(k)] / sum, 1e-7) << r << "," << k;
  };
  expect_row(0, {std::exp(-3.0), std::exp(-2.0), std::exp(-1.0), 1});
  for (int k = 0; k < 4; ++k) EXPECT_EQ(y[size_t(4 + k)], 0.0f);          // all -infinity: zeros
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::isnan(y[size_t(8 + k)]));  // NaN spreads
  expect_row(3, {0, std::exp(-5.0), 0, 1});
  // Along the first axis of the same data viewed [4, 4]: column 0 is {1, -inf, 0, -inf}.
  ASSERT_EQ((api::softmax<float>(&cpu, x.data(), y.data(), {4, 4}, 0)), 0);
  const double s = std::exp(1.0) + 1.0;
  EXPECT_NEAR(y[0], std::exp(1.0) / s, 1e-7);
  EXPECT_EQ(y[4], 0.0f);
  EXPECT_NEAR(y[8], 1.0 / s, 1e-7);
}

// ---------------------------------------------------------------------------
// Reductions and norms.

TEST_F(TensorOps, ReduceSumOverOneAndTwoAxes) {
  std::vector<float> x(2 * 3 * 4);
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) * 0.5f - 3.0f;
  const auto at = [&](int a, int b, int c) { return double(x[size_t((a * 3 + b) * 4 + c)]); };
  std::vector<float> y(8);
  ASSERT_EQ((api::reduce_sum<float>(&cpu, x.data(), y.data(), {2, 3, 4}, {1})), 0);
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c < 4; ++c)
      EXPECT_EQ(y[size_t(a * 4 + c)], at(a, 0, c) + at(a, 1, c) + at(a, 2, c));
  ASSERT_EQ((api::reduce_sum<float>(&cpu, x.data(), y.data(), {2, 3, 4}, {-1, 0})), 0);
  for (int b = 0; b < 3; ++b) {
    double want = 0;
    for (int a = 0; a < 2; ++a)
      for (int c = 0; c < 4; ++c) want += at(a, b, c);
    EXPECT_EQ(y[size_t(b)], want);
  }
  // int8 sums are exact and saturate.
  std::vector<int8_t> q = {100, 100, -100, -100, 5, -7}, s(3);
  ASSERT_EQ((api::reduce_sum<int8_t>(&cpu, q.data(), s.data(), {3, 2}, {1})), 0);
  EXPECT_EQ(s, (std::vector<int8_t>{127, -128, -2}));
}

TEST_F(TensorOps, LayerNormAndItsStatisticsAgainstFloat64) {
  const int64_t m = 3, n = 7;
  std::vector<float> x(static_cast<size_t>(m * n)), scale(static_cast<size_t>(n)),
      bias(static_cast<size_t>(n));
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i)) * 3.0f + float(i % 5);
  for (size_t j = 0; j < size_t(n); ++j)
    scale[j] = 0.5f + float(j) * 0.1f, bias[j] = float(j) - 3.0f;
  std::vector<float> y(x.size()), mean(static_cast<size_t>(m)), rstd(static_cast<size_t>(m));
  ASSERT_EQ((api::layer_norm<float, float>(&cpu, x.data(), y.data(), m, n, 1e-5f, scale.data(),
                                           bias.data(), mean.data(), rstd.data(), false)),
            0);
  for (int64_t r = 0; r < m; ++r) {
    double mu = 0, var = 0;
    for (int64_t j = 0; j < n; ++j) mu += x[size_t(r * n + j)];
    mu /= double(n);
    for (int64_t j = 0; j < n; ++j) var += std::pow(x[size_t(r * n + j)] - mu, 2);
    var /= double(n);
    const double rs = 1.0 / std::sqrt(var + 1e-5);
    EXPECT_NEAR(mean[size_t(r)], mu, 1e-6);
    EXPECT_NEAR(rstd[size_t(r)], rs, 1e-5 * rs);
    for (int64_t j = 0; j < n; ++j)
      EXPECT_NEAR(y[size_t(r * n + j)],
                  (x[size_t(r * n + j)] - mu) * rs * scale[size_t(j)] + bias[size_t(j)], 1e-5);
  }
  // No scale or bias: the plain normalisation, in place.
  ASSERT_EQ((api::layer_norm<float, float>(&cpu, x.data(), x.data(), m, n, 1e-5f, nullptr, nullptr,
                                           nullptr, nullptr, false)),
            0);
  EXPECT_NEAR(x[0], (y[0] - bias[0]) / scale[0], 1e-5);
}

TEST_F(TensorOps, GroupNormInBothLayoutsAgainstFloat64) {
  const int64_t N = 2, C = 6, H = 2, W = 3, G = 3, hw = H * W;
  std::vector<float> nchw(static_cast<size_t>(N * C * hw)), scale(static_cast<size_t>(C)),
      bias(static_cast<size_t>(C));
  for (size_t i = 0; i < nchw.size(); ++i)
    nchw[i] = std::cos(float(i) * 0.7f) * 2.0f + float(i % 3);
  for (size_t c = 0; c < size_t(C); ++c) scale[c] = 1.0f + 0.25f * float(c), bias[c] = -float(c);
  std::vector<float> nhwc(nchw.size());
  for (int64_t i = 0; i < N; ++i)
    for (int64_t c = 0; c < C; ++c)
      for (int64_t p = 0; p < hw; ++p)
        nhwc[size_t((i * hw + p) * C + c)] = nchw[size_t((i * C + c) * hw + p)];
  std::vector<float> y1(nchw.size()), y2(nchw.size()), mean(static_cast<size_t>(N * G)),
      rstd(static_cast<size_t>(N * G)), mean2(mean), rstd2(rstd);
  ASSERT_EQ(
      (api::group_norm<float, float>(&cpu, nchw.data(), y1.data(), N, C, H, W, G, 1e-6f,
                                     scale.data(), bias.data(), mean.data(), rstd.data(), true)),
      0);
  ASSERT_EQ(
      (api::group_norm<float, float>(&cpu, nhwc.data(), y2.data(), N, C, H, W, G, 1e-6f,
                                     scale.data(), bias.data(), mean2.data(), rstd2.data(), false)),
      0);
  const int64_t cg = C / G;
  for (int64_t i = 0; i < N; ++i)
    for (int64_t g = 0; g < G; ++g) {
      double mu = 0, var = 0;
      for (int64_t c = g * cg; c < (g + 1) * cg; ++c)
        for (int64_t p = 0; p < hw; ++p) mu += nchw[size_t((i * C + c) * hw + p)];
      mu /= double(cg * hw);
      for (int64_t c = g * cg; c < (g + 1) * cg; ++c)
        for (int64_t p = 0; p < hw; ++p)
          var += std::pow(nchw[size_t((i * C + c) * hw + p)] - mu, 2);
      const double rs = 1.0 / std::sqrt(var / double(cg * hw) + 1e-6);
      EXPECT_NEAR(mean[size_t(i * G + g)], mu, 1e-6);
      EXPECT_NEAR(rstd[size_t(i * G + g)], rs, 1e-5 * rs);
      EXPECT_EQ(mean2[size_t(i * G + g)], mean[size_t(i * G + g)]);
      for (int64_t c = g * cg; c < (g + 1) * cg; ++c)
        for (int64_t p = 0; p < hw; ++p) {
          const size_t e = size_t((i * C + c) * hw + p);
          const double want = (nchw[e] - mu) * rs * scale[size_t(c)] + bias[size_t(c)];
          EXPECT_NEAR(y1[e], want, 1e-5);
          EXPECT_NEAR(y2[size_t((i * hw + p) * C + c)], want, 1e-5);
        }
    }
}

// Rows of -1 and 1 in turn have mean 0 and variance 1 in any order of
// adds, and with eps below float's spacing at 1 their rstd is 1: the
// outputs are then exactly +-scale, narrowed. The scales put 2-byte results
// on ties of both parities, past the largest finite value, on subnormals and
// on NaNs of both signs, some alone in an otherwise ordinary run of values,
// in a row's whole steps and in its tail; the device path must give the host
// path's bits for each, in layer norm and in both group norm layouts.
template <class T>
void norm_rows_on_both(api::Context& cpu, api::Context& dev) {
  const char* type = std::is_same_v<T, bfloat16> ? "bfloat16" : "float16";
  SCOPED_TRACE(type);
  const int64_t n = 102, m = 4, hw = 70, groups = 2;
  std::vector<float> scale(static_cast<size_t>(n));
  for (int64_t j = 0; j < n; ++j)
    // Halfway between two bfloat16 values, a step of float16 apart.
    scale[size_t(j)] = infer_ops::fp::from_bits(0x3F808000u + (uint32_t(j) << 16) + 0x1000u * (j % 3 == 0));
  // float subnormals; a float16 subnormal tie; NaNs, one with a payload that
  // float16 keeps; past the largest finite value; the same in the tail.
  for (auto [j, w] : {std::pair{40, 0x00018000u}, {50, 0x00400000u}, {60, 0x33C00000u},
                      {70, 0xFFC00000u}, {80, 0x7F7FFFFFu}, {90, 0xFFE02000u}, {97, 0x7FC00123u},
                      {99, 0x00008000u}, {100, 0x33800000u}, {101, 0x38801000u}})
    scale[size_t(j)] = infer_ops::fp::from_bits(w);
  op_test::Buf<float> dscale(dev, scale.size());
  dscale.put(scale);
  const auto both = [&](const char* what, const std::vector<T>& x, const auto& op) {
    SCOPED_TRACE(what);
    std::vector<T> want(x.size());
    ASSERT_EQ(op(&cpu, x.data(), want.data(), scale.data()), 0);
    op_test::Buf<T> dx(dev, x.size()), dy(dev, x.size());
    dx.put(x);
    ASSERT_EQ(op(&dev, dx.get(), dy.get(), dscale.get()), 0);
    ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
    const std::vector<T> got = dy.read();
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(got[i].x, want[i].x) << "element " << i;
  };
  const auto pm1 = [](int64_t k) { return T(k % 2 ? 1.0f : -1.0f); };
  std::vector<T> rows(size_t(m * n)), nchw(size_t(n * hw)), nhwc(nchw.size());
  for (int64_t k = 0; k < m * n; ++k) rows[size_t(k)] = pm1(k + k / n);
  for (int64_t c = 0; c < n; ++c)
    for (int64_t p = 0; p < hw; ++p)
      nchw[size_t(c * hw + p)] = nhwc[size_t(p * n + c)] = pm1(p + c);
  both("layer_norm", rows, [&](api::Context* ctx, const T* x, T* y, const float* g) {
    return api::layer_norm<T, float>(ctx, x, y, m, n, 1e-30f, g, nullptr, nullptr, nullptr, false);
  });
  for (bool first : {true, false})
    both(first ? "group_norm nchw" : "group_norm nhwc", first ? nchw : nhwc,
         [&](api::Context* ctx, const T* x, T* y, const float* g) {
           return api::group_norm<T, float>(ctx, x, y, 1, n, 7, hw / 7, groups, 1e-30f, g, nullptr,
                                            nullptr, nullptr, first);
         });
}

TEST_F(TensorOps, TwoByteNormsOnTiesSubnormalsAndNaNEqualTheHostBits) {
  norm_rows_on_both<bfloat16>(cpu, dev);
  norm_rows_on_both<float16>(cpu, dev);
}

// ---------------------------------------------------------------------------
// Conversions and quantisation.

TEST_F(TensorOps, FindmaxIgnoresNaNAndWritesElementZeroOnly) {
  const std::vector<bfloat16> x = op_test::of_floats<bfloat16>({1.0f, kNaN, -3.5f, 2.0f});
  std::vector<float> max(64, 7.0f);
  ASSERT_EQ((api::findmax<bfloat16>(&cpu, x.data(), max.data(), 4)), 0);
  EXPECT_EQ(max[0], 3.5f);
  EXPECT_EQ(std::count(max.begin() + 1, max.end(), 7.0f), 63);
  ASSERT_EQ((api::findmax<bfloat16>(&cpu, nullptr, max.data(), 0)), 0);
  EXPECT_EQ(max[0], 0.0f);
}

TEST_F(TensorOps, QuantizationAtTheBounds) {
  const std::vector<float> v = {0.0f, 1e-30f, 2.5f, -3.0f, 32752.0f, 65504.0f, kNaN, -kInf};
  const std::vector<float16> x = op_test::of_floats<float16>(v);
  struct Row {
    float max;
    std::vector<int8_t> codes;
  };
  // float16 1e-30 is 0; x * (127 / max), ties to even (32752 * (127 / 65504)
  // is 63.5 in float: 64).
  const Row rows[] = {
      {0.0f, {0, 0, 127, -127, 127, 127, 0, -127}}, {1e-30f, {0, 0, 127, -127, 127, 127, 0, -127}},
      {254.0f, {0, 0, 1, -2, 127, 127, 0, -127}},  // s = 0.5: 1.25 -> 1, -1.5 -> -2
      {65504.0f, {0, 0, 0, 0, 64, 127, 0, -127}},   {1e6f, {0, 0, 0, 0, 4, 8, 0, -127}},
      {kInf, {0, 0, 0, 0, 0, 0, 0, -127}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.max);
    std::vector<int8_t> y(v.size(), 99);
    ASSERT_EQ(
        (api::quantization<float16, int8_t>(&cpu, x.data(), y.data(), int64_t(v.size()), &r.max)),
        0);
    EXPECT_EQ(y, r.codes);
  }
  // No bound: the largest finite magnitude here is infinite, so only the
  // infinity keeps a code; without it, 65504 is the bound.
  std::vector<int8_t> y(v.size());
  ASSERT_EQ((api::quantization<float16, int8_t>(&cpu, x.data(), y.data(), 7, nullptr)), 0);
  EXPECT_EQ(std::vector<int8_t>(y.begin(), y.begin() + 7),
            (std::vector<int8_t>{0, 0, 0, 0, 64, 127, 0}));
}

TEST_F(TensorOps, CastTeScalesByAPowerOfTwo) {
  const std::vector<float> v = {1.0f, -3.0f, 0.5f, 60000.0f};
  const std::vector<bfloat16> x = op_test::of_floats<bfloat16>(v);
  struct Row {
    float max, scale;
  };
  // e = ceil(log2(max + 1e-12)), scale 2^(e - 15); no positive finite max: 1.
  const Row rows[] = {{0.0f, 1.0f},     {1e-30f, 0x1p-54f}, {65504.0f, 2.0f}, {1e6f, 32.0f},
                      {1.0f, 0x1p-15f}, {kInf, 1.0f},       {kNaN, 1.0f},     {-4.0f, 1.0f}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.max);
    std::vector<float16> y(v.size());
    float scale = -1;
    ASSERT_EQ((api::cast_te(&cpu, x.data(), &r.max, y.data(), &scale, int64_t(v.size()))), 0);
    EXPECT_EQ(scale, r.scale);
    for (size_t i = 0; i < v.size(); ++i)
      EXPECT_EQ(float(y[i]), float(float16(float(x[i]) / r.scale))) << i;
  }
}

TEST_F(TensorOps, DequantizationPerRow) {
  const std::vector<int8_t> q = {127, -127, 0, 64, 1, -1};
  const std::vector<float> scale = {127.0f, 254.0f, 0.5f};
  std::vector<float> y(6);
  ASSERT_EQ((api::dequantization<int8_t, float>(&cpu, q.data(), y.data(), 6, scale.data(), 2)), 0);
  EXPECT_EQ(y, (std::vector<float>{127, -127, 0, 128, 0.5f / 127, -0.5f / 127}));
  std::vector<float16> h(6);
  ASSERT_EQ((api::dequantization<int8_t, float16>(&cpu, q.data(), h.data(), 6, scale.data(), 3)),
            0);
  EXPECT_EQ(op_test::to_floats(h), (std::vector<float>{127, -127, 0, 128, 2, -2}));
}

TEST_F(TensorOps, CastEqualsTheOperatorLibrarysCast) {
  std::vector<float> f = {0.0f,   -0.0f,  1.0f / 3, 65519.0f, 65520.0f, 1e-7f,
                          -3e-6f, 1e-40f, kNaN,     -kInf,    3.1e38f};
  for (int i = 0; i < 2000; ++i) f.push_back(std::ldexp(float(i % 97) - 48.5f, i % 40 - 30));
  const int64_t n = int64_t(f.size());
  std::vector<float16> h1(f.size()), h2(f.size());
  std::vector<bfloat16> b1(f.size()), b2(f.size());
  ASSERT_EQ((api::cast<float, float16>(&cpu, f.data(), h1.data(), n)), 0);
  ASSERT_EQ((infer_ops::cast<float, float16>(&cpu, f.data(), h2.data(), n)), 0);
  ASSERT_EQ((api::cast<float, bfloat16>(&cpu, f.data(), b1.data(), n)), 0);
  ASSERT_EQ((infer_ops::cast<float, bfloat16>(&cpu, f.data(), b2.data(), n)), 0);
  EXPECT_EQ(0, std::memcmp(h1.data(), h2.data(), h1.size() * 2));
  EXPECT_EQ(0, std::memcmp(b1.data(), b2.data(), b1.size() * 2));
  std::vector<float> w1(f.size()), w2(f.size());
  ASSERT_EQ((api::cast<float16, float>(&cpu, h1.data(), w1.data(), n)), 0);
  ASSERT_EQ((infer_ops::cast<float16, float>(&cpu, h1.data(), w2.data(), n)), 0);
  EXPECT_EQ(0, std::memcmp(w1.data(), w2.data(), w1.size() * 4));
  ASSERT_EQ((api::cast<bfloat16, float>(&cpu, b1.data(), w1.data(), n)), 0);
  ASSERT_EQ((infer_ops::cast<bfloat16, float>(&cpu, b1.data(), w2.data(), n)), 0);
  EXPECT_EQ(0, std::memcmp(w1.data(), w2.data(), w1.size() * 4));
}

// ---------------------------------------------------------------------------
// Refusals: status 1 with the report of the failed check, and nothing queued.

struct Refusal {
  const char* name;
  std::function<int(api::Context*)> call;
  const char* kind;
  const char* file;
  int line;
};

TEST_F(TensorOps, EveryRefusalHasItsStatusAndReport) {
  static float a[64], b[64], c[64];
  static float16 h[64], k[64];
  static int8_t q[64];
  const Dims nine(9, 1);
  const std::vector<Refusal> rows = {
      {"negative count", [](api::Context* x) { return api::add<float>(x, a, b, c, -1); },
       "invalid_shape", kElementwise, 40},
      {"null x", [](api::Context* x) { return api::mul<float>(x, nullptr, b, c, 4); },
       "compare_fail", kElementwise, 41},
      {"partly overlapping z", [](api::Context* x) { return api::add<float>(x, a, b, a + 1, 4); },
       "compare_fail", kElementwise, 44},
      {"negative dim",
       [](api::Context* x) {
         return api::broadcast_mul<float>(x, a, b, c, {2, -3}, {3});
       },
       "invalid_shape", kElementwise, 50},
      {"overflowing product",
       [](api::Context* x) {
         return api::broadcast_mul<float>(x, a, b, c, {1 << 30, 1 << 30, 1 << 30}, {1});
       },
       "invalid_shape", kElementwise, 50},
      {"rank above 8",
       [nine](api::Context* x) { return api::broadcast_add<float>(x, a, b, c, {4}, nine); },
       "invalid_shape", kElementwise, 51},
      {"mismatched dims",
       [](api::Context* x) {
         return api::broadcast_mul<float>(x, a, b, c, {2, 3}, {2});
       },
       "compare_fail", kElementwise, 52},
      {"null y",
       [](api::Context* x) {
         return api::broadcast_div<float16>(x, h, nullptr, k, {2, 3}, {3});
       },
       "compare_fail", kElementwise, 53},
      {"z is the small operand",
       [](api::Context* x) {
         return api::broadcast_mul<float>(x, a, b, b, {4, 3}, {1, 3});
       },
       "compare_fail", kElementwise, 55},
      {"activation count",
       [](api::Context* x) { return api::silu<float16>(x, h, k, -2, nullptr, nullptr); },
       "invalid_shape", kActivation, 30},
      {"activation y",
       [](api::Context* x) { return api::gelu<float16>(x, h, nullptr, 3, nullptr, nullptr); },
       "compare_fail", kActivation, 32},
      {"swiglu axis",
       [](api::Context* x) {
         return api::swiglu<float>(x, a, c, {2, 4}, 2, true, nullptr, nullptr, nullptr);
       },
       "compare_fail", kActivation, 61},
      {"swiglu negative axis",
       [](api::Context* x) {
         return api::fast_swiglu<float>(x, a, c, {2, 4}, -3, true, nullptr, nullptr);
       },
       "compare_fail", kActivation, 61},
      {"odd swiglu extent",
       [](api::Context* x) {
         return api::swiglu<float>(x, a, c, {2, 5}, 1, true, nullptr, nullptr, nullptr);
       },
       "compare_fail", kActivation, 62},
      {"swiglu in place",
       [](api::Context* x) {
         return api::fast_swiglu<float>(x, a, a, {2, 4}, 1, true, nullptr, nullptr);
       },
       "compare_fail", kActivation, 65},
      {"softmax axis",
       [](api::Context* x) {
         return api::softmax<float>(x, a, c, {2, 4}, 2);
       },
       "compare_fail", kActivation, 81},
      {"reduce shape",
       [](api::Context* x) {
         return api::reduce_sum<float>(x, a, c, {-1, 4}, {0});
       },
       "invalid_shape", kReduce, 20},
      {"reduce axis",
       [](api::Context* x) {
         return api::reduce_sum<float>(x, a, c, {2, 4}, {2});
       },
       "compare_fail", kReduce, 21},
      {"repeated axis",
       [](api::Context* x) {
         return api::reduce_sum<int8_t>(x, q, q + 32, {2, 4}, {1, -1});
       },
       "compare_fail", kReduce, 22},
      {"reduce null y",
       [](api::Context* x) {
         return api::reduce_sum<float>(x, a, nullptr, {2, 4}, {1});
       },
       "compare_fail", kReduce, 24},
      {"reduce in place",
       [](api::Context* x) {
         return api::reduce_sum<float>(x, a, a, {2, 4}, {1});
       },
       "compare_fail", kReduce, 25},
      {"layer_norm rows",
       [](api::Context* x) {
         return api::layer_norm<float, float>(x, a, c, -1, 4, 1e-5f, nullptr, nullptr, nullptr,
                                              nullptr, false);
       },
       "invalid_shape", kNorm, 20},
      {"layer_norm eps",
       [](api::Context* x) {
         return api::layer_norm<float, float>(x, a, c, 2, 4, 0.0f, nullptr, nullptr, nullptr,
                                              nullptr, false);
       },
       "compare_fail", kNorm, 21},
      {"layer_norm x",
       [](api::Context* x) {
         return api::layer_norm<float16, float>(x, nullptr, k, 2, 4, 1e-5f, nullptr, nullptr,
                                                nullptr, nullptr, false);
       },
       "compare_fail", kNorm, 22},
      {"groups < 1",
       [](api::Context* x) {
         return api::group_norm<float, float>(x, a, c, 1, 4, 2, 2, 0, 1e-5f, nullptr, nullptr,
                                              nullptr, nullptr, true);
       },
       "compare_fail", kNorm, 41},
      {"groups not dividing C",
       [](api::Context* x) {
         return api::group_norm<float, float>(x, a, c, 1, 6, 2, 2, 4, 1e-5f, nullptr, nullptr,
                                              nullptr, nullptr, true);
       },
       "compare_fail", kNorm, 42},
      {"group_norm size",
       [](api::Context* x) {
         return api::group_norm<float, float>(x, a, c, 1, 4, -2, 2, 2, 1e-5f, nullptr, nullptr,
                                              nullptr, nullptr, true);
       },
       "invalid_shape", kNorm, 40},
      {"cast count", [](api::Context* x) { return api::cast<float, float16>(x, a, h, -5); },
       "invalid_shape", kConvert, 20},
      {"cast over its input",
       [](api::Context* x) {
         return api::cast<float16, float>(x, h, reinterpret_cast<float*>(h), 4);
       },
       "compare_fail", kConvert, 23},
      {"findmax buffer", [](api::Context* x) { return api::findmax<float>(x, a, nullptr, 4); },
       "compare_fail", kConvert, 32},
      {"quantization y",
       [](api::Context* x) {
         return api::quantization<float16, int8_t>(x, h, nullptr, 4, nullptr);
       },
       "compare_fail", kConvert, 42},
      {"row width",
       [](api::Context* x) { return api::dequantization<int8_t, float>(x, q, c, 10, b, 4); },
       "invalid_shape", kConvert, 53},
      {"row scales",
       [](api::Context* x) { return api::dequantization<int8_t, float16>(x, q, h, 8, nullptr, 4); },
       "compare_fail", kConvert, 54},
      {"cast_te max",
       [](api::Context* x) {
         return api::cast_te(x, reinterpret_cast<bfloat16*>(k), nullptr, h, c, 4);
       },
       "compare_fail", kConvert, 63},
  };
  for (api::Context* ctx : {&cpu, &dev}) {
    for (const Refusal& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (ctx == &cpu ? " on the CPU" : " on the device"));
      diag::clear(ctx);
      EXPECT_EQ(r.call(ctx), api::INVALID_PARAM);
      const auto rep = diag::reports(ctx);
      ASSERT_EQ(rep.size(), 1u);
      EXPECT_EQ(rep[0].kind, r.kind);
      EXPECT_EQ(rep[0].file, r.file);
      EXPECT_EQ(rep[0].line, r.line);
    }
  }
  EXPECT_EQ((api::add<float>(nullptr, a, b, c, 4)), api::INVALID_PARAM);
  EXPECT_EQ(ryx_wait(dev.ryx_stream), 0);
}

TEST_F(TensorOps, OtherDevicesAndTheFlagHaveNoPath) {
  api::Context ryx2(api::RYX2);
  float a[4] = {}, b[4] = {};
  EXPECT_EQ((api::add<float>(&ryx2, a, a, b, 4)), api::NOT_IMPLEMENT);
  expect_report(last_report(&ryx2), "unimplement", kElementwise, 45);
  EXPECT_EQ((api::layer_norm<float, float>(&cpu, a, b, 1, 4, 1e-5f, nullptr, nullptr, nullptr,
                                           nullptr, true)),
            api::NOT_IMPLEMENT);
  expect_report(last_report(&cpu), "unimplement", kNorm, 25);
}

// ---------------------------------------------------------------------------
// The stream.

TEST_F(TensorOps, DeviceWorkOwnsItsShapesAndRunsInStreamOrder) {
  op_test::Buf<float> x(dev, 6), y(dev, 3), z(dev, 6);
  x.put({1, 2, 3, 4, 5, 6});
  y.put({10, 100, 1000});
  // The stream is held up, so the work runs after the shape lists are gone.
  std::atomic<bool> go{false};
  ASSERT_EQ(ryx::enqueue(dev.ryx_stream,
                         [&] {
                           while (!go) std::this_thread::yield();
                           return 0;
                         }),
            0);
  {
    Dims xs = {2, 3}, ys = {3};
    ASSERT_EQ((api::broadcast_mul<float>(&dev, x.get(), y.get(), z.get(), xs, ys)), 0);
    xs.assign({99, 99});
    ys.assign({7});
  }
  go = true;
  ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
  EXPECT_EQ(z.read(), (std::vector<float>{10, 200, 3000, 40, 500, 6000}));
}

// The device work may run on the thread that waits for the stream, which may
// have set floating-point modes of its own (here rounding toward zero,
// flushing subnormal results and reading subnormal inputs as zero). The work
// computes under the default modes wherever it runs, blocks on the kernel
// threads included: the bits equal the host path's under the default modes,
// whether the waiting thread runs the work or the worker does (held up
// behind a task that another thread lets go), and the caller keeps its modes.
TEST_F(TensorOps, DeviceWorkIgnoresTheCallersFloatingPointModes) {
  constexpr int64_t n = 1 << 16;  // many blocks over the kernel threads
  constexpr unsigned kCallerModes = 0x1F80u | 0x6000u | 0x8000u | 0x0040u;
  std::vector<float> a(n), b(n), max = {254.0f};
  std::vector<float16> h(n);
  for (int64_t i = 0; i < n; ++i) {
    float& p = a[size_t(i)];
    float& r = b[size_t(i)];
    switch (i % 4) {
      case 0: p = 1.0f + float(i) * 0x1p-20f, r = 1.0f + 0x1p-22f; break;  // inexact products
      case 1: p = 1e-20f, r = 3e-20f; break;                               // subnormal products
      case 2: p = 3e-39f, r = 1.5f; break;                                 // subnormal inputs
      default: p = 1.0f / 3, r = 3.0f + float(i % 7);
    }
    // Codes x / 2 that are halves or quarters.
    h[size_t(i)] = float16(float(int(i % 23) - 11) * (i % 4 == 0 ? 1.5f : 0.75f));
  }
  const auto on_host = [&](std::vector<float>* z, std::vector<int8_t>* q) {
    z->assign(n, 0.0f);
    q->assign(n, 0);
    ASSERT_EQ((api::broadcast_mul<float>(&cpu, a.data(), b.data(), z->data(), {n}, {n})), 0);
    ASSERT_EQ((api::quantization<float16, int8_t>(&cpu, h.data(), q->data(), n, max.data())), 0);
  };
  std::vector<float> want_z;
  std::vector<int8_t> want_q;
  on_host(&want_z, &want_q);

  op_test::Buf<float> x(dev, n), y(dev, n), z(dev, n), m(dev, 1);
  op_test::Buf<float16> hx(dev, n);
  op_test::Buf<int8_t> q(dev, n);
  x.put(a);
  y.put(b);
  m.put(max);
  hx.put(h);

  const unsigned own = _mm_getcsr();
  _mm_setcsr(kCallerModes);
  {
    // The inputs do tell the modes apart.
    std::vector<float> z_modes;
    std::vector<int8_t> q_modes;
    on_host(&z_modes, &q_modes);
    EXPECT_NE(std::memcmp(z_modes.data(), want_z.data(), n * sizeof(float)), 0);
    EXPECT_NE(q_modes, want_q);
  }
  // A synchronous stream runs each task as it is queued: nothing is held up.
  const char* sync = std::getenv("RYX_SYNC");
  const bool can_hold = sync == nullptr || std::string(sync) != "1";
  for (const bool held : {false, true}) {
    if (held && !can_hold) continue;
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(held ? "worker" : "waiter") + " round " + std::to_string(round));
      std::atomic<bool> go{false};
      std::thread releaser;
      if (held) {
        ASSERT_EQ(ryx::enqueue(dev.ryx_stream,
                               [&] {
                                 while (!go) std::this_thread::yield();
                                 return 0;
                               }),
                  0);
        releaser = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          go = true;
        });
      }
      ASSERT_EQ((api::broadcast_mul<float>(&dev, x.get(), y.get(), z.get(), {n}, {n})), 0);
      ASSERT_EQ((api::quantization<float16, int8_t>(&dev, hx.get(), q.get(), n, m.get())), 0);
      ASSERT_EQ(ryx_wait(dev.ryx_stream), 0);
      if (releaser.joinable()) releaser.join();
      EXPECT_EQ(_mm_getcsr() & 0xFFC0u, kCallerModes);
      const std::vector<float> got_z = z.read();
      EXPECT_EQ(std::memcmp(got_z.data(), want_z.data(), n * sizeof(float)), 0);
      EXPECT_EQ(q.read(), want_q);
      z.fill_marker();
      q.fill_marker();
    }
  }
  _mm_setcsr(own);
}

TEST_F(TensorOps, CpuCallsWaitForTheStreamFirst) {
  // Work left on a CPU context's stream (as a collective may leave it)
  // writes x; the host path must see it.
  std::vector<float> x(4, 0.0f), y(4, 1.0f), z(4);
  ASSERT_EQ(ryx::enqueue(cpu.ryx_stream,
                         [&] {
                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                           x.assign(4, 2.0f);
                           return 0;
                         }),
            0);
  ASSERT_EQ((api::add<float>(&cpu, x.data(), y.data(), z.data(), 4)), 0);
  EXPECT_EQ(z, std::vector<float>(4, 3.0f));
  // A failure left there is reported rather than lost.
  ASSERT_EQ(ryx::enqueue(cpu.ryx_stream, [] { return 7; }), 0);
  EXPECT_EQ((api::add<float>(&cpu, x.data(), y.data(), z.data(), 4)), api::RUNTIME_ERROR);
  expect_report(last_report(&cpu), "kernel_fail", kElementwise, 45, {"7"});
}

}  // namespace tensor_ops_test
