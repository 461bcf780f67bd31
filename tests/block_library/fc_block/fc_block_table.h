// The table of dmt_fc_block cases: every instantiation on a CPU and an RYX3
// context, each storage order and pair of scale modes, with bias, beta,
// activation, alpha, stable mode, scale buffers and row counts turning over,
// against a float64 reference that reproduces the converting forms'
// quantisers. Compiled in two halves (converting and direct forms).
#pragma once

#include <type_traits>

#include "blocks/fc_block/fc_block.h"
#include "fc_test.h"

namespace fc_test {

template <class TX_, class TW_, class TY_, class TGEMM_>
struct Inst {
  using TX = TX_;
  using TW = TW_;
  using TY = TY_;
  using TGEMM = TGEMM_;
};

enum class Form { Direct, ConvertX, ConvertXW, QuantX };

template <class I>
constexpr Form form_of() {
  using TX = typename I::TX;
  using TW = typename I::TW;
  using TY = typename I::TY;
  if constexpr (!(std::is_same_v<TX, bfloat16> && std::is_same_v<TY, bfloat16>)) return Form::Direct;
  else if constexpr (std::is_same_v<TW, float16>) return Form::ConvertX;
  else if constexpr (std::is_same_v<TW, int8_t>)
    return std::is_same_v<typename I::TGEMM, int8_t> ? Form::QuantX : Form::ConvertX;
  else if constexpr (std::is_same_v<typename I::TGEMM, float16>) return Form::ConvertXW;
  else return Form::Direct;
}

struct Case {
  bool x_trans, w_trans;
  int mode_x, mode_w;
  int64_t m;
  bool bias, stable, scales;
  float alpha, beta;
  api::act_enum act;
};

// The value factor of a scale s on an operand of type T: s itself for
// floats, s / 127 (s / 32767) for int8 (int16) codes.
template <class T>
double per_scale(float s) {
  return double(s) / blas_test::qmax<T>();
}

// The factor the GEMM applies to element `index` (row of x or channel of w)
// of an operand of type T in block scale mode `mode` with scale buffer s.
template <class T>
double factor(const std::vector<float>& s, int mode, int64_t index) {
  if (mode <= 0 || s.empty()) return 1.0;
  return per_scale<T>(mode == 1 ? s[size_t(index)] : s[0]);
}

// The values the GEMM multiplies, as the form makes them from the stored
// operands: x [m, k] ([k, m] with x_trans) and w of `width` channels, [width,
// k] with w_trans, else [k, width]; x[i * k + kk] and w[kk * width + j].
struct Values {
  std::vector<double> x, w;
};

template <class I>
Values values_of(const Case& c, const std::vector<typename I::TX>& x, const std::vector<typename I::TW>& w,
                 const std::vector<float>& sx, const std::vector<float>& sw, int64_t m, int64_t n, int64_t k) {
  using TX = typename I::TX;
  using TW = typename I::TW;
  constexpr Form form = form_of<I>();
  Values v{std::vector<double>(size_t(m * k)), std::vector<double>(size_t(k * n))};
  auto xi = [&](int64_t i, int64_t kk) { return size_t(c.x_trans ? kk * m + i : i * k + kk); };
  auto wi = [&](int64_t kk, int64_t j) { return size_t(c.w_trans ? j * k + kk : kk * n + j); };
  if constexpr (form == Form::Direct) {
    for (int64_t i = 0; i < m; ++i)
      for (int64_t kk = 0; kk < k; ++kk)
        v.x[size_t(i * k + kk)] = blas_test::value_of(x[xi(i, kk)]) * factor<TX>(sx, c.mode_x, i);
  } else if constexpr (form == Form::QuantX) {
    const Quantised q = quant2d_rule(x, size_t(k));
    for (int64_t i = 0; i < m; ++i)
      for (int64_t kk = 0; kk < k; ++kk)
        v.x[size_t(i * k + kk)] = q.codes[xi(i, kk)] * per_scale<int8_t>(q.scales[size_t(i)]);
  } else {
    const Converted cx = cast_te_rule(x);
    for (int64_t i = 0; i < m; ++i)
      for (int64_t kk = 0; kk < k; ++kk)
        v.x[size_t(i * k + kk)] = double(float(cx.codes[xi(i, kk)])) * cx.scale;
  }
  if constexpr (form == Form::ConvertXW) {
    const Converted cw = cast_te_rule(w);
    for (int64_t kk = 0; kk < k; ++kk)
      for (int64_t j = 0; j < n; ++j) v.w[size_t(kk * n + j)] = double(float(cw.codes[wi(kk, j)])) * cw.scale;
  } else {
    int mode_w = c.mode_w;
    if constexpr (form == Form::ConvertX) mode_w = std::is_same_v<TW, int8_t> && c.mode_w == 1 ? 1 : 2;
    if constexpr (form == Form::QuantX) mode_w = 1;
    for (int64_t kk = 0; kk < k; ++kk)
      for (int64_t j = 0; j < n; ++j)
        v.w[size_t(kk * n + j)] = blas_test::value_of(w[wi(kk, j)]) * factor<TW>(sw, mode_w, j);
  }
  return v;
}

template <class I>
void run_case(DMTContext& dc, api::Context& ctx, const Case& c, uint32_t seed) {
  using TX = typename I::TX;
  using TW = typename I::TW;
  using TY = typename I::TY;
  constexpr Form form = form_of<I>();
  constexpr bool has_stable = !std::is_same_v<TX, bfloat16> && !std::is_same_v<TY, bfloat16>;
  const int64_t m = c.m, n = 24, k = 40;
  const std::vector<int64_t> xshape = c.x_trans ? std::vector<int64_t>{k, m} : std::vector<int64_t>{m, k};
  const std::vector<int64_t> wshape = c.w_trans ? std::vector<int64_t>{n, k} : std::vector<int64_t>{k, n};
  const auto x = operand<TX>(size_t(m * k), seed);
  const auto w = operand<TW>(size_t(n * k), seed + 1);
  const auto sx = c.scales ? blas_test::random_floats(size_t(xshape[0]), seed + 2, 0.5f, 2) : std::vector<float>{};
  const auto sw = c.scales ? blas_test::random_floats(size_t(wshape[0]), seed + 3, 0.5f, 2) : std::vector<float>{};
  const auto bias = blas_test::random_floats(size_t(n), seed + 4, -1, 1);
  const auto r = c.beta != 0 ? operand<TY>(size_t(m * n), seed + 5) : filled<TY>(size_t(m * n), NAN);
  Held<TX> hx(ctx, xshape, x, sx);
  Held<TW> hw(ctx, wshape, w, sw);
  Held<float> hb(ctx, {n}, bias);
  Held<TY> ho(ctx, {m, n}, r);
  const size_t l3_before = ctx._l3_mgr.used(), gm_before = ctx._gm_mgr.used();
  auto call = [&] {
    return dmt_fc_block<TX, TW, TY, typename I::TGEMM>(
        &dc, hx.get(), hw.get(), ho.get(), c.bias ? hb.get() : nullptr, api::Activation_t(c.act, 0),
        c.x_trans, c.w_trans, c.alpha, c.beta, c.mode_x, c.mode_w, c.stable, false);
  };
  // Refusals: a mode-1 x scale buffer of x.shape[0] floats shorter than m,
  // and per-row quantisation of a transposed x.
  const bool short_scales = form == Form::Direct && c.mode_x == 1 && c.scales && xshape[0] < m;
  if (short_scales || (form == Form::QuantX && c.x_trans)) {
    EXPECT_THROW(call(), std::runtime_error);
    EXPECT_TRUE(ho.unchanged());
    EXPECT_EQ(ctx._l3_mgr.used(), l3_before);
    EXPECT_EQ(ctx._gm_mgr.used(), gm_before);
    return;
  }
  const int ret = call();
  ASSERT_EQ(ryx_wait(ctx.get_stream()), 0);
  if (c.stable && !has_stable && form != Form::QuantX) {
    EXPECT_EQ(ret, 4);
    EXPECT_TRUE(ho.unchanged());
    EXPECT_EQ(ctx._l3_mgr.used(), l3_before);  // nothing converted
    return;
  }
  ASSERT_EQ(ret, 0);
  const Values v = values_of<I>(c, x, w, sx, sw, m, n, k);
  blas_test::RefProblem p;
  p.m = m;
  p.n = n;
  p.k = k;
  p.alpha = c.alpha;
  p.beta = c.beta;
  p.act = c.act;
  p.bias = c.bias ? bias.data() : nullptr;
  p.x = [&](int64_t i, int64_t kk) { return v.x[size_t(i * k + kk)]; };
  p.w = [&](int64_t kk, int64_t j) { return v.w[size_t(kk * n + j)]; };
  p.r = [&](int64_t i, int64_t j) { return blas_test::value_of(r[size_t(i * n + j)]); };
  p.out_eps = blas_test::out_eps<TY>();
  p.out_floor = blas_test::out_floor<TY>();
  expect_near_reference(ho.read(), blas_test::reference(p));
}

// Every storage order and pair of modes; the other choices turn over so that
// each meets each of them.
template <class I>
void run_table(api::Context& ctx) {
  DMTContext dc(&ctx, nullptr);
  const int modes[5] = {0, -1, 1, 2, 3};
  const int64_t rows[3] = {1, 17, 300};
  uint32_t n = 0;
  for (int t = 0; t < 4; ++t)
    for (int mx : modes)
      for (int mw : modes) {
        Case c;
        c.x_trans = t & 1;
        c.w_trans = t & 2;
        c.mode_x = mx;
        c.mode_w = mw;
        c.m = rows[n % 3];
        c.bias = (n / 3) % 2 == 0;
        c.beta = (n / 7) % 2 ? 0.5f : 0.0f;
        c.act = (n / 5) % 2 ? api::GELU : api::LINEAR;
        c.alpha = n % 4 == 3 ? 0.75f : 1.0f;
        c.stable = (n / 11) % 2 == 1;
        c.scales = n % 9 != 4;
        SCOPED_TRACE(::testing::Message()
                     << "case " << n << ": x_trans " << c.x_trans << " w_trans " << c.w_trans << " modes "
                     << mx << "/" << mw << " m " << c.m << " bias " << c.bias << " beta " << c.beta
                     << " act " << c.act << " alpha " << c.alpha << " stable " << c.stable << " scales "
                     << c.scales);
        run_case<I>(dc, ctx, c, 1000 + 17 * n);
        dc.reset_rt_guard();  // the converting forms' scratch
        ++n;
        if (::testing::Test::HasFatalFailure()) return;
      }
}

// Test names of a typed suite over Inst<...>: the four types.
struct InstNames {
  template <class I>
  static std::string GetName(int) {
    return std::string(infer_ops::fw::type_name<typename I::TX>()) + "_" +
           infer_ops::fw::type_name<typename I::TW>() + "_" + infer_ops::fw::type_name<typename I::TY>() +
           "_" + gemm_name<typename I::TGEMM>();
  }
  template <class T>
  static std::string gemm_name() {
    if constexpr (std::is_same_v<T, tfloat32>) return "tfloat32";
    else if constexpr (std::is_same_v<T, int8_wo_t>) return "int8_wo_t";
    else return infer_ops::fw::type_name<T>();
  }
};

}  // namespace fc_test
