// conv2d_fusion against a direct float64 convolution written here from its
// contract: every instantiation over kernel sizes, strides, pads, dilations,
// groups, both orders, bias, residual, scales and activations, on the device
// and the CPU context; then the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gemm_ref.h"
#include "ryx/runtime.h"
#include "ryxapi/report.h"
#include "ryxnn/ryxnn.h"

namespace {

using namespace quarn::ryx;
using api::Activation_t;
using api::Context;
using blas_test::value_of;
using V = std::vector<int64_t>;

struct Geometry {
  const char* name;
  int64_t n, c, h, w, oc;
  V ksize, strides, paddings, dilations;
  int64_t groups;
  bool nchw, bias, residual, scales;
  api::act_enum act;
};

// Kernel 1 and 3, stride 1 and 2, pads 0, 1 and asymmetric, dilation 1 and 2,
// groups 1 and 2, both orders, bias and residual absent or given, LINEAR and
// GELU; the spatial layer's proj_in and proj_out calls first.
const Geometry kGeometries[] = {
    {"proj_in", 2, 8, 8, 8, 8, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, true, false, false, api::LINEAR},
    {"proj_out", 2, 8, 8, 8, 8, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, true, true, false, api::LINEAR},
    {"k3_pad1", 2, 4, 7, 6, 6, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, true, false, false, api::LINEAR},
    {"k3_stride2_asym_nhwc", 2, 4, 9, 8, 6, {3, 3}, {2, 2}, {0, 1, 1, 2}, {1, 1}, 1, false, true, true, false, api::GELU},
    {"k3_dil2_groups2", 1, 4, 9, 9, 6, {3, 3}, {1, 1}, {2, 2}, {2, 2}, 2, true, false, true, false, api::LINEAR},
    {"k1_stride2_groups2_nhwc", 2, 6, 7, 7, 4, {1, 1}, {2, 2}, {0, 0}, {1, 1}, 2, false, false, false, false, api::GELU},
    {"k3x1_mixed_nhwc_scaled", 1, 5, 6, 7, 3, {3, 1}, {1, 2}, {1, 0}, {2, 1}, 1, false, true, true, true, api::GELU},
    {"k3_scaled_nchw", 2, 3, 5, 5, 4, {3, 3}, {2, 1}, {1, 1}, {1, 1}, 1, true, true, false, true, api::LINEAR},
    // 1x1 kernels of stride 1 without padding run as one product per image;
    // a pad or a group takes the general path.
    {"k1_nhwc", 2, 6, 5, 7, 10, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, false, true, true, true, api::GELU},
    {"k1_dil2_scaled_nchw", 3, 5, 3, 11, 7, {1, 1}, {1, 1}, {0, 0, 0, 0}, {2, 2}, 1, true, false, true, true, api::LINEAR},
    {"k1_pad1", 1, 4, 5, 5, 6, {1, 1}, {1, 1}, {1, 1}, {1, 1}, 1, true, true, false, false, api::LINEAR},
};

struct Contexts {
  Context cpu{api::CPU};
  Context dev{api::RYX3};
};
Contexts& contexts() {
  static Contexts* c = new Contexts;
  return *c;
}

template <class T>
constexpr double qmax() {
  return std::is_same_v<T, int16_t> ? 32767.0 : 1.0;
}

// Checks y against the float64 convolution. Without want_max the call asks
// for no max |y|.
template <class TX, class TW, class TY, class TGEMM>
void run_case(const Geometry& g, bool cpu, uint32_t seed, bool want_max = true) {
  const std::string what = std::string(g.name) + (cpu ? " cpu" : " ryx3");
  const int64_t pt = g.paddings[0], pb = g.paddings.size() == 4 ? g.paddings[1] : g.paddings[0];
  const int64_t pl = g.paddings.size() == 4 ? g.paddings[2] : g.paddings[1];
  const int64_t pr = g.paddings.size() == 4 ? g.paddings[3] : g.paddings[1];
  const int64_t kh = g.ksize[0], kw = g.ksize[1], dh = g.dilations[0], dw = g.dilations[1];
  const int64_t oh = (g.h + pt + pb - dh * (kh - 1) - 1) / g.strides[0] + 1;
  const int64_t ow = (g.w + pl + pr - dw * (kw - 1) - 1) / g.strides[1] + 1;
  const int64_t cg = g.c / g.groups, og = g.oc / g.groups;
  const int64_t ycount = g.n * g.oc * oh * ow;
  constexpr int64_t kGuard = 37;

  const auto x = blas_test::random_values<TX>(size_t(g.n * g.c * g.h * g.w), seed);
  auto wt = blas_test::random_values<TW>(size_t(g.oc * cg * kh * kw), seed + 1);
  // Unscaled int16 filters count their integer values: small ones keep
  // float16 outputs in range.
  if (std::is_same_v<TW, int16_t> && !g.scales)
    for (auto& v : wt) v = TW(int(value_of(v)) % 9);
  const auto bias = blas_test::random_floats(size_t(g.oc), seed + 2, -1.0f, 1.0f);
  const auto res = blas_test::random_values<TY>(size_t(ycount), seed + 3);
  const float sx = 1.25f, sw = std::is_same_v<TW, int16_t> ? 0.75f : 0.5f;
  std::vector<TY> y(size_t(ycount + kGuard), TY(std::numeric_limits<float>::quiet_NaN()));
  float y_max = -1.0f;

  Context* ctx = cpu ? &contexts().cpu : &contexts().dev;
  const int status = ryxnn::conv2d_fusion<TX, TW, TY, TGEMM>(
      ctx, x.data(), wt.data(), y.data(), g.n, g.c, g.h, g.w, g.oc, g.ksize, g.strides,
      g.paddings, g.dilations, g.groups, nullptr, nullptr, want_max ? &y_max : nullptr, g.nchw,
      g.bias ? bias.data() : nullptr, g.residual ? res.data() : nullptr, Activation_t(g.act, 0.0f),
      g.scales ? &sx : nullptr, g.scales ? &sw : nullptr, -1, 0);
  EXPECT_EQ(status, 0) << what;
  EXPECT_EQ(ryx_wait(ctx->get_stream()), 0) << what;
  if (status != 0) return;

  const double fx = g.scales ? sx : 1.0, fw = g.scales ? sw / qmax<TW>() : 1.0;
  auto xi = [&](int64_t ni, int64_t ci, int64_t hi, int64_t wi) {
    return g.nchw ? ((ni * g.c + ci) * g.h + hi) * g.w + wi : ((ni * g.h + hi) * g.w + wi) * g.c + ci;
  };
  auto yi = [&](int64_t ni, int64_t ci, int64_t hi, int64_t wi) {
    return g.nchw ? ((ni * g.oc + ci) * oh + hi) * ow + wi : ((ni * oh + hi) * ow + wi) * g.oc + ci;
  };
  const double rel = 1e-5, eps = blas_test::out_eps<TY>(), floor = blas_test::out_floor<TY>();
  int bad = 0;
  double mx = 0;
  for (int64_t ni = 0; ni < g.n; ++ni)
    for (int64_t o = 0; o < g.oc; ++o)
      for (int64_t i = 0; i < oh; ++i)
        for (int64_t j = 0; j < ow; ++j) {
          const int64_t grp = o / og;
          double s = 0, a = 0;
          for (int64_t ci = 0; ci < cg; ++ci)
            for (int64_t u = 0; u < kh; ++u)
              for (int64_t v = 0; v < kw; ++v) {
                const int64_t hh = i * g.strides[0] - pt + u * dh, ww = j * g.strides[1] - pl + v * dw;
                if (hh < 0 || hh >= g.h || ww < 0 || ww >= g.w) continue;
                const double t = value_of(x[size_t(xi(ni, grp * cg + ci, hh, ww))]) * fx *
                                 value_of(wt[size_t(((o * cg + ci) * kh + u) * kw + v)]) * fw;
                s += t;
                a += std::fabs(t);
              }
          double want = blas_test::act_ref(g.act, s + (g.bias ? bias[size_t(o)] : 0.0));
          double tol = rel * (a + std::fabs(want) + 1.0);
          if (g.residual) want += value_of(res[size_t(yi(ni, o, i, j))]);
          tol += eps * std::fabs(want) + floor;
          const double got = value_of(y[size_t(yi(ni, o, i, j))]);
          mx = std::max(mx, std::fabs(got));
          if (!(std::fabs(got - want) <= tol) && bad++ < 3)
            ADD_FAILURE() << what << ": y(" << ni << ", " << o << ", " << i << ", " << j
                          << ") = " << got << ", want " << want << " +- " << tol;
        }
  for (int64_t e = ycount; e < ycount + kGuard; ++e)
    if (!std::isnan(value_of(y[size_t(e)]))) {
      ADD_FAILURE() << what << ": wrote past y at " << e;
      break;
    }
  if (want_max) EXPECT_EQ(double(y_max), mx) << what;
  else EXPECT_EQ(y_max, -1.0f) << what;
}

template <class TX, class TW, class TY, class TGEMM>
void run_all() {
  uint32_t seed = 11;
  for (const Geometry& g : kGeometries)
    for (bool cpu : {false, true}) {
      SCOPED_TRACE(g.name);
      run_case<TX, TW, TY, TGEMM>(g, cpu, seed += 7);
    }
}

TEST(Conv2dFusion, Float16Int16) { run_all<float16, int16_t, float16, int16_t>(); }
TEST(Conv2dFusion, FloatInt16) { run_all<float, int16_t, float, int16_t>(); }
TEST(Conv2dFusion, Bfloat16) { run_all<bfloat16, bfloat16, bfloat16, tfloat32>(); }
TEST(Conv2dFusion, Float) { run_all<float, float, float, float>(); }
TEST(Conv2dFusion, Float16) { run_all<float16, float16, float16, float16>(); }

// The other activations of the GEMM library, and a layer's worth of
// channels (oneDNN's blocked layouts, several channel blocks).
TEST(Conv2dFusion, ActivationsAndWideChannels) {
  for (api::act_enum act : {api::RELU, api::SIGMOID, api::TANH, api::APPROXIMATE_GELU, api::SWISH}) {
    const Geometry g{"act", 1, 4, 6, 5, 4, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, true, true, false, act};
    SCOPED_TRACE(int(act));
    run_case<float, float, float, float>(g, false, 3);
  }
  const Geometry wide{"wide", 1, 40, 9, 10, 36, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, true, true, false, api::LINEAR};
  run_case<float, float, float, float>(wide, false, 5);
  run_case<bfloat16, bfloat16, bfloat16, tfloat32>(wide, false, 6);
  // 2-byte operands of a float convolution converted straight into oneDNN's
  // layouts, output channels padded to its block.
  run_case<float16, float16, float16, float16>(wide, false, 17);
  run_case<float16, int16_t, float16, int16_t>(wide, true, 18);
  run_case<float, int16_t, float, int16_t>(wide, false, 19);
  // NCHW rows of more than sixteen positions over full and partial tiles of
  // channels.
  const Geometry long_rows{"long_rows", 2, 8, 3, 37, 40, {1, 3}, {1, 1}, {0, 1}, {1, 1}, 1, true, true, true, false, api::LINEAR};
  run_case<float, float, float, float>(long_rows, false, 8);
  run_case<float16, float16, float16, float16>(long_rows, false, 9);
  const Geometry wide_nhwc{"wide_nhwc", 2, 36, 5, 6, 40, {3, 3}, {2, 1}, {1, 1}, {1, 1}, 2, false, true, true, false, api::GELU};
  run_case<float16, float16, float16, float16>(wide_nhwc, false, 7);
  // A 1x1 product's rows handed out in pieces, the last one partial.
  const Geometry k1_rows{"k1_rows", 2, 3, 50, 70, 5, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, false, true, true, false, api::SWISH};
  run_case<float16, float16, float16, float16>(k1_rows, false, 10);
  const Geometry k1_wide{"k1_wide", 2, 40, 9, 13, 36, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, true, true, false, api::GELU};
  run_case<bfloat16, bfloat16, bfloat16, tfloat32>(k1_wide, false, 11);
  run_case<float, int16_t, float, int16_t>(k1_wide, true, 12);
  // NCHW images of several column tiles, the last one partial, at channel
  // counts of one and of several tiles' widths (and output channels in
  // parts, the last one short).
  const Geometry k1_tiles{"k1_tiles", 2, 8, 23, 29, 12, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, true, true, true, api::TANH};
  run_case<float16, int16_t, float16, int16_t>(k1_tiles, false, 13);
  run_case<bfloat16, bfloat16, bfloat16, tfloat32>(k1_tiles, true, 14);
  const Geometry k1_deep{"k1_deep", 1, 600, 5, 61, 520, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, true, false, false, api::LINEAR};
  run_case<float, float, float, float>(k1_deep, false, 15);
  run_case<float16, float16, float16, float16>(k1_deep, false, 16);
  // Few positions and many channels: the output channels in parts as well.
  const Geometry k1_deep_nhwc{"k1_deep_nhwc", 1, 200, 3, 7, 150, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, false, true, true, true, api::GELU};
  run_case<float16, int16_t, float16, int16_t>(k1_deep_nhwc, true, 20);
  run_case<bfloat16, bfloat16, bfloat16, tfloat32>(k1_deep_nhwc, false, 21);
}

// bfloat16 filters go into oneDNN's blocks of output channels with pairs of
// input channels innermost by oneDNN's reorder, or from 16 MiB on by the
// library's own pass: pairs over several pieces with a short last one and an
// odd last channel, output channels padded to the block, and a kernel too
// large for the vector form, each small and over that size.
TEST(Conv2dFusion, Bfloat16FilterPairs) {
  const Geometry rows[] = {
      {"many_pairs_odd", 1, 601, 4, 5, 40, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, true, false, false, api::LINEAR},
      {"k5_nhwc", 1, 7, 8, 8, 20, {5, 5}, {1, 1}, {2, 2}, {1, 1}, 1, false, true, true, false, api::GELU},
      {"k3x5_tall", 2, 33, 6, 9, 70, {3, 5}, {1, 2}, {1, 2}, {1, 1}, 1, true, false, true, false, api::LINEAR},
      {"large_pairs_odd", 1, 1025, 2, 2, 1000, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, true, true, false, false, api::LINEAR},
      {"large_k5_nhwc", 1, 601, 2, 2, 570, {5, 5}, {1, 1}, {2, 2}, {1, 1}, 1, false, true, true, false, api::GELU},
  };
  uint32_t seed = 60;
  for (const Geometry& g : rows) {
    SCOPED_TRACE(g.name);
    run_case<bfloat16, bfloat16, bfloat16, tfloat32>(g, false, seed += 3);
  }
}

// Calls that ask for no max |y|, with nothing after the bias: 1x1 products
// of both orders over more than one tile, with and without bias, and a 3x3
// kernel.
TEST(Conv2dFusion, WithoutAMaximum) {
  const Geometry rows[] = {
      {"nchw", 2, 24, 19, 17, 20, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, true, false, false, api::LINEAR},
      {"nchw_no_bias", 3, 5, 4, 9, 7, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, true, false, false, false, api::LINEAR},
      {"nhwc", 2, 24, 19, 17, 20, {1, 1}, {1, 1}, {0, 0}, {1, 1}, 1, false, true, false, false, api::LINEAR},
      {"k3_nhwc_no_bias", 1, 7, 3, 5, 9, {3, 3}, {1, 1}, {1, 1}, {1, 1}, 1, false, false, false, false, api::LINEAR},
  };
  uint32_t seed = 40;
  for (const Geometry& g : rows)
    for (bool cpu : {false, true}) {
      SCOPED_TRACE(g.name);
      run_case<float, float, float, float>(g, cpu, seed += 3, false);
      run_case<bfloat16, bfloat16, bfloat16, tfloat32>(g, cpu, seed += 3, false);
      run_case<float16, int16_t, float16, int16_t>(g, cpu, seed += 3, false);
    }
}

// The library keeps filters in oneDNN's layout from call to call. A filter
// changed in place (at the same address, one value or two swapped, which
// keeps every sum of its values, here two values a multiple of 256 bytes
// apart) must give what a fresh copy of it at an address never seen gives,
// bit for bit; and put back, the first result. Kernels 3x3 (oneDNN's
// layouts) and 1x1 (float copies of 2-byte filters for the products).
template <class TX, class TW, class TY, class TGEMM>
void filter_changed_in_place(bool cpu, int64_t k) {
  // Wide enough for blocked layouts, and a 3x3 float filter over more than
  // one piece of the digest.
  const int64_t n = 1, c = k == 1 ? 96 : 64, h = 6, w = 7, oc = 64;
  const V ks{k, k}, one{1, 1}, pads{k / 2, k / 2};
  const auto x = blas_test::random_values<TX>(size_t(n * c * h * w), 91);
  auto wt = blas_test::random_values<TW>(size_t(oc * c * k * k), 92);
  if constexpr (std::is_same_v<TW, int16_t>)
    for (auto& v : wt) v = TW(int(v) % 9);
  Context* ctx = cpu ? &contexts().cpu : &contexts().dev;
  auto run = [&](const TW* filter) {
    std::vector<TY> y(size_t(n * oc * h * w));
    EXPECT_EQ((ryxnn::conv2d_fusion<TX, TW, TY, TGEMM>(
                  ctx, x.data(), filter, y.data(), n, c, h, w, oc, ks, one, pads, one, 1, nullptr,
                  nullptr, nullptr, true, nullptr, nullptr, Activation_t(), nullptr, nullptr, -1,
                  0)),
              0);
    EXPECT_EQ(ryx_wait(ctx->get_stream()), 0);
    std::vector<uint16_t> bits(y.size() * sizeof(TY) / 2);
    std::memcpy(bits.data(), y.data(), y.size() * sizeof(TY));
    return bits;
  };
  const auto first = run(wt.data());
  EXPECT_EQ(run(wt.data()), first);
  const size_t last = wt.size() - 1, far = 1 + 4096 / sizeof(TW);
  struct Change {
    const char* name;
    std::function<void(std::vector<TW>&)> apply;
  };
  const Change changes[] = {
      {"first value", [](std::vector<TW>& v) { v[0] = TW(float(value_of(v[0])) + 3.0f); }},
      {"last value", [=](std::vector<TW>& v) { v[last] = TW(float(value_of(v[last])) - 2.0f); }},
      {"two swapped", [=](std::vector<TW>& v) { std::swap(v[1], v[far]); }},
  };
  const std::vector<TW> original = wt;
  for (const Change& ch : changes) {
    SCOPED_TRACE(ch.name);
    wt = original;
    ch.apply(wt);
    ASSERT_NE(std::memcmp(wt.data(), original.data(), wt.size() * sizeof(TW)), 0);
    const std::vector<TW> fresh = wt;
    const auto got = run(wt.data());
    EXPECT_EQ(got, run(fresh.data()));
    EXPECT_NE(got, first);
  }
  wt = original;
  EXPECT_EQ(run(wt.data()), first);
}

TEST(Conv2dFusion, FilterChangedInPlaceBetweenCalls) {
  for (int64_t k : {3, 1})
    for (bool cpu : {false, true}) {
      SCOPED_TRACE(std::string(cpu ? "cpu" : "ryx3") + (k == 1 ? " 1x1" : " 3x3"));
      filter_changed_in_place<float, float, float, float>(cpu, k);
      filter_changed_in_place<bfloat16, bfloat16, bfloat16, tfloat32>(cpu, k);
      filter_changed_in_place<float16, float16, float16, float16>(cpu, k);
      filter_changed_in_place<float16, int16_t, float16, int16_t>(cpu, k);
      filter_changed_in_place<float, int16_t, float, int16_t>(cpu, k);
    }
}

// ---- refusals ------------------------------------------------------------

// A valid float call, for the refusals to spoil one setting of.
struct Settings {
  Context ctx{api::RYX3};
  std::vector<float> x = std::vector<float>(2 * 4 * 6 * 6, 1.0f);
  std::vector<float> w = std::vector<float>(4 * 4 * 9, 1.0f);
  std::vector<float> y = std::vector<float>(2 * 4 * 6 * 6, -7.0f);
  int64_t n = 2, c = 4, h = 6, wd = 6, oc = 4, groups = 1;
  V ksize{3, 3}, strides{1, 1}, paddings{1, 1}, dilations{1, 1};
  const float* xp = x.data();
  const float* wp = w.data();
  float* yp = y.data();
  Activation_t act;
  int call(Context* c_ = nullptr) {
    return ryxnn::conv2d_fusion<float, float, float, float>(
        c_ == nullptr ? &ctx : c_, xp, wp, yp, n, c, h, wd, oc, ksize, strides, paddings,
        dilations, groups, nullptr, nullptr, nullptr, true, nullptr, nullptr, act, nullptr,
        nullptr, -1, 0);
  }
  api::diag::Report last() {
    auto r = api::diag::reports(&ctx);
    return r.empty() ? api::diag::Report{} : r.back();
  }
};

struct Refusal : ::testing::Test, Settings {
  void TearDown() override { EXPECT_EQ(ryx_wait(ctx.get_stream()), 0); }
};

TEST_F(Refusal, BadSettingsReturnOneWithAReportAndWriteNothing) {
  struct Row {
    const char* name;
    std::function<void(Settings&)> spoil;
    const char* lhs_starts;
  };
  const Row rows[] = {
      {"ksize length", [](Settings& t) { t.ksize = {3}; }, "ksize size 1"},
      {"strides length", [](Settings& t) { t.strides = {1, 1, 1}; }, "strides size 3"},
      {"paddings length", [](Settings& t) { t.paddings = {1, 1, 1}; }, "paddings size 3"},
      {"dilations length", [](Settings& t) { t.dilations = {}; }, "dilations size 0"},
      {"ksize 0", [](Settings& t) { t.ksize = {3, 0}; }, "ksize[1] 0"},
      {"stride 0", [](Settings& t) { t.strides = {0, 1}; }, "strides[0] 0"},
      {"dilation 0", [](Settings& t) { t.dilations = {1, 0}; }, "dilations[1] 0"},
      {"negative pad", [](Settings& t) { t.paddings = {0, 1, -1, 0}; }, "paddings[2] -1"},
      {"output height 0", [](Settings& t) { t.ksize = {9, 3}; }, "output height"},
      {"output width 0", [](Settings& t) { t.paddings = {0, 0}; t.dilations = {1, 4}; }, "output width"},
      {"c not divisible", [](Settings& t) { t.groups = 3; }, "c 4 % groups 3"},
      {"oc not divisible", [](Settings& t) { t.groups = 2; t.oc = 3; }, "oc 3 % groups 2"},
      {"groups 0", [](Settings& t) { t.groups = 0; }, "groups 0"},
      {"negative n", [](Settings& t) { t.n = -1; }, "n -1"},
      {"negative oc", [](Settings& t) { t.oc = -4; }, "oc -4"},
      {"c 0", [](Settings& t) { t.c = 0; }, "c 0"},
      {"negative h", [](Settings& t) { t.h = -6; }, "h -6"},
      {"overflowing x", [](Settings& t) { t.n = int64_t(1) << 40; t.c = int64_t(1) << 20; }, "x n * c * h * w"},
      {"overflowing y", [](Settings& t) { t.oc = int64_t(1) << 58; }, "y n * oc * oh * ow"},
      {"overflowing pad", [](Settings& t) { t.paddings = {INT64_MAX, 1}; }, "padded image"},
      {"null x", [](Settings& t) { t.xp = nullptr; }, "x"},
      {"null filter", [](Settings& t) { t.wp = nullptr; }, "filter"},
      {"null y", [](Settings& t) { t.yp = nullptr; }, "y"},
  };
  for (const Row& r : rows) {
    Settings t;
    r.spoil(t);
    EXPECT_EQ(t.call(), 1) << r.name;
    const api::diag::Report rep = t.last();
    EXPECT_EQ(rep.kind, "compare_fail") << r.name;
    EXPECT_EQ(rep.file, "dnn/conv.cpp") << r.name;
    ASSERT_FALSE(rep.texts.empty()) << r.name;
    EXPECT_EQ(rep.texts[0].rfind(r.lhs_starts, 0), 0u) << r.name << ": " << rep.texts[0];
    EXPECT_EQ(ryx_wait(t.ctx.get_stream()), 0);
    for (float v : t.y) ASSERT_EQ(v, -7.0f) << r.name;
  }
}

TEST_F(Refusal, NullContextAndUnimplementedActivation) {
  const int null_ctx = ryxnn::conv2d_fusion<float, float, float, float>(
      nullptr, xp, wp, yp, n, c, h, wd, oc, ksize, strides, paddings, dilations, groups, nullptr,
      nullptr, nullptr, true, nullptr, nullptr, act, nullptr, nullptr, -1, 0);
  EXPECT_EQ(null_ctx, 1);
  act = Activation_t(api::SWISH_GLU, 0.0f);
  EXPECT_EQ(call(), 4);
  EXPECT_EQ(last().kind, "unimplement");
  act = Activation_t(api::LEAKY_RELU, 0.1f);
  EXPECT_EQ(call(), 4);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  for (float v : y) ASSERT_EQ(v, -7.0f);
}

// No images or no output channels: nothing to compute, nothing written, and
// null buffers are then accepted.
TEST_F(Refusal, EmptyConvolutionsSucceedWithoutWriting) {
  n = 0;
  xp = nullptr;
  EXPECT_EQ(call(), 0);
  n = 2;
  oc = 0;
  wp = nullptr;
  yp = nullptr;
  Context cpu{api::CPU};
  EXPECT_EQ(call(&cpu), 0);
}

// The call returns before the work runs on a device context, and keeps its
// own copies of the vectors and the activation.
TEST_F(Refusal, DeviceCallCopiesItsArguments) {
  act = Activation_t(api::RELU, 0.0f);
  x.assign(x.size(), -1.0f);
  ASSERT_EQ(call(), 0);
  ksize = {1, 1};
  paddings = {5, 5, 5, 5};
  act = Activation_t(api::LINEAR, 0.0f);
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  for (float v : y) ASSERT_EQ(v, 0.0f);  // relu of negative sums, 3 x 3 kernel's output size
}

}  // namespace
