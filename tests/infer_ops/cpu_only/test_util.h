// Shared helpers of the host-only utility tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/float16.h"
#include "op_test.h"
#include "ryxapi/context.h"
#include "ryxapi/report.h"

namespace cpu_ops_test {

using quarn::ryx::api::Context;
using quarn::ryx::api::DeviceType;

// Small helpers shared by the host tests: they create a context owned by the caller, count the
// reports it has collected, and turn floats into bit patterns or 2-byte types.
inline std::unique_ptr<Context> make_ctx(DeviceType t = quarn::ryx::api::CPU) {
  return std::make_unique<Context>(t);
}

using op_test::last_report;

inline size_t report_count(const Context* ctx) {
  return quarn::ryx::api::diag::reports(ctx).size();
}

// Comparing patterns tells -0.0 from 0.0 and lets NaNs be matched.
inline uint32_t bits(float f) {
  uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

inline float16 h(float f) { return float16(f); }
inline bfloat16 b(float f) { return bfloat16(f, false); }

}  // namespace cpu_ops_test
