// The column moves of 6-byte elements, in every form this processor runs,
// against a plain element-by-element transpose of the same unit: every
// element of the unit lands in place, nothing outside the unit's columns of
// dst is written (the stores' surplus stays inside the run), and, in the
// sanitizer build, no load leaves the src buffer (it is allocated to the
// byte, and the units below include its last element).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/basic/transpose_pairs6.h"

namespace {

using Tile = void (*)(const char*, char*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);

struct Form {
  const char* name;
  Tile tile;
};

std::vector<Form> forms() {
  std::vector<Form> v;
  if (::ryx::cpu::runs_v3()) v.push_back({"avx2", ryx3::transpose_blocks::pairs::tile6});
  if (::ryx::cpu::runs_v4()) v.push_back({"avx512", ryx3::transpose_blocks::pairs::tile6_v4});
  return v;
}

struct Unit {
  int64_t h, l, a0, a1, b0, b1;
};

TEST(TransposePairs6, UnitsLandInPlaceAndNothingElseIsWritten) {
  constexpr int E = 6;
  const Unit units[] = {
      {300, 12, 0, 300, 0, 12},   // whole slice, 12 columns in pairs
      {300, 12, 110, 220, 0, 12}, // a middle band of rows
      {301, 12, 297, 301, 0, 12}, // the last rows, short of a step
      {9, 12, 0, 9, 0, 12},       // one step and one row
      {10, 12, 0, 10, 0, 12},     // one step and the two rows its stores reach into
      {8, 12, 0, 8, 0, 12},       // rows of exactly a step: no step taken
      {17, 7, 0, 17, 0, 7},       // an odd column left over
      {50, 2, 0, 50, 0, 2},       // two columns: no pair can read past them
      {40, 3, 0, 40, 0, 3},       // the last pair read from before its first element
      {40, 87, 0, 40, 82, 87},    // a unit of the last columns
      {40, 87, 13, 29, 30, 61},   // columns and rows inside the slice
      {1, 12, 0, 1, 0, 12},       // one row
      {33, 1, 0, 33, 0, 1},       // one column
  };
  for (const Form& f : forms())
    for (const Unit& u : units) {
      SCOPED_TRACE(std::string(f.name) + " h " + std::to_string(u.h) + " l " + std::to_string(u.l) +
                   " rows [" + std::to_string(u.a0) + ", " + std::to_string(u.a1) + ") columns [" +
                   std::to_string(u.b0) + ", " + std::to_string(u.b1) + ")");
      const size_t bytes = size_t(u.h * u.l * E);
      std::vector<char> src(bytes), dst(bytes, char(0xA5)), want(bytes, char(0xA5));
      std::mt19937 rng(uint32_t(u.h * 131 + u.l));
      for (char& c : src) c = char(rng());
      for (int64_t b = u.b0; b < u.b1; ++b)
        for (int64_t a = u.a0; a < u.a1; ++a)
          std::memcpy(&want[size_t((b * u.h + a) * E)], &src[size_t((a * u.l + b) * E)], E);
      f.tile(src.data(), dst.data(), u.h, u.l, u.a0, u.a1, u.b0, u.b1);
      EXPECT_EQ(dst, want);
    }
}

}  // namespace
