// What the FC block tests share: tensors over a context's memory, the
// quantisers' rules as the GEMM blocks' operands see them, and the float64
// GEMM reference of the GEMM library's tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/tensor.h"
#include "gemm_ref.h"
#include "op_test.h"

namespace fc_test {

namespace api = quarn::ryx::api;
using namespace quarn::ryx::dmtblock;

// A tensor over memory of a context's device (host memory for a CPU context)
// with optional scale and max buffers of its own. unchanged() tells whether
// nothing wrote to the data since it was put.
template <class T>
class Held {
 public:
  Held(const api::Context& ctx, std::vector<int64_t> shape, const std::vector<T>& values,
       const std::vector<float>& scales = {}, size_t max_floats = 0)
      : data_(ctx, std::max<size_t>(values.size(), 1)), initial_(values) {
    data_.put(values);
    float* s = nullptr;
    float* mx = nullptr;
    if (!scales.empty()) {
      scale_ = std::make_unique<op_test::Buf<float>>(ctx, scales.size());
      scale_->put(scales);
      s = scale_->get();
    }
    if (max_floats > 0) {
      max_ = std::make_unique<op_test::Buf<float>>(ctx, max_floats);
      max_->put(std::vector<float>(max_floats, 0.0f));
      mx = max_->get();
    }
    t_ = Tensor(data_.get(), mx, s, DataTypeToEnum<T>::value, shape);
  }

  Tensor* get() { return &t_; }
  Tensor* operator->() { return &t_; }
  std::vector<T> read() const {
    std::vector<T> v = data_.read();
    v.resize(initial_.size());
    return v;
  }
  std::vector<float> read_scales() const { return scale_ ? scale_->read() : std::vector<float>{}; }
  std::vector<float> read_max() const { return max_ ? max_->read() : std::vector<float>{}; }
  bool unchanged() const {
    const std::vector<T> now = read();
    return std::memcmp(now.data(), initial_.data(), initial_.size() * sizeof(T)) == 0;
  }

 private:
  op_test::Buf<T> data_;
  std::vector<T> initial_;
  std::unique_ptr<op_test::Buf<float>> scale_, max_;
  Tensor t_;
};

template <class T>
std::vector<T> filled(size_t n, float v) {
  return std::vector<T>(n, T(v));
}

// The same values in another element type.
template <class To, class From>
std::vector<To> recast(const std::vector<From>& v) {
  std::vector<To> r;
  for (const From& e : v) r.push_back(To(float(e)));
  return r;
}

// Seeded operands: floats in [-1, 1]; int8 codes in [-64, 64] and int16 in
// [-2000, 2000], small enough that unscaled integer products stay within
// float16's range.
template <class T>
std::vector<T> operand(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<T> v(n);
  if constexpr (std::is_integral_v<T>) {
    const int r = sizeof(T) == 1 ? 64 : 2000;
    std::uniform_int_distribution<int> d(-r, r);
    for (auto& e : v) e = T(d(gen));
  } else {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& e : v) e = T(d(gen));
  }
  return v;
}

// ---------------------------------------------------------------------------
// The quantisers' rules, written from their contracts.

// The largest magnitude, at least 1e-30.
template <class T>
float absmax(const T* x, size_t n) {
  float a = 1e-30f;
  for (size_t i = 0; i < n; ++i) a = std::max(a, std::fabs(float(x[i])));
  return a;
}

// bfloat16 -> float16 with one power-of-two scale for the whole tensor: the
// float16 codes and the scale, x ~ code * scale.
struct Converted {
  std::vector<float16> codes;
  float scale;
};
inline Converted cast_te_rule(const std::vector<bfloat16>& x) {
  float a = 0.0f;
  for (const bfloat16& v : x) a = std::max(a, std::fabs(float(v)));
  const int e = int(std::ceil(std::log2(a + 1e-12f)));
  Converted c{{}, std::ldexp(1.0f, e - 15)};
  for (const bfloat16& v : x) c.codes.push_back(float16(float(v) * std::ldexp(1.0f, 15 - e)));
  return c;
}

// The same per row of n elements, scale[r] = 1 / g.
struct RowConverted {
  std::vector<float16> codes;
  std::vector<float> scales;
};
inline RowConverted cast_te_per_token_rule(const std::vector<bfloat16>& x, size_t n) {
  RowConverted c;
  for (size_t r = 0; r * n < x.size(); ++r) {
    const float a = absmax(x.data() + r * n, n);
    const float e = std::ceil(std::log2(a + 1e-12f));
    const float g = float(32768.0 / std::ldexp(1.0, int(e)));
    c.scales.push_back(1.0f / g);
    for (size_t j = 0; j < n; ++j) c.codes.push_back(float16(float(x[r * n + j]) * g));
  }
  return c;
}

// Per-row int8 codes against the row maximum s: (127 / s) * v in float,
// nearest with ties to even, clamped to +-127.
struct Quantised {
  std::vector<int8_t> codes;
  std::vector<float> scales;
};
inline int8_t int8_code(float v, float s) {
  const float c = (127.0f / s) * v;
  return int8_t(std::clamp(std::nearbyint(c), -127.0f, 127.0f));
}
template <class T>
Quantised quant2d_rule(const std::vector<T>& x, size_t n) {
  Quantised q;
  for (size_t r = 0; r * n < x.size(); ++r) {
    const float s = absmax(x.data() + r * n, n);
    q.scales.push_back(s);
    for (size_t j = 0; j < n; ++j) q.codes.push_back(int8_code(float(x[r * n + j]), s));
  }
  return q;
}

// The bits of a vector, for bit-for-bit comparisons.
template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// ---------------------------------------------------------------------------
// Comparison with the float64 reference.

// o (read back) against the reference, element by element.
template <class TY>
void expect_near_reference(const std::vector<TY>& o, const blas_test::Expected& e) {
  ASSERT_EQ(o.size(), e.y.size());
  for (size_t i = 0; i < o.size(); ++i) {
    const double got = blas_test::value_of(o[i]);
    ASSERT_NEAR(got, e.y[i], e.tol[i]) << "element " << i;
  }
}

// The message of a check failure names a file; the file a refusal came from.
template <class F>
std::string thrown_from(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    const size_t at = m.find("in file: ");
    if (at == std::string::npos) return m;
    const size_t end = m.find(" line:", at);
    return m.substr(at + 9, end - at - 9);
  } catch (const std::out_of_range&) {
    return "out_of_range";
  }
  return "";
}

}  // namespace fc_test
