// What the feed-forward block tests share: the forms, seeded operands, the
// block's call on one context, and a float64 reference written from the
// block's meaning (two projections with SwiGLU or GELU between them; the int8
// form's smoothing and per-row re-quantisation as the block does them).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/ffn_block/ffn_block.h"
#include "fc_test.h"

namespace ffn_test {

using namespace fc_test;

template <class TX_, class TW_, class TY_, class TGEMM_>
struct Form {
  using TX = TX_;
  using TW = TW_;
  using TY = TY_;
  using TGEMM = TGEMM_;
  static constexpr bool int8 = std::is_same_v<TX, int8_t>;
  // The agreement with the reference, as a share of its largest magnitude.
  static constexpr double tolerance = int8 ? 3e-2 : std::is_same_v<TY, bfloat16> ? 1e-2 : 5e-3;
};

using F16 = Form<float16, float16, float16, float16>;
using BF16 = Form<bfloat16, bfloat16, bfloat16, float>;
using BF16W16 = Form<bfloat16, float16, bfloat16, float16>;
using BF16C16 = Form<bfloat16, bfloat16, bfloat16, float16>;
using I8 = Form<int8_t, int8_t, float16, int8_t>;

inline bool gates(api::act_enum a) { return a == api::SWISH_GLU; }

inline double silu(double v) { return v / (1 + std::exp(-v)); }
inline double gelu(double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }

// One problem: input [m, hidden], inter_weight [inter, hidden] and
// output_weight [out, fc2_in], both transposed; float biases; for the int8
// form row scales of the input, channel scales of both weights and the
// smoothing factors. Floats lie in [-1, 1] (weights in [-0.5, 0.5]), int8
// codes in [-64, 64].
template <class F>
struct Problem {
  using TX = typename F::TX;
  using TW = typename F::TW;

  Problem(int64_t m_, int64_t hidden_, int64_t inter_, int64_t out_, bool gated_, uint32_t seed = 1)
      : m(m_),
        hidden(hidden_),
        inter(inter_),
        out(out_),
        gated(gated_),
        fc2_in(gated_ ? inter_ / 2 : inter_),
        x(operand<TX>(size_t(m * hidden), seed)),
        w1(weights(size_t(inter * hidden), seed + 1)),
        w2(weights(size_t(out * fc2_in), seed + 2)),
        sx(blas_test::random_floats(size_t(m), seed + 3, 0.5f, 2)),
        sw1(blas_test::random_floats(size_t(inter), seed + 4, 0.5f, 2)),
        sw2(blas_test::random_floats(size_t(out), seed + 5, 0.5f, 2)),
        b1(blas_test::random_floats(size_t(inter), seed + 6, -1, 1)),
        b2(blas_test::random_floats(size_t(out), seed + 7, -1, 1)),
        smooth(recast<float16>(blas_test::random_floats(size_t(inter / 2), seed + 8, 0.5f, 1.5f))) {
  }

  static std::vector<TW> weights(size_t n, uint32_t seed) {
    if constexpr (std::is_integral_v<TW>) {
      return operand<TW>(n, seed);
    } else {
      std::vector<TW> v = operand<TW>(n, seed);
      for (auto& e : v) e = TW(float(e) * 0.5f);
      return v;
    }
  }

  // The values the block reads: int8 codes times their scale / 127.
  double xv(int64_t i, int64_t k) const {
    const double v = blas_test::value_of(x[size_t(i * hidden + k)]);
    return F::int8 ? v * sx[size_t(i)] / 127 : v;
  }
  double w1v(int64_t j, int64_t k) const {
    const double v = blas_test::value_of(w1[size_t(j * hidden + k)]);
    return F::int8 ? v * sw1[size_t(j)] / 127 : v;
  }
  double w2v(int64_t j, int64_t k) const {
    const double v = blas_test::value_of(w2[size_t(j * fc2_in + k)]);
    return F::int8 ? v * sw2[size_t(j)] / 127 : v;
  }

  // output [m, out] for the activation `act`, with or without the biases.
  std::vector<double> reference(api::act_enum act, bool biases) const {
    std::vector<double> y(size_t(m * out));
    std::vector<double> h(static_cast<size_t>(inter)), a(static_cast<size_t>(fc2_in));
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < inter; ++j) {
        double s = biases ? b1[size_t(j)] : 0.0;
        for (int64_t k = 0; k < hidden; ++k) s += xv(i, k) * w1v(j, k);
        h[size_t(j)] = s;
      }
      for (int64_t j = 0; j < fc2_in; ++j)
        a[size_t(j)] = gates(act) ? silu(h[size_t(j)]) * h[size_t(fc2_in + j)] : gelu(h[size_t(j)]);
      if (F::int8) {
        // Smoothed, then quantised per row against the row maximum: ties to
        // even, clamped to +-127.
        double mx = 1e-30;
        for (int64_t j = 0; j < fc2_in; ++j) {
          a[size_t(j)] *= double(float(smooth[size_t(j)]));
          mx = std::max(mx, std::fabs(a[size_t(j)]));
        }
        for (int64_t j = 0; j < fc2_in; ++j) {
          const double q = std::clamp(std::nearbyint(a[size_t(j)] * 127 / mx), -127.0, 127.0);
          a[size_t(j)] = q * mx / 127;
        }
      }
      for (int64_t j = 0; j < out; ++j) {
        double s = biases ? b2[size_t(j)] : 0.0;
        for (int64_t k = 0; k < fc2_in; ++k) s += a[size_t(k)] * w2v(j, k);
        y[size_t(i * out + j)] = s;
      }
    }
    return y;
  }

  int64_t m, hidden, inter, out;
  bool gated;
  int64_t fc2_in;
  std::vector<TX> x;
  std::vector<TW> w1, w2;
  std::vector<float> sx, sw1, sw2, b1, b2;
  std::vector<float16> smooth;
};

// How one call is made.
struct Call {
  api::act_enum act;
  bool fast;
  bool biases;
  bool stable = false;
  bool distributed = false;
};

// The problem's operands in a context's memory, output prefilled with NaN.
template <class F>
struct Operands {
  using TX = typename F::TX;
  using TW = typename F::TW;
  using TY = typename F::TY;
  static std::vector<float> if_int8(const std::vector<float>& s) {
    return F::int8 ? s : std::vector<float>{};
  }

  Operands(const api::Context& ctx, const Problem<F>& p)
      : x(ctx, {p.m, p.hidden}, p.x, if_int8(p.sx)),
        w1(ctx, {p.inter, p.hidden}, p.w1, if_int8(p.sw1)),
        w2(ctx, {p.out, p.fc2_in}, p.w2, if_int8(p.sw2)),
        b1(ctx, {p.inter}, p.b1),
        b2(ctx, {p.out}, p.b2),
        smooth(ctx, {p.inter / 2}, p.smooth),
        y(ctx, {p.m, p.out}, filled<TY>(size_t(p.m * p.out), NAN)) {}

  // The block's call; the common forms get no smoothing factors.
  int run(DMTContext* dc, const Call& c) {
    return dmt_ffn_block<TX, TW, TY, typename F::TGEMM>(
        dc, x.get(), w1.get(), w2.get(), y.get(), F::int8 ? smooth.get() : nullptr, c.fast,
        c.biases ? b1.get() : nullptr, api::Activation_t(c.act, 0.0f), false, true,
        c.biases ? b2.get() : nullptr, true, c.stable, c.distributed);
  }

  std::vector<double> result() const {
    std::vector<double> r;
    for (const TY& v : y.read()) r.push_back(blas_test::value_of(v));
    return r;
  }

  Held<TX> x;
  Held<TW> w1, w2;
  Held<float> b1, b2;
  Held<float16> smooth;
  Held<TY> y;
};

inline double max_abs(const std::vector<double>& v) {
  double a = 0;
  for (double e : v) a = std::max(a, std::fabs(e));
  return a;
}

// got within bound of want, element by element (NaN never is).
inline void expect_within(const std::vector<double>& got, const std::vector<double>& want,
                          double bound, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_LE(std::fabs(got[i] - want[i]), bound)
        << what << ": element " << i << " is " << got[i] << ", expected " << want[i];
}

// The message check throws for `line` of the block's source.
inline std::string refusal(int line) {
  return "[dmt_block_ERROR] return non-zero in file: ffn_block.cpp line: " + std::to_string(line);
}

}  // namespace ffn_test
