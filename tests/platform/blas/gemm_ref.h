// A float64 reference of the GEMM library's contract and seeded operands, for
// the library's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "framework/elem_types.h"
#include "ryxapi/activation.h"

namespace blas_test {

using quarn::ryx::api::act_enum;

// Goes through float, so it serves float, float16 and bfloat16; the plain overloads for int8_t and
// int16_t win overload resolution for those types.
template <class T>
double value_of(T v) {
  return double(float(v));
}
inline double value_of(int8_t v) { return v; }
inline double value_of(int16_t v) { return v; }

// The divisor that turns a scale into a per-step factor: 127 for int8, 32767 for int16, and 1 for
// float types, whose scale then applies unchanged.
template <class T>
constexpr double qmax() {
  return std::is_same_v<T, int8_t> ? 127.0 : std::is_same_v<T, int16_t> ? 32767.0 : 1.0;
}

// The same seed gives the same operands on each call. Integers are drawn from a symmetric range,
// so int8 never yields -128; floats are drawn in [-1, 1) and then converted to T.
template <class T>
std::vector<T> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<T> v(n);
  if constexpr (std::is_integral_v<T>) {
    std::uniform_int_distribution<int> d(-int(qmax<T>()), int(qmax<T>()));
    for (auto& e : v) e = T(d(gen));
  } else {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& e : v) e = T(d(gen));
  }
  return v;
}

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& e : v) e = d(gen);
  return v;
}

inline double act_ref(act_enum a, double v) {
  switch (a) {
    case quarn::ryx::api::RELU: return v < 0 ? 0 : v;
    case quarn::ryx::api::SIGMOID: return 1 / (1 + std::exp(-v));
    case quarn::ryx::api::TANH: return std::tanh(v);
    case quarn::ryx::api::GELU: return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
    case quarn::ryx::api::APPROXIMATE_GELU:
      return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
    case quarn::ryx::api::SWISH: return v / (1 + std::exp(-v));
    // LINEAR lands here, and so would SWISH_GLU, which reference() computes itself because it
    // needs two columns.
    default: return v;
  }
}

// The expected output and a bound of its error.
struct Expected {
  std::vector<double> y, tol;
};

// One problem as the reference sees it: element accessors over stored data.
struct RefProblem {
  // With swiglu the product is 2 * n wide, so w and bias must cover that many columns.
  int64_t m, n, k;  // n: y's width
  bool swiglu = false;
  double alpha = 1, beta = 0;
  act_enum act = quarn::ryx::api::LINEAR;
  const float* bias = nullptr;
  // x(i, kk), w(kk, j) already scaled; r(i, j) the residual's value.
  std::function<double(int64_t, int64_t)> x, w, r;
  double out_eps = 0;     // one rounding of the output type, relative
  double out_floor = 0;   // what the output type may flush to zero
};

// Forms the whole product first, then activates it, since a SwiGLU output reads two product
// columns. Bias goes in before the activation, the residual after it.
inline Expected reference(const RefProblem& p) {
  const int64_t width = p.swiglu ? 2 * p.n : p.n;
  std::vector<double> pre(size_t(p.m * width)), mag(size_t(p.m * width));
  for (int64_t i = 0; i < p.m; ++i)
    for (int64_t j = 0; j < width; ++j) {
      double s = 0, a = 0;
      for (int64_t kk = 0; kk < p.k; ++kk) {
        const double t = p.x(i, kk) * p.w(kk, j);
        s += t;
        // Summing magnitudes keeps the tolerance meaningful when the terms of s cancel.
        a += std::fabs(t);
      }
      pre[i * width + j] = p.alpha * s + (p.bias ? p.bias[j] : 0.0);
      mag[i * width + j] = std::fabs(p.alpha) * a + (p.bias ? std::fabs(p.bias[j]) : 0.0);
    }
  // Rounding error is taken to grow with the square root of k: k = 37 gives about 6.1e-5. The max
  // keeps it nonzero for k = 0.
  const double rel = 1e-5 * std::sqrt(double(std::max<int64_t>(p.k, 1)));
  Expected e;
  e.y.resize(size_t(p.m * p.n));
  e.tol.resize(size_t(p.m * p.n));
  for (int64_t i = 0; i < p.m; ++i)
    for (int64_t j = 0; j < p.n; ++j) {
      double v, err;
      if (p.swiglu) {
        const double g = pre[i * width + j], u = pre[i * width + p.n + j];
        const double sg = g / (1 + std::exp(-g));
        v = sg * u;
        // Product rule: each factor's error times the other's size. 1.2 lies above the steepest
        // slope of swish, about 1.1.
        err = rel * (1.2 * mag[i * width + j] * std::fabs(u) + std::fabs(sg) * mag[i * width + p.n + j]) +
              1e-6 * std::fabs(v);
      } else {
        v = act_ref(p.act, pre[i * p.n + j]);
        err = rel * 1.2 * mag[i * p.n + j] + 1e-6 * std::fabs(v);
      }
      // With beta zero r is never called, so it may be left empty.
      if (p.beta != 0) {
        const double r = p.r(i, j);
        v += p.beta * r;
        err += 1e-7 * std::fabs(p.beta * r);
      }
      e.y[i * p.n + j] = v;
      e.tol[i * p.n + j] = err + p.out_eps * std::fabs(v) + p.out_floor + 1e-30;
    }
  return e;
}

template <class T>
constexpr double out_eps() {
  // Half a unit in the last place: 2^-11 for float16's 10 fraction bits, 2^-8 for bfloat16's 7.
  return std::is_same_v<T, float16> ? 1.0 / 2048 : std::is_same_v<T, bfloat16> ? 1.0 / 256 : 1e-7;
}
template <class T>
constexpr double out_floor() {
  // Just above float16's smallest normal value, 2^-14 or about 6.1e-5, so a subnormal result
  // flushed to zero still passes.
  return std::is_same_v<T, float16> ? 6.2e-5 : 0.0;
}

}  // namespace blas_test
