// What the quantisers' host paths and device paths share: the scalar row
// rules of the host paths and the launch loop over chunks of rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "framework/framework.h"

namespace infer_ops::quant {

// The floor of every computed row maximum: 1e-30, bit pattern 0x0DA24260.
inline float scale_floor() { return fp::from_bits(0x0DA24260u); }

// The row maximum: a starts at 1e-30 and takes every larger |v|; a NaN never
// does (the comparison fails), an infinity makes a infinite.
template <class T>
float row_absmax(const T* x, int64_t n) {
  float a = scale_floor();
  for (int64_t j = 0; j < n; ++j) {
    const float v = std::fabs(float(x[j]));
    if (v > a) a = v;
  }
  return a;
}

// The int4 code of v with the row factor c = 7 / scale: w = v * c clamped to
// [-8, 7] (NaN passes), rounded to half precision, then to the nearest
// integer with ties to even; NaN codes 0. Four bits, two's complement.
inline uint8_t int4_code(float v, float c) {
  float w = v * c;
  if (w < -8.0f) w = -8.0f;
  if (w > 7.0f) w = 7.0f;
  const float f = float(float16(w));
  if (std::isnan(f)) return 0;
  // Nearest, ties away from zero; then a tie that landed on an odd value
  // moves one step back toward zero.
  float q = std::round(f);
  if (std::fabs(q - f) == 0.5f && std::fmod(q, 2.0f) != 0.0f) q -= std::copysign(1.0f, q);
  return uint8_t(int(q) & 0xF);
}

// Device launches of at most G * 16384 rows each (G the launch's unit count):
// launch(first_row, rows) configures and starts one. A unit count below 1
// would make the chunks empty and the loop endless: that geometry is refused
// at `line` before anything starts, as the runtime would refuse it.
constexpr int64_t kRowsPerUnit = 16384;

inline int refuse_geometry(Context* ctx, const char* file, int line) {
  quarn::ryx::api::_log_kernel_fail(ctx, file, line, RYX_ERROR_INVALID_VALUE);
  return quarn::ryx::api::RUNTIME_ERROR;
}

template <class Launch>
int launch_chunks(Context* ctx, const char* file, int line, int units, int64_t m, Launch&& launch) {
  if (units < 1) return refuse_geometry(ctx, file, line);
  const int64_t chunk = int64_t(units) * kRowsPerUnit;
  for (int64_t o = 0; o < m; o += chunk) {
    if (const int st = launch(o, std::min(chunk, m - o)))
      return st;  // earlier chunks stay enqueued
  }
  return quarn::ryx::api::SUCCESS;
}

// Launch count of m rows in chunks of units * 16384 (units >= 1).
inline int64_t chunk_count(int units, int64_t m) {
  const int64_t chunk = int64_t(units) * kRowsPerUnit;
  return m / chunk + (m % chunk != 0);
}

}  // namespace infer_ops::quant
