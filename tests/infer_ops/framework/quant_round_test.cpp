/*
 * Feeds tables of values and maxima to the quantizing functions and compares the integer codes,
 * whose full scale is 127, 32767 or 2^30 - 1. The expected codes pin ties going to the even
 * neighbour, saturation beyond max, and the results for zero, infinite and NaN operands. The
 * vector test does the same for whole arrays and adds the lengths 0 and -1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "framework/quant_round.h"

namespace api = quarn::ryx::api;

namespace {

const float inf = std::numeric_limits<float>::infinity();
const float nan_pos = std::nanf("");
const float nan_neg = -std::nanf("");

struct Case {
  float x, max;
  int code;
};

TEST(QuantRound, Int8) {
  const Case cases[] = {
      {0.5f, 1, 64},     {-0.5f, 1, -64},  {2.5f, 127, 2},    {3.5f, 127, 4},  {-2.5f, 127, -2},
      {126.5f, 127, 126}, {1, 1, 127},     {-1, 1, -127},     {127.4f, 127, 127},
      {1e30f, 1, 127},   {1, 3, 42},       {1, -1, -127},     {1, 0, 127},     {-1, 0, -127},
      {0, 0, 127},       {-0.0f, 0, 127},  {0, -0.0f, 127},   {1, 1e-40f, 127}, {1, inf, 0},
      {inf, inf, 127},   {inf, 1, 127},    {-inf, 1, -127},   {nan_pos, 1, 127}, {nan_neg, 1, -127},
      {1e-40f, 1, 0},    {-200, 1, -127},
  };
  // Each row runs through both entry points, which must agree. {1, 3} gives 127 / 3 = 42.33, hence
  // 42; a max of 0 gives full scale, negative only for negative x.
  for (const Case& c : cases) {
    EXPECT_EQ(api::quant_fp32<signed char>(c.x, c.max, false), c.code) << c.x << " / " << c.max;
    EXPECT_EQ((api::__fp32_to_intx<signed char, 127>(c.x, c.max)), c.code) << c.x << " / " << c.max;
  }
}

TEST(QuantRound, Int16) {
  const Case cases[] = {{1, 2, 16384}, {-1, 2, -16384}, {2.5f, 32767, 2}, {1.5f, 32767, 2},
                        {1, 1, 32767}, {-5, 1, -32767}};
  for (const Case& c : cases) EXPECT_EQ(api::quant_fp32<short>(c.x, c.max, true), c.code);
}

TEST(QuantRound, Vector) {
  const float x[] = {1, 0.5f, -1, 2, -0.0f, nan_pos, nan_neg, inf, 3e-39f};
  // 0.5 scales to 536870911.5, and the tie goes to the even 536870912.
  const auto v = api::quant_vector<float, int>(x, 9, 1, false);
  EXPECT_EQ(v, (std::vector<int>{1073741823, 536870912, -1073741823, 1073741823, 0, 1073741823,
                                 -1073741823, 1073741823, 0}));
  const float y[] = {1, -1, 0};
  EXPECT_EQ((api::quant_vector<float, int>(y, 3, 0, false)),
            (std::vector<int>{1073741823, -1073741823, 1073741823}));
  const float z[] = {1, inf};
  EXPECT_EQ((api::quant_vector<float, int>(z, 2, inf, false)), (std::vector<int>{0, 1073741823}));
  EXPECT_TRUE((api::quant_vector<float, int>(x, 0, 1, false)).empty());
  EXPECT_THROW((api::quant_vector<float, int>(x, -1, 1, false)), std::length_error);
}

}  // namespace
