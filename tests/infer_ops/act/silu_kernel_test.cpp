// The kernels' SwiGLU step against the host reference, lane by lane: the
// vector sigmoids of float inputs (portable, AVX2 with FMA, AVX-512) with their midpoint
// fallback, and the two float16 forms (portable and through the processor's
// half conversions), each also with streamed stores.
// This file compiles the step itself, in the portable instruction set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/act/silu_mul.h"
#include "src/wrapper/act/swiglu_ref.h"

namespace {

using namespace ryx3::act;

std::vector<float> awkward_floats(size_t n, uint64_t seed, float range) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-range, range);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  const float special[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-40f, -1e-40f,
                           80.0f, -80.0f, 80.00001f, -80.00001f, 88.7f, -88.7f, 104.0f,
                           -104.0f, 1e30f, -1e30f, 3.4e38f, -3.4e38f};
  for (size_t i = 0; i < sizeof special / sizeof *special && i < n; ++i) v[i * 97 % n] = special[i];
  return v;
}

void float_portable(const float* a, const float* b, float* out, int64_t n) {
  silu_mul_run<float>(a, b, out, n, Narrow{true, false, false}, nullptr);
}
// Streamed from an output that starts off a line boundary.
void float_streamed(const float* a, const float* b, float* out, int64_t n) {
  silu_mul_run<float>(a, b, out, 3, Narrow{true, false, false}, nullptr);
  silu_mul_run<float>(a + 3, b + 3, out + 3, n - 3, Narrow{true, false, false}, nullptr, true);
  stream_fence();
}
// The AVX2 form, whose exponential takes fused multiply-adds.
void float_fma(const float* a, const float* b, float* out, int64_t n) {
  silu_mul_run<float>(a, b, out, n, Narrow{true, true, false}, nullptr);
}

// The AVX-512 form, over a length that ends in a partial vector; streamed
// from the first line boundary of the output.
void float_avx512(const float* a, const float* b, float* out, int64_t n) {
  silu_mul_run<float>(a, b, out, n - 5, Narrow{true, false, true}, nullptr);
  silu_mul_run<float>(a + n - 5, b + n - 5, out + n - 5, 5, Narrow{true, false, true}, nullptr);
}
void float_avx512_streamed(const float* a, const float* b, float* out, int64_t n) {
  silu_mul_run<float>(a, b, out, 3, Narrow{true, false, true}, nullptr);
  silu_mul_run<float>(a + 3, b + 3, out + 3, n - 3, Narrow{true, false, true}, nullptr, true);
  stream_fence();
}

TEST(SiluKernel, FloatLanesMatchTheHostReference) {
  const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  for (float range : {1.0f, 8.0f, 90.0f}) {
    const auto a = awkward_floats(1 << 20, 7, range), b = awkward_floats(1 << 20, 8, 4.0f);
    for (auto* step : {&float_portable, &float_fma, &float_streamed, &float_avx512,
                       &float_avx512_streamed}) {
      if (step == &float_fma && !fma) continue;
      if ((step == &float_avx512 || step == &float_avx512_streamed) && !avx512_available())
        continue;
      std::vector<float> out(a.size());
      step(a.data(), b.data(), out.data(), int64_t(a.size()));
      for (size_t i = 0; i < a.size(); ++i) {
        const float want = infer_ops::act_ref::silu_mul(a[i], b[i]);
        ASSERT_EQ(infer_ops::fp::bits(out[i]), infer_ops::fp::bits(want))
            << "a " << a[i] << " b " << b[i];
      }
    }
  }
}

// Float patterns spread over the whole range (every 251st, so every exponent
// and many mantissas), each vector form against the host's formula; the
// second operand 1 leaves the sigmoid's own rounding visible in the product.
TEST(SiluKernel, FloatSweepOfPatterns) {
  constexpr uint64_t kStep = 251, kChunk = 1 << 16;
  std::vector<Narrow> forms = {Narrow{true, false, false}};
  if (f16_hw_available()) forms.push_back(Narrow{true, true, false});
  if (avx512_available()) forms.push_back(Narrow{true, false, true});
  std::vector<float> a(kChunk), one(kChunk, 1.0f), out(kChunk);
  for (uint64_t first = 0; first < (uint64_t(1) << 32); first += kChunk * kStep) {
    for (uint64_t i = 0; i < kChunk; ++i)
      a[i] = infer_ops::fp::from_bits(uint32_t(first + i * kStep));
    for (const Narrow form : forms) {
      silu_mul_run<float>(a.data(), one.data(), out.data(), int64_t(kChunk), form, nullptr);
      for (uint64_t i = 0; i < kChunk; ++i)
        ASSERT_EQ(infer_ops::fp::bits(out[i]),
                  infer_ops::fp::bits(infer_ops::act_ref::silu_mul(a[i], 1.0f)))
            << std::hexfloat << a[i] << (form.avx512 ? " (AVX-512)" : form.hw_half ? " (AVX2)" : "");
    }
  }
}

// Elements of 2 bytes from p to the next line boundary.
template <class T>
int64_t to_line(const T* p) {
  return int64_t((64 - reinterpret_cast<uintptr_t>(p) % 64) % 64) / int64_t(sizeof(T));
}

// Every float16 pattern (signalling NaNs included) as the first operand
// against a spread of second ones.
TEST(SiluKernel, Float16FormsAgree) {
  std::vector<float16> a(65536 * 3), b(a.size());
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = float16(uint16_t(i), float16::from_bits());
    b[i] = float16(uint16_t(rng()), float16::from_bits());
  }
  const float* table = sigmoid_table<float16>();
  for (bool keep : {true, false}) {
    std::vector<float16> portable(a.size()), hw(a.size());
    silu_mul_run<float16>(a.data(), b.data(), portable.data(), int64_t(a.size() - 5),
                          Narrow{keep, false, false}, table);
    for (size_t i = 0; i < a.size() - 5; ++i) {
      const float v = infer_ops::act_ref::silu_mul(float(a[i]), float(b[i]));
      ASSERT_EQ(portable[i].x, infer_ops::fp::f32_to_f16(v, keep)) << i;
    }
    std::vector<float16> streamed(a.size());
    silu_mul_run<float16>(a.data() + 1, b.data() + 1, streamed.data() + 1, int64_t(a.size() - 6),
                          Narrow{keep, false, false}, table, true);
    stream_fence();
    for (size_t i = 1; i < a.size() - 5; ++i) ASSERT_EQ(streamed[i].x, portable[i].x) << i;
    // The vector forms, over a length off a whole step so that their tails run too.
    for (auto* form : {&silu_mul_f16_hw, &silu_mul_f16_avx512}) {
      if (form == &silu_mul_f16_hw ? !f16_hw_available() : !avx512_available()) continue;
      for (bool stream : {false, true}) {
        SCOPED_TRACE(form == &silu_mul_f16_hw ? "AVX2" : "AVX-512");
        std::fill(hw.begin(), hw.end(), float16());
        const int64_t k = to_line(hw.data());  // streamed outputs start a line
        form(a.data(), b.data(), hw.data(), k, keep, table, false);
        form(a.data() + k, b.data() + k, hw.data() + k, int64_t(a.size() - 5) - k, keep, table,
             stream);
        stream_fence();
        for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(hw[i].x, portable[i].x) << i;
      }
    }
  }
}

TEST(SiluKernel, BFloat16FormsMatchTheHostReference) {
  std::vector<bfloat16> a(65536 * 2), b(a.size()), out(a.size());
  std::mt19937_64 rng(4);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = bfloat16(uint16_t(i), bfloat16::from_bits());
    b[i] = bfloat16(uint16_t(rng()), bfloat16::from_bits());
  }
  silu_mul_run<bfloat16>(a.data(), b.data(), out.data(), int64_t(a.size()),
                         Narrow{false, false, false}, sigmoid_table<bfloat16>());
  for (size_t i = 0; i < a.size(); ++i) {
    const float v = infer_ops::act_ref::silu_mul(float(a[i]), float(b[i]));
    ASSERT_EQ(out[i].x, bfloat16(v, true).x) << i;  // half away from zero, NaN 0x7FC0
  }
  std::vector<bfloat16> streamed(a.size());
  silu_mul_run<bfloat16>(a.data(), b.data(), streamed.data(), 5, Narrow{false, false, false},
                         sigmoid_table<bfloat16>());
  silu_mul_run<bfloat16>(a.data() + 5, b.data() + 5, streamed.data() + 5, int64_t(a.size() - 5),
                         Narrow{false, false, false}, sigmoid_table<bfloat16>(), true);
  stream_fence();
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(streamed[i].x, out[i].x) << i;
  for (auto* form : {&silu_mul_bf16_hw, &silu_mul_bf16_avx512}) {
    if (form == &silu_mul_bf16_hw ? !f16_hw_available() : !avx512_available()) continue;
    for (bool stream : {false, true}) {
      SCOPED_TRACE(form == &silu_mul_bf16_hw ? "AVX2" : "AVX-512");
      std::vector<bfloat16> hw(a.size());
      const int64_t k = to_line(hw.data());
      form(a.data(), b.data(), hw.data(), k, sigmoid_table<bfloat16>(), false);
      form(a.data() + k, b.data() + k, hw.data() + k, int64_t(a.size() - 3) - k,
           sigmoid_table<bfloat16>(), stream);
      stream_fence();
      silu_mul_run<bfloat16>(a.data() + a.size() - 3, b.data() + a.size() - 3,
                             hw.data() + a.size() - 3, 3, Narrow{false, false, false},
                             sigmoid_table<bfloat16>());
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(hw[i].x, out[i].x) << i;
    }
  }
}

// Every pattern as the first operand in shuffled order, so that lines mix
// finite and non-finite first operands (the AVX-512 forms fix a line that has
// one in the register), against second operands of every kind: the AVX-512
// forms against the portable ones.
template <class T>
void check_mixed_lines(bool keep) {
  std::vector<uint16_t> order(65536);
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint16_t(i);
  std::mt19937_64 rng(5);
  std::shuffle(order.begin(), order.end(), rng);
  const uint16_t special[] = {0x0000, 0x8000, 0x0001, 0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFE01,
                              0x7F80, 0xFF80, 0x7FC0, 0x7F81, 0x3C00};
  std::vector<T> a(order.size()), b(order.size()), want(a.size()), got(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = T(order[i], T::from_bits());
    b[i] = T(i % 3 == 0 ? special[rng() % std::size(special)] : uint16_t(rng()),
             T::from_bits());
  }
  const float* table = sigmoid_table<T>();
  silu_mul_run<T>(a.data(), b.data(), want.data(), int64_t(a.size()), Narrow{keep, false, false},
                  table);
  if constexpr (std::is_same_v<T, float16>)
    silu_mul_f16_avx512(a.data(), b.data(), got.data(), int64_t(a.size()), keep, table, false);
  else
    silu_mul_bf16_avx512(a.data(), b.data(), got.data(), int64_t(a.size()), table, false);
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(got[i].x, want[i].x) << std::hex << "a " << a[i].x << " b " << b[i].x;
}

TEST(SiluKernel, TwoByteAvxFormsFixMixedLines) {
  if (!avx512_available()) GTEST_SKIP() << "no AVX-512";
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "subnormals kept" : "subnormals flushed");
    check_mixed_lines<float16>(keep);
  }
  check_mixed_lines<bfloat16>(false);
}

TEST(SiluKernel, SigmoidTablesHoldTheHostValues) {
  const float* h = sigmoid_table<float16>();
  const float* b = sigmoid_table<bfloat16>();
  for (uint32_t p = 0; p < 65536; ++p) {
    const float fh = float(float16(uint16_t(p), float16::from_bits()));
    const float fb = float(bfloat16(uint16_t(p), bfloat16::from_bits()));
    ASSERT_EQ(infer_ops::fp::bits(h[p]), infer_ops::fp::bits(float(1.0 / (std::exp(double(-fh)) + 1.0))));
    ASSERT_EQ(infer_ops::fp::bits(b[p]), infer_ops::fp::bits(float(1.0 / (std::exp(double(-fb)) + 1.0))));
  }
}

}  // namespace
