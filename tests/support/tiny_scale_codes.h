// Rows of two values for the int8 codes that divide by a row's scale: a, the
// row's largest magnitude, and t, whose quotient t / (a / 127) lies within
// one unit of a half. With a under about 5e-29 the quotient taken from the
// scale's reciprocal and one fused correction step is one unit off the
// division's in these rows and rounds the other way; the kernels divide
// there and give `code`, the division's.
#pragma once

#include <vector>

namespace op_test {

struct TinyScaleCode {
  float a, t;
  int code;
};

inline constexpr TinyScaleCode kTinyScaleCodes[] = {
    {0x1.fc0002p-100f, 0x1.800002p-106f, 2},  // quotient 1.5, reciprocal 1.5 - 2^-23
    {0x1.fc000ap-100f, 0x1.800008p-106f, 2},
    {0x1.fc0006p-100f, 0x1.400004p-105f, 3},  // 2.5
    {0x1.fc0006p-100f, 0x1.c00006p-105f, 4},  // 3.5
    {0x1.3d7ffep-99f, 0x1.b7fffcp-104f, 5},   // 5.5 - 2^-21, reciprocal 5.5
    {0x1.bc7ffep-99f, 0x1.f7fffcp-104f, 4},   // 4.5 - 2^-21
    {0x1.fbfffcp-99f, 0x1.7ffffcp-105f, 1},   // 1.5 - 2^-23
};

// A row of n columns: a, then t and -t in turn (long enough for the vector
// loops, whose tails divide), and its codes.
inline std::vector<float> tiny_scale_row(const TinyScaleCode& c, int n = 64) {
  std::vector<float> row = {c.a};
  for (int j = 1; j < n; ++j) row.push_back(j % 2 != 0 ? c.t : -c.t);
  return row;
}
inline std::vector<int> tiny_scale_row_codes(const TinyScaleCode& c, int n = 64) {
  std::vector<int> codes = {127};
  for (int j = 1; j < n; ++j) codes.push_back(j % 2 != 0 ? c.code : -c.code);
  return codes;
}

// The first four rows split into a bfloat16 pair x + shift per value (the
// largest value 0x1.fcp0 + k 2^-23 and t likewise, times a power of two), for
// the kernels whose rows are sums of 2-byte inputs.
inline constexpr int kTinyScaleSplit = 4;

}  // namespace op_test
