// The 2-byte float conversions in the process's conversion modes. Each CTest
// entry runs this program with its own environment and names the outcome it
// expects in FP16_EXPECT ("keep" or "flush") and BF16_EXPECT ("even" or "away").
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/float16.h"

namespace {

bool expect_keep() { return std::string(std::getenv("FP16_EXPECT") ?: "flush") == "keep"; }
bool expect_away() { return std::string(std::getenv("BF16_EXPECT") ?: "even") == "away"; }

float f(uint32_t bits) { return infer_ops::fp::from_bits(bits); }

struct F16Case {
  uint32_t in;
  uint16_t keep;   // with subnormals kept
  uint16_t flush;  // with zero and subnormal results stored as signed zeros
};

TEST(Float16, NarrowingInThisProcessMode) {
  const F16Case cases[] = {
      {0x3F800000, 0x3C00, 0x3C00},  // 1.0
      {0x80000000, 0x8000, 0x8000},  // -0.0
      {0x477FE000, 0x7BFF, 0x7BFF},  // 65504
      {0x477FEFFF, 0x7BFF, 0x7BFF},  // 65519.996
      {0x477FF000, 0x7C00, 0x7C00},  // 65520 rounds to infinity
      {0xD01502F9, 0xFC00, 0xFC00},  // -1e10
      {0x7FC00000, 0x7E00, 0x7E00},  // quiet NaN
      {0xFFC00001, 0xFE00, 0xFE00},  // NaN with the sign bit
      {0x7F800000, 0x7C00, 0x7C00},  // +infinity
      {0x33800000, 0x0001, 0x0000},  // 2^-24
      {0xB3800000, 0x8001, 0x8000},  // -2^-24
      {0x33000000, 0x0000, 0x0000},  // 2^-25: a tie, to even zero
      {0x33000001, 0x0001, 0x0000},  // just above it
      {0x387FC000, 0x03FF, 0x0000},  // 6.0975552e-5, the largest subnormal
      {0x387FF000, 0x0400, 0x0400},  // rounds up to the smallest normal
  };
  const bool keep = expect_keep();
  for (const F16Case& c : cases) {
    EXPECT_EQ(float16(f(c.in)).x, keep ? c.keep : c.flush) << std::hex << c.in;
  }
  EXPECT_EQ(get_env_fp16_round_mode() == "ryx3", keep);
}

struct BF16Case {
  uint32_t in;
  uint16_t even;
  uint16_t away;
};

TEST(BFloat16, NarrowingInThisProcessMode) {
  const BF16Case cases[] = {
      {0x3F808000, 0x3F80, 0x3F81},  // 1 + 2^-8, a tie
      {0xBF808000, 0xBF80, 0xBF81},
      {0x3F818000, 0x3F82, 0x3F82},  // 1 + 3 * 2^-8: a tie next to an odd neighbour
      {0x3F804000, 0x3F80, 0x3F80},  // 1 + 2^-9, below the tie
      {0x7F7FFFFF, 0x7F80, 0x7F80},  // the largest float
      {0xFFC00001, 0x7FC0, 0x7FC0},  // NaN, any sign
      {0x00010000, 0x0001, 0x0001},  // a float subnormal is rounded, not flushed
      {0x80000000, 0x8000, 0x8000},
  };
  const bool away = expect_away();
  for (const BF16Case& c : cases) {
    EXPECT_EQ(bfloat16(f(c.in)).x, away ? c.away : c.even) << std::hex << c.in;
    EXPECT_EQ(bfloat16(f(c.in), true).x, c.away) << std::hex << c.in;  // forced, whatever the mode
  }
}

TEST(Modes, AreFixedAtFirstUse) {
  const uint16_t sub = float16(f(0x33800000)).x;
  const uint16_t tie = bfloat16(f(0x3F808000)).x;
  setenv("RYXAPI_BF16_FP16_MODE", expect_keep() ? "ryx2" : "ryx3", 1);
  setenv("RYXAPI_FP16_MODE", expect_keep() ? "ryx2" : "ryx3", 1);
  setenv("RYXAPI_BF16_ROUND_MODE", expect_away() ? "rne" : "rn", 1);
  EXPECT_EQ(float16(f(0x33800000)).x, sub);
  EXPECT_EQ(bfloat16(f(0x3F808000)).x, tie);
}

TEST(Widening, IsExact) {
  EXPECT_EQ(float(float16(0x0001, float16::from_bits())), 0x1p-24f);
  EXPECT_EQ(float(float16(0x03FF, float16::from_bits())), 1023 * 0x1p-24f);
  EXPECT_EQ(float(float16(0x7C00, float16::from_bits())), INFINITY);
  EXPECT_EQ(infer_ops::fp::bits(float(float16(0x7C01, float16::from_bits()))), 0x7FC02000u);
  EXPECT_TRUE(std::isnan(float(float16(0x7E00, float16::from_bits()))));
  EXPECT_EQ(float(bfloat16(0x3F81, bfloat16::from_bits())), 1.0078125f);
  // Narrowing what was widened gives the pattern back (subnormals as the mode says).
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const float16 v(uint16_t(h), float16::from_bits());
    if (std::isnan(float(v))) continue;
    const bool sub = (h & 0x7C00) == 0;
    const uint16_t want = sub && !expect_keep() ? uint16_t(h & 0x8000) : uint16_t(h);
    ASSERT_EQ(float16(float(v)).x, want) << std::hex << h;
  }
}

}  // namespace
