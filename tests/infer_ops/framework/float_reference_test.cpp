// The narrowing conversions against an independent reference: exact rounding
// in double arithmetic, over a sweep of float bit patterns.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <random>
#include <vector>

#include "framework/float16.h"

namespace {

float as_float(uint32_t w) { return infer_ops::fp::from_bits(w); }

// IEEE half with round to nearest, ties to even, subnormals kept; NaN -> 0x7E00 | sign.
uint16_t reference_f16(uint32_t w) {
  const uint16_t sign = uint16_t((w >> 16) & 0x8000);
  const float x = as_float(w);
  if (std::isnan(x)) return sign | 0x7E00;
  const double v = std::fabs(double(x));
  // 65520 lies midway between 65504, the largest finite half, and 65536, and the tie goes to
  // infinity; infinite input ends here too.
  if (v >= 65520.0) return sign | 0x7C00;
  int e;
  std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
  // The spacing of half values at v: ten fraction bits below the leading one, or a fixed 2^-24
  // under 2^-14. For 1.0, frexp gives e = 1, so q_exp = -10 and q = 1024.
  const int q_exp = v < 0x1p-14 ? -24 : (e - 1) - 10;
  const double q = std::nearbyint(std::ldexp(v, -q_exp));  // ties to even
  const double r = std::ldexp(q, q_exp);
  if (r == 0) return sign;
  // q is then the fraction itself. If it rounds up to 1024, r is 2^-14 and the normal path below
  // encodes it as 0x0400.
  if (r < 0x1p-14) return sign | uint16_t(q);
  // The exponent is taken again because rounding may carry: 0x3FFFFFFF gives q = 2048 and r = 2,
  // hence 0x4000.
  std::frexp(r, &e);
  const int ex = e - 1;
  const uint16_t frac = uint16_t(std::ldexp(r, -ex) * 1024.0 - 1024.0);
  return sign | uint16_t((ex + 15) << 10) | frac;
}

// bfloat16 by exact rounding to 8 significant bits.
uint16_t reference_bf16(uint32_t w, bool away) {
  const float x = as_float(w);
  if (std::isnan(x)) return 0x7FC0;
  const uint16_t sign = uint16_t((w >> 16) & 0x8000);
  const double v = std::fabs(double(x));
  if (std::isinf(x)) return sign | 0x7F80;
  if (v == 0) return sign;
  int e;
  std::frexp(v, &e);
  const int q_exp = v < 0x1p-126 ? -133 : (e - 1) - 7;
  const double s = std::ldexp(v, -q_exp);
  // v is a magnitude, so a tie with away goes up for both signs. 0x3F808000 gives s = 128.5: 129
  // with away, 128 to even.
  const double q = away ? std::round(s) : std::nearbyint(s);
  const double r = std::ldexp(q, q_exp);
  // Rounding can carry out of range: 0x7F7FFFFF becomes 256 * 2^120 = 2^128, which is infinity
  // here.
  if (r >= 0x1p128) return sign | 0x7F80;
  return uint16_t(infer_ops::fp::bits(float(r)) >> 16) | sign;
}

std::vector<uint32_t> patterns() {
  std::vector<uint32_t> v;
  // A 64-bit counter, since a 32-bit one would wrap to 0 and never end the loop.
  for (uint64_t w = 0; w <= 0xFFFFFFFFull; w += 0x10000) {
    v.push_back(uint32_t(w));
    v.push_back(uint32_t(w) | 0x8000);  // the bfloat16 tie
    v.push_back(uint32_t(w) | 0x1000);  // the half tie of a normal value
  }
  const uint32_t boundaries[] = {0x477FE000, 0x477FEFFF, 0x477FF000, 0x477FF001, 0x33800000,
                                 0x33000000, 0x33000001, 0x387FC000, 0x387FF000, 0x38800000,
                                 0x00000001, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0x7F800000,
                                 0x7F800001, 0x7FFFFFFF, 0x3F808000, 0x3F818000, 0x3F800001};
  for (uint32_t b : boundaries) {
    v.push_back(b);
    v.push_back(b | 0x80000000u);
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) v.push_back(rng());
  return v;
}

TEST(Float16Reference, NarrowingMatchesExactRounding) {
  // nearbyint in the reference follows the current rounding mode, so another mode would make the
  // expected values wrong.
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  for (uint32_t w : patterns())
    ASSERT_EQ(infer_ops::fp::f32_to_f16(as_float(w), true), reference_f16(w)) << std::hex << w;
}

TEST(BFloat16Reference, NarrowingMatchesExactRounding) {
  for (uint32_t w : patterns()) {
    ASSERT_EQ(infer_ops::fp::f32_to_bf16(as_float(w), false), reference_bf16(w, false)) << std::hex << w;
    ASSERT_EQ(infer_ops::fp::f32_to_bf16(as_float(w), true), reference_bf16(w, true)) << std::hex << w;
  }
}

TEST(Float16Reference, WideningIsExact) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float got = infer_ops::fp::f16_to_f32(uint16_t(h));
    const int e = int((h >> 10) & 0x1F);
    const int m = int(h & 0x3FF);
    const double mag = e == 0 ? std::ldexp(m, -24) : e == 31 ? (m ? NAN : INFINITY)
                                                           : std::ldexp(1024 + m, e - 25);
    const double want = (h & 0x8000) ? -mag : mag;
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << std::hex << h;
      // The payload moves to the top ten fraction bits with the quiet bit set: 0x7C01 must give
      // 0x201.
      ASSERT_EQ(infer_ops::fp::bits(got) >> 13 & 0x3FF, uint32_t(m) | 0x200) << std::hex << h;
    } else {
      ASSERT_EQ(double(got), want) << std::hex << h;
      // -0 equals 0 in the comparison above, so the sign is checked apart.
      ASSERT_EQ(std::signbit(got), (h & 0x8000) != 0);
    }
  }
}

}  // namespace
