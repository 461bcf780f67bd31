// The dense entries against a float64 reference of their contract: every
// instantiation over storage orders, scale modes, bias, residual, activation
// and row counts on both sides of the streaming kernel; then the edge cases
// and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "gemm_ref.h"
#include "ryblas/ryblas.h"
#include "ryx/runtime.h"
#include "ryxapi/report.h"

namespace fc_fusion_test {

using namespace quarn::ryx;
using api::Activation_t;
using api::Context;
using blas_test::value_of;

struct Config {
  bool x_trans = false, w_trans = true;
  int scales = 0;  // 0 none, else the mode index into kModes
  bool bias = false;
  bool beta = false;
  api::act_enum act = api::LINEAR;
  int64_t m = 1, n = 21, k = 37;
  bool wide_ld = false;
  bool cpu = false;
  std::string text() const {
    return "x_trans " + std::to_string(x_trans) + " w_trans " + std::to_string(w_trans) +
           " scales " + std::to_string(scales) + " bias " + std::to_string(bias) + " beta " +
           std::to_string(beta) + " act " + std::to_string(int(act)) + " m " + std::to_string(m) +
           " k " + std::to_string(k) + " wide " + std::to_string(wide_ld) + (cpu ? " cpu" : " ryx3");
  }
};
// The scale mode of each `scales` index (0: no scale pointers).
constexpr int kModes[] = {0, 0, 1, 2, -1};

struct Contexts {
  Context cpu{api::CPU};
  Context dev{api::RYX3};
  Context* pick(bool c) { return c ? &cpu : &dev; }
};
Contexts& contexts() {
  static Contexts* c = new Contexts;
  return *c;
}

// Operands of one case, with their reference accessors.
template <class TX, class TW, class TY>
struct Case {
  Config c;
  int64_t width;  // the product's width
  int64_t xr, xc, xld, wr, wc, wld, yld, rld;
  std::vector<TX> x;
  std::vector<TW> w;
  std::vector<TY> y, r;
  std::vector<float> sx, sw, bias;
  float y_max = -1.0f;

  Case(const Config& cfg, uint32_t seed) : c(cfg) {
    width = c.act == api::SWISH_GLU ? 2 * c.n : c.n;
    xr = c.x_trans ? c.k : c.m;
    xc = c.x_trans ? c.m : c.k;
    xld = xc + (c.wide_ld ? 5 : 0);
    wr = c.w_trans ? width : c.k;
    wc = c.w_trans ? c.k : width;
    wld = wc + (c.wide_ld ? 3 : 0);
    yld = c.n + (c.wide_ld ? 2 : 0);
    rld = c.n + (c.wide_ld ? 1 : 0);
    x = blas_test::random_values<TX>(size_t(std::max<int64_t>(1, xr * xld)), seed);
    w = blas_test::random_values<TW>(size_t(std::max<int64_t>(1, wr * wld)), seed + 1);
    y.assign(size_t(c.m * yld), TY(std::numeric_limits<float>::quiet_NaN()));
    r = blas_test::random_values<TY>(size_t(c.m * rld), seed + 2);
    if (c.scales != 0) {
      sx = blas_test::random_floats(size_t(c.m), seed + 3, 0.5f, 2.0f);
      sw = blas_test::random_floats(size_t(width), seed + 4, 0.5f, 2.0f);
    }
    if (c.bias) bias = blas_test::random_floats(size_t(width), seed + 5, -1.0f, 1.0f);
  }
  int mode() const { return kModes[c.scales]; }
  const float* sxp() const { return sx.empty() ? nullptr : sx.data(); }
  const float* swp() const { return sw.empty() ? nullptr : sw.data(); }
  double fx(int64_t i) const {
    if (sx.empty()) return 1.0;
    return double(sx[mode() == 1 ? i : 0]) / blas_test::qmax<TX>();
  }
  double fw(int64_t j) const {
    if (sw.empty()) return 1.0;
    return double(sw[mode() == 1 ? j : 0]) / blas_test::qmax<TW>();
  }

  // residual_is_y: the flat forms, whose residual is y itself.
  blas_test::Expected expected(bool residual_is_y) const {
    blas_test::RefProblem p;
    p.m = c.m;
    p.n = c.n;
    p.k = c.k;
    p.swiglu = c.act == api::SWISH_GLU;
    p.alpha = 0.75;
    p.beta = c.beta ? 1.0 : 0.0;
    p.act = c.act;
    p.bias = bias.empty() ? nullptr : bias.data();
    p.x = [this](int64_t i, int64_t kk) {
      return value_of(x[c.x_trans ? kk * xld + i : i * xld + kk]) * fx(i);
    };
    p.w = [this](int64_t kk, int64_t j) {
      return value_of(w[c.w_trans ? j * wld + kk : kk * wld + j]) * fw(j);
    };
    p.r = [this, residual_is_y](int64_t i, int64_t j) {
      return residual_is_y ? value_of(r[i * rld + j]) : value_of(r[i * rld + j]);
    };
    p.out_eps = blas_test::out_eps<TY>();
    p.out_floor = blas_test::out_floor<TY>();
    return blas_test::reference(p);
  }

  // Compares y with the reference; also the maximum when one was asked for.
  void verify(const blas_test::Expected& e, bool with_max) const {
    int bad = 0;
    double mx = 0;
    for (int64_t i = 0; i < c.m; ++i)
      for (int64_t j = 0; j < c.n; ++j) {
        const double got = value_of(y[i * yld + j]), want = e.y[i * c.n + j];
        mx = std::max(mx, std::fabs(got));
        // Unscaled integers can leave float16's range: the output is infinite.
        constexpr double kFinite = std::is_same_v<TY, float16> ? 65504.0 : HUGE_VAL;
        if (std::fabs(want) + e.tol[i * c.n + j] >= kFinite && got == std::copysign(HUGE_VAL, want))
          continue;
        if (!(std::fabs(got - want) <= e.tol[i * c.n + j]) && bad++ < 3) {
          ADD_FAILURE() << c.text() << ": y[" << i << "][" << j << "] = " << got << ", want " << want
                        << " +- " << e.tol[i * c.n + j];
        }
      }
    for (int64_t i = 0; i < c.m; ++i)
      for (int64_t j = c.n; j < yld; ++j)
        if (!std::isnan(value_of(y[i * yld + j]))) {
          ADD_FAILURE() << c.text() << ": wrote past the row at " << i << ", " << j;
          return;
        }
    if (with_max) {
      EXPECT_EQ(double(y_max), mx) << c.text();
    }
  }
};

void wait(Context* ctx) { ASSERT_EQ(ryx_wait(ctx->get_stream()), 0); }

// The fused entry of one instantiation on one case.
template <class TX, class TW, class TY, class TGEMM, class TOUT>
void run_fused(const Config& cfg, uint32_t seed) {
  Case<TX, TW, TY> t(cfg, seed);
  Context* ctx = contexts().pick(cfg.cpu);
  ryblas::FcFusionTensor<const TX> x{t.x.data(), nullptr, t.xr, t.xc, t.xld, cfg.x_trans};
  ryblas::FcFusionTensor<const TW> w{t.w.data(), nullptr, t.wr, t.wc, t.wld, cfg.w_trans};
  ryblas::FcFusionTensor<const TY> r{cfg.beta ? t.r.data() : t.y.data(), nullptr, cfg.m, cfg.n,
                                     cfg.beta ? t.rld : t.yld, false};
  ryblas::FcFusionTensor<TY> y{t.y.data(), &t.y_max, cfg.m, cfg.n, t.yld, false};
  ryblas::FcFusionDesc<TGEMM, float, TOUT> desc{0.75f, cfg.beta ? 1.0f : 0.0f, nullptr};
  ryblas::FcFusionEpilogue<float, float> ep;
  ep.act = Activation_t(cfg.act, 0.0f);
  ep.bias = t.bias.empty() ? nullptr : t.bias.data();
  ep.scale_a = t.sxp();
  ep.scale_b = t.swp();
  ep.scale_a_mode = ep.scale_b_mode = t.mode();
  ep.res_maxptr = &t.y_max;
  ryblas::FcFusionMultiStreamDesc ms;
  const int status = ryblas::fc_fusion<TX, TW, TY, TY, TGEMM, float, TOUT, float, float>(
      ctx, x, w, r, y, desc, ep, ms);
  ASSERT_EQ(status, 0) << cfg.text();
  wait(ctx);
  t.verify(t.expected(false), true);
}

// The flat and stable entries: the residual is y.
template <class TX, class TW, class TY, class Call>
void run_flat(const Config& cfg, uint32_t seed, Call call) {
  Case<TX, TW, TY> t(cfg, seed);
  Context* ctx = contexts().pick(cfg.cpu);
  if (cfg.beta) {  // y holds the residual; r keeps a copy for the reference
    for (int64_t i = 0; i < cfg.m; ++i)
      for (int64_t j = 0; j < cfg.n; ++j) t.y[i * t.yld + j] = t.r[i * t.rld + j];
  }
  const int status = call(ctx, t);
  ASSERT_EQ(status, 0) << cfg.text();
  wait(ctx);
  t.verify(t.expected(true), true);
}

// The cases each instantiation runs: every storage order at every row count,
// with the other choices turning over so that each meets each order.
std::vector<Config> cases(bool swiglu_allowed, uint32_t salt) {
  std::vector<Config> out;
  const api::act_enum acts[] = {api::LINEAR, api::GELU, swiglu_allowed ? api::SWISH_GLU : api::SWISH};
  int turn = int(salt);
  for (int64_t m : {1, 17, 300})
    for (int t = 0; t < 4; ++t) {
      Config c;
      c.m = m;
      c.x_trans = t & 1;
      c.w_trans = t & 2;
      c.scales = turn % 5;
      c.bias = turn % 2;
      c.beta = (turn / 2) % 2;
      c.act = acts[turn % 3];
      c.wide_ld = (turn / 3) % 2;
      c.cpu = turn % 4 == 3;
      out.push_back(c);
      ++turn;
    }
  return out;
}

#define FUSED(TX, TW, TY, TGEMM, TOUT)                                                  \
  TEST(FcFusion, TX##_##TW##_##TY##_##TGEMM##_##TOUT) {                                  \
    uint32_t seed = 100;                                                                \
    for (const Config& c : cases(true, seed)) run_fused<TX, TW, TY, TGEMM, TOUT>(c, seed++); \
  }
using f16 = float16;
using bf16 = bfloat16;
using i8 = int8_t;
using i16 = int16_t;
using tf32 = tfloat32;
using wo = int8_wo_t;
FUSED(f16, i8, f16, wo, f16)
FUSED(f16, i8, f16, i8, f16)
FUSED(i8, i8, f16, i8, f16)
FUSED(f16, i16, f16, i16, f16)
FUSED(f16, i8, f16, f16, f16)
FUSED(i8, i8, f16, f16, f16)
FUSED(f16, f16, f16, f16, f16)
FUSED(f16, f16, f16, i16, f16)
FUSED(float, float, float, tf32, float)
FUSED(f16, float, float, float, float)
FUSED(float, float, float, float, float)
FUSED(bf16, float, float, float, float)
FUSED(bf16, bf16, bf16, tf32, float)
FUSED(f16, i8, bf16, wo, float)
FUSED(f16, f16, bf16, f16, float)
FUSED(bf16, bf16, bf16, float, float)
FUSED(i8, i8, bf16, i8, float)
FUSED(f16, i8, bf16, f16, float)
FUSED(f16, f16, bf16, f16, bf16)

template <class TX, class TW, class TY, class TGEMM, bool Stable>
void flat_cases() {
  uint32_t seed = Stable ? 500 : 700;
  for (const Config& c : cases(false, seed)) {
    run_flat<TX, TW, TY>(c, seed++, [&](Context* ctx, Case<TX, TW, TY>& t) {
      const Activation_t act(c.act, 0.0f);
      const float* bias = t.bias.empty() ? nullptr : t.bias.data();
      if constexpr (Stable)
        return ryblas::fc_fusion_stable<TX, TW, TY, TGEMM, float>(
            ctx, t.x.data(), t.w.data(), t.y.data(), c.m, c.n, c.k, c.x_trans, c.w_trans, nullptr,
            nullptr, &t.y_max, t.xld, t.wld, t.yld, 0.75f, c.beta ? 1.0f : 0.0f, bias, act, t.sxp(),
            t.swp(), t.mode(), t.mode(), -1);
      else
        return ryblas::fc_fusion<TX, TW, TY, TGEMM, float, float>(
            ctx, t.x.data(), t.w.data(), t.y.data(), c.m, c.n, c.k, c.x_trans, c.w_trans, nullptr,
            nullptr, &t.y_max, t.xld, t.wld, t.yld, 0.75f, c.beta ? 1.0f : 0.0f, bias, act, t.sxp(),
            t.swp(), t.mode(), t.mode());
    });
  }
}

#define STABLE(TX, TW, TY, TGEMM) \
  TEST(FcFusionStable, TX##_##TW##_##TY##_##TGEMM) { flat_cases<TX, TW, TY, TGEMM, true>(); }
STABLE(f16, i8, f16, wo)
STABLE(f16, i8, f16, i8)
STABLE(i8, i8, f16, i8)
STABLE(f16, i16, f16, i16)
STABLE(f16, i8, f16, f16)
STABLE(i8, i8, f16, f16)
STABLE(f16, f16, f16, f16)
STABLE(f16, f16, f16, i16)
STABLE(float, float, float, tf32)
STABLE(f16, float, float, float)
STABLE(float, float, float, float)

#define FLAT(TX, TW, TY, TGEMM) \
  TEST(FcFusionFlat, TX##_##TW##_##TY##_##TGEMM) { flat_cases<TX, TW, TY, TGEMM, false>(); }
FLAT(float, float, float, float)
FLAT(f16, f16, f16, f16)
FLAT(bf16, bf16, bf16, float)
FLAT(bf16, bf16, bf16, tf32)
FLAT(float, i16, float, i16)
FLAT(f16, i16, f16, i16)

}  // namespace fc_fusion_test

namespace fc_fusion_test {

// One form for each of the library's own few-row kernels (float16, int8
// weights, bfloat16 pairs, int8 byte dots) on the case c.
void run_streamed_forms(const Config& c, uint32_t& seed) {
  run_fused<f16, f16, f16, f16, f16>(c, seed++);
  run_fused<f16, i8, bf16, wo, float>(c, seed++);
  run_fused<bf16, bf16, bf16, float, float>(c, seed++);
  run_fused<i8, i8, f16, i8, f16>(c, seed++);
}

// Sums longer than the kernel's slice of k, in both storage orders of w.
TEST(FcFusion, LongSums) {
  uint32_t seed = 900;
  for (int64_t m : {3, 20})
    for (bool wt : {false, true}) {
      Config c;
      c.m = m;
      c.k = 4100;
      c.w_trans = wt;
      c.scales = 2;
      c.bias = true;
      run_streamed_forms(c, seed);
    }
}

// Few rows of x are packed for the streaming kernels a row or so per
// thread: each row from its own place in either storage order of x, rows
// further apart than they are long.
TEST(FcFusion, FewRowsPackedOverThreads) {
  uint32_t seed = 930;
  for (int64_t m : {2, 5, 16})
    for (bool xt : {false, true}) {
      Config c;
      c.m = m;
      c.k = 300;
      c.x_trans = xt;
      c.wide_ld = true;
      c.scales = 2;
      c.bias = true;
      run_streamed_forms(c, seed);
    }
}

// Enough rows that the converted forms go to oneDNN on float copies, and
// that every oneDNN form runs in more than one block of rows.
TEST(FcFusion, ManyRows) {
  uint32_t seed = 950;
  for (bool wt : {false, true}) {
    Config c;
    c.m = 1030;
    c.k = 45;
    c.w_trans = wt;
    c.scales = 2;
    c.bias = true;
    c.act = api::SWISH_GLU;  // pieces gate their own columns of both halves
    run_fused<f16, f16, f16, f16, f16>(c, seed++);
    run_fused<float, float, float, float, float>(c, seed++);
    run_fused<i8, i8, f16, i8, f16>(c, seed++);
    c.act = api::GELU;
    run_fused<f16, f16, f16, f16, f16>(c, seed++);
    run_fused<f16, float, float, float, float>(c, seed++);
    run_fused<f16, i16, f16, i16, f16>(c, seed++);
    c.beta = true;
    run_fused<f16, i8, bf16, wo, float>(c, seed++);
    run_fused<bf16, float, float, float, float>(c, seed++);
    run_fused<float, float, float, float, float>(c, seed++);
    run_fused<bf16, bf16, bf16, float, float>(c, seed++);
    run_fused<i8, i8, f16, i8, f16>(c, seed++);
  }
}

}  // namespace fc_fusion_test

namespace fc_fusion_test {

// Products of a dozen to a few hundred rows run in pieces (12 rows: float
// pairs only; the others run on the library's kernels), each finished on its own:
// widths that end in a short block, per-row and per-channel scales, bias and
// residual read at each piece's rows and columns, both storage orders. The
// second width leaves two column blocks over the threads' shares, which are
// cut by rows where there are rows for it (ctest runs this at several
// thread counts). SwiGLU pieces take their columns of the gate and of the up
// projection (each with its own bias and channel scales) from the two halves
// of the product. Pieces of 64 to 128 rows of a weight stored [n, k] run
// with the operands' roles swapped and the product transposed back: 100 rows
// end in a part tile, with x stored either way; 128 rows leave blocks cut
// into 64-row pieces.
TEST(FcFusion, ColumnTiles) {
  uint32_t seed = 970;
  const int64_t threads = ryx_hw_threads();
  for (api::act_enum act : {api::GELU, api::SWISH_GLU})
  for (int64_t n : {int64_t(600), 64 * (threads + 1) + 40})
    for (int64_t m : {12, 17, 100, 128, 256, 300})
      for (bool wt : {false, true}) {
        Config c;
        c.m = m;
        c.n = n;
        c.k = 70;
        c.w_trans = wt;
        c.x_trans = m >= 256 ? !wt : m == 100;
        c.scales = 2;
        c.bias = true;
        c.beta = m < 256 && act != api::SWISH_GLU;
        c.wide_ld = !wt;
        c.act = act;
        run_fused<float, float, float, float, float>(c, seed++);
        run_fused<bf16, bf16, bf16, float, float>(c, seed++);
        run_fused<i8, i8, f16, i8, f16>(c, seed++);
        run_fused<i8, i8, bf16, i8, float>(c, seed++);
      }
}

}  // namespace fc_fusion_test
